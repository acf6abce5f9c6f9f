#pragma once
// The Parakeet hyper-parameters and their reader (the stt.parakeet.* and stt.frontend.* keys).
#include <cstdint>
#include <string>
#include <vector>

struct gguf_context;

namespace transcribe::parakeet {

enum HeadKind : int32_t { kHeadTdt = 0, kHeadRnnt = 1, kHeadCtc = 2 };
enum AttContextStyle : int32_t { kStyleRegular = 0, kStyleChunkedLimited = 1, kStyleChunkedLimitedWithRc = 2 };
enum ConvNormType : int32_t { kBatchNorm = 0, kLayerNorm = 1 };

// Upper bounds on values that size buffers or loops; far above any real model.
inline constexpr int32_t kMaxContextFrames = 10000;
inline constexpr int32_t kMaxDuration = 100;
inline constexpr int32_t kMaxWidth = 16384;
inline constexpr int32_t kMaxLayers = 1024;
inline constexpr int32_t kMaxVocab = 1 << 20;
inline constexpr int32_t kMaxEncoderFrames = 10000;

struct ParakeetHParams {
  int32_t head_kind = kHeadTdt;
  int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0;
  int32_t subsampling_factor = 0, subsampling_channels = 0, pos_emb_max_len = 0;
  bool use_bias = false, xscaling = false;
  int32_t att_context_left = -1, att_context_right = -1;
  std::vector<int32_t> att_context_size_choices;
  std::vector<int32_t> att_chunk_left_choices, att_chunk_chunk_choices, att_chunk_right_choices;
  int32_t att_context_style = kStyleRegular;
  int32_t conv_context_left = -1, conv_context_right = -1;
  int32_t conv_norm_type = kBatchNorm;
  int32_t pre_encode_cache_size = 0, drop_extra_pre_encoded = 0, sampling_frames_first = 0;
  int32_t predictor_hidden = 0, predictor_n_layers = 0, predictor_vocab = 0;
  int32_t joint_hidden = 0, joint_num_extra_outputs = 0;
  std::string joint_activation;
  std::vector<int32_t> tdt_durations;
  int32_t max_symbols = 10;
  std::string frontend_type;
  int32_t num_mels = 0, sample_rate = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::string window, normalize;
  float dither = 0.0f, pre_emphasis = 0.0f, f_min = 0.0f, f_max = 0.0f;
  int32_t ctc_classes = 0;
  // Speaker kernels of the multi-talker mode: injected after the stem at the listed positions.
  bool has_spk_kernel = false;
  std::string spk_kernel_type;
  std::vector<int32_t> spk_kernel_layers;
  bool add_bg_spk_kernel = false;
};

// 0, 1 without metadata, 4 (logged) for a missing, mistyped or unusable value.
int read_hparams(const gguf_context* ctx, ParakeetHParams& hp);
// The encoder's geometry as the graphs take it (positive, divisible, within the supported sizes,
// subsampling 8, an odd kernel with symmetric padding), messages under `tag`: 0 or 4 (logged).
int check_encoder_hparams(const ParakeetHParams& hp, const char* tag);
// Absent empties the list (0); present replaces it (0); another type logs and answers 4.
int read_int_list(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

// Mel bands left after the stem.
int32_t stem_mel_bands(const ParakeetHParams& hp);
bool causal_stem(const ParakeetHParams& hp);
// A whole-input graph of a chunked_limited model attends chunk by chunk (full attention when the
// right context is unlimited); other models with both contexts set attend within a window.
bool chunk_masked(const ParakeetHParams& hp);
bool attention_window(const ParakeetHParams& hp);
// Milliseconds per encoder frame.
double encoder_frame_ms(const ParakeetHParams& hp);

}  // namespace transcribe::parakeet
