/*
 * Cuts samples into overlapping frames, applies a window and an FFT to each, and sums the power
 * spectrum into mel bands whose logarithm is stored. The window, filterbank and FFT plan are built
 * once per call and reused for each frame. Whether pre-emphasis is set picks between two branches
 * that differ in FFT size, edge handling and log limits, so a change to one does not reach the
 * other.
 */
#include "onnx/features/mel.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <memory>

#include <kiss_fft.h>

namespace olvane::features::mel {
namespace {

constexpr float kTwoPi = 6.2831855f;

struct FftPlan {
  explicit FftPlan(unsigned n) : cfg(kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr)), in(n), out(n) {}
  ~FftPlan() { kiss_fft_free(cfg); }
  // The plan owns cfg and frees it in the destructor, so a copy would free it twice.
  FftPlan(const FftPlan&) = delete;
  FftPlan& operator=(const FftPlan&) = delete;
  void run() { kiss_fft(cfg, in.data(), out.data()); }
  kiss_fft_cfg cfg;
  std::vector<kiss_fft_cpx> in;
  std::vector<kiss_fft_cpx> out;
};

float to_mel(float f) { return 1127.f * std::log(1.f + f / 700.f); }
float to_hz(float m) { return 700.f * (std::exp(m / 1127.f) - 1.f); }

}  // namespace

// The Hamming window divides by n - 1 and so ends on the value it starts with, with n = 1 handled
// apart to avoid 0 / 0. The Hann window divides by n: for n = 4 it gives 0, 0.5, 1, 0.5.
std::vector<float> make_window(unsigned n, WindowKind kind) {
  std::vector<float> w(n);
  for (unsigned i = 0; i < n; ++i) {
    const float fi = static_cast<float>(i);
    if (kind == WindowKind::Hamming)
      w[i] = n > 1 ? 0.54f - 0.46f * std::cos(kTwoPi * fi / static_cast<float>(n - 1)) : 0.08f;
    else
      w[i] = 0.5f * (1.f - std::cos(kTwoPi * fi / static_cast<float>(n)));
  }
  return w;
}

Matrix mel_filterbank(unsigned n_mels, unsigned fft_length, std::uint32_t sample_rate, float fmin, float fmax) {
  const unsigned bins = fft_length / 2 + 1;
  Matrix fb{n_mels, bins, std::vector<float>(std::size_t{n_mels} * bins, 0.f)};
  const float mel_lo = to_mel(fmin), mel_hi = to_mel(fmax);
  // Each triangle shares edges with its neighbours, so n_mels bands need n_mels + 2 points, evenly
  // spaced in mel. They are stored as fractional bin positions: 8000 Hz with an FFT of 320 at
  // 16000 Hz is bin 160.
  std::vector<float> edge(n_mels + 2);
  for (unsigned i = 0; i < n_mels + 2; ++i) {
    const float m = mel_lo + (mel_hi - mel_lo) * static_cast<float>(i) / static_cast<float>(n_mels + 1);
    edge[i] = to_hz(m) * static_cast<float>(fft_length) / static_cast<float>(sample_rate);
  }
  for (unsigned j = 0; j < n_mels; ++j) {
    const float left = edge[j], centre = edge[j + 1], right = edge[j + 2];
    for (unsigned k = 0; k < bins; ++k) {
      const float f = static_cast<float>(k);
      float w = 0.f;
      if (left < f && f < centre) w = (f - left) / (centre - left);
      else if (centre <= f && f < right) w = (right - f) / (right - centre);
      fb.data[std::size_t{j} * bins + k] = w;
    }
  }
  return fb;
}

Matrix compute(std::span<const float> samples, const MelConfig& config) {
  assert(config.hop_length >= 1);
  const std::size_t n = config.win_length, hop = config.hop_length, s = samples.size();
  const float fmax = config.fmax.value_or(static_cast<float>(config.sample_rate) / 2.f);
  Matrix out{0, config.n_mels, {}};
  if (config.preemphasis) {
    const float c = *config.preemphasis;
    // For 1000 samples, a window of 400 and a hop of 160, snipping gives 600 / 160 + 1 = 4 frames;
    // otherwise the count is 1000 / 160 rounded up, 7, and the late frames are filled with zeros
    // past the end.
    const std::size_t frames = config.snip_edges ? (s < n ? 0 : (s - n) / hop + 1) : (s + hop - 1) / hop;
    if (frames == 0 || n == 0) return out;
    // The FFT is the next power of two, so a window of 400 is padded with zeros to 512 and gives
    // 257 power bins.
    unsigned fft = 1;
    while (fft < n) fft <<= 1;
    const auto window = make_window(static_cast<unsigned>(n), config.window);
    const auto fb = mel_filterbank(config.n_mels, fft, config.sample_rate, config.fmin, fmax);
    FftPlan plan(fft);
    const float scale = config.samples_normalized ? 1.f : 32768.f;
    std::vector<float> x(n), power(fft / 2 + 1);
    out.rows = frames;
    out.data.resize(frames * config.n_mels);
    for (std::size_t t = 0; t < frames; ++t) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t at = t * hop + i;
        x[i] = at < s ? samples[at] * scale : 0.f;
      }
      // Runs backwards because each step needs the previous sample before it is changed; the first
      // sample, which has none, is then treated as its own predecessor.
      for (std::size_t i = n - 1; i >= 1; --i) x[i] -= c * x[i - 1];
      x[0] *= 1.f - c;
      for (std::size_t i = 0; i < fft; ++i) plan.in[i] = {i < n ? x[i] * window[i] : 0.f, 0.f};
      plan.run();
      for (std::size_t k = 0; k < power.size(); ++k) power[k] = plan.out[k].r * plan.out[k].r + plan.out[k].i * plan.out[k].i;
      for (std::size_t j = 0; j < config.n_mels; ++j) {
        float e = 0.f;
        for (std::size_t k = 0; k < power.size(); ++k) e += fb.data[j * fb.cols + k] * power[k];
        out.data[t * config.n_mels + j] = std::log(std::max(e, 1e-10f));
      }
    }
    return out;
  }
  // Here the FFT is as long as the window, and only frames that lie wholly inside the samples
  // count.
  if (n == 0 || s < n) return out;
  const std::size_t frames = (s - n) / hop + 1;
  const auto window = make_window(static_cast<unsigned>(n), config.window);
  const auto fb = mel_filterbank(config.n_mels, static_cast<unsigned>(n), config.sample_rate, config.fmin, fmax);
  FftPlan plan(static_cast<unsigned>(n));
  std::vector<float> power(n / 2 + 1);
  out.rows = frames;
  out.data.resize(frames * config.n_mels);
  for (std::size_t t = 0; t < frames; ++t) {
    for (std::size_t i = 0; i < n; ++i) plan.in[i] = {samples[t * hop + i] * window[i], 0.f};
    plan.run();
    for (std::size_t k = 0; k < power.size(); ++k) power[k] = plan.out[k].r * plan.out[k].r + plan.out[k].i * plan.out[k].i;
    for (std::size_t j = 0; j < config.n_mels; ++j) {
      float e = 0.f;
      for (std::size_t k = 0; k < power.size(); ++k) e += fb.data[j * fb.cols + k] * power[k];
      // The limits keep the logarithm finite on silence: results stay within about -20.7 and 20.7.
      out.data[t * config.n_mels + j] = std::log(std::min(std::max(e, 1e-9f), 1e9f));
    }
  }
  return out;
}

}  // namespace olvane::features::mel
