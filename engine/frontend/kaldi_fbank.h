// Kaldi-style log mel filter-bank features stacked into low-frame-rate rows, with an optional
// fixed mean and variance normalisation, for the families whose model file names the
// "kaldi_fbank_lfr" front end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace transcribe {

struct KaldiFbankConfig {
  int num_mels = 80;
  int sample_rate = 16000;
  int frame_length = 400;
  int frame_shift = 160;
  int lfr_m = 7;
  int lfr_n = 6;
  int out_dim = 560;  // floats per output row; at least num_mels x lfr_m
  bool upscale_samples = true;
  bool apply_cmvn = false;
  std::vector<float> cmvn_shift;  // out_dim values added before scaling
  std::vector<float> cmvn_scale;  // out_dim factors
};

// Why a configuration cannot build the front end (a message naming the field), or nothing.
std::optional<std::string> validate_kaldi_fbank_config(const KaldiFbankConfig& config);

class KaldiFbank {
 public:
  // Throws std::invalid_argument with the message of validate_kaldi_fbank_config when the
  // configuration is unusable.
  explicit KaldiFbank(KaldiFbankConfig config);

  // Rows of out_dim floats, row after row, into `out`; returns the row count. A null input or
  // fewer samples than one frame give 0 rows and an empty `out`.
  int compute(const float* pcm, std::size_t n, std::vector<float>& out) const;

  const KaldiFbankConfig& config() const { return config_; }
  int fft_size() const { return fft_size_; }
  const std::vector<float>& filterbank() const { return filterbank_; }  // num_mels x (fft_size/2 + 1)
  const std::vector<float>& window() const { return window_; }

 private:
  KaldiFbankConfig config_;
  int fft_size_;
  std::vector<float> filterbank_;
  std::vector<float> window_;
  std::vector<std::size_t> band_start_;  // non-zero span of each band's weights
  std::vector<std::size_t> band_end_;
};

}  // namespace transcribe
