#pragma once
// GigaAM's own log-mel front end on the host: windowed frames without centring or padding, the
// power spectrum, the file's mel filter bank and a clamped natural log. Its constants are copied
// from the model file at load.
#include <cstdint>
#include <optional>
#include <vector>

#include "frontend/fft.h"
#include "gigaam/hparams.h"
#include "gigaam/weights.h"

namespace transcribe::gigaam {

struct GigaamHostFrontend {
  int32_t bins = 0, num_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  std::vector<float> window;      // win_length weights
  std::vector<float> filterbank;  // num_mels rows of bins weights
  std::optional<RealPowerSpectrum> spectrum;
};

// 0, or 4 (logged) when a tensor cannot be read or holds a value that is not finite.
int init_host_frontend(GigaamHostFrontend& fe, const GigaamHParams& hp, const GigaamTensors& t);

// Features of n samples: num_mels rows of n_frames values (band-major), n_frames = (n - win) / hop
// + 1. 0, or 1 for null samples or fewer than win_length of them. n_threads < 1 means up to 8.
int compute_log_mel(const GigaamHostFrontend& fe, const float* samples, int64_t n, std::vector<float>& out,
                    int& n_frames, int n_threads);

}  // namespace transcribe::gigaam
