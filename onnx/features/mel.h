#pragma once
// Log mel-band energies for the ONNX engines that compute their own features: a Kaldi-style
// frame-by-frame filterbank (pre-emphasis given) or a plain log-mel spectrogram (none given).
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace olvane::features::mel {

enum class WindowKind : std::uint8_t { Hamming = 0, Hann = 1 };

struct MelConfig {
  std::optional<float> fmax;
  std::optional<float> preemphasis;
  unsigned n_mels = 80;
  unsigned win_length = 400;
  unsigned hop_length = 160;
  std::uint32_t sample_rate = 16000;
  float fmin = 0.f;
  WindowKind window = WindowKind::Hamming;
  bool snip_edges = true;
  bool samples_normalized = true;
};

// Row-major [rows, cols] floats.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> data;
  float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
};

// [frames, n_mels]; an empty or too-short input gives zero rows.
Matrix compute(std::span<const float> samples, const MelConfig& config);
std::vector<float> make_window(unsigned n, WindowKind kind);
// [n_mels, fft_length / 2 + 1] triangle weights, unnormalised.
Matrix mel_filterbank(unsigned n_mels, unsigned fft_length, std::uint32_t sample_rate, float fmin, float fmax);

}  // namespace olvane::features::mel
