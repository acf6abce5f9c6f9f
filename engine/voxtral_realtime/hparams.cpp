/*
 * Turns the model file's metadata into a filled HParams, or into an error status when the values
 * can't work together. read_hparams goes through the keys in groups, writes each value straight
 * into hp and returns at the first non-zero status, so hp may be partly filled after a failure.
 * The consistency checks run last because they compare fields that come from different groups,
 * such as encoder width against projector input. Once they pass, later code can divide by the
 * checked counts and size its layer lists from them without testing again.
 */
#include "voxtral_realtime/hparams.h"

#include <climits>
#include <initializer_list>
#include <utility>

#include "core/loader.h"
#include "core/log.h"
#include "runtime/gguf_meta.h"

namespace transcribe::voxtral_realtime {
namespace {

constexpr const char* kTag = "voxtral_realtime";

// Each pair ties a metadata key to the field that receives its value. As in the two helpers below,
// zero means the whole list was read, and callers pass any other status up unchanged.
int require_ints(const gguf_context* ctx, std::initializer_list<std::pair<const char*, int32_t*>> keys) {
  return gguf_require_u32s_as_i32(ctx, keys, kTag);
}

int require_floats(const gguf_context* ctx, std::initializer_list<std::pair<const char*, float*>> keys) {
  return gguf_require_f32s(ctx, keys, kTag);
}

int require_strings(const gguf_context* ctx, std::initializer_list<std::pair<const char*, std::string*>> keys) {
  return gguf_require_strings(ctx, keys, kTag);
}

// Both spellings name the same function, x * sigmoid(x), so either is accepted. The comparison is
// exact and case-sensitive.
bool silu(const std::string& act) { return act == "silu" || act == "swish"; }

// Reports the first rule that fails, so order matters: the positive-count tests come before the
// arithmetic that relies on them. It changes nothing in hp.
int check(const HParams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 ||
      hp.enc_ffn_dim < 1 || hp.num_mel_bins < 1 || hp.enc_sliding_window <= 0) {
    return load_error("voxtral_realtime: encoder hparams must be positive");
  }
  // The encoder cache is laid out as n_heads x head_dim values per row, which leaves no room for a
  // smaller number of key/value heads.
  if (hp.enc_n_kv_heads != hp.enc_n_heads) {
    return load_error("voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)");
  }
  // Widened to 64 bits before multiplying, since two large int32 values could overflow. The
  // projector takes downsample_factor frames joined end to end: with d_model 1280 and a factor of
  // 4, its input must be 5120 wide.
  const int64_t stacked = int64_t{hp.enc_d_model} * hp.downsample_factor;
  if (hp.proj_input_dim != stacked) {
    return load_error("voxtral_realtime: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                      static_cast<long long>(stacked));
  }
  if (hp.dec_n_layers < 1 || hp.dec_hidden < 1 || hp.dec_n_heads < 1 || hp.dec_n_kv_heads < 1 ||
      hp.dec_head_dim < 1 || hp.dec_intermediate <= 0) {
    return load_error("voxtral_realtime: decoder hparams must be positive");
  }
  // The decoder may share one key/value head among several query heads, and the groups must come
  // out whole: 32 heads over 8 key/value heads gives groups of 4, while 32 over 6 is refused. The
  // test above has already ruled out a zero divisor.
  if (hp.dec_n_heads % hp.dec_n_kv_heads != 0) {
    return load_error("voxtral_realtime: n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_n_heads,
                      hp.dec_n_kv_heads);
  }
  // With a tied head, the token embedding matrix also produces the logits, so a file that declares
  // a separate output matrix is refused.
  if (!hp.tie_word_embeddings) return load_error("voxtral_realtime: decoder expects tied lm_head");
  if (!silu(hp.dec_hidden_act)) {
    return load_error("voxtral_realtime: unsupported decoder hidden_act \"%s\"", hp.dec_hidden_act.c_str());
  }
  if (!silu(hp.enc_hidden_act)) {
    return load_error("voxtral_realtime: unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
  }
  if (hp.proj_hidden_act != "gelu") {
    return load_error("voxtral_realtime: unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
  }
  // The time embedding must be as wide as the decoder's hidden state. Together with the evenness
  // test further down, this also means that an odd dec_hidden can't pass.
  if (hp.time_embed_dim != hp.dec_hidden) {
    return load_error("voxtral_realtime: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim, hp.dec_hidden);
  }
  if (hp.frontend_type != "mel") {
    return load_error("voxtral_realtime: unsupported frontend type \"%s\"", hp.frontend_type.c_str());
  }
  // What the runs divide by, size buffers with or index the embedding with.
  if (hp.enc_n_layers > kMaxLayers || hp.dec_n_layers > kMaxLayers) {
    return load_error("voxtral_realtime: encoder n_layers (%d) and decoder n_layers (%d) must be at most %d",
                      hp.enc_n_layers, hp.dec_n_layers, kMaxLayers);
  }
  // The width equality above doesn't cover this: a factor of -4 with an input_dim of -5120 would
  // satisfy it at d_model 1280. Stem frames are divided by this factor to count audio tokens.
  if (hp.downsample_factor < 1) {
    return load_error("voxtral_realtime: projector downsample_factor (%d) must be at least 1", hp.downsample_factor);
  }
  if (hp.audio_length_per_tok < 1 || hp.hop_length < 1) {
    return load_error("voxtral_realtime: audio_length_per_tok (%d) and hop_length (%d) must be at least 1",
                      hp.audio_length_per_tok, hp.hop_length);
  }
  // Both ends are allowed, so a delay of 0 is valid and 31 is the first value refused on the high
  // side.
  if (hp.default_num_delay_tokens < 0 || hp.default_num_delay_tokens > kMaxDelayTokens) {
    return load_error("voxtral_realtime: default_num_delay_tokens (%d) must be in 0..%d", hp.default_num_delay_tokens,
                      kMaxDelayTokens);
  }
  if (hp.dec_sliding_window < 1) {
    return load_error("voxtral_realtime: decoder sliding_window (%d) must be at least 1", hp.dec_sliding_window);
  }
  if (hp.dec_max_position_embeddings < 1) {
    return load_error("voxtral_realtime: decoder max_position_embeddings (%d) must be at least 1",
                      hp.dec_max_position_embeddings);
  }
  // cos and sin halves of the time embedding.
  if (hp.time_embed_dim % 2 != 0) {
    return load_error("voxtral_realtime: time_embed_dim (%d) must be even", hp.time_embed_dim);
  }
  // Ids run from 0 to vocab_size - 1, so pad id 32 needs a vocabulary of at least 33. As the pad
  // id is never negative here, this also refuses a vocab_size of zero or less, which no other test
  // covers.
  if (hp.streaming_pad_token_id >= hp.vocab_size) {
    return load_error("voxtral_realtime: streaming_pad_token_id (%d) is outside the decoder vocabulary (0..%d)",
                      hp.streaming_pad_token_id, hp.vocab_size - 1);
  }
  return 0;
}

// The only token id read here, and an optional one: without the key, hp keeps the value it came in
// with, 32 for a fresh HParams. A key of the wrong type is still an error and doesn't fall back to
// that default.
int read_streaming_pad(const gguf_context* ctx, HParams& hp) {
  uint32_t v = 0;
  const int r = gguf_try_get_u32(ctx, "stt.voxtral_realtime.streaming_pad_token_id", v);
  if (r == 2) return load_error("voxtral_realtime: streaming_pad_token_id wrong type");
  if (r == 1) {
    // Tested while still unsigned, because the cast would turn 2147483648 into a negative id,
    // which would then pass the upper-bound test against the vocabulary.
    if (v > static_cast<uint32_t>(INT32_MAX)) {
      return load_error("voxtral_realtime: streaming_pad_token_id (%u) is out of range", v);
    }
    hp.streaming_pad_token_id = static_cast<int32_t>(v);
  }
  return 0;
}

}  // namespace

// A null ctx returns 1 before anything is read or logged. Pass a fresh HParams, since optional
// keys leave the field's earlier value in place.
int read_hparams(const gguf_context* ctx, HParams& hp) {
  if (ctx == nullptr) return 1;
  if (int s = require_ints(ctx, {{"stt.voxtral_realtime.encoder.n_layers", &hp.enc_n_layers},
                                 {"stt.voxtral_realtime.encoder.d_model", &hp.enc_d_model},
                                 {"stt.voxtral_realtime.encoder.n_heads", &hp.enc_n_heads},
                                 {"stt.voxtral_realtime.encoder.n_kv_heads", &hp.enc_n_kv_heads},
                                 {"stt.voxtral_realtime.encoder.head_dim", &hp.enc_head_dim},
                                 {"stt.voxtral_realtime.encoder.ffn_dim", &hp.enc_ffn_dim},
                                 {"stt.voxtral_realtime.encoder.num_mel_bins", &hp.num_mel_bins},
                                 {"stt.voxtral_realtime.encoder.max_position_embeddings",
                                  &hp.enc_max_position_embeddings},
                                 {"stt.voxtral_realtime.encoder.sliding_window", &hp.enc_sliding_window}})) {
    return s;
  }
  if (int s = require_floats(ctx, {{"stt.voxtral_realtime.encoder.rope_theta", &hp.enc_rope_theta},
                                   {"stt.voxtral_realtime.encoder.rms_norm_eps", &hp.enc_rms_norm_eps}})) {
    return s;
  }
  if (int s = require_strings(ctx, {{"stt.voxtral_realtime.encoder.hidden_act", &hp.enc_hidden_act}})) return s;
  if (int s = require_ints(ctx, {{"stt.voxtral_realtime.projector.downsample_factor", &hp.downsample_factor},
                                 {"stt.voxtral_realtime.projector.input_dim", &hp.proj_input_dim}})) {
    return s;
  }
  if (int s = require_strings(ctx, {{"stt.voxtral_realtime.projector.hidden_act", &hp.proj_hidden_act}})) return s;
  if (int s = require_ints(ctx, {{"stt.voxtral_realtime.projector.audio_length_per_tok", &hp.audio_length_per_tok},
                                 {"stt.voxtral_realtime.decoder.n_layers", &hp.dec_n_layers},
                                 {"stt.voxtral_realtime.decoder.hidden_size", &hp.dec_hidden},
                                 {"stt.voxtral_realtime.decoder.intermediate_size", &hp.dec_intermediate},
                                 {"stt.voxtral_realtime.decoder.n_heads", &hp.dec_n_heads},
                                 {"stt.voxtral_realtime.decoder.n_kv_heads", &hp.dec_n_kv_heads},
                                 {"stt.voxtral_realtime.decoder.head_dim", &hp.dec_head_dim}})) {
    return s;
  }
  if (int s = require_strings(ctx, {{"stt.voxtral_realtime.decoder.hidden_act", &hp.dec_hidden_act}})) return s;
  if (int s = require_floats(ctx, {{"stt.voxtral_realtime.decoder.rms_norm_eps", &hp.dec_rms_norm_eps},
                                   {"stt.voxtral_realtime.decoder.rope_theta", &hp.dec_rope_theta}})) {
    return s;
  }
  if (int s = require_ints(ctx, {{"stt.voxtral_realtime.decoder.sliding_window", &hp.dec_sliding_window},
                                 {"stt.voxtral_realtime.decoder.max_position_embeddings",
                                  &hp.dec_max_position_embeddings}})) {
    return s;
  }
  // A missing key counts as tied, so only a file that says false outright is turned away by the
  // later check.
  if (int s = gguf_get_bool_or(ctx, "stt.voxtral_realtime.decoder.tie_word_embeddings", hp.tie_word_embeddings, kTag,
                               true)) {
    return s;
  }
  if (int s = require_ints(ctx, {{"stt.voxtral_realtime.decoder.vocab_size", &hp.vocab_size},
                                 {"stt.voxtral_realtime.time.default_num_delay_tokens", &hp.default_num_delay_tokens}})) {
    return s;
  }
  if (int s = require_floats(ctx, {{"stt.voxtral_realtime.time.embed_theta", &hp.time_embed_theta}})) return s;
  if (int s = require_ints(ctx, {{"stt.voxtral_realtime.time.embed_dim", &hp.time_embed_dim},
                                 {"stt.voxtral_realtime.time.ada_hidden", &hp.ada_hidden}})) {
    return s;
  }
  // Has to come before the final check, which compares the pad id with the vocab_size read above.
  if (int s = read_streaming_pad(ctx, hp)) return s;
  // The final check needs frontend_type and hop_length, and no other step here supplies them, so
  // this call must stay ahead of it.
  if (int s = read_frontend_keys(ctx, hp, kTag)) return s;
  // Required despite the 1.5 default in HParams: a file without this key fails to load.
  if (int s = require_floats(ctx, {{"stt.frontend.global_log_mel_max", &hp.global_log_mel_max}})) return s;
  // Runs only when every group has been read, so a failure here means inconsistent values and not
  // a missing key.
  return check(hp);
}

}  // namespace transcribe::voxtral_realtime
