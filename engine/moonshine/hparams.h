#pragma once
// The Moonshine hyper-parameters (the stt.moonshine.*, stt.frontend.* and stt.capability.* keys),
// their reader with its validation, and the head widths the graphs derive from them.
#include <cstdint>
#include <string>
#include <vector>

struct gguf_context;

namespace transcribe::moonshine {

// Upper bounds on values that size buffers, graphs or loops; far above any real model.
inline constexpr int32_t kMaxLayers = 1024;
inline constexpr int32_t kMaxWidth = 16384;
inline constexpr int32_t kMaxPositions = 65536;

struct MoonshineHParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_ffn_dim = 0;
  std::string enc_activation;
  int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_ffn_dim = 0;
  int32_t max_position_embeddings = 0, vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = true;
  int32_t bos_token_id = -1, eos_token_id = -1, pad_token_id = -1, decoder_start_token_id = -1;
  float partial_rotary_factor = 0.9f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  std::vector<int32_t> conv_channels, conv_kernel_sizes, conv_strides;
  int32_t groupnorm_num_groups = 1;
  float groupnorm_eps = 1e-5f;
  std::string frontend_type;
  int32_t sample_rate = 0;
  bool cap_lang_detect = false, cap_translate = false, cap_timestamps = false;
};

// One side's head widths: d_model / n_heads, that rounded up to the padding multiple (when it is 1
// or more), and the rotated dimensions (head_dim x partial_rotary_factor, rounded down to even).
struct HeadWidths {
  int32_t head_dim = 0, padded_head_dim = 0, rotary_dims = 0;
};
HeadWidths head_widths(const MoonshineHParams& hp, int32_t d_model, int32_t n_heads);
inline HeadWidths encoder_heads(const MoonshineHParams& hp) { return head_widths(hp, hp.enc_d_model, hp.enc_n_heads); }
inline HeadWidths decoder_heads(const MoonshineHParams& hp) { return head_widths(hp, hp.dec_d_model, hp.dec_n_heads); }

// An absent UINT32 (FLOAT32) key gives the fallback, another type "<tag>: KV <key> has wrong type"
// and 4. The streaming Moonshine reads its keys with these under its own tag.
int get_u32_or(const gguf_context* ctx, const char* key, int32_t& out, int32_t fallback, const char* tag = "moonshine");
int get_f32_or(const gguf_context* ctx, const char* key, float& out, float fallback, const char* tag = "moonshine");
// A required array of UINT32 or INT32 values, each copied as a signed 32-bit value: 0, or 4 with
// the message naming what is wrong.
int get_int_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out, const char* tag = "moonshine");

// 0, 1 without metadata, 4 (logged) for a missing or mistyped key or a value the family cannot use.
int read_hparams(const gguf_context* ctx, MoonshineHParams& hp);

// Encoder frames of n samples after the stem: 0 when the input is too short for it.
int64_t encoder_frames(const MoonshineHParams& hp, int64_t n_samples);

}  // namespace transcribe::moonshine
