/*
 * Reads the model's hyperparameters from GGUF metadata, rejects combinations the graphs and the
 * frontend do not support, and sets up the mel frontend from them. read_hparams fills the struct
 * key by key, then runs validate for the structural rules and check_token_ids for the vocabulary
 * range. The readers return 0 on success and nonzero on failure, and each caller passes the first
 * failure straight up. build_mel_frontend is a later step that takes the filled struct together
 * with the filterbank and window data.
 */
#include "whisper/hparams.h"

#include <stdexcept>
#include <utility>

#include "core/log.h"
#include "core/model.h"
#include "runtime/gguf_meta.h"

namespace transcribe::whisper {
namespace {

// Prefix for the messages of the shared GGUF readers as well as those written here.
constexpr const char* kTag = "whisper";

// Reads a mandatory unsigned key into a signed field. On failure the status is handed back and out
// keeps its former value.
int require_i32(const gguf_context* ctx, const char* key, int32_t& out) {
  uint32_t v = 0;
  if (int s = gguf_require_u32(ctx, key, v, kTag)) return s;
  out = static_cast<int32_t>(v);  // 2^31 and above read as negative, refused by the rules below
  return 0;
}

// The fallback is stored before the read, because read_optional_u32 leaves out alone when the key
// is absent. A key of the wrong type still returns an error, with the fallback in out.
int read_optional_u32_or_keep(const gguf_context* ctx, const char* key, int32_t& out, int32_t fallback) {
  out = fallback;
  return read_optional_u32(ctx, key, out);
}

// Checks the rules in order and stops at the first one broken, so one load gives one message. The
// order matters: the positivity tests come before the divisibility tests, which would otherwise
// divide by a head count of zero.
int validate(const WhisperHParams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 || hp.num_mel_bins < 1 ||
      hp.max_source_positions < 1) {
    return load_error("whisper: encoder hparams must be positive");
  }
  // Each head gets an equal slice of the model width: 384 with 6 heads gives 64 per head, while 5
  // heads would leave a remainder of 4.
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    return load_error("whisper: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_ffn_dim < 1 ||
      hp.max_target_positions < 1 || hp.vocab_size < 1) {
    return load_error("whisper: decoder hparams must be positive");
  }
  if (hp.dec_d_model % hp.dec_n_heads != 0) {
    return load_error("whisper: decoder d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  }
  if (hp.enc_d_model != hp.dec_d_model) {
    return load_error("whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch", hp.enc_d_model,
                hp.dec_d_model);
  }
  if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu") {
    return load_error("whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")", hp.enc_activation.c_str(),
                hp.dec_activation.c_str());
  }
  if (!hp.tie_word_embeddings) {
    return load_error(
        "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in the "
        "catalog)");
  }
  if (hp.scale_embedding) {
    return load_error(
        "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
        "sqrt(d_model) embed scale)");
  }
  // Only the sign is tested here; the upper bound against vocab_size is left to check_token_ids.
  // The other token ids may be absent from the file and are not tested at this point.
  if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0) {
    return load_error("whisper: decoder_start_token_id / no_timestamps_token_id must be set");
  }
  if (hp.fe_num_mels < 1 || hp.fe_sample_rate < 1 || hp.fe_n_fft < 1 || hp.fe_win_length < 1 || hp.fe_hop_length < 1) {
    return load_error("whisper: frontend dimensions must be positive");
  }
  if (hp.fe_win_length != hp.fe_n_fft) {
    return load_error("whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                hp.fe_win_length, hp.fe_n_fft);
  }
  // The mel bands the frontend produces are the input channels of the encoder's first convolution,
  // so the two separately stored counts have to agree.
  if (hp.fe_num_mels != hp.num_mel_bins) {
    return load_error("whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)", hp.fe_num_mels, hp.num_mel_bins);
  }
  if (hp.fe_type != "mel") return load_error("whisper: unsupported frontend type \"%s\" (only \"mel\")", hp.fe_type.c_str());
  if (hp.fe_window != "hann" && hp.fe_window != "hann_periodic") {
    return load_error("whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                hp.fe_window.c_str());
  }
  if (hp.fe_normalize != "whisper_logmel") {
    return load_error("whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                hp.fe_normalize.c_str());
  }
  if (hp.fe_mel_norm != "slaney") {
    return load_error("whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)", hp.fe_mel_norm.c_str());
  }
  if (hp.fe_pad_mode != "reflect") {
    return load_error("whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)", hp.fe_pad_mode.c_str());
  }
  if (!hp.fe_center) return load_error("whisper: non-centered STFT is not supported");
  // The exact comparison works because an absent key is stored as exactly 0.0f by read_f32_or.
  if (hp.fe_dither != 0.0f) {
    return load_error("whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                static_cast<double>(hp.fe_dither));
  }
  return 0;
}

}  // namespace

// The lookup yields 1 for a value found and 2 for a wrong type; anything else counts as absent. An
// absent key is a success that leaves out unchanged, so the caller must put the default there
// first and cannot tell the two cases apart from the status.
int read_optional_u32(const gguf_context* ctx, const char* key, int32_t& out) {
  uint32_t v = 0;
  const int r = gguf_try_get_u32(ctx, key, v);
  if (r == 2) return load_error("%s: KV %s has wrong type", kTag, key);
  if (r == 1) out = static_cast<int32_t>(v);
  return 0;
}

// Same contract as read_optional_u32, for lists. The array is read into a local and moved over
// only when found, so an absent key or a wrong type keeps the previous contents of out.
int read_optional_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
  std::vector<int32_t> v;
  const int r = gguf_try_get_i32_array(ctx, key, v);
  if (r == 2) return load_error("%s: KV %s has wrong type (expected int32 array)", kTag, key);
  if (r == 1) out = std::move(v);
  return 0;
}

// Unlike read_optional_u32, this overwrites out when the key is absent, using the fallback. Only a
// wrong type leaves out as it was.
int read_f32_or(const gguf_context* ctx, const char* key, float& out, float fallback) {
  float v = 0.0f;
  const int r = gguf_try_get_f32(ctx, key, v);
  if (r == 2) return load_error("%s: KV %s has wrong type", kTag, key);
  out = r == 1 ? v : fallback;
  return 0;
}

// Fields are written as they are read, so after a nonzero return hp may be partly filled and
// should not be used. A null context returns 1 without a message. The cross-field checks run last,
// once every field has its value or its default.
int read_hparams(const gguf_context* ctx, WhisperHParams& hp) {
  if (ctx == nullptr) return 1;
  const std::pair<const char*, int32_t*> encoder[] = {
      {"stt.whisper.encoder.n_layers", &hp.enc_n_layers},
      {"stt.whisper.encoder.d_model", &hp.enc_d_model},
      {"stt.whisper.encoder.n_heads", &hp.enc_n_heads},
      {"stt.whisper.encoder.ffn_dim", &hp.enc_ffn_dim},
      {"stt.whisper.encoder.num_mel_bins", &hp.num_mel_bins},
      {"stt.whisper.encoder.max_source_positions", &hp.max_source_positions}};
  // Each entry pairs a key with the address of its field, so a new mandatory integer needs just
  // one more row. The loop stops at the first key that fails.
  for (auto [key, field] : encoder) {
    if (int s = require_i32(ctx, key, *field)) return s;
  }
  if (int s = gguf_require_string(ctx, "stt.whisper.encoder.activation", hp.enc_activation, kTag)) return s;
  const std::pair<const char*, int32_t*> decoder[] = {
      {"stt.whisper.decoder.n_layers", &hp.dec_n_layers},
      {"stt.whisper.decoder.d_model", &hp.dec_d_model},
      {"stt.whisper.decoder.n_heads", &hp.dec_n_heads},
      {"stt.whisper.decoder.ffn_dim", &hp.dec_ffn_dim},
      {"stt.whisper.decoder.max_target_positions", &hp.max_target_positions},
      {"stt.whisper.decoder.vocab_size", &hp.vocab_size}};
  for (auto [key, field] : decoder) {
    if (int s = require_i32(ctx, key, *field)) return s;
  }
  if (int s = gguf_require_string(ctx, "stt.whisper.decoder.activation", hp.dec_activation, kTag)) return s;
  // The defaults for this key and scale_embedding are the values validate accepts, so a file that
  // omits both still loads.
  if (int s = gguf_get_bool_or(ctx, "stt.whisper.decoder.tie_word_embeddings", hp.tie_word_embeddings, kTag, true)) {
    return s;
  }
  if (int s = gguf_get_bool_or(ctx, "stt.whisper.decoder.scale_embedding", hp.scale_embedding, kTag, false)) return s;
  if (int s = require_i32(ctx, "stt.whisper.decoder_start_token_id", hp.decoder_start_token_id)) return s;
  if (int s = require_i32(ctx, "stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id)) return s;
  // -1 stands for an absent key here, and is replaced below by the decoder start token.
  if (int s = read_optional_u32_or_keep(ctx, "stt.whisper.sot_token_id", hp.sot_token_id, -1)) return s;
  // These three ids keep whatever hp held if the key is missing; check_token_ids accepts -1 as
  // "not present".
  if (int s = read_optional_u32(ctx, "stt.whisper.transcribe_token_id", hp.transcribe_token_id)) return s;
  if (int s = read_optional_u32(ctx, "stt.whisper.translate_token_id", hp.translate_token_id)) return s;
  if (int s = read_optional_u32(ctx, "stt.whisper.prev_sot_token_id", hp.prev_sot_token_id)) return s;
  // Has to follow the reads of both ids and precede check_token_ids, which treats sot_token_id as
  // required.
  if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
  if (int s = read_optional_i32_array(ctx, "stt.whisper.suppress_tokens", hp.suppress_tokens)) return s;
  if (int s = read_optional_i32_array(ctx, "stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens)) return s;

  if (int s = gguf_require_string(ctx, "stt.frontend.type", hp.fe_type, kTag)) return s;
  const std::pair<const char*, int32_t*> frontend[] = {{"stt.frontend.num_mels", &hp.fe_num_mels},
                                                       {"stt.frontend.sample_rate", &hp.fe_sample_rate},
                                                       {"stt.frontend.n_fft", &hp.fe_n_fft},
                                                       {"stt.frontend.win_length", &hp.fe_win_length},
                                                       {"stt.frontend.hop_length", &hp.fe_hop_length}};
  for (auto [key, field] : frontend) {
    if (int s = require_i32(ctx, key, *field)) return s;
  }
  if (int s = gguf_require_string(ctx, "stt.frontend.window", hp.fe_window, kTag)) return s;
  if (int s = gguf_require_string(ctx, "stt.frontend.normalize", hp.fe_normalize, kTag)) return s;
  if (int s = read_f32_or(ctx, "stt.frontend.dither", hp.fe_dither, 0.0f)) return s;
  if (int s = read_f32_or(ctx, "stt.frontend.pre_emphasis", hp.fe_pre_emphasis, 0.0f)) return s;
  if (int s = read_f32_or(ctx, "stt.frontend.f_min", hp.fe_f_min, 0.0f)) return s;
  // The default upper edge is a fixed 8000 Hz, half of a 16000 Hz sample rate; it is not computed
  // from fe_sample_rate.
  if (int s = read_f32_or(ctx, "stt.frontend.f_max", hp.fe_f_max, 8000.0f)) return s;
  // pad_mode, center and mel_norm default to values that validate accepts, so leaving them out
  // does not refuse the file.
  if (int s = gguf_get_string_or(ctx, "stt.frontend.pad_mode", hp.fe_pad_mode, kTag, "reflect")) return s;
  if (int s = gguf_get_bool_or(ctx, "stt.frontend.center", hp.fe_center, kTag, true)) return s;
  if (int s = gguf_get_string_or(ctx, "stt.frontend.mel_norm", hp.fe_mel_norm, kTag, "slaney")) return s;
  if (int s = read_optional_u32(ctx, "stt.frontend.chunk_length", hp.fe_chunk_length)) return s;
  if (int s = read_optional_u32(ctx, "stt.frontend.n_samples", hp.fe_n_samples)) return s;
  if (int s = read_optional_u32(ctx, "stt.frontend.nb_max_frames", hp.fe_nb_max_frames)) return s;
  if (int s = gguf_get_bool_or(ctx, "stt.capability.lang_detect", hp.cap_lang_detect, kTag, false)) return s;
  if (int s = gguf_get_bool_or(ctx, "stt.capability.translate", hp.cap_translate, kTag, false)) return s;
  if (int s = gguf_get_bool_or(ctx, "stt.capability.timestamps", hp.cap_timestamps, kTag, false)) return s;
  // validate goes first so that vocab_size is known to be positive before ids are compared with
  // it.
  if (int s = validate(hp)) return s;
  return check_token_ids(hp);
}

// Valid ids run from 0 to V - 1; with a vocabulary of 100, id 99 passes and 100 is refused.
// Nothing is modified, and the first id out of range ends the check.
int check_token_ids(const WhisperHParams& hp) {
  const int32_t V = hp.vocab_size;
  const std::pair<const char*, int32_t> required[] = {{"stt.whisper.decoder_start_token_id", hp.decoder_start_token_id},
                                                      {"stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id},
                                                      {"stt.whisper.sot_token_id", hp.sot_token_id}};
  for (auto [key, id] : required) {
    if (id < 0 || id >= V) return load_error("whisper: %s=%d is outside the vocabulary (vocab_size=%d)", key, id, V);
  }
  const std::pair<const char*, int32_t> optional[] = {{"stt.whisper.transcribe_token_id", hp.transcribe_token_id},
                                                      {"stt.whisper.translate_token_id", hp.translate_token_id},
                                                      {"stt.whisper.prev_sot_token_id", hp.prev_sot_token_id}};
  for (auto [key, id] : optional) {
    // -1 means the model has no such token and passes; other negative values are refused like ids
    // that are too large.
    if (id != -1 && (id < 0 || id >= V)) {
      return load_error("whisper: %s=%d is outside the vocabulary (vocab_size=%d)", key, id, V);
    }
  }
  // Both lists go through the same test, paired with their keys for the message. An empty list
  // passes.
  for (auto [key, list] : {std::pair{"stt.whisper.suppress_tokens", &hp.suppress_tokens},
                           std::pair{"stt.whisper.begin_suppress_tokens", &hp.begin_suppress_tokens}}) {
    for (int32_t id : *list) {
      if (id < 0 || id >= V) return load_error("whisper: %s holds %d, outside the vocabulary (vocab_size=%d)", key, id, V);
    }
  }
  // Timestamp tokens are addressed as no_timestamps + 1 + step.
  if (hp.cap_timestamps && static_cast<int64_t>(hp.no_timestamps_token_id) + kTimestampTokens >= V) {
    // The last timestamp id is no_timestamps + kTimestampTokens and may be at most V - 1, hence
    // the >= in the test. The sum is widened to 64 bits there so that a large id cannot overflow
    // it. Models without the timestamp capability skip this rule.
    return load_error("whisper: timestamp tokens %d..%d do not fit the vocabulary (vocab_size=%d)",
                hp.no_timestamps_token_id + 1, hp.no_timestamps_token_id + kTimestampTokens, V);
  }
  return 0;
}

// Copies the frontend fields into a FrontendConfig, adds the filterbank and window, and constructs
// the MelFrontend in slot. Both vectors are taken by value and moved into the config, so a caller
// that moves them in avoids a copy.
int build_mel_frontend(const WhisperHParams& hp, std::vector<float> filterbank, std::vector<float> window,
                       std::optional<MelFrontend>& slot) {
  FrontendConfig config;
  config.sample_rate = hp.fe_sample_rate;
  config.num_mels = hp.fe_num_mels;
  config.n_fft = hp.fe_n_fft;
  config.win_length = hp.fe_win_length;
  config.hop_length = hp.fe_hop_length;
  config.pre_emphasis = hp.fe_pre_emphasis;
  config.f_min = hp.fe_f_min;
  config.f_max = hp.fe_f_max;
  config.pad_mode = hp.fe_pad_mode;
  config.window = hp.fe_window;
  // Both names select the same normalization in the config. An hp accepted by read_hparams holds
  // "whisper_logmel", since validate refuses other names.
  if (hp.fe_normalize == "whisper_logmel" || hp.fe_normalize == "per_utterance") {
    config.normalize = "per_utterance";
  } else {
    return load_error("whisper: unsupported fe_normalize='%s'", hp.fe_normalize.c_str());
  }
  config.mel_filterbank = std::move(filterbank);
  config.window_weights = std::move(window);
  // The validator returns a reason when the config is unusable and an empty result when it is
  // fine.
  if (const auto why = validate_frontend_config(config)) return load_error("%s: %s", kTag, why->c_str());
  // Reached only after the config has passed, so a failed call leaves an earlier frontend in slot
  // untouched.
  slot.reset();
  slot.emplace(config);
  return 0;
}

// Writes fixed values without looking at the cap_ flags of the hyperparameters, so anything
// model-specific has to be applied after this call or it is overwritten.
void set_default_capabilities(transcribe_model& model) {
  model.caps.sample_rate = 16000;
  model.caps.timestamps = 2;
  model.caps.lang_detect = 1;
  model.caps.translate = 1;
  // The OR switches on the low four feature bits and keeps those already set.
  model.features |= 0xFu;
}

}  // namespace transcribe::whisper
