#pragma once
// The streaming Moonshine hyper-parameters (the stt.moonshine_streaming.*, stt.frontend.* and
// stt.capability.* keys), their reader with its validation, and the values derived from them.
#include <cstdint>
#include <string>
#include <vector>

#include "moonshine/hparams.h"

struct gguf_context;

namespace transcribe::moonshine_streaming {

using moonshine::HeadWidths;

struct MoonshineStreamingHParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_n_kv_heads = 0, enc_head_dim = 0, enc_ffn_dim = 0;
  std::string enc_activation;
  float frame_ms = 0.0f;
  int32_t frame_len = 0;
  std::vector<int32_t> sliding_windows;  // (left, right) of layer i at 2i and 2i + 1
  int32_t dec_n_layers = 0, dec_d_model = 0, dec_n_heads = 0, dec_n_kv_heads = 0, dec_head_dim = 0, dec_ffn_dim = 0;
  int32_t max_position_embeddings = 0, vocab_size = 0;
  std::string dec_activation;
  bool tie_word_embeddings = false;
  int32_t bos_token_id = -1, eos_token_id = -1, pad_token_id = -1, decoder_start_token_id = -1;
  float partial_rotary_factor = 0.8f;
  float rope_theta = 10000.0f;
  bool attention_bias = false;
  int32_t pad_head_dim_to_multiple_of = 0;
  std::string frontend_type;
  int32_t sample_rate = 0;
  float cmvn_eps = 1e-6f;
  int32_t encoder_hidden_size = 0;
  bool adapter_has_proj = false;
  bool cap_lang_detect = false, cap_translate = false, cap_timestamps = false, cap_streaming = true;
};

// The encoder's heads of enc_head_dim, and the decoder's of dec_d_model / dec_n_heads with their
// rotated dimensions (dec_head_dim x partial_rotary_factor, rounded down to even); both padded to
// the padding multiple when it is 1 or more.
HeadWidths encoder_heads(const MoonshineStreamingHParams& hp);
HeadWidths decoder_heads(const MoonshineStreamingHParams& hp);

// Frames of context the stacked windows need: the sums over the layers of max(left, 1) - 1 and of
// max(right, 1) - 1.
int32_t total_left(const MoonshineStreamingHParams& hp);
int32_t total_lookahead(const MoonshineStreamingHParams& hp);

// 0, 1 without metadata, 4 (logged) for a missing or mistyped key or a value the family cannot use.
int read_hparams(const gguf_context* ctx, MoonshineStreamingHParams& hp);

}  // namespace transcribe::moonshine_streaming
