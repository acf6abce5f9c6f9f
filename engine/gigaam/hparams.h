#pragma once
// The GigaAM hyper-parameters and their reader (the stt.gigaam.* and stt.frontend.* keys).
#include <cstdint>
#include <string>

struct gguf_context;

namespace transcribe::gigaam {

enum HeadKind : int32_t { kHeadRnnt = 0, kHeadCtc = 1 };

// Upper bounds on values that size buffers, graphs or loops; far above any real model.
inline constexpr int32_t kMaxLayers = 1024;
inline constexpr int32_t kMaxWidth = 16384;
inline constexpr int32_t kMaxKernel = 1023;
inline constexpr int32_t kMaxClasses = 1 << 20;

struct GigaamHParams {
  int32_t head_kind = kHeadRnnt;
  int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0;
  int32_t subsampling_factor = 0, subs_kernel_size = 0, pos_emb_max_len = 0, feat_in = 0;
  std::string self_attention_model, conv_norm_type;
  int32_t pred_hidden = 0, pred_n_layers = 0, pred_vocab = 0;
  int32_t joint_hidden = 0, joint_classes = 0;
  std::string joint_activation;
  int32_t head_feat_in = 0, head_classes = 0;
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  bool center = false;
  std::string mel_norm;
  float log_clamp_min = 0.0f, log_clamp_max = 0.0f;

  // The head's class count C; class C - 1 is the blank.
  int32_t classes() const { return head_kind == kHeadCtc ? head_classes : joint_classes; }
};

// 0, 1 without metadata, 4 (logged) for a missing, mistyped or unusable value.
int read_hparams(const gguf_context* ctx, GigaamHParams& hp);
// Encoder frames of T mel frames after the two stride-2 convolutions (odd kernel).
int64_t encoder_frames(int64_t mel_frames);
// Start of encoder frame `frame` in milliseconds: hop x 4 samples a frame.
int64_t frame_start_ms(const GigaamHParams& hp, int64_t frame);

}  // namespace transcribe::gigaam
