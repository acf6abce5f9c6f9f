/*
 * Scores a frame by the level and shape of its speech-band spectrum and turns the score into a
 * voice decision. score does the work: it checks the samples, windows and transforms them, then
 * weighs the band level against a ring of recent levels. is_voice and push_frame both go through
 * score, so each call enters a level into that ring; use just one of them per frame.
 */
#include "src/audio_toolkit/vad/compact_vad.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vorsaline::audio_toolkit::vad {

namespace {

constexpr std::size_t kBins = CompactVad::kFrame / 2 + 1;
constexpr std::size_t kLowBin = 5;    // ≈ 312 Hz
constexpr std::size_t kHighBin = 64;  // 4000 Hz, exclusive
constexpr std::size_t kFloorFrames = 94;  // 1.5 s of frames for the noise floor
constexpr float kQuietDb = -60.0f;        // below this a frame is silence whatever its shape
// At this many dB above the floor the loudness factor is 0.5; the slope sets how fast it moves
// towards 0 or 1.
constexpr float kSnrMidDb = 9.0f;
constexpr float kSnrSlopeDb = 1.5f;
constexpr float kFlatnessMid = 0.42f;
constexpr float kFlatnessSlope = 0.05f;

float logistic(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

// Owns the FFT plan, which the destructor frees; copying is deleted because two copies would free
// the same plan.
struct CompactVad::State {
  State() : plan(kiss_fftr_alloc(static_cast<int>(kFrame), 0, nullptr, nullptr)) {
    for (std::size_t i = 0; i < kFrame; ++i) {
      // A Hann window, 0 at the first sample and 1 at sample 128, which limits leakage between
      // bins.
      window[i] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / kFrame);
    }
    clear();
  }
  ~State() { kiss_fftr_free(plan); }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  void clear() {
    history.fill(0.0f);
    filled = 0;
    next = 0;
  }

  kiss_fftr_cfg plan;
  std::array<float, kFrame> window{};
  std::array<float, kFrame> windowed{};
  std::array<kiss_fft_cpx, kBins> spectrum{};
  std::array<float, kFloorFrames> history{};  // band energy of recent frames, dB
  std::size_t filled = 0;
  std::size_t next = 0;
};

CompactVad::CompactVad() : state_(std::make_unique<State>()) {}
CompactVad::~CompactVad() = default;

Result<float> CompactVad::score(std::span<const float> frame) {
  if (frame.size() != kFrame) return fail(frame_length_error(kFrame, frame.size()));
  // Runs before the state is touched, so a rejected frame leaves no NaN in the level history.
  if (!std::all_of(frame.begin(), frame.end(), [](float x) { return std::isfinite(x); })) {
    return fail("the compact voice detector was given a non-finite sample");
  }
  if (std::any_of(frame.begin(), frame.end(), [](float x) { return std::abs(x) > 1.0f; })) {
    std::transform(frame.begin(), frame.end(), clamped_.begin(), [](float x) { return std::clamp(x, -1.0f, 1.0f); });
    // Only the analysis sees the clamped copy; push_frame still hands on the caller's samples.
    frame = clamped_;
  }
  State& s = *state_;
  float mean = 0.0f;
  for (float x : frame) mean += x;
  mean /= static_cast<float>(kFrame);
  for (std::size_t i = 0; i < kFrame; ++i) s.windowed[i] = (frame[i] - mean) * s.window[i];
  kiss_fftr(s.plan, s.windowed.data(), s.spectrum.data());

  double power = 0.0, log_power = 0.0;
  for (std::size_t k = kLowBin; k < kHighBin; ++k) {
    // The tiny addend keeps the logarithm finite when a bin is exactly zero.
    const double p = double(s.spectrum[k].r) * s.spectrum[k].r + double(s.spectrum[k].i) * s.spectrum[k].i + 1e-20;
    power += p;
    log_power += std::log(p);
  }
  const double n_bins = static_cast<double>(kHighBin - kLowBin);
  const double mean_power = power / n_bins;
  // Power of a full-scale sine in one bin is (N/4)²; this puts such a frame near 0 dB.
  const float band_db = static_cast<float>(10.0 * std::log10(mean_power * n_bins / (kFrame * kFrame / 16.0)));
  // Geometric mean over arithmetic mean: 1 when all bins have equal power, near 0 when a few bins
  // dominate.
  const float flatness = static_cast<float>(std::exp(log_power / n_bins) / mean_power);

  s.history[s.next] = band_db;
  s.next = (s.next + 1) % kFloorFrames;
  s.filled = std::min(s.filled + 1, kFloorFrames);
  // The ring fills from index 0, so the first filled entries are the valid ones. The current frame
  // is among them, so the floor is at most band_db.
  const float floor_db = *std::min_element(s.history.begin(), s.history.begin() + static_cast<std::ptrdiff_t>(s.filled));

  if (band_db < kQuietDb) return 0.0f;
  // 15 dB above the floor gives logistic(4) ≈ 0.98, and a flatness of 0.2 gives logistic(4.4) ≈
  // 0.99, so the score is about 0.97. The first frame after a reset is its own floor and gets at
  // most logistic(-6) ≈ 0.002.
  const float loud = logistic((band_db - floor_db - kSnrMidDb) / kSnrSlopeDb);
  const float shaped = logistic((kFlatnessMid - flatness) / kFlatnessSlope);
  return loud * shaped;
}

Result<bool> CompactVad::is_voice(std::span<const float> frame) {
  auto s = score(frame);
  if (!s) return fail(s.error());
  return is_speech_score(*s);
}

Result<VadFrame> CompactVad::push_frame(std::span<const float> frame) {
  auto voiced = is_voice(frame);
  if (!voiced) return fail(voiced.error());
  return *voiced ? VadFrame::speech(frame) : VadFrame::noise();
}

void CompactVad::reset() { state_->clear(); }

}  // namespace vorsaline::audio_toolkit::vad
