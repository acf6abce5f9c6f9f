/*
 * Fills an HParams from a GGUF file's metadata and turns down values the encoder and decoder
 * graphs cannot use. read_hparams takes the keys in groups and hands the first non-zero code back
 * at once, then passes the filled struct to check, which compares fields across groups. A refusal
 * can therefore leave hp partly or wholly written, and callers have to drop it on a non-zero
 * return. conv3 and max_audio_ms are plain integer arithmetic on lengths, and max_audio_ms needs
 * an HParams that has already been read.
 */
#include "qwen3_asr/hparams.h"

#include <initializer_list>
#include <utility>

#include "core/loader.h"
#include "core/log.h"
#include "runtime/gguf_meta.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr const char* kTag = "qwen3_asr";

// The three wrappers tie the log tag to the shared GGUF readers. Each pair couples a key with the
// field that receives it, and the reader's code passes through unchanged, so read_hparams can
// return it as its own.
int require_ints(const gguf_context* ctx, std::initializer_list<std::pair<const char*, int32_t*>> keys) {
  return gguf_require_u32s_as_i32(ctx, keys, kTag);
}

int require_floats(const gguf_context* ctx, std::initializer_list<std::pair<const char*, float*>> keys) {
  return gguf_require_f32s(ctx, keys, kTag);
}

int require_strings(const gguf_context* ctx, std::initializer_list<std::pair<const char*, std::string*>> keys) {
  return gguf_require_strings(ctx, keys, kTag);
}

// Returns 0, or load_error's code for the first rule that fails. Order matters: the positivity
// tests come first because the remainders below divide by enc_n_heads and dec_n_kv_heads, where a
// zero would be undefined behaviour.
int check(const HParams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
      hp.num_mel_bins <= 0 || hp.downsample_hidden <= 0 || hp.output_dim <= 0) {
    return load_error("qwen3_asr: encoder hparams must be positive");
  }
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    return load_error("qwen3_asr: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  if (hp.dec_n_layers <= 0 || hp.dec_hidden <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
      hp.dec_head_dim <= 0 || hp.dec_intermediate <= 0) {
    return load_error("qwen3_asr: decoder hparams must be positive");
  }
  // Layer lists are sized from these before any tensor is looked up.
  if (hp.enc_n_layers > kMaxLayers || hp.dec_n_layers > kMaxLayers) {
    return load_error("qwen3_asr: encoder n_layers (%d) and decoder n_layers (%d) must be at most %d", hp.enc_n_layers,
                hp.dec_n_layers, kMaxLayers);
  }
  // Grouped-query attention shares each key/value head among a whole number of query heads: 16
  // heads over 8 key/value heads pass, 16 over 6 do not.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_error("qwen3_asr: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  }
  // Both names stand for the same function, x·sigmoid(x), so either is accepted.
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
    return load_error("qwen3_asr: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  }
  if (hp.enc_activation != "gelu") {
    return load_error("qwen3_asr: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  }
  if (hp.frontend_type != "mel") return load_error("qwen3_asr: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  if (!hp.tie_word_embeddings) {
    return load_error(
        "qwen3_asr: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)");
  }
  // Widening the first term makes the whole sum 64-bit, so three large sections cannot wrap around
  // to a matching value. With a head_dim of 128 the target is 64, which 24 + 20 + 20 meets.
  const int64_t sections = int64_t{hp.mrope_section_t} + hp.mrope_section_h + hp.mrope_section_w;
  if (sections != hp.dec_head_dim / 2) {
    return load_error(
        "qwen3_asr: mrope_section t+h+w (%d) != head_dim/2 (%d); single-modality RoPE reduction no longer valid",
        static_cast<int>(sections), hp.dec_head_dim / 2);
  }
  if (!hp.mrope_interleaved) {
    return load_error(
        "qwen3_asr: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved MRoPE "
        "layout");
  }
  if (hp.output_dim != hp.dec_hidden) {
    return load_error("qwen3_asr: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                hp.output_dim, hp.dec_hidden);
  }
  // The sinusoidal positions pair each sine with a cosine.
  if (hp.enc_d_model % 2 != 0) return load_error("qwen3_asr: encoder d_model (%d) must be even", hp.enc_d_model);
  // The front end's rows fill the encoder's mel input.
  if (hp.num_mels != hp.num_mel_bins) {
    return load_error("qwen3_asr: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels, hp.num_mel_bins);
  }
  // The prompt's ids select token-embedding rows.
  for (const auto& [key, id] : {std::pair{"stt.qwen3_asr.audio_token_id", hp.audio_token_id},
                                {"stt.qwen3_asr.audio_start_token_id", hp.audio_start_token_id},
                                {"stt.qwen3_asr.audio_end_token_id", hp.audio_end_token_id}}) {
    // This also covers vocab_size, which has no test of its own: at zero or below, no id can pass.
    // With a vocabulary of 1000 the ids 0 to 999 are accepted.
    if (id < 0 || id >= hp.vocab_size) {
      return load_error("qwen3_asr: %s=%d is outside the decoder vocabulary (0..%d)", key, id, hp.vocab_size - 1);
    }
  }
  return 0;
}

}  // namespace

// Each convolution maps m to (m + 1) / 2, which is m halved and rounded up, so 100 frames become
// 50, 25 and then 13. Zero stays zero, and a single frame still yields one.
int64_t conv3(int64_t m) { return (((m + 1) / 2 + 1) / 2 + 1) / 2; }

int64_t max_audio_ms(const HParams& hp) {
  // The smallest context let through is 305 positions, which leaves one audio token. The test must
  // precede the unsigned subtraction, which would wrap below 304, and it keeps a zero sample_rate
  // out of the division.
  if (hp.max_position_embeddings < kPromptOverhead + kMaxNewTokens + 1 || hp.hop_length < 1 || hp.sample_rate < 1) {
    return 0;
  }
  const uint64_t tokens = static_cast<uint64_t>(hp.max_position_embeddings) - (kPromptOverhead + kMaxNewTokens);
  // A token spans 8 hops, and 8000 is that count times 1000 ms per second. With hop_length 160 at
  // 16000 Hz one token is 80 ms, so 4096 positions leave 3792 tokens, or 303360 ms. Multiplying
  // first confines rounding to the last division.
  return static_cast<int64_t>(tokens * static_cast<uint64_t>(hp.hop_length) * 8000u /
                              static_cast<uint64_t>(hp.sample_rate));
}

int read_hparams(const gguf_context* ctx, HParams& hp) {
  if (ctx == nullptr) return 1;
  if (int s = require_ints(ctx, {{"stt.qwen3_asr.encoder.n_layers", &hp.enc_n_layers},
                                  {"stt.qwen3_asr.encoder.d_model", &hp.enc_d_model},
                                  {"stt.qwen3_asr.encoder.n_heads", &hp.enc_n_heads},
                                  {"stt.qwen3_asr.encoder.ffn_dim", &hp.enc_ffn_dim},
                                  {"stt.qwen3_asr.encoder.num_mel_bins", &hp.num_mel_bins},
                                  {"stt.qwen3_asr.encoder.downsample_hidden", &hp.downsample_hidden},
                                  {"stt.qwen3_asr.encoder.output_dim", &hp.output_dim},
                                  {"stt.qwen3_asr.encoder.max_source_positions", &hp.max_source_positions},
                                  {"stt.qwen3_asr.encoder.n_window", &hp.n_window},
                                  {"stt.qwen3_asr.encoder.n_window_infer", &hp.n_window_infer},
                                  {"stt.qwen3_asr.encoder.conv_chunksize", &hp.conv_chunksize}})) {
    return s;
  }
  if (int s = require_strings(ctx, {{"stt.qwen3_asr.encoder.activation", &hp.enc_activation}})) return s;
  if (int s = require_ints(ctx, {{"stt.qwen3_asr.decoder.n_layers", &hp.dec_n_layers},
                                  {"stt.qwen3_asr.decoder.hidden_size", &hp.dec_hidden},
                                  {"stt.qwen3_asr.decoder.intermediate_size", &hp.dec_intermediate},
                                  {"stt.qwen3_asr.decoder.n_heads", &hp.dec_n_heads},
                                  {"stt.qwen3_asr.decoder.n_kv_heads", &hp.dec_n_kv_heads},
                                  {"stt.qwen3_asr.decoder.head_dim", &hp.dec_head_dim}})) {
    return s;
  }
  if (int s = require_strings(ctx, {{"stt.qwen3_asr.decoder.hidden_act", &hp.dec_hidden_act}})) return s;
  if (int s = require_floats(ctx, {{"stt.qwen3_asr.decoder.rms_norm_eps", &hp.rms_norm_eps},
                                    {"stt.qwen3_asr.decoder.rope_theta", &hp.rope_theta}})) {
    return s;
  }
  if (int s = require_ints(ctx, {{"stt.qwen3_asr.decoder.rope_mrope_section_t", &hp.mrope_section_t},
                                  {"stt.qwen3_asr.decoder.rope_mrope_section_h", &hp.mrope_section_h},
                                  {"stt.qwen3_asr.decoder.rope_mrope_section_w", &hp.mrope_section_w}})) {
    return s;
  }
  if (int s = gguf_get_bool_or(ctx, "stt.qwen3_asr.decoder.rope_mrope_interleaved", hp.mrope_interleaved, kTag, true)) {
    return s;
  }
  if (int s = require_ints(ctx, {{"stt.qwen3_asr.decoder.max_position_embeddings", &hp.max_position_embeddings}})) {
    return s;
  }
  if (int s = gguf_get_bool_or(ctx, "stt.qwen3_asr.decoder.tie_word_embeddings", hp.tie_word_embeddings, kTag, true)) {
    return s;
  }
  if (int s = require_ints(ctx, {{"stt.qwen3_asr.decoder.vocab_size", &hp.vocab_size},
                                  {"stt.qwen3_asr.audio_token_id", &hp.audio_token_id},
                                  {"stt.qwen3_asr.audio_start_token_id", &hp.audio_start_token_id},
                                  {"stt.qwen3_asr.audio_end_token_id", &hp.audio_end_token_id}})) {
    return s;
  }
  // The front-end keys have to be in place before check runs, since it tests frontend_type and
  // compares num_mels with the encoder's num_mel_bins.
  if (int s = read_frontend_keys(ctx, hp, kTag)) return s;
  return check(hp);
}

}  // namespace transcribe::qwen3_asr
