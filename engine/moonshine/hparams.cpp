/*
 * Fills the model's hyper-parameters from GGUF metadata and refuses a file whose values the graphs
 * could not use. read_hparams goes key by key, stops at the first failure with its non-zero
 * status, and hands the filled struct to check at the end, so 0 means that the required keys were
 * there and the values agree. The getters keep no state and take a tag for their messages.
 * head_widths and encoder_frames are plain arithmetic on the struct; they guard their own
 * divisions, so they also work on one that check has not seen.
 */
#include "moonshine/hparams.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/log.h"
#include "gguf.h"
#include "runtime/gguf_meta.h"

namespace transcribe::moonshine {
namespace {

constexpr const char* kTag = "moonshine";

// Required u32 keys read in order; the first missing or mistyped one fails.
int require_ints(const gguf_context* ctx, std::initializer_list<std::pair<const char*, int32_t*>> keys) {
  for (const auto& [key, out] : keys) {
    if (int s = gguf_require_u32_as_i32(ctx, key, *out, kTag)) return s;
  }
  return 0;
}

int require_string(const gguf_context* ctx, const char* key, std::string& out) {
  return gguf_require_string(ctx, key, out, kTag);
}

// Tests run in an order that later ones lean on: head counts are positive before they divide, the
// conv lists have three entries before they are indexed, and the two widths are equal before only
// one of them is bounded. A new test belongs after those it depends on.
int check(const MoonshineHParams& hp) {
  if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1) {
    return load_error("moonshine: encoder hparams must be positive");
  }
  // Needs the test above, as a remainder by 0 is undefined. With 8 heads, a d_model of 288 passes
  // at 36 per head, while 290 leaves 2 over and is refused.
  if (hp.enc_d_model % hp.enc_n_heads != 0) {
    return load_error("moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
  }
  if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_ffn_dim < 1 ||
      hp.max_position_embeddings < 1 || hp.vocab_size < 1) {
    return load_error("moonshine: decoder hparams must be positive");
  }
  if (hp.dec_d_model % hp.dec_n_heads != 0) {
    return load_error("moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model, hp.dec_n_heads);
  }
  // The batch decoder also relies on this: it lays out encoder rows in slots sized by the
  // decoder's width.
  if (hp.enc_d_model != hp.dec_d_model) {
    return load_error("moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch", hp.enc_d_model,
                hp.dec_d_model);
  }
  if (hp.enc_activation != "gelu") {
    return load_error("moonshine: only \"gelu\" encoder activation is supported (got \"%s\")", hp.enc_activation.c_str());
  }
  if (hp.dec_activation != "silu") {
    return load_error("moonshine: only \"silu\" decoder activation is supported (got \"%s\")", hp.dec_activation.c_str());
  }
  if (!hp.tie_word_embeddings) {
    return load_error("moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor)");
  }
  if (hp.attention_bias) {
    return load_error("moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
  }
  // Written as a negated range so that NaN is refused too: a comparison with NaN is false, so a
  // test for "<= 0 or > 1" would let it through.
  if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f)) {
    return load_error("moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                static_cast<double>(hp.partial_rotary_factor));
  }
  if (hp.frontend_type != "raw") {
    return load_error("moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
  }
  if (hp.sample_rate != 16000) return load_error("moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
  // Comes before the tests below, which index entries 0 to 2 without looking at the size.
  if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3) {
    return load_error("moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
  }
  // A stride of 0 would divide by zero in the stem's lengths, a negative value give nonsense ones.
  const auto below_one = [](int32_t v) { return v < 1; };
  if (std::any_of(hp.conv_kernel_sizes.begin(), hp.conv_kernel_sizes.end(), below_one) ||
      std::any_of(hp.conv_strides.begin(), hp.conv_strides.end(), below_one)) {
    return load_error("moonshine: conv stem kernel sizes and strides must be \xE2\x89\xA5 1 (kernel_sizes=[%d, %d, %d], "
                "strides=[%d, %d, %d])",
                hp.conv_kernel_sizes[0], hp.conv_kernel_sizes[1], hp.conv_kernel_sizes[2], hp.conv_strides[0],
                hp.conv_strides[1], hp.conv_strides[2]);
  }
  // First and last channel counts must both be the encoder's width, while the middle one is free
  // here: [288, 576, 288] passes for a width of 288.
  if (hp.conv_channels[0] != hp.enc_d_model || hp.conv_channels[2] != hp.conv_channels[0]) {
    return load_error("moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", hp.conv_channels[0],
                hp.conv_channels[1], hp.conv_channels[2], hp.enc_d_model);
  }
  if (hp.groupnorm_num_groups != 1) {
    return load_error("moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
  }
  // Catches an id left at its default of -1 and one stored as 4294967295, which read_hparams turns
  // into -1.
  if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0) {
    return load_error("moonshine: special token IDs must be set");
  }
  // Each id picks a row of the token embedding.
  const std::pair<const char*, int32_t> ids[] = {{"bos_token_id", hp.bos_token_id},
                                                 {"eos_token_id", hp.eos_token_id},
                                                 {"pad_token_id", hp.pad_token_id},
                                                 {"decoder_start_token_id", hp.decoder_start_token_id}};
  for (const auto& [name, id] : ids) {
    // Rows count from 0, so with a vocab_size of 32768 the last id accepted is 32767.
    if (id >= hp.vocab_size) {
      return load_error("moonshine: token ids must be < vocab_size (%s=%d, vocab_size=%d)", name, id, hp.vocab_size);
    }
  }
  // Sizes past any model would only size caches, graphs and loops without bound.
  if (hp.enc_n_layers > kMaxLayers || hp.dec_n_layers > kMaxLayers || hp.enc_d_model > kMaxWidth ||
      hp.enc_ffn_dim > 4 * kMaxWidth || hp.dec_ffn_dim > 4 * kMaxWidth || hp.max_position_embeddings > kMaxPositions ||
      hp.pad_head_dim_to_multiple_of > kMaxWidth) {
    // dec_d_model has no bound of its own because it equals enc_d_model by now. Feed-forward
    // widths may reach 4 x 16384 = 65536.
    return load_error("moonshine: hparams exceed the supported sizes");
  }
  return 0;
}

}  // namespace

// For d_model 416, 8 heads, a multiple of 8 and a factor of 0.9, head_dim is 52, padded_head_dim
// is (52 + 7) / 8 * 8 = 56, and rotary_dims is 46.8 cut to 46. Fewer than one head gives zeroed
// widths.
HeadWidths head_widths(const MoonshineHParams& hp, int32_t d_model, int32_t n_heads) {
  HeadWidths w;
  if (n_heads < 1) return w;
  w.head_dim = d_model / n_heads;
  const int32_t m = hp.pad_head_dim_to_multiple_of;
  w.padded_head_dim = m < 1 ? w.head_dim : (w.head_dim + m - 1) / m * m;
  // The cast drops the fraction and the mask clears the lowest bit, so 23 becomes 22; rotary
  // embedding turns dimensions in pairs and needs an even count.
  w.rotary_dims = static_cast<int32_t>(static_cast<float>(w.head_dim) * hp.partial_rotary_factor) & ~1;
  return w;
}

int get_u32_or(const gguf_context* ctx, const char* key, int32_t& out, int32_t fallback, const char* tag) {
  uint32_t v = 0;
  switch (gguf_try_get_u32(ctx, key, v)) {
    case 0: out = fallback; return 0;
    // Values above INT32_MAX are clamped, not wrapped: 3000000000 becomes 2147483647 and still
    // meets the upper bounds in check. Wrapped, it would be negative, and a negative padding
    // multiple counts as no padding.
    case 1: out = static_cast<int32_t>(std::min<uint32_t>(v, INT32_MAX)); return 0;
    default: return load_error("%s: KV %s has wrong type", tag, key);
  }
}

int get_f32_or(const gguf_context* ctx, const char* key, float& out, float fallback, const char* tag) {
  switch (gguf_try_get_f32(ctx, key, out)) {
    case 0: out = fallback; return 0;
    case 1: return 0;
    default: return load_error("%s: KV %s has wrong type", tag, key);
  }
}

int get_int_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out, const char* tag) {
  const int64_t id = gguf_find_key(ctx, key);
  if (id < 0) return load_error("%s: missing required KV %s", tag, key);
  if (gguf_get_kv_type(ctx, id) != GGUF_TYPE_ARRAY) return load_error("%s: KV %s is not an array", tag, key);
  const gguf_type elem = gguf_get_arr_type(ctx, id);
  if (elem != GGUF_TYPE_UINT32 && elem != GGUF_TYPE_INT32) {
    return load_error("%s: KV %s array element type is not u32/i32 (got %d)", tag, key, static_cast<int>(elem));
  }
  const size_t n = gguf_get_arr_n(ctx, id);
  const void* data = gguf_get_arr_data(ctx, id);
  // Replaces what out held. An empty array succeeds here with an empty list; for the conv stem,
  // check then refuses it for lacking three entries.
  out.assign(n, 0);
  for (size_t i = 0; i < n && data != nullptr; ++i) {
    // A UINT32 value above INT32_MAX wraps to a negative one, for example 4294967295 to -1, which
    // check refuses in kernel sizes and strides.
    out[i] = elem == GGUF_TYPE_INT32 ? static_cast<const int32_t*>(data)[i]
                                     : static_cast<int32_t>(static_cast<const uint32_t*>(data)[i]);
  }
  return 0;
}

// hp may be partly overwritten when the status is not 0, so callers must not use it then.
int read_hparams(const gguf_context* ctx, MoonshineHParams& hp) {
  if (ctx == nullptr) return 1;
  const std::string e = "stt.moonshine.encoder.", d = "stt.moonshine.decoder.", m = "stt.moonshine.";
  auto key = [](const std::string& prefix, const char* name) { return prefix + name; };
  // The strings made by key live until the end of this full expression, which spans the call, so
  // the c_str pointers hold. Storing such pointers in a table first would leave them dangling.
  if (int s = require_ints(ctx, {{key(e, "n_layers").c_str(), &hp.enc_n_layers},
                                  {key(e, "d_model").c_str(), &hp.enc_d_model},
                                  {key(e, "n_heads").c_str(), &hp.enc_n_heads}})) {
    return s;
  }
  // Must follow the read of n_heads, which is its fallback: an absent n_kv_heads means one
  // key/value head per query head.
  if (int s = get_u32_or(ctx, key(e, "n_kv_heads").c_str(), hp.enc_n_kv_heads, hp.enc_n_heads)) return s;
  if (int s = require_ints(ctx, {{key(e, "ffn_dim").c_str(), &hp.enc_ffn_dim}})) return s;
  if (int s = require_string(ctx, key(e, "activation").c_str(), hp.enc_activation)) return s;
  if (int s = require_ints(ctx, {{key(d, "n_layers").c_str(), &hp.dec_n_layers},
                                  {key(d, "d_model").c_str(), &hp.dec_d_model},
                                  {key(d, "n_heads").c_str(), &hp.dec_n_heads}})) {
    return s;
  }
  if (int s = get_u32_or(ctx, key(d, "n_kv_heads").c_str(), hp.dec_n_kv_heads, hp.dec_n_heads)) return s;
  if (int s = require_ints(ctx, {{key(d, "ffn_dim").c_str(), &hp.dec_ffn_dim}})) return s;
  if (int s = require_string(ctx, key(d, "activation").c_str(), hp.dec_activation)) return s;
  if (int s = require_ints(ctx, {{key(d, "vocab_size").c_str(), &hp.vocab_size},
                                  {key(d, "max_position_embeddings").c_str(), &hp.max_position_embeddings}})) {
    return s;
  }
  if (int s = gguf_get_bool_or(ctx, key(d, "tie_word_embeddings").c_str(), hp.tie_word_embeddings, kTag, true)) {
    return s;
  }
  // The ids wrap as signed values, so that an all-ones id reads as unset.
  const std::pair<const char*, int32_t*> ids[] = {{"stt.moonshine.bos_token_id", &hp.bos_token_id},
                                                  {"stt.moonshine.eos_token_id", &hp.eos_token_id},
                                                  {"stt.moonshine.pad_token_id", &hp.pad_token_id},
                                                  {"stt.moonshine.decoder_start_token_id", &hp.decoder_start_token_id}};
  for (const auto& [name, out] : ids) {
    uint32_t v = 0;
    if (int s = gguf_require_u32(ctx, name, v, kTag)) return s;
    *out = static_cast<int32_t>(v);
  }
  if (int s = get_f32_or(ctx, key(m, "partial_rotary_factor").c_str(), hp.partial_rotary_factor, 0.9f)) return s;
  if (int s = get_f32_or(ctx, key(m, "rope_theta").c_str(), hp.rope_theta, 10000.0f)) return s;
  if (int s = gguf_get_bool_or(ctx, key(m, "attention_bias").c_str(), hp.attention_bias, kTag, false)) return s;
  if (int s = get_u32_or(ctx, key(m, "pad_head_dim_to_multiple_of").c_str(), hp.pad_head_dim_to_multiple_of, 0)) {
    return s;
  }
  if (int s = get_int_array(ctx, "stt.moonshine.conv_stem.channels", hp.conv_channels)) return s;
  if (int s = get_int_array(ctx, "stt.moonshine.conv_stem.kernel_sizes", hp.conv_kernel_sizes)) return s;
  if (int s = get_int_array(ctx, "stt.moonshine.conv_stem.strides", hp.conv_strides)) return s;
  if (int s = get_u32_or(ctx, "stt.moonshine.conv_stem.groupnorm_num_groups", hp.groupnorm_num_groups, 1)) return s;
  if (int s = get_f32_or(ctx, "stt.moonshine.conv_stem.groupnorm_eps", hp.groupnorm_eps, 1e-5f)) return s;
  if (int s = require_string(ctx, "stt.frontend.type", hp.frontend_type)) return s;
  if (int s = require_ints(ctx, {{"stt.frontend.sample_rate", &hp.sample_rate}})) return s;
  const std::pair<const char*, bool*> caps[] = {{"stt.capability.lang_detect", &hp.cap_lang_detect},
                                                {"stt.capability.translate", &hp.cap_translate},
                                                {"stt.capability.timestamps", &hp.cap_timestamps}};
  for (const auto& [name, out] : caps) {
    if (int s = gguf_get_bool_or(ctx, name, *out, kTag, false)) return s;
  }
  // Comes last because its rules compare fields read at different points above.
  return check(hp);
}

// Each stage counts as a convolution without padding, floor((n - k) / s) + 1. With kernels 127, 7,
// 3 and strides 64, 3, 2, 16000 samples become 249, then 81, then 40 frames; 895 samples are the
// fewest that give 1.
int64_t encoder_frames(const MoonshineHParams& hp, int64_t n_samples) {
  if (hp.conv_kernel_sizes.size() < 3 || hp.conv_strides.size() < 3) return 0;
  int64_t n = n_samples;
  for (size_t i = 0; i < 3; ++i) {
    const int64_t k = hp.conv_kernel_sizes[i], s = hp.conv_strides[i];
    // Without the length test a short input would still count a frame: n = 100, k = 127, s = 64
    // gives -27 / 64 = 0, plus 1.
    if (s < 1 || n < k) return 0;
    n = (n - k) / s + 1;
  }
  return n;
}

}  // namespace transcribe::moonshine
