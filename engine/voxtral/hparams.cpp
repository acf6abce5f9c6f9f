/*
 * Reads the model's dimensions and settings from GGUF metadata, rejects values that contradict
 * each other, and derives how much audio fits a window and the decoder's context. read_hparams
 * fills HParams group by group, stops at the first failing read and ends with check. The window
 * functions work on an HParams that is already filled; read_hparams does not call check_window, so
 * that is a separate step. Status results are 0 on success.
 */
#include "voxtral/hparams.h"

#include <climits>
#include <initializer_list>
#include <utility>

#include "core/loader.h"
#include "core/log.h"
#include "runtime/gguf_meta.h"

namespace transcribe::voxtral {
namespace {

constexpr const char* kTag = "voxtral";

// Pairs each key with the field it fills, so values go straight into HParams.
int require_ints(const gguf_context* ctx, std::initializer_list<std::pair<const char*, int32_t*>> keys) {
  return gguf_require_u32s_as_i32(ctx, keys, kTag);
}

int require_floats(const gguf_context* ctx, std::initializer_list<std::pair<const char*, float*>> keys) {
  return gguf_require_f32s(ctx, keys, kTag);
}

int require_strings(const gguf_context* ctx, std::initializer_list<std::pair<const char*, std::string*>> keys) {
  return gguf_require_strings(ctx, keys, kTag);
}

int check(const HParams& hp) {
  // The positivity tests come before the divisions and remainders that use the same fields, since
  // a zero head count would divide by zero.
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
      hp.num_mel_bins <= 0 || hp.max_source_positions <= 0) {
    return load_error("voxtral: encoder hparams must be positive");
  }
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    return load_error("voxtral: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads) {
    return load_error("voxtral: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                hp.enc_d_model / hp.enc_n_heads);
  }
  if (hp.downsample_factor <= 0 || hp.proj_input_dim <= 0) return load_error("voxtral: projector hparams must be positive");
  // Widened before multiplying so that large values cannot wrap. A d_model of 1280 and a factor of
  // 4 require an input_dim of 5120.
  const int64_t stacked = int64_t{hp.enc_d_model} * hp.downsample_factor;
  if (hp.proj_input_dim != stacked) {
    return load_error("voxtral: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                static_cast<long long>(stacked));
  }
  // A window must give a whole number of tokens, as 1500 / 4 = 375 does; a remainder would break
  // the encoder's reshape.
  if (hp.max_source_positions % hp.downsample_factor != 0) {
    return load_error("voxtral: max_source_positions (%d) not divisible by downsample (%d)", hp.max_source_positions,
                hp.downsample_factor);
  }
  if (hp.dec_n_layers <= 0 || hp.dec_hidden <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
      hp.dec_head_dim <= 0 || hp.dec_intermediate <= 0) {
    return load_error("voxtral: decoder hparams must be positive");
  }
  // Every key/value head serves the same number of query heads, for example 32 / 8 = 4.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_error("voxtral: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  }
  // Both spellings name the same function, x * sigmoid(x).
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
    return load_error("voxtral: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  }
  if (hp.enc_activation != "gelu") {
    return load_error("voxtral: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  }
  if (hp.proj_hidden_act != "gelu") {
    return load_error("voxtral: unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_hidden_act.c_str());
  }
  if (hp.frontend_type != "mel") return load_error("voxtral: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  // Layer lists are sized from these before any tensor is looked up.
  if (hp.enc_n_layers > kMaxLayers || hp.dec_n_layers > kMaxLayers) {
    return load_error("voxtral: encoder n_layers (%d) and decoder n_layers (%d) must be at most %d", hp.enc_n_layers,
                hp.dec_n_layers, kMaxLayers);
  }
  // The prompt's audio slots select a token-embedding row.
  if (hp.audio_token_id >= hp.vocab_size) {
    return load_error("voxtral: stt.voxtral.audio_token_id=%d is outside the decoder vocabulary (0..%d)", hp.audio_token_id,
                hp.vocab_size - 1);
  }
  return 0;
}

}  // namespace

// Explicit sample and frame counts win over derived ones. With neither set, no chunk_length, a
// rate of 16000, a hop of 160, 1500 positions and a factor of 4, the window is 30 s: 480000
// samples, 3000 frames and 375 tokens.
Window window_geometry(const HParams& hp) {
  Window w;
  const int64_t seconds = hp.chunk_length > 0 ? int64_t{hp.chunk_length} : 30;
  w.samples = hp.n_samples > 0 ? int64_t{hp.n_samples} : seconds * hp.sample_rate;
  // A hop of zero or less yields 0 frames instead of a division by zero.
  w.frames = hp.nb_max_frames > 0 ? int64_t{hp.nb_max_frames} : (hp.hop_length > 0 ? w.samples / hp.hop_length : 0);
  w.tokens =
      hp.max_source_positions > 0 && hp.downsample_factor > 0 ? hp.max_source_positions / hp.downsample_factor : 0;
  return w;
}

int check_window(const HParams& hp) {
  const Window w = window_geometry(hp);
  const int64_t encoder_frames = int64_t{2} * hp.max_source_positions;
  // The encoder takes two mel frames per position, so 1500 positions need exactly 3000 frames. The
  // second test catches explicit counts that disagree and samples left over after the last hop:
  // 480100 samples at a hop of 160 still derive 3000 frames, but 3000 * 160 is 480000. The last
  // test keeps the sample count within an int.
  if (w.frames != encoder_frames || w.samples != w.frames * hp.hop_length || w.samples > INT_MAX) {
    return load_error("voxtral: a window of %lld samples gives %lld mel frames of %d samples; the encoder takes %lld",
                static_cast<long long>(w.samples), static_cast<long long>(w.frames), hp.hop_length,
                static_cast<long long>(encoder_frames));
  }
  return 0;
}

// Longest audio whose tokens fit the decoder context once kContextReserve positions are set aside,
// or 0 when the fields cannot give an answer. Unlike window_geometry, it does not derive a missing
// nb_max_frames.
int64_t compute_max_audio_ms(const HParams& hp) {
  // A factor above max_source_positions would make tokens_per_window 0, the divisor at the end.
  // The context must exceed the reserve, or the unsigned room below would be zero or wrap.
  if (hp.max_source_positions <= 0 || hp.downsample_factor <= 0 || hp.downsample_factor > hp.max_source_positions ||
      hp.nb_max_frames == 0 || hp.hop_length <= 0 || hp.sample_rate <= 0 ||
      hp.max_position_embeddings <= kContextReserve) {
    return 0;
  }
  // Multiplied in 64 bits before dividing: 3000 frames * 160 * 1000 / 16000 gives 30000 ms.
  const uint64_t window_ms =
      uint64_t{hp.nb_max_frames} * static_cast<uint64_t>(hp.hop_length) * 1000u / static_cast<uint64_t>(hp.sample_rate);
  const auto tokens_per_window = static_cast<uint64_t>(hp.max_source_positions / hp.downsample_factor);
  const auto room = static_cast<uint64_t>(hp.max_position_embeddings - kContextReserve);
  // Dividing last keeps the fraction of a millisecond per token from being lost early. At 30000 ms
  // and 375 tokens per window, a room of 1000 tokens gives 80000 ms.
  return static_cast<int64_t>(window_ms * room / tokens_per_window);
}

// On failure hp may be partly filled, so its values count only when 0 is returned. A null context
// gives 1, the invalid-argument status.
int read_hparams(const gguf_context* ctx, HParams& hp) {
  if (ctx == nullptr) return 1;
  if (int s = require_ints(ctx, {{"stt.voxtral.encoder.n_layers", &hp.enc_n_layers},
                                 {"stt.voxtral.encoder.d_model", &hp.enc_d_model},
                                 {"stt.voxtral.encoder.n_heads", &hp.enc_n_heads},
                                 {"stt.voxtral.encoder.head_dim", &hp.enc_head_dim},
                                 {"stt.voxtral.encoder.ffn_dim", &hp.enc_ffn_dim},
                                 {"stt.voxtral.encoder.num_mel_bins", &hp.num_mel_bins},
                                 {"stt.voxtral.encoder.max_source_positions", &hp.max_source_positions}})) {
    return s;
  }
  if (int s = require_strings(ctx, {{"stt.voxtral.encoder.activation", &hp.enc_activation}})) return s;
  if (int s = require_ints(ctx, {{"stt.voxtral.projector.downsample_factor", &hp.downsample_factor},
                                 {"stt.voxtral.projector.input_dim", &hp.proj_input_dim}})) {
    return s;
  }
  if (int s = require_strings(ctx, {{"stt.voxtral.projector.hidden_act", &hp.proj_hidden_act}})) return s;
  if (int s = require_ints(ctx, {{"stt.voxtral.decoder.n_layers", &hp.dec_n_layers},
                                 {"stt.voxtral.decoder.hidden_size", &hp.dec_hidden},
                                 {"stt.voxtral.decoder.intermediate_size", &hp.dec_intermediate},
                                 {"stt.voxtral.decoder.n_heads", &hp.dec_n_heads},
                                 {"stt.voxtral.decoder.n_kv_heads", &hp.dec_n_kv_heads},
                                 {"stt.voxtral.decoder.head_dim", &hp.dec_head_dim}})) {
    return s;
  }
  if (int s = require_strings(ctx, {{"stt.voxtral.decoder.hidden_act", &hp.dec_hidden_act}})) return s;
  if (int s = require_floats(ctx, {{"stt.voxtral.decoder.rms_norm_eps", &hp.rms_norm_eps},
                                   {"stt.voxtral.decoder.rope_theta", &hp.rope_theta}})) {
    return s;
  }
  if (int s = require_ints(ctx, {{"stt.voxtral.decoder.max_position_embeddings", &hp.max_position_embeddings}})) {
    return s;
  }
  // Read with a fallback of false, unlike the required keys around it.
  if (int s = gguf_get_bool_or(ctx, "stt.voxtral.decoder.tie_word_embeddings", hp.tie_word_embeddings, kTag, false)) {
    return s;
  }
  if (int s = require_ints(ctx, {{"stt.voxtral.decoder.vocab_size", &hp.vocab_size},
                                 {"stt.voxtral.audio_token_id", &hp.audio_token_id}})) {
    return s;
  }
  // Must come before check, which tests frontend_type, a field none of the reads above fill.
  if (int s = read_frontend_keys(ctx, hp, kTag)) return s;
  return check(hp);
}

}  // namespace transcribe::voxtral
