#include "mel_frontend.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <thread>

namespace transcribe {
namespace {

enum class Pad { none, constant, reflect };
enum class Norm { none, per_utterance, global, per_feature };

Pad pad_of(const std::string& s) {
  if (s == "none") return Pad::none;
  if (s == "constant") return Pad::constant;
  return Pad::reflect;
}

Norm norm_of(const std::string& s) {
  if (s == "none") return Norm::none;
  if (s == "per_utterance") return Norm::per_utterance;
  if (s == "global") return Norm::global;
  return Norm::per_feature;
}

std::string bad(const std::string& what) { return "front end: " + what; }

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
constexpr double kMelLinearStep = 200.0 / 3.0;
constexpr double kMelLogStart = 1000.0 / kMelLinearStep;
const double kMelLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double f) {
  if (f < 1000.0) return f / kMelLinearStep;
  return kMelLogStart + std::log(f / 1000.0) / kMelLogStep;
}

double mel_to_hz(double m) {
  if (m < kMelLogStart) return m * kMelLinearStep;
  return 1000.0 * std::exp((m - kMelLogStart) * kMelLogStep);
}

// Floor of the natural-log variant without a configured clamp: 2^-24.
constexpr double kLogFloor = 5.960464477539063e-8;
// Added to the deviation of per-feature normalisation: 1e-5 as a float.
constexpr double kNormEpsilon = static_cast<double>(1e-5f);

}  // namespace

std::optional<std::string> validate_frontend_config(const FrontendConfig& c) {
  auto got = [](auto v) { return " (got " + std::to_string(v) + ")"; };
  if (c.sample_rate < 1) return bad("sample_rate must be at least 1" + got(c.sample_rate));
  if (c.num_mels < 1 || c.num_mels > kMaxMelBands)
    return bad("num_mels must be 1 to " + std::to_string(kMaxMelBands) + got(c.num_mels));
  if (c.n_fft < 2 || c.n_fft > kMaxFftSize)
    return bad("n_fft must be 2 to " + std::to_string(kMaxFftSize) + got(c.n_fft));
  if (c.n_fft % 2 != 0) return bad("n_fft must be even" + got(c.n_fft));
  if (c.win_length < 1 || c.win_length > c.n_fft)
    return bad("win_length must be 1 to n_fft (" + std::to_string(c.n_fft) + ")" + got(c.win_length));
  if (c.hop_length < 1) return bad("hop_length must be at least 1" + got(c.hop_length));
  if (!std::isfinite(c.pre_emphasis)) return bad("pre_emphasis must be finite");
  if (!std::isfinite(c.log_clamp_min)) return bad("log_clamp_min must be finite");
  if (!std::isfinite(c.global_log_mel_max)) return bad("global_log_mel_max must be finite");
  const std::size_t bins = static_cast<std::size_t>(c.n_fft) / 2 + 1;
  if (!c.mel_filterbank.empty()) {
    const std::size_t want = static_cast<std::size_t>(c.num_mels) * bins;
    if (c.mel_filterbank.size() != want)
      return bad("mel_filterbank must hold num_mels x (n_fft/2+1) = " + std::to_string(want) +
                 " weights" + got(c.mel_filterbank.size()));
    for (float w : c.mel_filterbank)
      if (!std::isfinite(w)) return bad("mel_filterbank holds a value that is not finite");
  } else {
    if (!std::isfinite(c.f_min) || c.f_min < 0.0f) return bad("f_min must be 0 or more" + got(c.f_min));
    if (!std::isfinite(c.f_max) || c.f_max <= c.f_min)
      return bad("f_max must be above f_min" + got(c.f_max));
  }
  for (float w : c.window_weights)
    if (!std::isfinite(w)) return bad("window_weights holds a value that is not finite");
  return std::nullopt;
}

static const FrontendConfig& checked(const FrontendConfig& config) {
  if (auto why = validate_frontend_config(config)) throw std::invalid_argument(*why);
  return config;
}

MelFrontend::MelFrontend(const FrontendConfig& config)
    : config_(checked(config)),
      n_bins_(config.n_fft / 2 + 1),
      window_(static_cast<std::size_t>(config.n_fft), 0.0),
      spectrum_(static_cast<std::size_t>(config.n_fft)) {
  const FrontendConfig& c = config_;
  const std::size_t n_fft = static_cast<std::size_t>(c.n_fft);
  const std::size_t win = static_cast<std::size_t>(c.win_length);
  const std::size_t centred = (n_fft - win) / 2;

  if (c.window_weights.empty()) {
    const double denom = c.window == "hann_periodic" ? static_cast<double>(win) : static_cast<double>(win - 1);
    for (std::size_t i = 0; i < win; ++i) {
      // A one-point symmetric window would divide 0 by 0; it is the single weight 1, so such a
      // frame still passes its sample through.
      window_[centred + i] =
          denom > 0.0 ? 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / denom) : 1.0;
    }
  } else {
    const std::size_t offset = pad_of(c.pad_mode) == Pad::none ? 0 : centred;
    const std::size_t count = std::min(win, c.window_weights.size());
    for (std::size_t i = 0; i < count; ++i) window_[offset + i] = c.window_weights[i];
  }

  const std::size_t mels = static_cast<std::size_t>(c.num_mels);
  const std::size_t bins = static_cast<std::size_t>(n_bins_);
  if (!c.mel_filterbank.empty()) {
    filterbank_ = c.mel_filterbank;
  } else {
    filterbank_.assign(mels * bins, 0.0f);
    const double lo = hz_to_mel(c.f_min), hi = hz_to_mel(c.f_max);
    std::vector<double> corner(mels + 2);
    for (std::size_t i = 0; i < mels + 2; ++i)
      corner[i] = mel_to_hz(lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(mels + 1));
    for (std::size_t m = 0; m < mels; ++m) {
      const double left = corner[m], centre = corner[m + 1], right = corner[m + 2];
      const double area = 2.0 / (right - left);
      for (std::size_t k = 0; k < bins; ++k) {
        const double f = static_cast<double>(c.sample_rate) * static_cast<double>(k) / static_cast<double>(n_fft);
        const double rise = (f - left) / (centre - left);
        const double fall = (right - f) / (right - centre);
        filterbank_[m * bins + k] = static_cast<float>(std::max(0.0, std::min(rise, fall)) * area);
      }
    }
  }

  band_start_.assign(mels, 0);
  band_end_.assign(mels, 0);
  for (std::size_t m = 0; m < mels; ++m) {
    const float* row = filterbank_.data() + m * bins;
    std::size_t first = 0, last = bins;
    while (first < bins && row[first] == 0.0f) ++first;
    while (last > first && row[last - 1] == 0.0f) --last;
    band_start_[m] = static_cast<int>(first);
    band_end_[m] = static_cast<int>(last);
  }
}

std::size_t MelFrontend::frame_count(std::size_t n) const {
  const std::size_t hop = static_cast<std::size_t>(config_.hop_length);
  if (pad_of(config_.pad_mode) == Pad::none) {
    return (n - static_cast<std::size_t>(config_.win_length)) / hop + 1;
  }
  return config_.ceil_frames ? (n + hop - 1) / hop : n / hop + 1;
}

std::optional<std::string> MelFrontend::refusal(const float* pcm, std::size_t n) const {
  if (pcm == nullptr) return "no samples";
  const Pad pad = pad_of(config_.pad_mode);
  const Norm norm = norm_of(config_.normalize);
  const auto count = [](std::size_t v) { return std::to_string(v); };
  if (pad == Pad::none && n < static_cast<std::size_t>(config_.win_length))
    return count(n) + " samples are fewer than one window of " + std::to_string(config_.win_length);
  const std::size_t frames = frame_count(n);
  if (pad != Pad::none) {
    if (frames < 2) return count(n) + " samples give " + count(frames) + " frame; at least 2 are needed";
    const std::size_t half = static_cast<std::size_t>(config_.n_fft) / 2;
    if (pad == Pad::reflect && n < half + 1)
      return count(n) + " samples are too few to reflect " + count(half) + " samples at each edge";
  }
  if (norm == Norm::per_feature) {
    const std::size_t used = pad == Pad::constant ? frames - 1 : frames;
    if (used < 2)
      return count(n) + " samples give " + count(used) + " frame for per-feature statistics; at least 2 are needed";
  }
  return std::nullopt;
}

double MelFrontend::log_energy(double e) const {
  const Norm norm = norm_of(config_.normalize);
  if (norm == Norm::per_utterance || norm == Norm::global) return std::log10(std::max(e, 1e-10));
  if (config_.log_clamp_min > 0.0f) return std::log(std::max(e, static_cast<double>(config_.log_clamp_min)));
  return std::log(e + kLogFloor);
}

void MelFrontend::compute_frames(const std::vector<double>& padded, std::size_t frames, std::size_t first,
                                 std::size_t step, std::vector<float>& logmel) const {
  const std::size_t n_fft = static_cast<std::size_t>(config_.n_fft);
  const std::size_t bins = static_cast<std::size_t>(n_bins_);
  const std::size_t mels = static_cast<std::size_t>(config_.num_mels);
  const std::size_t hop = static_cast<std::size_t>(config_.hop_length);
  std::vector<double> frame(n_fft), power(bins), scratch(spectrum_.scratch_size());
  for (std::size_t t = first; t < frames; t += step) {
    const double* src = padded.data() + t * hop;
    for (std::size_t i = 0; i < n_fft; ++i) frame[i] = src[i] * window_[i];
    spectrum_.power(frame.data(), power.data(), scratch.data());
    float* dst = logmel.data() + t * mels;
    for (std::size_t m = 0; m < mels; ++m) {
      const float* row = filterbank_.data() + m * bins;
      double e = 0.0;
      for (int k = band_start_[m]; k < band_end_[m]; ++k) e += static_cast<double>(row[k]) * power[k];
      dst[m] = static_cast<float>(log_energy(e));
    }
  }
}

int MelFrontend::compute(const float* pcm, std::size_t n, std::vector<float>& out, int& n_mels, int& n_frames,
                         int n_threads) const {
  if (refusal(pcm, n)) return mel_invalid_argument;
  const FrontendConfig& c = config_;
  const Pad pad = pad_of(c.pad_mode);
  const Norm norm = norm_of(c.normalize);
  const std::size_t frames = frame_count(n);
  const std::size_t n_fft = static_cast<std::size_t>(c.n_fft);
  const std::size_t half = n_fft / 2;
  const std::size_t mels = static_cast<std::size_t>(c.num_mels);
  const std::size_t hop = static_cast<std::size_t>(c.hop_length);

  // Pre-emphasis, then the padded signal every frame reads from.
  const std::size_t lead = pad == Pad::none ? 0 : half;
  const std::size_t length = pad == Pad::none ? n + n_fft - static_cast<std::size_t>(c.win_length) : n + 2 * half;
  std::vector<double> padded(length, 0.0);
  double* y = padded.data() + lead;
  const double alpha = c.pre_emphasis;
  y[0] = pcm[0];
  for (std::size_t i = 1; i < n; ++i)
    y[i] = alpha != 0.0 ? static_cast<double>(pcm[i]) - alpha * static_cast<double>(pcm[i - 1]) : pcm[i];
  if (pad == Pad::reflect) {
    for (std::size_t i = 0; i < half; ++i) padded[i] = y[half - i];
    for (std::size_t j = 0; j < half; ++j) padded[lead + n + j] = y[n - 2 - j];
  }

  std::size_t threads = n_threads > 0 ? static_cast<std::size_t>(n_threads)
                                      : std::min<std::size_t>(8, std::max(1u, std::thread::hardware_concurrency()));
  threads = std::max<std::size_t>(1, std::min(threads, frames));
  std::vector<float> logmel(frames * mels);
  {
    std::vector<std::jthread> workers;
    workers.reserve(threads - 1);
    for (std::size_t w = 1; w < threads; ++w)
      workers.emplace_back([&, w] { compute_frames(padded, frames, w, threads, logmel); });
    compute_frames(padded, frames, 0, threads, logmel);
  }

  // Normalise, and lay the result out band after band.
  std::vector<float> result;
  std::size_t kept = frames;
  if (norm == Norm::per_utterance || norm == Norm::global) {
    kept = frames - 1;
    double top = c.global_log_mel_max;
    if (norm == Norm::per_utterance) {
      top = -INFINITY;
      for (std::size_t i = 0; i < kept * mels; ++i) top = std::max(top, static_cast<double>(logmel[i]));
    }
    result.resize(mels * kept);
    for (std::size_t t = 0; t < kept; ++t)
      for (std::size_t m = 0; m < mels; ++m)
        result[m * kept + t] = static_cast<float>((std::max(static_cast<double>(logmel[t * mels + m]), top - 8.0) + 4.0) / 4.0);
  } else if (norm == Norm::none) {
    result.resize(mels * frames);
    const std::size_t live = pad == Pad::none ? frames : std::min(frames, n / hop);
    for (std::size_t t = 0; t < frames; ++t)
      for (std::size_t m = 0; m < mels; ++m) result[m * frames + t] = t < live ? logmel[t * mels + m] : 0.0f;
  } else {
    const std::size_t used = pad == Pad::constant ? frames - 1 : frames;
    result.assign(mels * frames, 0.0f);
    for (std::size_t m = 0; m < mels; ++m) {
      double mean = 0.0;
      for (std::size_t t = 0; t < used; ++t) mean += logmel[t * mels + m];
      mean /= static_cast<double>(used);
      double sq = 0.0;
      for (std::size_t t = 0; t < used; ++t) {
        const double d = logmel[t * mels + m] - mean;
        sq += d * d;
      }
      const double deviation = std::sqrt(sq / static_cast<double>(used - 1)) + kNormEpsilon;
      for (std::size_t t = 0; t < used; ++t)
        result[m * frames + t] = static_cast<float>((logmel[t * mels + m] - mean) / deviation);
    }
  }
  out = std::move(result);
  n_mels = c.num_mels;
  n_frames = static_cast<int>(kept);
  return mel_ok;
}

}  // namespace transcribe
