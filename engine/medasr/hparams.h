#pragma once
// The MedASR hyper-parameters and their reader (the stt.medasr.* and stt.frontend.* keys).
#include <cstdint>
#include <string>

struct gguf_context;

namespace transcribe::medasr {

// Upper bounds on values that size buffers, graphs or loops; far above any real model.
inline constexpr int32_t kMaxLayers = 1024;
inline constexpr int32_t kMaxWidth = 16384;
inline constexpr int32_t kMaxKernel = 1023;
inline constexpr int32_t kMaxVocab = 1 << 20;

struct MedAsrHParams {
  int32_t n_layers = 0, hidden = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, intermediate = 0;
  std::string hidden_act;
  int32_t conv_kernel = 0;
  float conv_residual_w0 = 1.0f, conv_residual_w1 = 1.0f, ff_residual_w0 = 1.0f, ff_residual_w1 = 1.0f;
  float layer_norm_eps = 1e-5f;
  int32_t max_pos_emb = 0;
  float batch_norm_momentum = 0.0f, rope_theta = 10000.0f;
  std::string rope_type;
  int32_t num_mel_bins = 0, sub_kernel = 0, sub_stride = 0, sub_channels = 0, sub_n_layers = 0;
  int32_t vocab_size = 0, blank_id = 0;
  std::string frontend_type;
  int32_t sample_rate = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize, pad_mode, mel_norm;
  float log_clamp_min = 0.0f, mel_lower_hz = 0.0f, mel_upper_hz = 0.0f;
};

// 0, 1 without metadata, 4 (logged) for a missing, mistyped or unusable value.
int read_hparams(const gguf_context* ctx, MedAsrHParams& hp);
// Milliseconds of one encoder frame: hop x sub_stride^sub_n_layers (4 when either is not
// positive) x 1000 / sample_rate, in integers; 0 for a hop or rate below 1.
int64_t encoder_frame_ms(const MedAsrHParams& hp);
// encoder_frame_ms x max_pos_emb; 0 when either is not positive.
int64_t compute_max_audio_ms(const MedAsrHParams& hp);
// Frames after the two unpadded stride-2 convolutions of kernel sub_kernel; 0 when too short.
int64_t encoder_frames(const MedAsrHParams& hp, int64_t mel_frames);

}  // namespace transcribe::medasr
