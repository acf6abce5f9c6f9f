/*
 * Fills the hyper-parameter struct from GGUF metadata and refuses models the engine cannot run.
 * read_hparams goes through tables that pair a key with a field pointer and stops at the first key
 * that fails. validate runs once all fields are in, because some of its rules combine values from
 * different tables. Code that sizes layers, heads or front-end buffers relies on these checks
 * having passed.
 */
#include "sensevoice/hparams.h"

#include <cstdint>
#include <utility>

#include "core/log.h"
#include "runtime/gguf_meta.h"

namespace transcribe::sensevoice {
namespace {

constexpr const char* kTag = "sensevoice";
constexpr int32_t kMaxLayers = 512;

// Adds the shared log tag; any nonzero result is a status that the caller passes straight on.
int require_int(const gguf_context* ctx, const char* key, int32_t& out) {
  return gguf_require_u32_as_i32(ctx, key, out, kTag);
}

int validate(const SenseVoiceHParams& hp) {
  // tp_blocks may be 0, which leaves the second stack empty, while the main encoder needs at least
  // two blocks. An odd kernel has a centre: 11 is 5 + 1 + 5. These tests come first because the
  // later ones divide by n_heads and multiply the front-end sizes.
  if (hp.n_blocks < 2 || hp.tp_blocks < 0 || hp.d_model < 1 || hp.d_input < 1 || hp.n_heads < 1 || hp.d_ff < 1 ||
      hp.kernel_size < 1 || hp.kernel_size % 2 == 0) {
    return load_error(
        "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d n_heads=%d d_ff=%d "
        "kernel=%d — kernel must be positive and odd)",
        hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
  }
  // Each head gets an equal share of the width: 512 over 4 heads is 128 each, while 512 over 3
  // would leave 2 and is refused.
  if (hp.d_model % hp.n_heads != 0) {
    return load_error("sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
  }
  // The layer tables are sized by the counts before any tensor is looked up.
  if (hp.n_blocks > kMaxLayers || hp.tp_blocks > kMaxLayers) {
    return load_error("sensevoice: encoder n_blocks (%d) and tp_blocks (%d) must be at most %d", hp.n_blocks, hp.tp_blocks,
                kMaxLayers);
  }
  if (hp.num_mels < 1 || hp.sample_rate < 1 || hp.n_fft < 1 || hp.win_length < 1 || hp.hop_length < 1 ||
      hp.lfr_m < 1 || hp.lfr_n < 1) {
    return load_error("sensevoice: frontend dimensions must be positive");
  }
  // Widened to 64 bits before multiplying, so two large int32 values cannot overflow and match
  // d_input by accident. 80 mels stacked 7 times need a d_input of 560.
  const int64_t stacked = int64_t{hp.num_mels} * hp.lfr_m;
  if (hp.d_input != stacked) {
    return load_error("sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %lld", hp.d_input,
                hp.num_mels, hp.lfr_m, static_cast<long long>(stacked));
  }
  // This and the four string checks after it compare exactly, case included, so "Hamming" is
  // refused. Without them a model made for other settings would load and be fed features it was
  // not built for.
  if (hp.attention_type != "sanm") {
    return load_error("sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)",
                hp.attention_type.c_str());
  }
  if (hp.fe_type != "kaldi_fbank_lfr") {
    return load_error("sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)",
                hp.fe_type.c_str());
  }
  if (hp.window != "hamming") {
    return load_error("sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)", hp.window.c_str());
  }
  if (hp.normalize != "per_feature") {
    return load_error("sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)",
                hp.normalize.c_str());
  }
  if (hp.fbank_style != "kaldi_htk") {
    return load_error("sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)",
                hp.fbank_style.c_str());
  }
  // The prompt ids select rows of the 16-row prompt table: one past it would be read out of bounds.
  const std::pair<const char*, int32_t> rows[] = {
      {"lang_auto", hp.lang_auto}, {"lang_zh", hp.lang_zh}, {"lang_en", hp.lang_en},
      {"lang_yue", hp.lang_yue},   {"lang_ja", hp.lang_ja}, {"lang_ko", hp.lang_ko},
      {"lang_nospeech", hp.lang_nospeech}, {"withitn", hp.withitn}, {"woitn", hp.woitn}};
  // The short names are the last part of the metadata keys, so the message can spell out the full
  // key. Row 15 is the last one accepted.
  for (const auto& [name, row] : rows) {
    if (row >= kPromptRows) {
      return load_error("sensevoice: stt.sensevoice.special.%s (%d) is not a row of enc.embed.weight (0..%d)", name, row,
                  kPromptRows - 1);
    }
  }
  return 0;
}

}  // namespace

// Writes into hp as it goes, so after a failure the struct holds a mix of file values and earlier
// ones and should be dropped. With several keys missing, the first in reading order is the one
// reported.
int read_hparams(const gguf_context* ctx, SenseVoiceHParams& hp) {
  if (ctx == nullptr) return 1;
  const std::pair<const char*, int32_t*> encoder[] = {
      {"stt.sensevoice.encoder.n_blocks", &hp.n_blocks},     {"stt.sensevoice.encoder.tp_blocks", &hp.tp_blocks},
      {"stt.sensevoice.encoder.d_model", &hp.d_model},       {"stt.sensevoice.encoder.d_input", &hp.d_input},
      {"stt.sensevoice.encoder.n_heads", &hp.n_heads},       {"stt.sensevoice.encoder.d_ff", &hp.d_ff},
      {"stt.sensevoice.encoder.kernel_size", &hp.kernel_size}, {"stt.sensevoice.encoder.sanm_shift", &hp.sanm_shift}};
  for (const auto& [key, field] : encoder) {
    if (int s = require_int(ctx, key, *field)) return s;
  }
  if (int s = gguf_require_string(ctx, "stt.sensevoice.encoder.attention_type", hp.attention_type, kTag)) return s;
  // Unlike the required keys, the three booleans have a fallback: a file without the key gets
  // true. A nonzero status still ends the read.
  if (int s = gguf_get_bool_or(ctx, "stt.sensevoice.encoder.normalize_before", hp.normalize_before, kTag, true)) return s;
  // No key is read for this count. The loader sets it from the tokenizer after this function
  // returns, so validate cannot check it and a value set beforehand is lost.
  hp.vocab_size = 0;
  if (int s = gguf_require_string(ctx, "stt.frontend.type", hp.fe_type, kTag)) return s;
  const std::pair<const char*, int32_t*> frontend[] = {
      {"stt.frontend.num_mels", &hp.num_mels}, {"stt.frontend.sample_rate", &hp.sample_rate},
      {"stt.frontend.n_fft", &hp.n_fft},       {"stt.frontend.win_length", &hp.win_length},
      {"stt.frontend.hop_length", &hp.hop_length}};
  for (const auto& [key, field] : frontend) {
    if (int s = require_int(ctx, key, *field)) return s;
  }
  if (int s = gguf_require_string(ctx, "stt.frontend.window", hp.window, kTag)) return s;
  if (int s = gguf_require_string(ctx, "stt.frontend.normalize", hp.normalize, kTag)) return s;
  if (int s = gguf_require_string(ctx, "stt.frontend.fbank_style", hp.fbank_style, kTag)) return s;
  if (int s = gguf_require_f32(ctx, "stt.frontend.dither", hp.dither, kTag)) return s;
  if (int s = gguf_get_bool_or(ctx, "stt.frontend.upscale_samples", hp.upscale_samples, kTag, true)) return s;
  if (int s = gguf_get_bool_or(ctx, "stt.frontend.snip_edges", hp.snip_edges, kTag, true)) return s;
  // The special.* values are row numbers in the prompt embedding table, not token ids of the
  // vocabulary, which is why validate holds them against kPromptRows.
  const std::pair<const char*, int32_t*> rest[] = {
      {"stt.frontend.lfr_m", &hp.lfr_m},
      {"stt.frontend.lfr_n", &hp.lfr_n},
      {"stt.sensevoice.special.lang_auto", &hp.lang_auto},
      {"stt.sensevoice.special.lang_zh", &hp.lang_zh},
      {"stt.sensevoice.special.lang_en", &hp.lang_en},
      {"stt.sensevoice.special.lang_yue", &hp.lang_yue},
      {"stt.sensevoice.special.lang_ja", &hp.lang_ja},
      {"stt.sensevoice.special.lang_ko", &hp.lang_ko},
      {"stt.sensevoice.special.lang_nospeech", &hp.lang_nospeech},
      {"stt.sensevoice.special.withitn", &hp.withitn},
      {"stt.sensevoice.special.woitn", &hp.woitn}};
  for (const auto& [key, field] : rest) {
    if (int s = require_int(ctx, key, *field)) return s;
  }
  // Has to come last: the d_input rule, for one, needs num_mels from the front-end table and lfr_m
  // from the final one.
  return validate(hp);
}

}  // namespace transcribe::sensevoice
