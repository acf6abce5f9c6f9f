/*
 * Turns a stream of samples into one level from 0 to 1 per frequency band for a meter. The
 * constructor fixes the window, the bin range of each band and the transform plan from the sample
 * rate; feed then gathers samples until a window is full, transforms it and maps each band's mean
 * power through decibels to a level. The buffer is the only state carried between calls, and reset
 * empties it.
 */
#include "src/audio_toolkit/audio/visualizer.h"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace vorsaline::audio_toolkit::audio {

struct AudioVisualiser::Plan {
  explicit Plan(std::size_t n) : cfg(kiss_fft_alloc(static_cast<int>(n), 0, nullptr, nullptr)), in(n), out(n) {}
  ~Plan() { kiss_fft_free(cfg); }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  kiss_fft_cfg cfg;
  std::vector<kiss_fft_cpx> in, out;
};

// Picks the size nearest to a thirtieth of a second; a tie keeps the smaller. 48000 Hz gives 1600,
// which is closer to 2048 than to 1024, and 16000 Hz gives 533, hence 512.
std::size_t visualiser_window_size(std::uint32_t sample_rate) {
  const long r = std::lround(static_cast<double>(sample_rate) / 30.0);
  std::size_t best = 256;
  for (std::size_t size : {256u, 512u, 1024u, 2048u}) {
    if (std::labs(static_cast<long>(size) - r) < std::labs(static_cast<long>(best) - r)) best = size;
  }
  return best;
}

AudioVisualiser::AudioVisualiser(std::uint32_t sample_rate)
    : rate_(sample_rate), n_(visualiser_window_size(sample_rate)), window_(n_) {
  for (std::size_t i = 0; i < n_; ++i) {
    window_[i] = 0.5f * (1.0f - std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(n_)));
  }
  const float rate = static_cast<float>(rate_);
  const float n = static_cast<float>(n_);
  const float f_lo = std::min(rate / 2.0f, 400.0f);
  const float f_hi = std::min(rate / 2.0f, 4000.0f);
  const float span = f_hi - f_lo;
  for (std::size_t k = 0; k < kBands; ++k) {
    const float lo = static_cast<float>(k) / static_cast<float>(kBands);
    const float hi = static_cast<float>(k + 1) / static_cast<float>(kBands);
    // Squaring the fractions makes low bands narrow and high ones wide, while each band starts
    // where the previous one ends.
    const float a = f_lo + span * lo * lo;
    const float b = f_lo + span * hi * hi;
    std::size_t start = rate_ ? static_cast<std::size_t>(a * n / rate) : 0;
    std::size_t end = rate_ ? static_cast<std::size_t>(b * n / rate) : 0;
    // Gives a band narrower than one bin that single bin, so its average has something to divide
    // by.
    if (end <= start) end = start + 1;
    bands_[k] = {std::min(start, n_ / 2), std::min(end, n_ / 2)};
  }
  buffer_.reserve(2 * n_);
  plan_ = std::make_unique<Plan>(n_);
}

AudioVisualiser::AudioVisualiser(AudioVisualiser&&) noexcept = default;
AudioVisualiser& AudioVisualiser::operator=(AudioVisualiser&&) noexcept = default;
AudioVisualiser::~AudioVisualiser() = default;

void AudioVisualiser::reset() { buffer_.clear(); }

// Returns nothing until a full window is buffered. Only the first n_ samples are analysed; any
// beyond them are dropped when the buffer is cleared.
std::optional<std::vector<float>> AudioVisualiser::feed(std::span<const float> samples) {
  buffer_.insert(buffer_.end(), samples.begin(), samples.end());
  if (buffer_.size() < n_) return std::nullopt;

  float sum = 0.0f;
  for (std::size_t i = 0; i < n_; ++i) sum += buffer_[i];
  const float mean = sum / static_cast<float>(n_);
  // Subtracting the mean keeps a constant offset from leaking into the lowest bands.
  for (std::size_t i = 0; i < n_; ++i) plan_->in[i] = kiss_fft_cpx{(buffer_[i] - mean) * window_[i], 0.0f};
  kiss_fft(plan_->cfg, plan_->in.data(), plan_->out.data());

  std::vector<float> v(kBands, 0.0f);
  for (std::size_t k = 0; k < kBands; ++k) {
    const auto [start, end] = bands_[k];
    if (start >= end || end > n_ / 2) continue;
    float power = 0.0f;
    for (std::size_t j = start; j < end; ++j) power += plan_->out[j].r * plan_->out[j].r + plan_->out[j].i * plan_->out[j].i;
    power /= static_cast<float>(end - start);
    // The floor avoids the logarithm of zero; -80 dB lands on level 0 below.
    const float db = power > 1e-12f ? 20.0f * std::log10(std::sqrt(power) / static_cast<float>(n_)) : -80.0f;
    // Maps -68 dB to 0 and -30 dB to 1. At -49 dB the level is 0.5, which the next line lifts to
    // about 0.74.
    const float level = std::clamp((db + 68.0f) / 38.0f, 0.0f, 1.0f);
    v[k] = std::clamp(std::pow(1.3f * level, 0.7f), 0.0f, 1.0f);
  }
  // Smooths in place, so v[i - 1] is already smoothed while v[i + 1] is not; the two end bands
  // keep their values.
  for (std::size_t i = 1; i + 1 < kBands; ++i) v[i] = 0.7f * v[i] + 0.15f * v[i - 1] + 0.15f * v[i + 1];
  buffer_.clear();
  return v;
}

}  // namespace vorsaline::audio_toolkit::audio
