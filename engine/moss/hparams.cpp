/*
 * Reads the model's settings from the GGUF metadata and refuses those the graphs cannot run.
 * read_hparams goes through the keys group by group, stops at the first failure and ends with
 * check, which compares values across groups and so needs all of them read. The encoder, the
 * adaptor and the prompt code rely on these checks instead of repeating them. Two small functions
 * derive the window length and the token count from the same settings, so that the audio is cut
 * and counted by one rule.
 */
#include "moss/hparams.h"

#include <cmath>
#include <initializer_list>
#include <utility>

#include "core/loader.h"
#include "core/log.h"
#include "runtime/gguf_meta.h"

namespace transcribe::moss {
namespace {

constexpr const char* kTag = "moss";

// This wrapper and the two after it add the family's tag to the shared readers for required keys.
// A nonzero result is a status that the callers pass on unchanged.
int ints(const gguf_context* ctx, std::initializer_list<std::pair<const char*, int32_t*>> keys) {
  return gguf_require_u32s_as_i32(ctx, keys, kTag);
}

int floats(const gguf_context* ctx, std::initializer_list<std::pair<const char*, float*>> keys) {
  return gguf_require_f32s(ctx, keys, kTag);
}

int strings(const gguf_context* ctx, std::initializer_list<std::pair<const char*, std::string*>> keys) {
  return gguf_require_strings(ctx, keys, kTag);
}

// The prompt's ids select token-embedding rows.
int check_ids(const char* key, const std::vector<int32_t>& ids, int32_t vocab) {
  // The first bad entry ends the check, and the message gives its index and value. With a
  // vocabulary of 100, ids 0 to 99 pass.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] < 0 || ids[i] >= vocab) {
      return load_error("moss: %s[%zu]=%d is outside the decoder vocabulary (0..%d)", key, i, ids[i], vocab - 1);
    }
  }
  return 0;
}

// The order matters: the sign checks come before the remainders, which would otherwise divide by
// zero. A new check that divides by a field belongs after the one that proves it positive.
int check(const HParams& hp) {
  if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
      hp.num_mel_bins <= 0) {
    return load_error("moss: encoder hparams must be positive");
  }
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    return load_error("moss: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  if (hp.enc_activation != "gelu") {
    return load_error("moss: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
  }
  // The adaptor lays audio_merge_size encoder frames end to end before its first product, so its
  // input is that many encoder widths.
  if (hp.audio_merge_size <= 0 || int64_t{hp.adaptor_input_dim} != int64_t{hp.enc_d_model} * hp.audio_merge_size) {
    return load_error("moss: adaptor_input_dim (%d) != enc_d_model (%d) * merge (%d)", hp.adaptor_input_dim,
                hp.enc_d_model, hp.audio_merge_size);
  }
  if (hp.dec_hidden <= 0 || hp.dec_n_layers <= 0 || hp.dec_n_heads <= 0 || hp.dec_n_kv_heads <= 0 ||
      hp.dec_head_dim <= 0 || hp.dec_intermediate <= 0) {
    return load_error("moss: decoder hparams must be positive");
  }
  // Each key-value head serves the same number of query heads: 16 heads with 8 key-value heads
  // pass, 16 with 6 do not.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_error("moss: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads, hp.dec_n_kv_heads);
  }
  // Both names stand for the same function.
  if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
    return load_error("moss: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_hidden_act.c_str());
  }
  if (hp.frontend_type != "mel") return load_error("moss: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  // The decoder's stack uses the token embedding as its output matrix, so a separate head would be
  // silently ignored if it were let through.
  if (!hp.tie_word_embeddings) {
    return load_error("moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
  }
  // The graphs have a fixed node capacity, and their size grows with the number of layers.
  if (hp.enc_n_layers > kMaxLayers || hp.dec_n_layers > kMaxLayers) {
    return load_error("moss: encoder n_layers (%d) and decoder n_layers (%d) must be at most %d", hp.enc_n_layers,
                hp.dec_n_layers, kMaxLayers);
  }
  // The front end's rows fill the encoder's mel input.
  if (hp.num_mels != hp.num_mel_bins) {
    return load_error("moss: stt.frontend.num_mels (%d) != encoder num_mel_bins (%d)", hp.num_mels, hp.num_mel_bins);
  }
  // The time markers turn token counts into seconds through it.
  if (!std::isfinite(hp.audio_tokens_per_second) || hp.audio_tokens_per_second <= 0.0f) {
    return load_error("moss: stt.moss.audio_tokens_per_second (%g) must be finite and above 0",
                static_cast<double>(hp.audio_tokens_per_second));
  }
  // The placeholder's embedding is looked up like that of any other prompt token before the audio
  // replaces it, so its id must be a valid row. A vocab_size of zero or less also fails here,
  // because no id fits in it.
  if (hp.audio_token_id < 0 || hp.audio_token_id >= hp.vocab_size) {
    return load_error("moss: stt.moss.audio_token_id=%d is outside the decoder vocabulary (0..%d)", hp.audio_token_id,
                hp.vocab_size - 1);
  }
  if (int s = check_ids("stt.moss.prompt_prefix_tokens", hp.prompt_prefix_tokens, hp.vocab_size)) return s;
  if (int s = check_ids("stt.moss.prompt_suffix_tokens", hp.prompt_suffix_tokens, hp.vocab_size)) return s;
  return check_ids("stt.moss.digit_tokens", hp.digit_tokens, hp.vocab_size);
}

}  // namespace

// Missing, mistyped and empty arrays are told apart in the log, and all three fail the load. The
// prompt parts and the digits therefore hold at least one id afterwards.
int read_token_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out) {
  const int r = gguf_try_get_i32_array(ctx, key, out);
  if (r == 0) return load_error("moss: missing required KV %s", key);
  if (r == 2) return load_error("moss: KV %s has wrong type (want i32 array)", key);
  if (out.empty()) return load_error("moss: KV %s is an empty array", key);
  return 0;
}

// Rounds up, so a partly filled token still counts. The factor 2 is the encoder's halving of the
// mel frames. With a hop of 160 and a merge of 4 the step is 1280 samples: 1280 samples give 1
// token, 1281 give 2. Subtracting first avoids an overflow for large counts, and a step that is
// not positive gives 0 instead of a division by zero.
int32_t audio_token_count(int64_t samples, const HParams& hp) {
  const int64_t step = int64_t{2} * hp.hop_length * hp.audio_merge_size;
  if (samples <= 0 || step <= 0) return 0;
  return static_cast<int32_t>((samples - 1) / step + 1);
}

// Without a positive n_samples the window is 30 seconds, which is 480000 samples at a rate of
// 16000.
int64_t window_samples(const HParams& hp) {
  return hp.n_samples >= 1 ? hp.n_samples : int64_t{30} * hp.sample_rate;
}

// Returns 1 without a context. On a later failure hp keeps the fields read so far, so it must not
// be used unless the result is 0.
int read_hparams(const gguf_context* ctx, HParams& hp) {
  if (ctx == nullptr) return 1;
  if (int s = ints(ctx, {{"stt.moss.encoder.n_layers", &hp.enc_n_layers},
                         {"stt.moss.encoder.d_model", &hp.enc_d_model},
                         {"stt.moss.encoder.n_heads", &hp.enc_n_heads},
                         {"stt.moss.encoder.ffn_dim", &hp.enc_ffn_dim},
                         {"stt.moss.encoder.num_mel_bins", &hp.num_mel_bins},
                         {"stt.moss.encoder.max_source_positions", &hp.max_source_positions}})) {
    return s;
  }
  if (int s = strings(ctx, {{"stt.moss.encoder.activation", &hp.enc_activation}})) return s;
  if (int s = ints(ctx, {{"stt.moss.adaptor.input_dim", &hp.adaptor_input_dim},
                         {"stt.moss.audio_merge_size", &hp.audio_merge_size},
                         {"stt.moss.decoder.n_layers", &hp.dec_n_layers},
                         {"stt.moss.decoder.hidden_size", &hp.dec_hidden},
                         {"stt.moss.decoder.intermediate_size", &hp.dec_intermediate},
                         {"stt.moss.decoder.n_heads", &hp.dec_n_heads},
                         {"stt.moss.decoder.n_kv_heads", &hp.dec_n_kv_heads},
                         {"stt.moss.decoder.head_dim", &hp.dec_head_dim}})) {
    return s;
  }
  if (int s = strings(ctx, {{"stt.moss.decoder.hidden_act", &hp.dec_hidden_act}})) return s;
  if (int s = floats(ctx, {{"stt.moss.decoder.rms_norm_eps", &hp.rms_norm_eps},
                           {"stt.moss.decoder.rope_theta", &hp.rope_theta}})) {
    return s;
  }
  if (int s = ints(ctx, {{"stt.moss.decoder.max_position_embeddings", &hp.max_position_embeddings}})) return s;
  // An optional key: a file that lacks it counts as tied, which is the one form check accepts.
  if (int s = gguf_get_bool_or(ctx, "stt.moss.decoder.tie_word_embeddings", hp.tie_word_embeddings, kTag, true)) {
    return s;
  }
  if (int s = ints(ctx, {{"stt.moss.decoder.vocab_size", &hp.vocab_size},
                         {"stt.moss.audio_token_id", &hp.audio_token_id}})) {
    return s;
  }
  if (int s = floats(ctx, {{"stt.moss.audio_tokens_per_second", &hp.audio_tokens_per_second}})) return s;
  // The spacing is not range-checked at load; a value of zero or less makes build_audio_span leave
  // the markers out.
  if (int s = ints(ctx, {{"stt.moss.time_marker_every_seconds", &hp.time_marker_every_seconds}})) return s;
  if (int s = gguf_get_bool_or(ctx, "stt.moss.enable_time_marker", hp.enable_time_marker, kTag, true)) return s;
  if (int s = read_token_array(ctx, "stt.moss.prompt_prefix_tokens", hp.prompt_prefix_tokens)) return s;
  if (int s = read_token_array(ctx, "stt.moss.prompt_suffix_tokens", hp.prompt_suffix_tokens)) return s;
  if (int s = read_token_array(ctx, "stt.moss.digit_tokens", hp.digit_tokens)) return s;
  // The marker text is turned into tokens by using each decimal digit as an index into this array,
  // so it needs one entry for each of 0 to 9.
  if (hp.digit_tokens.size() != 10) {
    return load_error("moss: stt.moss.digit_tokens must have 10 entries, got %zu", hp.digit_tokens.size());
  }
  // Must come before check, which compares the front end's type and num_mels with what the encoder
  // expects.
  if (int s = read_frontend_keys(ctx, hp, kTag)) return s;
  return check(hp);
}

}  // namespace transcribe::moss
