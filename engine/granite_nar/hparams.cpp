/*
 * Loads the model's hyperparameters from GGUF metadata and refuses combinations that the graphs
 * could not be built with. read_hparams runs four section readers and then check, stopping at the
 * first nonzero status, so on failure the struct may be partly filled. check comes last because it
 * compares values from different sections, such as the decoder's width with the projector's
 * output. capture_block is shared with the encoder graph, so validation and capture read layer
 * indices alike. max_audio_ms derives a length limit from values already loaded.
 */
#include "granite_nar/hparams.h"

#include <initializer_list>
#include <utility>

#include "core/log.h"
#include "runtime/gguf_meta.h"

namespace transcribe::granite_nar {
namespace {

constexpr const char* kTag = "granite_nar";

// Each pair names a key and the field that receives its value. The tag is the model name given to
// the shared reader.
int require_ints(const gguf_context* ctx, std::initializer_list<std::pair<const char*, int32_t*>> keys) {
  return gguf_require_u32s_as_i32(ctx, keys, kTag);
}

// Stops at the first value below 1. The message names the group and not the field, so what should
// say which section is at fault.
int positive(std::initializer_list<int32_t> values, const char* what) {
  for (int32_t v : values) {
    if (v < 1) return load_error("granite_nar: %s hparams must be positive", what);
  }
  return 0;
}

// The two checks of the format, then the geometry a run divides by or views with.
int check(const HParams& hp) {
  // The projector walks its slices by this count while the encoder concatenates by the list, so
  // the two must agree. The sign is tested as well because the cast turns a negative count into a
  // huge one.
  if (static_cast<size_t>(hp.prj_num_encoder_layers) != hp.layer_indices.size() || hp.prj_num_encoder_layers < 0) {
    return load_error("%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kTag,
                      hp.prj_num_encoder_layers, hp.layer_indices.size());
  }
  // Projector rows take the place of token embeddings in the decoder's input, so the widths must
  // be equal.
  if (hp.dec_hidden != hp.prj_llm_dim) {
    return load_error("%s: dec_hidden (%d) != prj_llm_dim (%d)", kTag, hp.dec_hidden, hp.prj_llm_dim);
  }
  // These serve as extents, divisors or counts. bpe_output_dim and self_cond_layer are not in the
  // list and may be zero.
  if (int s = positive({hp.enc_n_layers, hp.enc_hidden, hp.enc_n_heads, hp.enc_head_dim, hp.enc_input_dim,
                        hp.enc_output_dim, hp.bpe_pool_window, hp.feedforward_mult, hp.conv_kernel_size,
                        hp.conv_expansion, hp.enc_max_pos_emb, hp.context_size},
                       "encoder")) {
    return s;
  }
  // The product is taken in 64 bits so that large factors cannot overflow and match by accident.
  if (static_cast<int64_t>(hp.enc_n_heads) * hp.enc_head_dim != hp.enc_hidden) {
    return load_error("granite_nar: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_n_heads,
                      hp.enc_head_dim, hp.enc_hidden);
  }
  // Two frames of one context are at most context_size - 1 apart, so this bound keeps their offset
  // within max_pos_emb. A context of 200 with a maximum of 512 passes.
  if (hp.context_size > hp.enc_max_pos_emb) {
    return load_error("granite_nar: context_size (%d) > max_pos_emb (%d)", hp.context_size, hp.enc_max_pos_emb);
  }
  // An odd kernel has a centre frame, so equal padding on both sides keeps the length: 15 needs 7
  // on each side.
  if (hp.conv_kernel_size % 2 == 0) {
    return load_error("granite_nar: conv_kernel_size (%d) must be odd", hp.conv_kernel_size);
  }
  // An empty list with a projector count of 0 passes the first comparison, so it is caught here.
  if (hp.layer_indices.empty()) return load_error("granite_nar: encoder.layer_indices is empty");
  // With 16 blocks, -16 to 16 are accepted: -1 and 16 both mean block 15, while 17 maps to 16 and
  // -17 to -1, which are refused. A bad index would otherwise leave a capture empty when the graph
  // is built.
  for (int32_t v : hp.layer_indices) {
    const int32_t block = capture_block(v, hp.enc_n_layers);
    if (block < 0 || block >= hp.enc_n_layers) {
      return load_error("granite_nar: layer index %d outside the %d encoder blocks", v, hp.enc_n_layers);
    }
  }
  if (int s = positive({hp.prj_n_layers, hp.prj_hidden, hp.prj_mlp_ratio, hp.prj_n_heads, hp.prj_encoder_dim,
                        hp.prj_block_size, hp.prj_downsample_rate, hp.prj_llm_dim},
                       "projector")) {
    return s;
  }
  // The heads split the width evenly, so 1024 with 16 heads gives 64 each.
  if (hp.prj_hidden % hp.prj_n_heads != 0) {
    return load_error("granite_nar: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden,
                      hp.prj_n_heads);
  }
  // A block must split into whole groups of frames. 15 by 5 gives 3 queries, while 16 by 5 would
  // leave a frame over and break the projector's reshape.
  if (hp.prj_block_size % hp.prj_downsample_rate != 0) {
    return load_error("granite_nar: projector block_size (%d) not divisible by downsample_rate (%d)",
                      hp.prj_block_size, hp.prj_downsample_rate);
  }
  // Every captured layer is one slice of the encoder's width.
  if (hp.prj_encoder_dim != hp.enc_hidden) {
    return load_error("granite_nar: prj_encoder_dim (%d) != encoder hidden (%d)", hp.prj_encoder_dim, hp.enc_hidden);
  }
  if (int s = positive({hp.dec_n_layers, hp.dec_hidden, hp.dec_intermediate, hp.dec_n_heads, hp.dec_n_kv_heads,
                        hp.dec_head_dim},
                       "decoder")) {
    return s;
  }
  // Each key/value head serves the same number of query heads: 16 over 4 means four each.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_error("granite_nar: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                      hp.dec_n_kv_heads);
  }
  // The lower bounds hold by now, so this completes the range. The counts set the number of layers
  // to build, and a damaged file could ask for an enormous one.
  if (hp.enc_n_layers > kMaxLayers || hp.prj_n_layers > kMaxLayers || hp.dec_n_layers > kMaxLayers ||
      hp.prj_num_encoder_layers > kMaxLayers) {
    return load_error("granite_nar: layer counts (%d, %d, %d, %d) must be at most %d", hp.enc_n_layers,
                      hp.prj_n_layers, hp.dec_n_layers, hp.prj_num_encoder_layers, kMaxLayers);
  }
  return 0;
}

// Integer keys are mandatory except the blank id; the layer list may be absent too. The values are
// just read here, and their ranges are left to check.
int read_encoder(const gguf_context* ctx, HParams& hp) {
  if (int s = require_ints(ctx, {{"stt.granite_nar.encoder.n_layers", &hp.enc_n_layers},
                                  {"stt.granite_nar.encoder.hidden", &hp.enc_hidden},
                                  {"stt.granite_nar.encoder.n_heads", &hp.enc_n_heads},
                                  {"stt.granite_nar.encoder.head_dim", &hp.enc_head_dim},
                                  {"stt.granite_nar.encoder.input_dim", &hp.enc_input_dim},
                                  {"stt.granite_nar.encoder.output_dim", &hp.enc_output_dim},
                                  {"stt.granite_nar.encoder.bpe_output_dim", &hp.bpe_output_dim},
                                  {"stt.granite_nar.encoder.bpe_pool_window", &hp.bpe_pool_window}})) {
    return s;
  }
  // Absent or of another type: blank 0.
  uint32_t blank = 0;
  // A status of 1 is the one case in which blank holds the file's value.
  hp.bpe_blank_id = gguf_try_get_u32(ctx, "stt.granite_nar.encoder.bpe_blank_id", blank) == 1
                        ? static_cast<int32_t>(blank)
                        : 0;
  // A stored value beyond the int32 range turns negative in the cast and falls back to 0 as well.
  if (hp.bpe_blank_id < 0) hp.bpe_blank_id = 0;
  if (int s = require_ints(ctx, {{"stt.granite_nar.encoder.self_cond_layer", &hp.self_cond_layer},
                                  {"stt.granite_nar.encoder.feedforward_mult", &hp.feedforward_mult},
                                  {"stt.granite_nar.encoder.conv_kernel_size", &hp.conv_kernel_size},
                                  {"stt.granite_nar.encoder.conv_expansion", &hp.conv_expansion},
                                  {"stt.granite_nar.encoder.max_pos_emb", &hp.enc_max_pos_emb},
                                  {"stt.granite_nar.encoder.context_size", &hp.context_size}})) {
    return s;
  }
  // Cleared so that a reused struct does not keep indices from an earlier load.
  hp.layer_indices.clear();
  const int r = gguf_try_get_i32_array(ctx, "stt.granite_nar.encoder.layer_indices", hp.layer_indices);
  // A list of the wrong type is an error, unlike an absent one, which would otherwise hide a badly
  // written file.
  if (r == 2) return load_error("%s: encoder.layer_indices wrong type", kTag);
  // Without a list the last block alone is captured. check then requires prj_num_encoder_layers to
  // be 1.
  if (r == 0) hp.layer_indices = {-1};
  return 0;
}

// Sizes and the norm's epsilon are mandatory. The three flags default to true when absent, and the
// status of the last one becomes the result.
int read_projector(const gguf_context* ctx, HParams& hp) {
  if (int s = require_ints(ctx, {{"stt.granite_nar.projector.n_layers", &hp.prj_n_layers},
                                  {"stt.granite_nar.projector.hidden", &hp.prj_hidden},
                                  {"stt.granite_nar.projector.mlp_ratio", &hp.prj_mlp_ratio},
                                  {"stt.granite_nar.projector.n_heads", &hp.prj_n_heads},
                                  {"stt.granite_nar.projector.encoder_dim", &hp.prj_encoder_dim},
                                  {"stt.granite_nar.projector.num_encoder_layers", &hp.prj_num_encoder_layers},
                                  {"stt.granite_nar.projector.block_size", &hp.prj_block_size},
                                  {"stt.granite_nar.projector.downsample_rate", &hp.prj_downsample_rate},
                                  {"stt.granite_nar.projector.llm_dim", &hp.prj_llm_dim}})) {
    return s;
  }
  if (int s = gguf_require_f32s(ctx, {{"stt.granite_nar.projector.layernorm_eps", &hp.prj_layernorm_eps}}, kTag)) {
    return s;
  }
  if (int s = gguf_get_bool_or(ctx, "stt.granite_nar.projector.attn_bias", hp.prj_attn_bias, kTag, true)) return s;
  if (int s = gguf_get_bool_or(ctx, "stt.granite_nar.projector.mlp_bias", hp.prj_mlp_bias, kTag, true)) return s;
  return gguf_get_bool_or(ctx, "stt.granite_nar.scale_projected_embeddings", hp.scale_projected_embeddings, kTag,
                          true);
}

// Fills the decoder's fields in the order of the calls, so the first missing key decides which
// error is reported. The tied-embedding flag is the one optional value here and defaults to true.
int read_text(const gguf_context* ctx, HParams& hp) {
  if (int s = require_ints(ctx, {{"stt.granite_nar.text.n_layers", &hp.dec_n_layers},
                                  {"stt.granite_nar.text.hidden", &hp.dec_hidden},
                                  {"stt.granite_nar.text.intermediate", &hp.dec_intermediate},
                                  {"stt.granite_nar.text.n_heads", &hp.dec_n_heads},
                                  {"stt.granite_nar.text.n_kv_heads", &hp.dec_n_kv_heads},
                                  {"stt.granite_nar.text.head_dim", &hp.dec_head_dim}})) {
    return s;
  }
  if (int s = gguf_require_strings(ctx, {{"stt.granite_nar.text.hidden_act", &hp.dec_hidden_act}}, kTag)) return s;
  if (int s = gguf_require_f32s(ctx, {{"stt.granite_nar.text.rms_norm_eps", &hp.rms_norm_eps},
                                       {"stt.granite_nar.text.rope_theta", &hp.rope_theta}},
                                kTag)) {
    return s;
  }
  if (int s = require_ints(ctx, {{"stt.granite_nar.text.max_position_embeddings", &hp.max_position_embeddings}})) {
    return s;
  }
  if (int s = gguf_get_bool_or(ctx, "stt.granite_nar.text.tie_word_embeddings", hp.tie_word_embeddings, kTag, true)) {
    return s;
  }
  if (int s = require_ints(ctx, {{"stt.granite_nar.text.vocab_size", &hp.vocab_size}})) return s;
  // The decoder graph divides its logits by logits_scaling; a file without such scaling still has
  // to state the key, for instance as 1.
  if (int s = gguf_require_f32s(ctx, {{"stt.granite_nar.text.embedding_multiplier", &hp.embedding_multiplier},
                                       {"stt.granite_nar.text.logits_scaling", &hp.logits_scaling},
                                       {"stt.granite_nar.text.attention_multiplier", &hp.attention_multiplier},
                                       {"stt.granite_nar.text.residual_multiplier", &hp.residual_multiplier}},
                                kTag)) {
    return s;
  }
  return require_ints(ctx, {{"stt.granite_nar.text.bos_id", &hp.bos_id},
                            {"stt.granite_nar.text.eos_id", &hp.eos_id},
                            {"stt.granite_nar.text.pad_id", &hp.pad_id}});
}

// These keys carry no model name, except for ctc_chars. Pad mode and mel norm have defaults; the
// remaining frontend values must be present.
int read_frontend(const gguf_context* ctx, HParams& hp) {
  if (int s = gguf_require_strings(ctx, {{"stt.frontend.type", &hp.frontend_type}}, kTag)) return s;
  if (int s = require_ints(ctx, {{"stt.frontend.sample_rate", &hp.sample_rate},
                                  {"stt.frontend.num_mels", &hp.num_mels},
                                  {"stt.frontend.n_fft", &hp.n_fft},
                                  {"stt.frontend.win_length", &hp.win_length},
                                  {"stt.frontend.hop_length", &hp.hop_length}})) {
    return s;
  }
  if (int s = gguf_require_strings(ctx, {{"stt.frontend.window", &hp.window}, {"stt.frontend.normalize", &hp.normalize}},
                                   kTag)) {
    return s;
  }
  if (int s = gguf_get_string_or(ctx, "stt.frontend.pad_mode", hp.pad_mode, kTag, "reflect")) return s;
  if (int s = gguf_get_string_or(ctx, "stt.frontend.mel_norm", hp.mel_norm, kTag, "htk")) return s;
  // The character table is optional: when it is absent the vector stays empty and loading goes on,
  // and just a wrong type is refused.
  hp.ctc_chars.clear();
  if (gguf_try_get_string_array(ctx, "stt.granite_nar.ctc_chars", hp.ctc_chars) == 2) {
    return load_error("%s: ctc_chars wrong type", kTag);
  }
  return 0;
}

}  // namespace

// Positive indices count block outputs from 1, so 1 is block 0 and 16 is block 15. Zero also gives
// block 0, and negative ones count from the end: -1 of 16 is block 15. The result is not
// range-checked, which is why check tests it for the whole list.
int32_t capture_block(int32_t index, int32_t n_layers) {
  if (index >= 1) return index - 1;
  if (index == 0) return 0;
  return n_layers + index;
}

// Returns 1 without a context, otherwise the first nonzero status of a reader or of check, and 0
// when the struct is complete and consistent.
int read_hparams(const gguf_context* ctx, HParams& hp) {
  if (ctx == nullptr) return 1;
  if (int s = read_encoder(ctx, hp)) return s;
  if (int s = read_projector(ctx, hp)) return s;
  if (int s = read_text(ctx, hp)) return s;
  if (int s = read_frontend(ctx, hp)) return s;
  return check(hp);
}

// Counts how many whole projector blocks fit into the decoder positions left after the reserved
// ones, and converts them to milliseconds. With block size 15, rate 5, hop 160 and 16000 Hz a
// block takes 3 positions and stands for 300 ms, so 900 free positions allow 300 blocks or 90000
// ms.
int64_t max_audio_ms(const HParams& hp) {
  // Guards the divisions itself, so it also works on a struct that has not passed check. A block
  // smaller than the rate would make q zero.
  if (hp.prj_downsample_rate < 1 || hp.prj_block_size < hp.prj_downsample_rate) return 0;
  const int32_t q = hp.prj_block_size / hp.prj_downsample_rate;
  if (hp.hop_length < 1 || hp.sample_rate < 1 || hp.max_position_embeddings <= kReservedPositions) return 0;
  // Rounds down, because a block yields its q rows as a unit: 901 free positions hold no more than
  // 900.
  const auto blocks = static_cast<uint64_t>(hp.max_position_embeddings - kReservedPositions) / static_cast<uint64_t>(q);
  // The multiplications come first, so the single division at the end loses less than a
  // millisecond.
  return static_cast<int64_t>(static_cast<uint64_t>(hp.prj_block_size) * static_cast<uint64_t>(hp.hop_length) *
                              blocks * 2000u / static_cast<uint64_t>(hp.sample_rate));
}

}  // namespace transcribe::granite_nar
