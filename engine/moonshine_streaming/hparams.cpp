/*
 * Reads the streaming model's settings from GGUF metadata and refuses those the graphs cannot work
 * with. read_hparams fetches the keys in turn, returns the first nonzero status and ends in check,
 * which tests ranges and the relations between fields. Some optional keys fall back to a value
 * read earlier, so the order of the reads matters. The remaining functions derive head widths and
 * the encoder's total reach in frames from the filled struct.
 */
#include "moonshine_streaming/hparams.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/log.h"
#include "runtime/gguf_meta.h"

namespace transcribe::moonshine_streaming {
namespace {

constexpr const char* kTag = "moonshine_streaming";

int require_ints(const gguf_context* ctx, std::initializer_list<std::pair<const char*, int32_t*>> keys) {
  return gguf_require_u32s_as_i32(ctx, keys, kTag);
}

// Returns at the first broken rule. The positive-size tests come first because the later
// comparisons and divisions rely on them.
int check(const MoonshineStreamingHParams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_head_dim < 1 || hp.enc_ffn_dim < 1) {
    return load_error("moonshine_streaming: encoder hparams must be positive");
  }
  // The encoder's heads may be narrower together than the model: 8 heads of 32 make 256, which is
  // accepted for a width of 320. The product is taken in 64 bits because the upper limits are
  // tested only further down.
  if (int64_t{hp.enc_d_model} < int64_t{hp.enc_n_heads} * hp.enc_head_dim) {
    return load_error("moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                      hp.enc_n_heads, hp.enc_head_dim);
  }
  if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_head_dim < 1 || hp.dec_ffn_dim < 1 ||
      hp.max_position_embeddings < 1 || hp.vocab_size < 1) {
    return load_error("moonshine_streaming: decoder hparams must be positive");
  }
  // The decoder has no such slack: its attention matrices are bound as d by d, and decoder_heads
  // gets the head width by dividing d_model by the head count.
  if (int64_t{hp.dec_d_model} != int64_t{hp.dec_n_heads} * hp.dec_head_dim) {
    return load_error("moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)", hp.dec_d_model,
                      hp.dec_n_heads, hp.dec_head_dim);
  }
  if (hp.enc_activation != "gelu") {
    return load_error("moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                      hp.enc_activation.c_str());
  }
  if (hp.dec_activation != "silu") {
    return load_error("moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                      hp.dec_activation.c_str());
  }
  // decoder_view takes the output head from a tensor of its own, not from the token embedding.
  if (hp.tie_word_embeddings) {
    return load_error("moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
                      "separate proj_out.weight)");
  }
  if (hp.attention_bias) return load_error("moonshine_streaming: attention_bias=true is not supported");
  // Written as the negation of the accepted range so that NaN, which fails every comparison, is
  // refused as well.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
    return load_error("moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                      static_cast<double>(hp.partial_rotary_factor));
  }
  if (hp.frontend_type != "raw") {
    return load_error("moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
  }
  if (hp.sample_rate != 16000) {
    return load_error("moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
  }
  if (hp.frame_len < 1) return load_error("moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
  // The list is flat, with a left and a right size for each layer; three layers need six entries.
  if (hp.sliding_windows.size() != 2 * static_cast<size_t>(hp.enc_n_layers)) {
    return load_error("moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                      hp.sliding_windows.size(), hp.enc_n_layers);
  }
  // A side below 1 leaves a query row without any key it may attend to: its softmax is all -inf.
  for (size_t i = 0; i < hp.sliding_windows.size(); i += 2) {
    const int32_t left = hp.sliding_windows[i], right = hp.sliding_windows[i + 1];
    if (left < 1 || right < 1) {
      return load_error("moonshine_streaming: encoder.sliding_windows of layer %zu must be \xE2\x89\xA5 1 (left=%d, "
                        "right=%d)",
                        i / 2, left, right);
    }
  }
  // The key falls back to encoder.d_model when absent, so only a differing value in the metadata
  // fails here.
  if (hp.encoder_hidden_size != hp.enc_d_model) {
    return load_error("moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                      hp.encoder_hidden_size, hp.enc_d_model);
  }
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0) {
    return load_error("moonshine_streaming: special token IDs must be set");
  }
  // Each id picks a row of the token embedding.
  const std::pair<const char*, int32_t> ids[] = {{"bos_token_id", hp.bos_token_id},
                                                 {"eos_token_id", hp.eos_token_id},
                                                 {"pad_token_id", hp.pad_token_id},
                                                 {"decoder_start_token_id", hp.decoder_start_token_id}};
  for (const auto& [name, id] : ids) {
    if (id >= hp.vocab_size) {
      return load_error("moonshine_streaming: token ids must be < vocab_size (%s=%d, vocab_size=%d)", name, id,
                        hp.vocab_size);
    }
  }
  // Sizes past any model would only size caches, graphs, windows and loops without bound.
  using moonshine::kMaxLayers, moonshine::kMaxPositions, moonshine::kMaxWidth;
  // The loop above has set the lower limit of the windows; this sets the upper one, for both sides
  // at once.
  const bool window_too_wide = std::any_of(hp.sliding_windows.begin(), hp.sliding_windows.end(),
                                           [](int32_t v) { return v > kMaxPositions; });
  // Head counts and head widths need no limit of their own: both are at least 1 and their product
  // is at most d_model, which is limited here.
  if (hp.enc_n_layers > kMaxLayers || hp.dec_n_layers > kMaxLayers || hp.enc_d_model > kMaxWidth ||
      hp.dec_d_model > kMaxWidth || hp.enc_ffn_dim > 4 * kMaxWidth || hp.dec_ffn_dim > 4 * kMaxWidth ||
      hp.max_position_embeddings > kMaxPositions || hp.frame_len > kMaxWidth || window_too_wide ||
      hp.pad_head_dim_to_multiple_of > kMaxWidth) {
    return load_error("moonshine_streaming: hparams exceed the supported sizes");
  }
  return 0;
}

HeadWidths widths(const MoonshineStreamingHParams& hp, int32_t head_dim) {
  HeadWidths w;
  w.head_dim = head_dim;
  const int32_t m = hp.pad_head_dim_to_multiple_of;
  // Rounds up to the next multiple of m: a head of 52 with m = 8 gives 59 / 8 = 7, then 56. An m
  // below 1 means no padding.
  w.padded_head_dim = m < 1 ? head_dim : (head_dim + m - 1) / m * m;
  return w;
}

// Adds up how far the stacked layers see on one side, in encoder frames: `side` is 0 for left and
// 1 for right. A window counts the query's own frame, so it contributes its size minus one.
// Windows {16, 4, 16, 4} give 15 + 15 = 30 on the left and 3 + 3 = 6 on the right. Entries below 1
// count as zero instead of lowering the sum.
int32_t window_sum(const MoonshineStreamingHParams& hp, size_t side) {
  int32_t total = 0;
  for (size_t i = side; i < hp.sliding_windows.size(); i += 2) total += std::max(hp.sliding_windows[i], 1) - 1;
  return total;
}

}  // namespace

// Sets the plain and padded widths only; rotary_dims keeps its default, since the encoder gets its
// positions from the adapter's table.
HeadWidths encoder_heads(const MoonshineStreamingHParams& hp) { return widths(hp, hp.enc_head_dim); }

HeadWidths decoder_heads(const MoonshineStreamingHParams& hp) {
  // The test for a missing head count avoids a division by zero when the struct has not passed
  // check.
  HeadWidths w = widths(hp, hp.dec_n_heads < 1 ? 0 : hp.dec_d_model / hp.dec_n_heads);
  // Rotary embedding turns dimensions in pairs, so the count is cut to an even number: 32 * 0.8 =
  // 25.6 becomes 25, then 24. It is based on the unpadded head width.
  w.rotary_dims = static_cast<int32_t>(static_cast<float>(hp.dec_head_dim) * hp.partial_rotary_factor) & ~1;
  return w;
}

// How many earlier frames the attention stack can draw on for one output frame. The four-frame
// padding of the convolutions is not included.
int32_t total_left(const MoonshineStreamingHParams& hp) { return window_sum(hp, 0); }
// Output frames closer than this to the end of a slice can still change once more audio follows.
// The convolutions are causal and add nothing to it.
int32_t total_lookahead(const MoonshineStreamingHParams& hp) { return window_sum(hp, 1); }

// A nonzero return can leave `hp` partly filled, so its contents count only after 0. A null
// context gives 1.
int read_hparams(const gguf_context* ctx, MoonshineStreamingHParams& hp) {
  if (ctx == nullptr) return 1;
  using moonshine::get_f32_or, moonshine::get_u32_or;
  const std::string e = "stt.moonshine_streaming.encoder.", d = "stt.moonshine_streaming.decoder.",
                    m = "stt.moonshine_streaming.";
  auto key = [](const std::string& prefix, const char* name) { return prefix + name; };
  // The strings made by `key` live until the whole initializer has been evaluated, so their c_str
  // pointers stay valid during the call. Keeping such a pointer for a later statement would leave
  // it dangling.
  if (int s = require_ints(ctx, {{key(e, "n_layers").c_str(), &hp.enc_n_layers},
                                  {key(e, "d_model").c_str(), &hp.enc_d_model},
                                  {key(e, "n_heads").c_str(), &hp.enc_n_heads}})) {
    return s;
  }
  // The fallback is the head count, so n_heads must already have been read; the decoder's
  // n_kv_heads below depends on its own n_heads in the same way.
  if (int s = get_u32_or(ctx, key(e, "n_kv_heads").c_str(), hp.enc_n_kv_heads, hp.enc_n_heads, kTag)) return s;
  if (int s = require_ints(ctx, {{key(e, "head_dim").c_str(), &hp.enc_head_dim},
                                  {key(e, "ffn_dim").c_str(), &hp.enc_ffn_dim}})) {
    return s;
  }
  if (int s = gguf_require_string(ctx, key(e, "activation").c_str(), hp.enc_activation, kTag)) return s;
  if (int s = gguf_require_f32(ctx, key(e, "frame_ms").c_str(), hp.frame_ms, kTag)) return s;
  if (int s = require_ints(ctx, {{key(e, "frame_len").c_str(), &hp.frame_len}})) return s;
  // The array's length is not tied to the layer count here; check compares the two.
  if (int s = moonshine::get_int_array(ctx, key(e, "sliding_windows").c_str(), hp.sliding_windows, kTag)) return s;
  if (int s = require_ints(ctx, {{key(d, "n_layers").c_str(), &hp.dec_n_layers},
                                  {key(d, "d_model").c_str(), &hp.dec_d_model},
                                  {key(d, "n_heads").c_str(), &hp.dec_n_heads}})) {
    return s;
  }
  if (int s = get_u32_or(ctx, key(d, "n_kv_heads").c_str(), hp.dec_n_kv_heads, hp.dec_n_heads, kTag)) return s;
  if (int s = require_ints(ctx, {{key(d, "head_dim").c_str(), &hp.dec_head_dim},
                                  {key(d, "ffn_dim").c_str(), &hp.dec_ffn_dim}})) {
    return s;
  }
  if (int s = gguf_require_string(ctx, key(d, "activation").c_str(), hp.dec_activation, kTag)) return s;
  if (int s = require_ints(ctx, {{key(d, "vocab_size").c_str(), &hp.vocab_size},
                                  {key(d, "max_position_embeddings").c_str(), &hp.max_position_embeddings}})) {
    return s;
  }
  if (int s = gguf_get_bool_or(ctx, key(d, "tie_word_embeddings").c_str(), hp.tie_word_embeddings, kTag, false)) {
    return s;
  }
  // The ids wrap as signed values, so that an all-ones id reads as unset.
  const std::pair<std::string, int32_t*> ids[] = {{m + "bos_token_id", &hp.bos_token_id},
                                                  {m + "eos_token_id", &hp.eos_token_id},
                                                  {m + "pad_token_id", &hp.pad_token_id},
                                                  {m + "decoder_start_token_id", &hp.decoder_start_token_id}};
  for (const auto& [name, out] : ids) {
    uint32_t v = 0;
    // An id of 4294967295 turns into -1 in the cast below, and check then refuses it as negative.
    if (int s = gguf_require_u32(ctx, name.c_str(), v, kTag)) return s;
    *out = static_cast<int32_t>(v);
  }
  if (int s = get_f32_or(ctx, key(m, "partial_rotary_factor").c_str(), hp.partial_rotary_factor, 0.8f, kTag)) return s;
  if (int s = get_f32_or(ctx, key(m, "rope_theta").c_str(), hp.rope_theta, 10000.0f, kTag)) return s;
  if (int s = gguf_get_bool_or(ctx, key(m, "attention_bias").c_str(), hp.attention_bias, kTag, false)) return s;
  // The fallback of 0 turns padding off in `widths`.
  if (int s = get_u32_or(ctx, key(m, "pad_head_dim_to_multiple_of").c_str(), hp.pad_head_dim_to_multiple_of, 0, kTag)) {
    return s;
  }
  if (int s = get_f32_or(ctx, key(m, "cmvn_eps").c_str(), hp.cmvn_eps, 1e-6f, kTag)) return s;
  // The fallback needs encoder.d_model, read near the top.
  if (int s = get_u32_or(ctx, key(m, "encoder_hidden_size").c_str(), hp.encoder_hidden_size, hp.enc_d_model, kTag)) {
    return s;
  }
  if (int s = gguf_get_bool_or(ctx, key(m, "adapter_has_proj").c_str(), hp.adapter_has_proj, kTag, false)) return s;
  if (int s = gguf_require_string(ctx, "stt.frontend.type", hp.frontend_type, kTag)) return s;
  if (int s = require_ints(ctx, {{"stt.frontend.sample_rate", &hp.sample_rate}})) return s;
  const std::pair<const char*, bool*> caps[] = {{"stt.capability.lang_detect", &hp.cap_lang_detect},
                                                {"stt.capability.translate", &hp.cap_translate},
                                                {"stt.capability.timestamps", &hp.cap_timestamps},
                                                {"stt.capability.streaming", &hp.cap_streaming}};
  for (const auto& [name, out] : caps) {
    // The last argument is the fallback. It compares pointers, not text, and is true for the
    // fourth entry alone, so streaming counts as supported when its key is absent and the other
    // three do not.
    if (int s = gguf_get_bool_or(ctx, name, *out, kTag, name == caps[3].first)) return s;
  }
  // Comes last because its rules relate fields from different groups, such as the token ids and
  // the vocabulary size.
  return check(hp);
}

}  // namespace transcribe::moonshine_streaming
