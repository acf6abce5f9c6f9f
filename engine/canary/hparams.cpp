/*
 * Turns the metadata of a GGUF model file into a CanaryHParams and refuses a file the rest of the
 * engine could not run. read_hparams copies the keys group by group through small readers that
 * return 0 on success, stops at the first non-zero status, and hands the filled struct to validate
 * as its last step. A failed load therefore leaves hp partly filled, and its values count only
 * after a 0. The remaining functions are plain queries over a loaded struct: the longest audio,
 * the token of a language, and whether a translation pair is offered.
 */
#include "canary/hparams.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "frontend/mel_frontend.h"
#include "gguf.h"
#include "runtime/gguf_meta.h"

namespace transcribe::canary {
namespace {

constexpr const char* kTag = "canary";

// Takes the key as std::string so that callers can join a prefix and a field name in place; a
// failure status is passed on unchanged.
int require_int(const gguf_context* ctx, const std::string& key, int32_t& out) {
  return gguf_require_u32_as_i32(ctx, key.c_str(), out, kTag);
}

// Special tokens go through the integer reader that tells missing (0), read (1) and wrong type
// (anything else) apart, so each failure gets its own message. out is written only on success.
int require_special(const gguf_context* ctx, const std::string& key, int32_t& out) {
  int v = 0;
  switch (gguf_try_get_int(ctx, key.c_str(), v)) {
    case 0: return load_error("%s: required special-token KV missing: %s", kTag, key.c_str());
    case 1: out = v; return 0;
    default: return load_error("%s: special-token KV %s has wrong type", kTag, key.c_str());
  }
}

// Differs from require_special in that an absent key succeeds and stores -1, the mark for "this
// model has no such token". A key that exists with the wrong type still fails the load.
int optional_special(const gguf_context* ctx, const std::string& key, int32_t& out) {
  int v = 0;
  switch (gguf_try_get_int(ctx, key.c_str(), v)) {
    case 0: out = -1; return 0;
    case 1: out = v; return 0;
    default: return load_error("%s: optional special-token KV %s has wrong type", kTag, key.c_str());
  }
}

// Fills lang_codes and lang_ids as parallel arrays: entry i of one belongs to entry i of the
// other, so they must grow together. Both are appended to, so hp should arrive with them empty.
int read_languages(const gguf_context* ctx, CanaryHParams& hp) {
  std::vector<std::string> candidates, list;
  // Either list may be absent, and one of the wrong type is passed over in the same way, since
  // only a result of 1 is used. The tokenizer's codes go first and so set the order of the result.
  if (gguf_try_get_string_array(ctx, "stt.canary.tokenizer.lang_codes", list) == 1) candidates = list;
  list.clear();
  if (gguf_try_get_string_array(ctx, "general.languages", list) == 1) {
    candidates.insert(candidates.end(), list.begin(), list.end());
  }
  // Drops repeats across the two lists. With [en, de] and [de, fr] the candidates are en, de, de,
  // fr, and the second de is skipped, which leaves en, de, fr if each has a token key.
  std::vector<std::string> seen;
  for (const std::string& code : candidates) {
    if (std::find(seen.begin(), seen.end(), code) != seen.end()) continue;
    seen.push_back(code);
    // For "en" this gives stt.canary.special.lang.en_id. A code without such a key is left out
    // quietly, because a language counts as supported only if it has a token.
    const std::string key = "stt.canary.special.lang." + code + "_id";
    int id = 0;
    switch (gguf_try_get_int(ctx, key.c_str(), id)) {
      case 0: break;
      case 1:
        hp.lang_codes.push_back(code);
        hp.lang_ids.push_back(id);
        break;
      default: return load_error("%s: %s wrong type", kTag, key.c_str());
    }
  }
  // Without this key hp.pairs stays as it was; when empty, pair_advertised accepts every pair.
  switch (gguf_try_get_string_array(ctx, "stt.translation.pairs", list)) {
    case 0: break;
    case 1: hp.pairs = std::move(list); break;
    default: return load_error("%s: stt.translation.pairs wrong type", kTag);
  }
  return 0;
}

// The order of the checks matters: the positivity tests come before the remainders, which would
// otherwise divide by zero when n_heads is 0. The first failed check ends the load with its
// message.
int validate(const CanaryHParams& hp) {
  const EncoderHParams& e = hp.enc;
  const DecoderHParams& d = hp.dec;
  if (e.n_layers < 1 || e.d_model < 1 || e.n_heads < 1 || e.d_ff < 1 || e.conv_kernel < 1 ||
      e.subsampling_factor < 1 || e.subsampling_channels < 1) {
    return load_error("canary: encoder hparams must be positive");
  }
  if (e.d_model % e.n_heads != 0) {
    return load_error("canary: encoder d_model (%d) not divisible by n_heads (%d)", e.d_model, e.n_heads);
  }
  if (d.n_layers < 1 || d.d_model < 1 || d.n_heads < 1 || d.d_ff < 1 || d.max_position < 1 || d.vocab_size < 1) {
    return load_error("canary: decoder hparams must be positive");
  }
  if (d.d_model % d.n_heads != 0) {
    return load_error("canary: decoder d_model (%d) not divisible by n_heads (%d)", d.d_model, d.n_heads);
  }
  // silu and swish are two names for the same function, x * sigmoid(x).
  if (d.activation != "relu" && d.activation != "silu" && d.activation != "swish") {
    return load_error("canary: unsupported decoder activation \"%s\" (only relu, silu, swish are implemented)",
                d.activation.c_str());
  }
  if (hp.frontend_type != "mel") return load_error("canary: unsupported frontend type \"%s\" (only \"mel\")", hp.frontend_type.c_str());
  if (hp.window != "hann") return load_error("canary: unsupported frontend window \"%s\" (only \"hann\")", hp.window.c_str());
  if (hp.normalize != "per_feature") return load_error("canary: unsupported frontend normalize \"%s\"", hp.normalize.c_str());
  // Zero is no power of two: the front end could not frame anything with it.
  if (hp.n_fft < 1 || (hp.n_fft & (hp.n_fft - 1)) != 0) {
    return load_error("canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
  }
  if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
    return load_error("canary: unsupported frontend pad_mode \"%s\"", hp.pad_mode.c_str());
  }
  if (hp.prompt_format != "canary" && hp.prompt_format != "canary2") {
    return load_error("canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")", hp.prompt_format.c_str());
  }

  // What the graphs and the run take for granted; ggml would abort on anything else.
  if (e.n_layers > kMaxLayers || e.d_model > kMaxWidth || e.d_ff > 4 * kMaxWidth || e.conv_kernel > kMaxKernel ||
      e.subsampling_channels > kMaxWidth || e.pos_emb_max_len > kMaxEncoderFrames || d.n_layers > kMaxLayers ||
      d.d_model > kMaxWidth || d.d_ff > 4 * kMaxWidth || d.max_position > kMaxPositions || d.vocab_size > kMaxVocab) {
    return load_error("canary: hparams exceed the supported sizes");
  }
  if (e.subsampling_factor != 8 || hp.num_mels != 128) {
    return load_error("canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
                e.subsampling_factor, hp.num_mels);
  }
  if (e.d_model % 2 != 0) return load_error("canary: encoder d_model (%d) must be even", e.d_model);
  // An odd kernel has a centre frame, so (k - 1) / 2 frames of padding on each side keep the
  // length: k = 9 needs 4 and 4.
  if (e.conv_kernel % 2 == 0) return load_error("canary: encoder conv_kernel (%d) must be odd", e.conv_kernel);
  // Cross-attention works at the decoder's width, so encoder output of another width needs the
  // projection first.
  if (e.d_model != d.d_model && !d.encoder_decoder_proj) {
    return load_error("canary: encoder d_model (%d) != decoder d_model (%d) and the file has no enc.proj "
                "(stt.canary.decoder.encoder_decoder_proj)",
                e.d_model, d.d_model);
  }
  if (d.max_position < kMinPositions) {
    return load_error("canary: decoder max_position (%d) must be at least %d (the prompt and one token)", d.max_position,
                kMinPositions);
  }
  // Checked apart from the table below, which would let -1 through as an absent token.
  if (hp.startoftranscript < 0) return load_error("canary: startoftranscript_id (%d) must be a token id", hp.startoftranscript);
  const std::pair<const char*, int32_t> ids[] = {
      {"startoftranscript", hp.startoftranscript}, {"startofcontext", hp.startofcontext}, {"endoftext", hp.endoftext},
      {"pad", hp.pad}, {"nospeech", hp.nospeech}, {"pnc", hp.pnc}, {"nopnc", hp.nopnc}, {"itn", hp.itn},
      {"noitn", hp.noitn}, {"timestamp", hp.timestamp}, {"notimestamp", hp.notimestamp}, {"diarize", hp.diarize},
      {"nodiarize", hp.nodiarize}, {"spkchange", hp.spkchange}, {"audioseparator", hp.audioseparator},
      {"transcribe", hp.transcribe}, {"translate", hp.translate}};
  for (const auto& [name, id] : ids) {
    // -1 passes as "absent"; the upper bound is exclusive, so a vocabulary of 1000 allows ids up
    // to 999.
    if (id < -1 || id >= d.vocab_size) {
      return load_error("canary: special token %s_id (%d) is outside the vocabulary (%d)", name, id, d.vocab_size);
    }
  }
  if (hp.lang_codes.empty()) return load_error("canary: no language tokens (no stt.canary.special.lang.*_id key)");
  for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
    // Unlike the special tokens, -1 is refused here: a language is listed only when its key was
    // found, and lang_token_id uses -1 for "unknown".
    if (hp.lang_ids[i] < 0 || hp.lang_ids[i] >= d.vocab_size) {
      return load_error("canary: language token %s (%d) is outside the vocabulary (%d)", hp.lang_codes[i].c_str(),
                  hp.lang_ids[i], d.vocab_size);
    }
  }
  // frame_config takes only the framing values, so the band limits are set afterwards, before the
  // front end's own rules judge the whole configuration.
  FrontendConfig fc = frame_config(hp.sample_rate, hp.num_mels, hp.n_fft, hp.win_length, hp.hop_length);
  fc.f_min = hp.f_min;
  fc.f_max = hp.f_max;
  if (auto problem = validate_frontend_config(fc)) return load_error("canary: %s", problem->c_str());
  return 0;
}

}  // namespace

int read_hparams(const gguf_context* ctx, CanaryHParams& hp) {
  // The one failure here that returns without logging.
  if (ctx == nullptr) return 1;
  const std::string e = "stt.canary.encoder.", d = "stt.canary.decoder.", s = "stt.canary.special.";
  EncoderHParams& enc = hp.enc;
  DecoderHParams& dec = hp.dec;
  if (int st = require_int(ctx, e + "n_layers", enc.n_layers)) return st;
  if (int st = require_int(ctx, e + "d_model", enc.d_model)) return st;
  if (int st = require_int(ctx, e + "n_heads", enc.n_heads)) return st;
  if (int st = require_int(ctx, e + "d_ff", enc.d_ff)) return st;
  if (int st = require_int(ctx, e + "conv_kernel", enc.conv_kernel)) return st;
  if (int st = require_int(ctx, e + "subsampling_factor", enc.subsampling_factor)) return st;
  if (int st = require_int(ctx, e + "subsampling_channels", enc.subsampling_channels)) return st;
  if (int st = require_int(ctx, e + "pos_emb_max_len", enc.pos_emb_max_len)) return st;
  if (int st = gguf_get_bool_or(ctx, (e + "use_bias").c_str(), enc.use_bias, kTag, false)) return st;
  if (int st = require_int(ctx, d + "n_layers", dec.n_layers)) return st;
  if (int st = require_int(ctx, d + "d_model", dec.d_model)) return st;
  if (int st = require_int(ctx, d + "n_heads", dec.n_heads)) return st;
  if (int st = require_int(ctx, d + "d_ff", dec.d_ff)) return st;
  if (int st = require_int(ctx, d + "max_position", dec.max_position)) return st;
  if (int st = require_int(ctx, d + "vocab_size", dec.vocab_size)) return st;
  if (int st = gguf_require_string(ctx, (d + "activation").c_str(), dec.activation, kTag)) return st;
  // Unlike the other optional flags, which default to false, a missing pre_ln means true.
  if (int st = gguf_get_bool_or(ctx, (d + "pre_ln").c_str(), dec.pre_ln, kTag, true)) return st;
  if (int st = gguf_get_bool_or(ctx, (d + "learn_positional_encodings").c_str(), dec.learn_positional_encodings, kTag,
                                false)) {
    return st;
  }
  if (int st = gguf_get_bool_or(ctx, (d + "encoder_decoder_proj").c_str(), dec.encoder_decoder_proj, kTag, false)) {
    return st;
  }
  if (int st = gguf_require_string(ctx, "stt.canary.tokenizer.prompt_format", hp.prompt_format, kTag)) return st;
  if (int st = gguf_get_bool_or(ctx, "stt.canary.tokenizer.single_sp", dec.single_sp, kTag, false)) return st;
  if (int st = require_special(ctx, s + "startoftranscript_id", hp.startoftranscript)) return st;
  if (int st = require_special(ctx, s + "endoftext_id", hp.endoftext)) return st;
  if (int st = require_special(ctx, s + "pad_id", hp.pad)) return st;
  // Pairs each key suffix with the address of its field, so the loop writes straight into hp. A
  // token added here also needs a row in validate's table, or its range goes unchecked.
  const std::pair<const char*, int32_t*> optional[] = {
      {"startofcontext_id", &hp.startofcontext}, {"nospeech_id", &hp.nospeech}, {"pnc_id", &hp.pnc},
      {"nopnc_id", &hp.nopnc}, {"itn_id", &hp.itn}, {"noitn_id", &hp.noitn}, {"timestamp_id", &hp.timestamp},
      {"notimestamp_id", &hp.notimestamp}, {"diarize_id", &hp.diarize}, {"nodiarize_id", &hp.nodiarize},
      {"spkchange_id", &hp.spkchange}, {"audioseparator_id", &hp.audioseparator}, {"transcribe_id", &hp.transcribe},
      {"translate_id", &hp.translate}};
  for (const auto& [name, slot] : optional) {
    if (int st = optional_special(ctx, s + name, *slot)) return st;
  }
  if (int st = read_languages(ctx, hp)) return st;

  const std::string f = "stt.frontend.";
  if (int st = gguf_require_string(ctx, (f + "type").c_str(), hp.frontend_type, kTag)) return st;
  if (int st = require_int(ctx, f + "num_mels", hp.num_mels)) return st;
  if (int st = require_int(ctx, f + "sample_rate", hp.sample_rate)) return st;
  if (int st = require_int(ctx, f + "n_fft", hp.n_fft)) return st;
  if (int st = require_int(ctx, f + "win_length", hp.win_length)) return st;
  if (int st = require_int(ctx, f + "hop_length", hp.hop_length)) return st;
  if (int st = gguf_require_string(ctx, (f + "window").c_str(), hp.window, kTag)) return st;
  if (int st = gguf_require_string(ctx, (f + "normalize").c_str(), hp.normalize, kTag)) return st;
  if (int st = gguf_require_f32(ctx, (f + "dither").c_str(), hp.dither, kTag)) return st;
  if (int st = gguf_require_f32(ctx, (f + "pre_emphasis").c_str(), hp.pre_emphasis, kTag)) return st;
  if (int st = gguf_require_f32(ctx, (f + "f_min").c_str(), hp.f_min, kTag)) return st;
  if (int st = gguf_require_f32(ctx, (f + "f_max").c_str(), hp.f_max, kTag)) return st;
  if (int st = gguf_get_string_or(ctx, (f + "pad_mode").c_str(), hp.pad_mode, kTag, "reflect")) return st;
  // Runs last because several rules compare fields from different groups, such as token ids
  // against the decoder's vocabulary.
  return validate(hp);
}

// Longest audio the encoder's position table covers, in milliseconds rounded down. 0 means a
// factor is not positive, which can happen after a successful load because validate sets no lower
// bound on pos_emb_max_len.
int64_t compute_max_audio_ms(const CanaryHParams& hp) {
  if (hp.enc.pos_emb_max_len <= 0 || hp.enc.subsampling_factor <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0) {
    return 0;
  }
  // Encoder frames times the subsampling factor give mel frames, and times the hop give samples.
  // With 5000, 8, 160 and 16000 Hz: 6400000 samples, 400000 ms. The product before the division is
  // 6.4e9, too large for 32 bits, hence the casts.
  const uint64_t ms = static_cast<uint64_t>(hp.enc.pos_emb_max_len) * static_cast<uint64_t>(hp.enc.subsampling_factor) *
                      static_cast<uint64_t>(hp.hop_length) * 1000u / static_cast<uint64_t>(hp.sample_rate);
  return static_cast<int64_t>(ms);
}

// Exact, case-sensitive match: "EN" does not find "en". Returns -1 for a null or unknown code.
int32_t lang_token_id(const CanaryHParams& hp, const char* code) {
  if (code == nullptr) return -1;
  for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
    if (hp.lang_codes[i] == code) return hp.lang_ids[i];
  }
  return -1;
}

bool pair_advertised(const CanaryHParams& hp, const char* source, const char* target) {
  // A model that lists no pairs restricts nothing, so this accepts even null codes; it has to stay
  // ahead of the next test.
  if (hp.pairs.empty()) return true;
  // Also guards the std::string below, which must not be built from null.
  if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
  // Pairs are directional: "en" and "de" look up "en>de", which does not match a listed "de>en".
  const std::string pair = std::string(source) + ">" + target;
  return std::find(hp.pairs.begin(), hp.pairs.end(), pair) != hp.pairs.end();
}

}  // namespace transcribe::canary
