/*
 * Fills an HParams from the metadata of a GGUF file and refuses values the graphs could not be
 * built from. The reading goes encoder, projector, decoder, then front end, and the check of the
 * finished struct comes last because some rules compare values from different groups. A step
 * returns 0 to go on; the first other status ends the reading and is handed up unchanged. Fields
 * are written straight into the caller's struct, so after a failure it may be partly filled. Two
 * further functions turn a filled struct into the embeddings per window and the longest audio in
 * milliseconds.
 */
#include "granite/hparams.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/loader.h"
#include "core/log.h"
#include "runtime/gguf_meta.h"

namespace transcribe::granite {
namespace {

constexpr const char* kTag = "granite";

// Each pair names a key and the field that receives its value; the tag goes along for the log.
int require_ints(const gguf_context* ctx, std::initializer_list<std::pair<const char*, int32_t*>> keys) {
  return gguf_require_u32s_as_i32(ctx, keys, kTag);
}

// Positivity is tested first, so the remainder, product and range tests after it work on counts of
// at least 1.
int check_encoder(const HParams& hp) {
  for (int32_t v : {hp.enc_n_layers, hp.enc_hidden, hp.enc_n_heads, hp.enc_head_dim, hp.enc_input_dim,
                    hp.enc_output_dim, hp.feedforward_mult, hp.conv_kernel_size, hp.conv_expansion,
                    hp.enc_max_pos_emb, hp.context_size}) {
    if (v < 1) return load_error("granite: encoder hparams must be positive");
  }
  // The convolution pads (K − 1) / 2 frames on both sides; an even kernel would lose a frame.
  if (hp.conv_kernel_size % 2 == 0) {
    // With K = 15 the padding is 7 + 7 = 14 and the convolution takes K − 1 = 14 away, so T frames
    // stay T. With K = 14 it would be 6 + 6 = 12 against 13.
    return load_error("granite: conv_kernel_size (%d) must be odd", hp.conv_kernel_size);
  }
  // The heads split the width exactly: 8 heads of 128 need a hidden width of 1024. The product is
  // taken in 64 bits because two large 32-bit values from a file could overflow.
  if (static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim != hp.enc_hidden) {
    return load_error("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_n_heads, hp.enc_head_dim,
                      hp.enc_hidden);
  }
  // Within a block of C frames the distance i − j + max_pos_emb runs from max_pos_emb − (C − 1) to
  // max_pos_emb + (C − 1). With C at most max_pos_emb the lowest is still 1, so no distance turns
  // negative.
  if (hp.context_size > hp.enc_max_pos_emb) {
    return load_error("granite: context_size (%d) > max_pos_emb (%d)", hp.context_size, hp.enc_max_pos_emb);
  }
  const auto captures = static_cast<int64_t>(hp.cat_hidden_layers.size());
  // The captured blocks are concatenated with the encoder's output, and each part is one hidden
  // width. With hidden 1024 and one captured block the projector must expect 1024 * (1 + 1) =
  // 2048; with an empty list, 1024.
  const int64_t width = int64_t{hp.enc_hidden} * (1 + captures);
  if (hp.prj_encoder_hidden_size != width) {
    return load_error(
        "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + %d) = %lld",
        hp.prj_encoder_hidden_size, hp.enc_hidden, static_cast<int>(captures), static_cast<long long>(width));
  }
  // The encoder counts its blocks from 1 when it captures them, and captures a block once.
  for (size_t i = 0; i < hp.cat_hidden_layers.size(); ++i) {
    const int32_t e = hp.cat_hidden_layers[i];
    if (e < 1 || e > hp.enc_n_layers) {
      return load_error("granite: cat_hidden_layers entry %d out of range [1, %d]", e, hp.enc_n_layers);
    }
    // Searches only the entries before this one, so an entry does not find itself. For {3, 5, 3}
    // the first two pass and i = 2 finds the 3 at index 0. The order is free: {5, 3} passes.
    if (std::find(hp.cat_hidden_layers.begin(), hp.cat_hidden_layers.begin() + static_cast<std::ptrdiff_t>(i), e) !=
        hp.cat_hidden_layers.begin() + static_cast<std::ptrdiff_t>(i)) {
      return load_error("granite: cat_hidden_layers entry %d listed twice", e);
    }
  }
  return 0;
}

int check_projector(const HParams& hp) {
  for (int32_t v : {hp.prj_n_layers, hp.prj_hidden, hp.prj_intermediate, hp.prj_n_heads, hp.prj_encoder_hidden_size}) {
    if (v < 1) return load_error("granite: projector hparams must be positive");
  }
  // The projector has no head_dim key, unlike the encoder and decoder, so its head width has to
  // come out of this division without a remainder: 1024 over 16 heads gives 64.
  if (hp.prj_hidden % hp.prj_n_heads != 0) {
    return load_error("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden, hp.prj_n_heads);
  }
  // The comparison is exact, so a different spelling or case of the name is refused too.
  if (hp.prj_hidden_act != "gelu") {
    return load_error("granite: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_hidden_act.c_str());
  }
  if (hp.position_embedding_type != "absolute") {
    return load_error("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                      hp.position_embedding_type.c_str());
  }
  // The projector cuts the encoder frames into windows and tiles the query rows over each one.
  if (hp.window_size < 1 || hp.downsample_rate < 1) {
    return load_error("granite: window_size (%d) and downsample_rate (%d) must be positive", hp.window_size,
                      hp.downsample_rate);
  }
  // Integer division, with a zero divisor ruled out just above. 15 / 5 gives 3 and passes, 10 / 5
  // gives 2 and is too few, 20 / 5 gives 4, which whole copies of the 3 rows cannot fill. The
  // lower bound is needed as well, because a q of 0 leaves no remainder either.
  const int32_t q = hp.window_size / hp.downsample_rate;
  if (q < kQueryRows || q % kQueryRows != 0) {
    return load_error("granite: window_size / downsample_rate (%d / %d = %d) is not a multiple of the %d query rows",
                      hp.window_size, hp.downsample_rate, q, kQueryRows);
  }
  return 0;
}

int check_decoder(const HParams& hp) {
  for (int32_t v : {hp.dec_n_layers, hp.dec_hidden, hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim,
                    hp.dec_intermediate}) {
    if (v < 1) return load_error("granite: decoder hparams must be positive");
  }
  // The query heads share the key/value heads in equal groups: 32 over 8 puts 4 on each. More
  // key/value heads than query heads fail here too, as 8 % 32 leaves 8.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_error("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  }
  if (static_cast<int64_t>(hp.dec_n_heads) * hp.dec_head_dim != hp.dec_hidden) {
    return load_error("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_n_heads, hp.dec_head_dim,
                      hp.dec_hidden);
  }
  // Both are names of the same function, x * sigmoid(x).
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
    return load_error("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  }
  // Written as the negation of "all positive" so that a NaN, which fails every such comparison, is
  // refused as well; testing each for <= 0 would let it through.
  if (!(hp.embedding_multiplier > 0.0f && hp.logits_scaling > 0.0f && hp.attention_multiplier > 0.0f &&
        hp.residual_multiplier > 0.0f)) {
    return load_error("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                      static_cast<double>(hp.embedding_multiplier), static_cast<double>(hp.logits_scaling),
                      static_cast<double>(hp.attention_multiplier), static_cast<double>(hp.residual_multiplier));
  }
  return 0;
}

int check(const HParams& hp) {
  if (int s = check_encoder(hp)) return s;
  if (int s = check_projector(hp)) return s;
  if (int s = check_decoder(hp)) return s;
  // The three part checks have set the lower bound of these counts; this sets the upper one, so a
  // damaged file cannot ask for layer lists of enormous length.
  if (hp.enc_n_layers > kMaxLayers || hp.prj_n_layers > kMaxLayers || hp.dec_n_layers > kMaxLayers) {
    return load_error("granite: encoder, projector and decoder n_layers (%d, %d, %d) must be at most %d",
                      hp.enc_n_layers, hp.prj_n_layers, hp.dec_n_layers, kMaxLayers);
  }
  if (hp.frontend_type != "mel") return load_error("granite: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  if (hp.normalize != "per_utterance") {
    return load_error("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")", hp.normalize.c_str());
  }
  // A file without this key passes, since read_hparams has filled in the default before the check.
  if (hp.mel_norm != "htk") {
    return load_error("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());
  }
  return 0;
}

int read_encoder(const gguf_context* ctx, HParams& hp) {
  if (int s = require_ints(ctx, {{"stt.granite.encoder.n_layers", &hp.enc_n_layers},
                                  {"stt.granite.encoder.hidden", &hp.enc_hidden},
                                  {"stt.granite.encoder.n_heads", &hp.enc_n_heads},
                                  {"stt.granite.encoder.head_dim", &hp.enc_head_dim},
                                  {"stt.granite.encoder.input_dim", &hp.enc_input_dim},
                                  {"stt.granite.encoder.output_dim", &hp.enc_output_dim},
                                  {"stt.granite.encoder.feedforward_mult", &hp.feedforward_mult},
                                  {"stt.granite.encoder.conv_kernel_size", &hp.conv_kernel_size},
                                  {"stt.granite.encoder.conv_expansion", &hp.conv_expansion},
                                  {"stt.granite.encoder.max_pos_emb", &hp.enc_max_pos_emb},
                                  {"stt.granite.encoder.context_size", &hp.context_size}})) {
    return s;
  }
  // Emptied first, so that reading into a used struct does not keep earlier entries.
  hp.cat_hidden_layers.clear();
  // The list is optional: only result 2, a wrong type, is an error. A list left empty means that
  // no block is captured, and check_encoder then expects the plain hidden width.
  if (gguf_try_get_i32_array(ctx, "stt.granite.encoder.cat_hidden_layers", hp.cat_hidden_layers) == 2) {
    return load_error("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
  }
  return 0;
}

int read_projector(const gguf_context* ctx, HParams& hp) {
  if (int s = require_ints(ctx, {{"stt.granite.projector.n_layers", &hp.prj_n_layers},
                                  {"stt.granite.projector.hidden", &hp.prj_hidden},
                                  {"stt.granite.projector.intermediate", &hp.prj_intermediate},
                                  {"stt.granite.projector.n_heads", &hp.prj_n_heads},
                                  {"stt.granite.projector.encoder_hidden_size", &hp.prj_encoder_hidden_size},
                                  {"stt.granite.projector.cross_attn_frequency", &hp.cross_attn_frequency}})) {
    return s;
  }
  // Each helper takes keys of one type, hence the separate calls; a failed one stops those after
  // it.
  if (int s = gguf_require_strings(ctx, {{"stt.granite.projector.hidden_act", &hp.prj_hidden_act}}, kTag)) return s;
  if (int s = gguf_require_f32s(ctx, {{"stt.granite.projector.layer_norm_eps", &hp.prj_layer_norm_eps}}, kTag)) {
    return s;
  }
  if (int s = require_ints(ctx, {{"stt.granite.projector.max_pos_emb", &hp.prj_max_pos_emb}})) return s;
  return gguf_require_strings(ctx, {{"stt.granite.projector.position_embedding_type", &hp.position_embedding_type}},
                              kTag);
}

int read_decoder(const gguf_context* ctx, HParams& hp) {
  if (int s = require_ints(ctx, {{"stt.granite.decoder.n_layers", &hp.dec_n_layers},
                                  {"stt.granite.decoder.hidden_size", &hp.dec_hidden},
                                  {"stt.granite.decoder.intermediate_size", &hp.dec_intermediate},
                                  {"stt.granite.decoder.n_heads", &hp.dec_n_heads},
                                  {"stt.granite.decoder.n_kv_heads", &hp.dec_n_kv_heads},
                                  {"stt.granite.decoder.head_dim", &hp.dec_head_dim}})) {
    return s;
  }
  if (int s = gguf_require_strings(ctx, {{"stt.granite.decoder.hidden_act", &hp.dec_hidden_act}}, kTag)) return s;
  if (int s = gguf_require_f32s(ctx, {{"stt.granite.decoder.rms_norm_eps", &hp.rms_norm_eps},
                                       {"stt.granite.decoder.rope_theta", &hp.rope_theta}},
                                kTag)) {
    return s;
  }
  if (int s = require_ints(ctx, {{"stt.granite.decoder.max_position_embeddings", &hp.max_position_embeddings}})) {
    return s;
  }
  // The one key in this function that may be absent; the flag is then false.
  if (int s = gguf_get_bool_or(ctx, "stt.granite.decoder.tie_word_embeddings", hp.tie_word_embeddings, kTag, false)) {
    return s;
  }
  if (int s = require_ints(ctx, {{"stt.granite.decoder.vocab_size", &hp.vocab_size}})) return s;
  if (int s = gguf_require_f32s(ctx, {{"stt.granite.decoder.embedding_multiplier", &hp.embedding_multiplier},
                                       {"stt.granite.decoder.logits_scaling", &hp.logits_scaling},
                                       {"stt.granite.decoder.attention_multiplier", &hp.attention_multiplier},
                                       {"stt.granite.decoder.residual_multiplier", &hp.residual_multiplier}},
                                kTag)) {
    return s;
  }
  // These keys describe the whole model rather than the decoder. check_projector needs the last
  // two, so it cannot run until this reader has finished.
  return require_ints(ctx, {{"stt.granite.audio_token_id", &hp.audio_token_id},
                            {"stt.granite.downsample_rate", &hp.downsample_rate},
                            {"stt.granite.window_size", &hp.window_size}});
}

}  // namespace

int read_hparams(const gguf_context* ctx, HParams& hp) {
  if (ctx == nullptr) return 1;
  if (int s = gguf_get_string_or(ctx, "stt.variant", hp.variant, kTag, "")) return s;
  if (int s = read_encoder(ctx, hp)) return s;
  if (int s = read_projector(ctx, hp)) return s;
  if (int s = read_decoder(ctx, hp)) return s;
  // Granite's filterbank norm defaults to "htk", where the shared reader's is another.
  std::string mel_norm;
  // Asked before the shared reader runs, because afterwards hp.mel_norm no longer tells whether
  // the file had the key. Any nonzero result counts as present and leaves the value to the shared
  // reader.
  const bool has_mel_norm = gguf_try_get_string(ctx, "stt.frontend.mel_norm", mel_norm) != 0;
  if (int s = read_frontend_keys(ctx, hp, kTag)) return s;
  // Has to follow read_frontend_keys, which would overwrite it, and precede check, which accepts
  // nothing else.
  if (!has_mel_norm) hp.mel_norm = "htk";
  return check(hp);
}

// Also answers for a struct that has not been checked: no window gives 0, and a downsample rate
// below 1 gives the 3 query rows instead of a division by zero.
int32_t queries_per_window(const HParams& hp) {
  if (hp.window_size < 1) return 0;
  return hp.downsample_rate >= 1 ? hp.window_size / hp.downsample_rate : kQueryRows;
}

// Counts the whole windows whose embeddings fit, then converts them to time. With 4096 positions,
// 3 queries, a window of 15, a hop of 160 and 16000 Hz: (4096 − 320) / 3 = 1258 windows, and 15 *
// 160 * 1258 * 2000 / 16000 = 377400 ms.
int64_t max_audio_ms(const HParams& hp) {
  const int32_t q = queries_per_window(hp);
  // Keeps both divisors below above zero and the difference of positions positive, so its cast to
  // unsigned cannot wrap.
  if (q < 1 || hp.hop_length < 1 || hp.sample_rate < 1 || hp.max_position_embeddings <= kReservedPositions) return 0;
  const auto windows = static_cast<uint64_t>(hp.max_position_embeddings - kReservedPositions) / static_cast<uint64_t>(q);
  // The 2000 is 1000 ms times 2, since an encoder frame stacks two mel frames and so spans two
  // hops. Dividing last keeps the rounding to a single step.
  return static_cast<int64_t>(static_cast<uint64_t>(hp.window_size) * static_cast<uint64_t>(hp.hop_length) * windows *
                              2000u / static_cast<uint64_t>(hp.sample_rate));
}

}  // namespace transcribe::granite
