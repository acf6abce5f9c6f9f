/*
 * Checks log mel features against a slow, direct computation in double precision, and checks frame
 * counts, padding, silence and sample scaling by exact rules. Two configurations are used
 * throughout, one with preemphasis and a Hamming window, one with a Hann window and neither
 * preemphasis nor sample scaling set. The reference takes its window and filterbank from the code
 * under test, so an error in those would cancel out; the last test checks them on their own.
 */
#include "onnx/features/mel.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include <gtest/gtest.h>

namespace onnx_features_mel_test {

namespace mel = olvane::features::mel;

namespace {

// fmax stays unset, and the reference then uses half the sample rate.
mel::MelConfig sensevoice() {
  mel::MelConfig c;
  c.preemphasis = 0.97f;
  c.n_mels = 80;
  c.win_length = 400;
  c.hop_length = 160;
  c.fmin = 20.f;
  c.window = mel::WindowKind::Hamming;
  c.snip_edges = true;
  c.samples_normalized = true;
  return c;
}

mel::MelConfig gigaam() {
  mel::MelConfig c;
  c.fmax = 8000.f;
  c.n_mels = 64;
  c.win_length = 320;
  c.hop_length = 160;
  c.fmin = 0.f;
  c.window = mel::WindowKind::Hann;
  c.snip_edges = false;
  return c;
}

// A tone rising from 300 Hz by 4000 Hz per second at 16 kHz, plus a weak steady one. The energy
// moves across the bands, so a frame taken from the wrong place does not match. The amplitude
// stays within 0.45.
std::vector<float> chirp(std::size_t n) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    s[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * (300 + 2000 * t) * t) + 0.05 * std::cos(0.37 * i));
  }
  return s;
}

// Log mel energies of one frame by a direct DFT in double precision.
std::vector<double> reference_frame(std::vector<double> x, const mel::MelConfig& c, std::size_t fft, double floor,
                                    double ceiling) {
  const auto w = mel::make_window(c.win_length, c.window);
  if (c.preemphasis) {
    // Runs backwards so that x[i - 1] is still the unfiltered sample when it is used. The first
    // sample has no predecessor and takes itself, which gives the factor 1 - c below. The frame
    // must not be empty, or size() - 1 wraps around.
    for (std::size_t i = x.size() - 1; i >= 1; --i) x[i] -= *c.preemphasis * x[i - 1];
    x[0] *= 1.0 - *c.preemphasis;
  }
  for (std::size_t i = 0; i < x.size(); ++i) x[i] *= w[i];
  const auto fb = mel::mel_filterbank(c.n_mels, static_cast<unsigned>(fft), c.sample_rate, c.fmin,
                                      c.fmax.value_or(c.sample_rate / 2.f));
  std::vector<double> power(fft / 2 + 1);
  for (std::size_t k = 0; k < power.size(); ++k) {
    std::complex<double> acc;
    // Summing over the samples alone equals padding the frame with zeros up to fft, as with 400
    // samples and a transform of 512.
    for (std::size_t i = 0; i < x.size(); ++i)
      acc += x[i] * std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k * i) / static_cast<double>(fft));
    power[k] = std::norm(acc);
  }
  std::vector<double> out(c.n_mels);
  for (std::size_t j = 0; j < c.n_mels; ++j) {
    double e = 0;
    for (std::size_t k = 0; k < power.size(); ++k) e += fb.at(j, k) * power[k];
    // The floor keeps the logarithm finite when a band has no energy.
    out[j] = std::log(std::min(std::max(e, floor), ceiling));
  }
  return out;
}

// Single precision holds bands within e^10 of the frame's strongest to a few thousandths in the log
// domain; far weaker bands only coarsely.
void expect_close(const mel::Matrix& m, std::size_t t, const std::vector<double>& ref) {
  const double peak = *std::max_element(ref.begin(), ref.end());
  for (std::size_t j = 0; j < ref.size(); ++j)
    EXPECT_NEAR(m.at(t, j), ref[j], ref[j] > peak - 10 ? 2e-3 : 0.1) << "frame " << t << " band " << j;
}

}  // namespace

TEST(MelTest, FrameCountsAndShapes) {
  struct Case {
    const char* name;
    mel::MelConfig config;
    std::size_t samples;
    std::size_t rows;
  };
  auto no_snip = sensevoice();
  no_snip.snip_edges = false;
  // Full windows are counted as (samples - window) / hop + 1, rounded down: (16000 - 400) / 160 +
  // 1 = 98 and (16000 - 320) / 160 + 1 = 99. With 401 samples and no snipping, frames start at 0,
  // 160 and 320, which gives 3.
  const Case cases[] = {
      {"sensevoice one second", sensevoice(), 16000, 98},
      {"sensevoice shorter than a window", sensevoice(), 399, 0},
      {"sensevoice empty", sensevoice(), 0, 0},
      {"no snip edges, 401 samples", no_snip, 401, 3},
      {"gigaam one second", gigaam(), 16000, 99},
      {"gigaam shorter than a window", gigaam(), 319, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mel::compute(chirp(c.samples), c.config);
    EXPECT_EQ(m.rows, c.rows);
    EXPECT_EQ(m.cols, c.config.n_mels);
    EXPECT_EQ(m.data.size(), c.rows * c.config.n_mels);
  }
}

TEST(MelTest, FramesMatchDirectTransform) {
  const auto samples = chirp(16000);
  {
    const auto c = sensevoice();
    auto m = mel::compute(samples, c);
    // The first, a middle and the last frame; the last starts at 97 * 160 = 15520 and ends at
    // 15920, within the samples.
    for (std::size_t t : {0u, 41u, 97u}) {
      std::vector<double> x(samples.begin() + static_cast<long>(t * 160), samples.begin() + static_cast<long>(t * 160 + 400));
      auto ref = reference_frame(x, c, 512, 1e-10, 1e300);
      expect_close(m, t, ref);
    }
  }
  {
    const auto c = gigaam();
    auto m = mel::compute(samples, c);
    // Frame 98 covers samples 15680 to 16000, so it ends exactly with the input.
    for (std::size_t t : {0u, 50u, 98u}) {
      std::vector<double> x(samples.begin() + static_cast<long>(t * 160), samples.begin() + static_cast<long>(t * 160 + 320));
      auto ref = reference_frame(x, c, 320, 1e-9, 1e9);
      expect_close(m, t, ref);
    }
    for (float v : m.data) {
      EXPECT_GE(v, std::log(1e-9f) - 1e-4f);
      EXPECT_LE(v, std::log(1e9f) + 1e-4f);
    }
  }
}

TEST(MelTest, TrailingFramesAreZeroPadded) {
  auto c = sensevoice();
  c.snip_edges = false;
  auto samples = chirp(401);
  auto m = mel::compute(samples, c);
  ASSERT_EQ(m.rows, 3u);
  // The same frames from an input padded by hand with zeros.
  samples.resize(320 + 400, 0.f);
  // The third frame starts at 320 and reads 400 samples, hence the length of 720. With snipping
  // on, (720 - 400) / 160 + 1 gives the same three frames, now without any padding by compute.
  c.snip_edges = true;
  auto padded = mel::compute(samples, c);
  ASSERT_EQ(padded.rows, 3u);
  EXPECT_EQ(m.data, padded.data);
}

TEST(MelTest, SilenceFloorsAndSampleScaling) {
  const std::vector<float> silence(16000, 0.f);
  for (float v : mel::compute(silence, sensevoice()).data) EXPECT_FLOAT_EQ(v, std::log(1e-10f));
  for (float v : mel::compute(silence, gigaam()).data) EXPECT_FLOAT_EQ(v, std::log(1e-9f));

  auto c = sensevoice();
  c.samples_normalized = false;
  const auto samples = chirp(4000);
  std::vector<float> scaled(samples);
  // With the flag off, compute scales the samples by 32768 itself. That is a power of two, so the
  // multiplication loses no bits and the results can be compared exactly.
  for (float& s : scaled) s *= 32768.f;
  auto a = mel::compute(samples, c);
  c.samples_normalized = true;
  auto b = mel::compute(scaled, c);
  EXPECT_EQ(a.data, b.data);
}

TEST(MelTest, PreemphasisOfConstantSignal) {
  // A constant k becomes (1 - c) k everywhere before windowing, so the frame equals the window
  // itself scaled by (1 - c) k.
  auto c = sensevoice();
  c.n_mels = 20;
  // As long as one window, so there is exactly one frame. Each sample becomes 0.5 * 0.03 = 0.015,
  // including the first.
  const std::vector<float> constant(400, 0.5f);
  auto m = mel::compute(constant, c);
  ASSERT_EQ(m.rows, 1u);
  auto no_pre = c;
  no_pre.preemphasis = 0.f;
  const std::vector<float> scaled(400, 0.5f * (1.f - 0.97f));
  auto expected = mel::compute(scaled, no_pre);
  for (std::size_t j = 0; j < c.n_mels; ++j) EXPECT_NEAR(m.at(0, j), expected.at(0, j), 1e-3);
}

TEST(MelTest, WindowsAndFilterbank) {
  auto hamming = mel::make_window(400, mel::WindowKind::Hamming);
  EXPECT_NEAR(hamming.front(), 0.08f, 1e-6);
  EXPECT_NEAR(hamming.back(), 0.08f, 1e-6);  // symmetric
  auto hann = mel::make_window(320, mel::WindowKind::Hann);
  EXPECT_NEAR(hann[0], 0.f, 1e-7);
  // The window repeats after 320 samples, so its peak falls exactly on 160.
  EXPECT_NEAR(hann[160], 1.f, 1e-6);
  EXPECT_NEAR(hann[1], hann[319], 1e-6);  // periodic: no second zero at the end
  EXPECT_GT(hann[319], 0.f);

  auto fb = mel::mel_filterbank(80, 512, 16000, 20.f, 8000.f);
  ASSERT_EQ(fb.rows, 80u);
  // A transform of 512 has 512 / 2 + 1 = 257 bins from 0 Hz to half the sample rate.
  ASSERT_EQ(fb.cols, 257u);
  for (std::size_t j = 0; j < fb.rows; ++j) {
    float peak = 0.f;
    std::size_t nonzero = 0;
    for (std::size_t k = 0; k < fb.cols; ++k) {
      EXPECT_GE(fb.at(j, k), 0.f);
      peak = std::max(peak, fb.at(j, k));
      nonzero += fb.at(j, k) > 0.f;
    }
    EXPECT_LE(peak, 1.f);
    // Bins are 16000 / 512 = 31.25 Hz apart. A low band narrow enough to fall between two bins
    // would have no weight and would always give the floor value.
    EXPECT_GT(nonzero, 0u) << "band " << j;
  }
  // The first band starts above 20 Hz: bin 0 (0 Hz) carries no weight.
  EXPECT_EQ(fb.at(0, 0), 0.f);
}

}  // namespace onnx_features_mel_test
