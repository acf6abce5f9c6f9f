#pragma once
// The MOSS hyper-parameters (the stt.moss.* and stt.frontend.* keys), their reader and the checks
// the graphs and the prompt rely on.
#include <cstdint>
#include <string>
#include <vector>

struct gguf_context;

namespace transcribe::moss {

// Far above any real model; the layer lists are sized from the counts before any tensor is seen.
inline constexpr int32_t kMaxLayers = 1024;

struct HParams {
  // Audio encoder.
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_ffn_dim = 0, num_mel_bins = 0;
  int32_t max_source_positions = 0;
  std::string enc_activation;
  // Adaptor.
  int32_t adaptor_input_dim = 0, audio_merge_size = 0;
  // Decoder.
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_intermediate = 0, dec_n_heads = 0, dec_n_kv_heads = 0;
  int32_t dec_head_dim = 0;
  std::string dec_hidden_act;
  float rms_norm_eps = 0.0f, rope_theta = 0.0f;
  int32_t max_position_embeddings = 0;
  bool tie_word_embeddings = true;
  int32_t vocab_size = 0;
  // Prompt.
  int32_t audio_token_id = 0;
  float audio_tokens_per_second = 0.0f;
  int32_t time_marker_every_seconds = 0;
  bool enable_time_marker = true;
  std::vector<int32_t> prompt_prefix_tokens, prompt_suffix_tokens, digit_tokens;
  // Front end.
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  std::string pad_mode, mel_norm;
  bool center = true;
  int32_t chunk_length = 0, n_samples = 0, nb_max_frames = 0;
  // From the tokenizer.
  int32_t bos_id = -1, eos_id = -1, n_vocab = 0;
};

// 1 without a file, 4 (logged) for a missing, mistyped or unusable value, else 0.
int read_hparams(const gguf_context* ctx, HParams& hp);
// A required, non-empty INT32 array: 4 (logged) when absent, of another type or empty.
int read_token_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);
// Audio tokens of one window of `samples` samples: ceil(samples / (2 · hop · merge)), 0 for no
// samples or no step.
int32_t audio_token_count(int64_t samples, const HParams& hp);

// Samples per encoder window: n_samples, or 30 seconds when it is not positive.
int64_t window_samples(const HParams& hp);

}  // namespace transcribe::moss
