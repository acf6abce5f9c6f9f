/*
 * Turns PCM samples into a band-by-frame matrix of log-mel values. The constructor validates the
 * configuration and prepares the window, the filter bank and each band's non-zero span. For each
 * call, compute asks refusal first, because frame_count and the reflection arithmetic rely on the
 * minimum lengths checked there. It then sizes the output, shares tiles of frames among threads
 * running compute_frames, and normalises only after they have joined. The threads read the
 * prepared tables together and write separate columns, so they need no locks.
 */
#include "mel_frontend.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <thread>

#include "runtime/threads.h"

namespace transcribe {
namespace {

// With none, frames start at sample 0 and must fit the signal by window length. The other two put
// n_fft/2 samples before the signal, so frame t is centred on sample t x hop_length.
enum class Pad { none, constant, reflect };
enum class Norm { none, per_utterance, global, per_feature };

Pad pad_of(const std::string& s) {
  if (s == "none") return Pad::none;
  if (s == "constant") return Pad::constant;
  return Pad::reflect;
}

// An unknown name selects per_feature instead of failing, and validate_frontend_config does not
// look at the string either.
Norm norm_of(const std::string& s) {
  if (s == "none") return Norm::none;
  if (s == "per_utterance") return Norm::per_utterance;
  if (s == "global") return Norm::global;
  return Norm::per_feature;
}

std::string bad(const std::string& what) { return "front end: " + what; }

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
constexpr double kMelLinearStep = 200.0 / 3.0;
// This is mel 15, the point where the linear and logarithmic parts meet.
constexpr double kMelLogStart = 1000.0 / kMelLinearStep;
// 27 mels cover a factor of 6.4 in frequency, so 6400 Hz lies at mel 15 + 27 = 42.
const double kMelLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double f) {
  if (f < 1000.0) return f / kMelLinearStep;
  return kMelLogStart + std::log(f / 1000.0) / kMelLogStep;
}

// Exact inverse of hz_to_mel; both must switch branch at the same point, or the band corners would
// jump near 1 kHz.
double mel_to_hz(double m) {
  if (m < kMelLogStart) return m * kMelLinearStep;
  return 1000.0 * std::exp((m - kMelLogStart) * kMelLogStep);
}

// Floor of the natural-log variant without a configured clamp: 2^-24.
constexpr double kLogFloor = 5.960464477539063e-8;
// Added to the deviation of per-feature normalisation: 1e-5 as a float.
constexpr double kNormEpsilon = static_cast<double>(1e-5f);

}  // namespace

FrontendConfig frame_config(int sample_rate, int num_mels, int n_fft, int win_length, int hop_length) {
  FrontendConfig c;
  c.sample_rate = sample_rate;
  c.num_mels = num_mels;
  c.n_fft = n_fft;
  c.win_length = win_length;
  c.hop_length = hop_length;
  return c;
}

// Checks run in dependency order: n_fft is bounded before win_length is compared with it, and both
// factors of the weight count are bounded before they are multiplied.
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
  // A real FFT of even length n_fft has this many distinct bins, for example 257 for 512.
  const std::size_t bins = static_cast<std::size_t>(c.n_fft) / 2 + 1;
  if (static_cast<std::size_t>(c.num_mels) * bins > kMaxFilterbankWeights)
    return bad("num_mels x (n_fft/2+1) must be at most " + std::to_string(kMaxFilterbankWeights) + " weights" +
               got(static_cast<std::size_t>(c.num_mels) * bins));
  // A supplied bank replaces the computed triangles, so the frequency limits are checked only in
  // the other branch, where the constructor reads them.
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

// Runs inside the initialiser of config_, the first member, so a bad configuration throws before
// n_fft sizes the window or the spectrum.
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
  // Zeros on each side of a window shorter than the FFT: n_fft 512 with win_length 400 leaves 56.
  const std::size_t centred = (n_fft - win) / 2;

  if (c.window_weights.empty()) {
    // The periodic form divides by the length, so its zero would fall one sample past the end; the
    // symmetric form has zeros at both ends.
    const double denom = c.window == "hann_periodic" ? static_cast<double>(win) : static_cast<double>(win - 1);
    for (std::size_t i = 0; i < win; ++i) {
      // A one-point symmetric window would divide 0 by 0; it is the single weight 1, so such a
      // frame still passes its sample through.
      window_[centred + i] =
          denom > 0.0 ? 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / denom) : 1.0;
    }
  } else {
    // Unpadded frames are counted by win_length from their start, so supplied weights sit at the
    // front, where every frame has real samples.
    const std::size_t offset = pad_of(c.pad_mode) == Pad::none ? 0 : centred;
    // Surplus weights are ignored, and a short list leaves the rest of the window at zero.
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
    // Corners are evenly spaced in mel, not in Hz. Band m rises from corner m to m + 1 and falls
    // to m + 2, so neighbours overlap and num_mels bands need two extra corners.
    std::vector<double> corner(mels + 2);
    for (std::size_t i = 0; i < mels + 2; ++i)
      corner[i] = mel_to_hz(lo + (hi - lo) * static_cast<double>(i) / static_cast<double>(mels + 1));
    for (std::size_t m = 0; m < mels; ++m) {
      const double left = corner[m], centre = corner[m + 1], right = corner[m + 2];
      // Scales each triangle to unit area over Hz, so wide high bands do not outweigh narrow low
      // ones; a band 200 Hz wide peaks at 0.01.
      const double area = 2.0 / (right - left);
      for (std::size_t k = 0; k < bins; ++k) {
        const double f = static_cast<double>(c.sample_rate) * static_cast<double>(k) / static_cast<double>(n_fft);
        const double rise = (f - left) / (centre - left);
        const double fall = (right - f) / (right - centre);
        // Outside the triangle one of the two slopes is negative, so the minimum clamped at 0
        // gives weight 0 there.
        filterbank_[m * bins + k] = static_cast<float>(std::max(0.0, std::min(rise, fall)) * area);
      }
    }
  }

  // Spans are half-open. A row of zeros gets first = last = bins, so its sum is empty and its
  // energy is 0.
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

// Without padding, n must be at least win_length or the unsigned subtraction wraps. For 16000
// samples, window 400 and hop 160 this gives 98 frames unpadded, 101 padded, and 100 padded with
// ceil_frames.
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
    // Some normalisations drop the last padded frame, so a single frame could leave nothing to
    // output.
    if (frames < 2) return count(n) + " samples give " + count(frames) + " frame; at least 2 are needed";
    const std::size_t half = static_cast<std::size_t>(config_.n_fft) / 2;
    // The left edge mirrors samples 1 to half, so index half must exist: n_fft 512 needs 257
    // samples.
    if (pad == Pad::reflect && n < half + 1)
      return count(n) + " samples are too few to reflect " + count(half) + " samples at each edge";
  }
  // The deviation divides by the frame count minus one, so it needs two frames that enter the
  // statistics; constant padding leaves the last one out.
  if (norm == Norm::per_feature) {
    const std::size_t used = pad == Pad::constant ? frames - 1 : frames;
    if (used < 2)
      return count(n) + " samples give " + count(used) + " frame for per-feature statistics; at least 2 are needed";
  }
  return std::nullopt;
}

// The normalisation picks the scale: base 10 with a floor of 1e-10 (silence gives -10) for the two
// that compute rescales by a fixed formula, natural log otherwise. Without a clamp, silence gives
// ln(2^-24), about -16.64.
double MelFrontend::log_energy(double e) const {
  const Norm norm = norm_of(config_.normalize);
  if (norm == Norm::per_utterance || norm == Norm::global) return std::log10(std::max(e, 1e-10));
  if (config_.log_clamp_min > 0.0f) return std::log(std::max(e, static_cast<double>(config_.log_clamp_min)));
  // A supplied filterbank may hold small negative weights; they must not make a logarithm NaN.
  return std::log(std::max(e, 0.0) + kLogFloor);
}

// Frames are handed out in tiles of consecutive frames, so each worker writes whole runs of
// every band's row and the rows stay within the caches.
constexpr std::size_t kTile = 32;

// Different values of first below the same step give disjoint tiles, so workers never write the
// same element. With 100 frames and step 3, worker 0 takes frames 0-31 and 96-99.
void MelFrontend::compute_frames(const float* pcm, std::size_t n, std::size_t frames, std::size_t first,
                                 std::size_t step, float* out, std::size_t columns) const {
  const FrontendConfig& c = config_;
  const Pad pad = pad_of(c.pad_mode);
  const std::size_t n_fft = static_cast<std::size_t>(c.n_fft);
  const std::size_t bins = static_cast<std::size_t>(n_bins_);
  const std::size_t mels = static_cast<std::size_t>(c.num_mels);
  const std::size_t hop = static_cast<std::size_t>(c.hop_length);
  const std::size_t lead = pad == Pad::none ? 0 : n_fft / 2;
  const double alpha = c.pre_emphasis;
  // Sample i of the pre-emphasised signal.
  const auto y = [&](std::size_t i) {
    // The first sample has no predecessor and passes unchanged. Padding goes through this
    // function, so reflected samples are mirrored after emphasis, not before.
    return i == 0 || alpha == 0.0 ? static_cast<double>(pcm[i])
                                  : static_cast<double>(pcm[i]) - alpha * static_cast<double>(pcm[i - 1]);
  };
  // Sample j of the padded signal: zeros, or the signal mirrored without repeating its edge.
  const auto padded = [&](std::size_t j) -> double {
    // With lead 256, position 255 reads sample 1 and the first position past the end reads sample
    // n - 2.
    if (j >= lead && j - lead < n) return y(j - lead);
    if (pad != Pad::reflect) return 0.0;
    return j < lead ? y(lead - j) : y(2 * n - 2 - (j - lead));
  };

  // Working buffers are local to the call, which lets several threads use one const object.
  std::vector<double> frame(n_fft), power(bins), scratch(spectrum_.scratch_size());
  std::vector<float> tile(kTile * mels);
  for (std::size_t t0 = first * kTile; t0 < frames; t0 += step * kTile) {
    const std::size_t t1 = std::min(frames, t0 + kTile);
    for (std::size_t t = t0; t < t1; ++t) {
      const std::size_t start = t * hop;
      // A frame wholly inside the signal skips the per-sample edge tests; both branches give the
      // same values there.
      if (start >= lead && start - lead + n_fft <= n) {
        const std::size_t s = start - lead;
        for (std::size_t i = 0; i < n_fft; ++i) frame[i] = y(s + i) * window_[i];
      } else {
        for (std::size_t i = 0; i < n_fft; ++i) frame[i] = padded(start + i) * window_[i];
      }
      spectrum_.power(frame.data(), power.data(), scratch.data());
      for (std::size_t m = 0; m < mels; ++m) {
        const float* row = filterbank_.data() + m * bins;
        double e = 0.0;
        for (int k = band_start_[m]; k < band_end_[m]; ++k) e += static_cast<double>(row[k]) * power[k];
        tile[(t - t0) * mels + m] = static_cast<float>(log_energy(e));
      }
    }
    // Turns the tile from frame order into the band order of the output.
    for (std::size_t m = 0; m < mels; ++m)
      for (std::size_t t = t0; t < t1; ++t) out[m * columns + t] = tile[(t - t0) * mels + m];
  }
}

int MelFrontend::compute(const float* pcm, std::size_t n, std::vector<float>& out, int& n_mels, int& n_frames,
                         int n_threads) const {
  if (refusal(pcm, n)) return mel_invalid_argument;
  const FrontendConfig& c = config_;
  const Pad pad = pad_of(c.pad_mode);
  const Norm norm = norm_of(c.normalize);
  const std::size_t frames = frame_count(n);
  const std::size_t mels = static_cast<std::size_t>(c.num_mels);
  const std::size_t hop = static_cast<std::size_t>(c.hop_length);

  // Frames output, and the first of them that is written as zeros rather than computed: the
  // padded tail without normalisation, the frame per-feature statistics leave out. The frame
  // that per-utterance and global normalisation drop is not computed at all.
  const bool log10_scale = norm == Norm::per_utterance || norm == Norm::global;
  // Both log10 normalisations drop the last frame: 101 frames give 100 columns.
  const std::size_t kept = log10_scale ? frames - 1 : frames;
  std::size_t live = kept;
  // Only n / hop frames count as covered by the signal: 16000 samples at hop 160 give 101 columns,
  // the last one zeros.
  if (norm == Norm::none && pad != Pad::none) live = std::min(frames, n / hop);
  if (norm == Norm::per_feature && pad == Pad::constant) live = frames - 1;

  std::size_t threads = static_cast<std::size_t>(n_threads > 0 ? n_threads : default_n_threads());
  threads = std::max<std::size_t>(1, std::min(threads, frames));
  // The features go straight into the caller's vector, so a caller that keeps it between calls
  // (a stream) reuses its memory; only input that lives inside that vector needs a copy first.
  std::vector<float> own;
  // The function objects give a total order even for pointers into different arrays, where the
  // plain operators do not. Capacity is tested rather than size because resize may write into the
  // spare memory.
  const bool input_in_out = std::greater_equal<const float*>()(pcm, out.data()) &&
                            std::less<const float*>()(pcm, out.data() + out.capacity());
  std::vector<float>& result = input_in_out ? own : out;
  // Must come before the workers start, since they hold a raw pointer into this vector.
  result.resize(mels * kept);
  for (std::size_t m = 0; m < mels; ++m)
    std::fill(result.begin() + static_cast<std::ptrdiff_t>(m * kept + live),
              result.begin() + static_cast<std::ptrdiff_t>((m + 1) * kept), 0.0f);
  {
    // Leaving this scope joins the workers, so normalisation below sees every finished column.
    std::vector<std::jthread> workers;
    workers.reserve(threads - 1);
    for (std::size_t w = 1; w < threads; ++w)
      workers.emplace_back([&, w] { compute_frames(pcm, n, live, w, threads, result.data(), kept); });
    compute_frames(pcm, n, live, 0, threads, result.data(), kept);
  }

  // Normalise each band's row in place.
  if (log10_scale) {
    double top = c.global_log_mel_max;
    if (norm == Norm::per_utterance) {
      top = -INFINITY;
      for (float v : result) top = std::max(top, static_cast<double>(v));
    }
    // Values more than 8 decades below the top are raised to that limit, then shifted and scaled.
    // With top 1.5, the range -6.5 to 1.5 becomes -0.625 to 1.375.
    for (float& v : result) v = static_cast<float>((std::max(static_cast<double>(v), top - 8.0) + 4.0) / 4.0);
  } else if (norm == Norm::per_feature) {
    // Statistics cover only the live frames, so the zero column neither shifts the mean nor gets
    // normalised.
    for (std::size_t m = 0; m < mels; ++m) {
      float* row = result.data() + m * kept;
      double mean = 0.0;
      for (std::size_t t = 0; t < live; ++t) mean += row[t];
      mean /= static_cast<double>(live);
      double sq = 0.0;
      for (std::size_t t = 0; t < live; ++t) sq += (row[t] - mean) * (row[t] - mean);
      // The divisor is at least 1 because refusal demanded two frames. The added epsilon makes a
      // constant band come out as 0 instead of 0 / 0.
      const double deviation = std::sqrt(sq / static_cast<double>(live - 1)) + kNormEpsilon;
      for (std::size_t t = 0; t < live; ++t) row[t] = static_cast<float>((row[t] - mean) / deviation);
    }
  }
  if (input_in_out) out = std::move(own);
  n_mels = c.num_mels;
  n_frames = static_cast<int>(kept);
  return mel_ok;
}

}  // namespace transcribe
