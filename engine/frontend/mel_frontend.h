// Log-mel features of 16 kHz mono float PCM, shared by every model family that reads mel features.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "fft.h"

namespace transcribe {

// Status codes returned by `MelFrontend::compute`; the values are the engine's status codes
// (0 "ok", 1 "invalid argument").
enum MelStatus : int {
  mel_ok = 0,
  mel_invalid_argument = 1,
};

// Largest sizes a front end accepts; far above any model's, low enough that no size overflows.
inline constexpr int kMaxFftSize = 65536;
inline constexpr int kMaxMelBands = 1024;
// The filter bank is num_mels x (n_fft/2+1) weights; a file must not make the front end allocate
// hundreds of megabytes for it (this still allows 1024 bands at n_fft 8192, or 128 at 65536).
inline constexpr std::size_t kMaxFilterbankWeights = std::size_t{1} << 23;

// How a family wants its features made; filled from the model file's stt.frontend.* keys, the
// optional frontend.mel_filterbank / frontend.window tensors and the family's own constants.
struct FrontendConfig {
  int sample_rate = 16000;
  int num_mels = 128;
  int n_fft = 512;
  int win_length = 400;
  int hop_length = 160;
  float pre_emphasis = 0.97f;
  float f_min = 0.0f;
  float f_max = 8000.0f;
  std::string pad_mode = "reflect";      // "none", "constant", anything else reflects
  std::string window = "hann_symmetric";  // "hann_periodic", anything else is symmetric
  std::string normalize = "per_feature";  // "none", "per_utterance", "global", anything else per feature
  float global_log_mel_max = 1.5f;
  std::vector<float> mel_filterbank;  // num_mels rows of n_fft/2+1 weights; empty = Slaney, computed
  float log_clamp_min = 0.0f;
  std::vector<float> window_weights;  // win_length weights; empty = Hann, computed
  bool ceil_frames = false;
};

// The defaults with a family's frame geometry.
FrontendConfig frame_config(int sample_rate, int num_mels, int n_fft, int win_length, int hop_length);

// Why a configuration cannot build a front end (a message naming the field), or nothing when it
// can. Families call it at load and fail the load with "gguf load error" and this message.
std::optional<std::string> validate_frontend_config(const FrontendConfig& config);

class MelFrontend {
 public:
  // Throws std::invalid_argument with the message of validate_frontend_config when the
  // configuration is unusable, and std::bad_alloc when memory runs out.
  explicit MelFrontend(const FrontendConfig& config);

  // Features of n samples: num_mels rows of `n_frames` values, band after band. Returns mel_ok, or
  // mel_invalid_argument (output and counts untouched) when the input is refused; `refusal` tells
  // why. n_threads <= 0 uses the engine default (runtime/threads.h). The result does not depend on n_threads.
  int compute(const float* pcm, std::size_t n, std::vector<float>& out, int& n_mels, int& n_frames,
              int n_threads) const;

  // Why compute refuses this input, or nothing when it accepts it.
  std::optional<std::string> refusal(const float* pcm, std::size_t n) const;

  // Frames the padded signal yields for n samples (before normalisation drops any).
  std::size_t frame_count(std::size_t n) const;

  const FrontendConfig& config() const { return config_; }
  int n_bins() const { return n_bins_; }
  const std::vector<double>& window() const { return window_; }
  const std::vector<float>& filterbank() const { return filterbank_; }

 private:
  // The log-mel values of the frames in tiles first, first + step, ... of `frames` frames, into
  // column t of the num_mels x `columns` matrix `out`.
  void compute_frames(const float* pcm, std::size_t n, std::size_t frames, std::size_t first, std::size_t step,
                      float* out, std::size_t columns) const;
  double log_energy(double e) const;

  FrontendConfig config_;
  int n_bins_;
  std::vector<double> window_;     // n_fft values
  std::vector<float> filterbank_;  // num_mels x n_bins, band after band
  // Non-zero span of each band, so the projection skips the zeros of the triangles.
  std::vector<int> band_start_;
  std::vector<int> band_end_;
  RealPowerSpectrum spectrum_;
};

}  // namespace transcribe
