#pragma once
// The Cohere ASR hyper-parameters and their reader (the stt.cohere.* and stt.frontend.* keys).
#include <cstdint>
#include <string>

struct gguf_context;

namespace transcribe::cohere {

// Upper bounds on values that size buffers, graphs or loops; far above any real model.
inline constexpr int32_t kMaxLayers = 1024;
inline constexpr int32_t kMaxWidth = 16384;
inline constexpr int32_t kMaxKernel = 1023;
inline constexpr int32_t kMaxPositions = 65536;
inline constexpr int32_t kMaxEncoderFrames = 100000;
// The decoder prompt: ten pieces, and room for at least one decoded token after it.
inline constexpr int32_t kPromptLength = 10;

struct CohereHParams {
  int32_t enc_n_layers = 0, enc_d_model = 0, enc_n_heads = 0, enc_d_ff = 0, enc_conv_kernel = 0;
  int32_t subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
  bool use_bias = true;
  int32_t dec_n_layers = 0, dec_hidden = 0, dec_n_heads = 0, dec_inner = 0, max_seq_len = 0;
  std::string activation;
  int32_t decoder_start_token_id = 0;
  bool log_softmax = true, tied_weights = true;
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, pad_mode;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  // From the tokenizer.
  int32_t vocab_size = 0, bos_id = -1, eos_id = -1;
};

// 0, 1 without metadata, 4 (logged) for a missing, mistyped or unusable value.
int read_hparams(const gguf_context* ctx, CohereHParams& hp);

// Encoder frames of n mel frames after a stem that reduces time by f.
int64_t encoder_frames(int64_t n, int64_t f);

// pos_emb_max_len x subsampling_factor x hop x 1000 / sample_rate, 0 when any is not positive.
int64_t max_audio_ms(const CohereHParams& hp);

}  // namespace transcribe::cohere
