/*
 * Reads the Canary-Qwen settings from GGUF metadata into HParams, rejects combinations the graphs
 * cannot run, and derives two things from them: the longest audio that fits the decoder context
 * and the encoder geometry for the shared Parakeet code. read_hparams stops at the first bad key
 * and runs check only once all the values are in place. check ends by validating that same derived
 * geometry, so encoder limits are kept in the shared code.
 */
#include "canary_qwen/hparams.h"

#include "core/log.h"
#include "runtime/gguf_meta.h"

namespace transcribe::canary_qwen {
namespace {

constexpr const char* kTag = "canary_qwen";

// The rules every file must keep, in the order their messages are documented, then those the
// graphs need on top: a decoder size of 0 would divide by zero in the first rule, and the prompt's
// placeholder rows are embedded before the audio replaces them.
int check(const HParams& hp) {
  // Comes first because the divisibility rule below takes a remainder by dec_n_kv_heads.
  if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_intermediate < 1 || hp.dec_n_heads < 1 ||
      hp.dec_n_kv_heads < 1 || hp.dec_head_dim < 1 || hp.vocab_size < 1) {
    return load_error("%s: decoder hparams must be positive", kTag);
  }
  if (hp.dec_n_layers > parakeet::kMaxLayers) {
    return load_error("%s: decoder n_layers (%d) must be at most %d", kTag, hp.dec_n_layers, parakeet::kMaxLayers);
  }
  // Key and value heads are shared by equal groups of query heads: 16 heads over 8 key/value heads
  // make groups of 2, while 16 over 6 is refused.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_error("%s: dec.n_heads (%d) must be divisible by dec.n_kv_heads (%d)", kTag, hp.dec_n_heads,
                      hp.dec_n_kv_heads);
  }
  // Widened to 64 bits before multiplying, since 65536 * 65536 would overflow an int32_t. With 16
  // heads of 128 the hidden size must be 2048.
  const int64_t heads_width = int64_t{hp.dec_n_heads} * hp.dec_head_dim;
  if (heads_width != hp.dec_hidden) {
    return load_error("%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)", kTag, hp.dec_n_heads,
                      hp.dec_head_dim, hp.dec_hidden);
  }
  // heads_width is known to equal dec_hidden by now, so this compares the projection width with
  // the hidden size. Audio rows replace token embedding rows, so the two widths must match.
  if (hp.output_dim != heads_width) {
    return load_error("%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding stream",
                      kTag, hp.output_dim, hp.dec_hidden);
  }
  // Together with the vocab_size rule further down this keeps the id a valid embedding row: a
  // vocabulary of 1000 allows 0 to 999.
  if (hp.audio_locator_id < 0) return load_error("%s: audio_locator_id must be >= 0", kTag);
  // build_encoder_graph refuses the same geometry; checking here makes loading fail instead of the
  // first run.
  if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
    return load_error("%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kTag, hp.subsampling_factor,
                      hp.num_mels);
  }
  if (hp.audio_locator_id >= hp.vocab_size) {
    return load_error("%s: audio_locator_id (%d) must be below vocab_size (%d)", kTag, hp.audio_locator_id,
                      hp.vocab_size);
  }
  // The rotation turns dimension i with i + head_dim/2.
  if (hp.dec_head_dim % 2 != 0) return load_error("%s: dec.head_dim (%d) must be even", kTag, hp.dec_head_dim);
  return parakeet::check_encoder_hparams(encoder_geometry(hp), kTag);
}

}  // namespace

// After an error hp may be partly filled, because each group of keys is written before the next
// one is read. Callers should use hp only when the result is 0.
int read_hparams(const gguf_context* ctx, HParams& hp) {
  if (ctx == nullptr) return 1;
  if (int s = gguf_require_u32s_as_i32(ctx,
                                       {{"stt.canary_qwen.encoder.n_layers", &hp.enc_n_layers},
                                        {"stt.canary_qwen.encoder.d_model", &hp.enc_d_model},
                                        {"stt.canary_qwen.encoder.n_heads", &hp.enc_n_heads},
                                        {"stt.canary_qwen.encoder.d_ff", &hp.enc_d_ff},
                                        {"stt.canary_qwen.encoder.conv_kernel", &hp.conv_kernel},
                                        {"stt.canary_qwen.encoder.subsampling_factor", &hp.subsampling_factor},
                                        {"stt.canary_qwen.encoder.subsampling_channels", &hp.subsampling_channels},
                                        {"stt.canary_qwen.encoder.pos_emb_max_len", &hp.pos_emb_max_len}},
                                       kTag)) {
    return s;
  }
  uint32_t output_dim = 0;
  // This key is optional. A value that cannot be read, or one above INT32_MAX that would not fit
  // the field, becomes 0, which stands for "not given" until the decoder size is known.
  hp.output_dim = gguf_try_get_u32(ctx, "stt.canary_qwen.perception.output_dim", output_dim) == 1 &&
                          output_dim <= static_cast<uint32_t>(INT32_MAX)
                      ? static_cast<int32_t>(output_dim)
                      : 0;
  // Unlike the output width, this id has no fallback, since nothing else in the file says which
  // token marks the audio rows.
  if (gguf_try_get_int(ctx, "stt.canary_qwen.perception.audio_locator_id", hp.audio_locator_id) != 1) {
    return load_error("%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kTag);
  }
  if (int s = gguf_require_u32s_as_i32(ctx,
                                       {{"stt.canary_qwen.decoder.n_layers", &hp.dec_n_layers},
                                        {"stt.canary_qwen.decoder.hidden_size", &hp.dec_hidden},
                                        {"stt.canary_qwen.decoder.intermediate_size", &hp.dec_intermediate},
                                        {"stt.canary_qwen.decoder.n_heads", &hp.dec_n_heads},
                                        {"stt.canary_qwen.decoder.n_kv_heads", &hp.dec_n_kv_heads},
                                        {"stt.canary_qwen.decoder.head_dim", &hp.dec_head_dim},
                                        {"stt.canary_qwen.decoder.max_position_embeddings",
                                         &hp.max_position_embeddings},
                                        {"stt.canary_qwen.decoder.vocab_size", &hp.vocab_size}},
                                       kTag)) {
    return s;
  }
  if (int s = gguf_require_f32s(ctx,
                                {{"stt.canary_qwen.decoder.rms_norm_eps", &hp.rms_norm_eps},
                                 {"stt.canary_qwen.decoder.rope_theta", &hp.rope_theta}},
                                kTag)) {
    return s;
  }
  // Passes true as the default for a file that lacks the key.
  if (int s = gguf_get_bool_or(ctx, "stt.canary_qwen.decoder.tie_word_embeddings", hp.tie_word_embeddings, kTag,
                               true)) {
    return s;
  }
  // Has to follow the decoder keys, because dec_hidden is still unset before them. A file without
  // the width and with a hidden size of 2048 gets 2048 and passes the width rule in check; a
  // stored 1024 is kept and rejected there.
  if (hp.output_dim == 0) hp.output_dim = hp.dec_hidden;
  if (int s = gguf_require_u32s_as_i32(ctx,
                                       {{"stt.frontend.sample_rate", &hp.sample_rate},
                                        {"stt.frontend.num_mels", &hp.num_mels},
                                        {"stt.frontend.n_fft", &hp.n_fft},
                                        {"stt.frontend.win_length", &hp.win_length},
                                        {"stt.frontend.hop_length", &hp.hop_length}},
                                       kTag)) {
    return s;
  }
  if (int s = gguf_require_f32s(ctx,
                                {{"stt.frontend.pre_emphasis", &hp.pre_emphasis},
                                 {"stt.frontend.f_min", &hp.f_min},
                                 {"stt.frontend.f_max", &hp.f_max}},
                                kTag)) {
    return s;
  }
  if (int s = gguf_require_strings(
          ctx, {{"stt.frontend.pad_mode", &hp.pad_mode}, {"stt.frontend.normalize", &hp.normalize}}, kTag)) {
    return s;
  }
  // Runs last because its rules compare values from different groups, such as the mel count from
  // the front end with the encoder's subsampling factor.
  return check(hp);
}

// One encoder frame takes one decoder position and covers subsampling_factor * hop_length samples.
// With 1288 positions, 1000 are left for audio; at factor 8, hop 160 and 16000 Hz each lasts 80
// ms, giving 80000 ms.
int64_t max_audio_ms(const HParams& hp) {
  // At least 289 positions are needed for one audio frame. The test also keeps the unsigned
  // subtraction below from wrapping and the sample rate from being a zero divisor.
  if (hp.max_position_embeddings < kPromptReserve + 1 || hp.subsampling_factor < 1 || hp.hop_length < 1 ||
      hp.sample_rate < 1) {
    return 0;
  }
  const uint64_t frames = static_cast<uint64_t>(hp.max_position_embeddings) - kPromptReserve;
  // All multiplications come before the division, so only the final result is truncated. Dividing
  // 1280 samples by 16000 first would give 0 instead of 80 ms.
  return static_cast<int64_t>(frames * static_cast<uint64_t>(hp.subsampling_factor) *
                              static_cast<uint64_t>(hp.hop_length) * 1000u / static_cast<uint64_t>(hp.sample_rate));
}

// Copies the sizes read from the file and fixes the rest as constants, since no key read here
// describes them. Fields not assigned keep the defaults of ParakeetHParams, so a new field there
// that affects the encoder may need setting here too.
parakeet::ParakeetHParams encoder_geometry(const HParams& hp) {
  parakeet::ParakeetHParams g;
  g.head_kind = parakeet::kHeadCtc;
  g.n_layers = hp.enc_n_layers;
  g.d_model = hp.enc_d_model;
  g.n_heads = hp.enc_n_heads;
  g.d_ff = hp.enc_d_ff;
  g.conv_kernel = hp.conv_kernel;
  g.subsampling_factor = hp.subsampling_factor;
  g.subsampling_channels = hp.subsampling_channels;
  g.pos_emb_max_len = hp.pos_emb_max_len;
  // Must agree with the weights: with biases on, the encoder blocks are expected to have a bias
  // for their layers.
  g.use_bias = true;
  g.conv_norm_type = parakeet::kBatchNorm;
  g.num_mels = hp.num_mels;
  g.sample_rate = hp.sample_rate;
  g.hop_length = hp.hop_length;
  return g;
}

}  // namespace transcribe::canary_qwen
