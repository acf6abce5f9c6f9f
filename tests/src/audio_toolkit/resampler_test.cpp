/*
 * Feeds tones, noise and silence to the resamplers and checks level, delay, aliasing, buffering
 * and reset. Where whole signals are compared, convert pushes the input in pieces and then
 * flushes, so the tail held back inside the resampler is compared too. The expected output rate is
 * 16000 Hz, and the reported delay lines an output sample up with its input time. FftResampler is
 * driven chunk by chunk to compare partial chunks with full ones.
 */
#include "src/audio_toolkit/audio/resampler.h"

#include <gtest/gtest.h>

#include "tests/src/audio_toolkit/audio_test_util.h"

namespace src_audio_toolkit_resampler_test {
namespace {

using vorsaline::audio_toolkit::audio::FftResampler;
using vorsaline::audio_toolkit::audio::FrameResampler;

// Pushes `input` in runs of `step` samples, flushes, and answers the whole output.
std::vector<float> convert(FrameResampler& r, const std::vector<float>& input, std::size_t step) {
  std::vector<float> out;
  auto emit = [&](std::span<const float> s) { out.insert(out.end(), s.begin(), s.end()); };
  // The last piece is cut to what remains: 1000 samples with a step of 441 go in as 441, 441 and
  // 118. The step must not be 0, or the loop would not end on non-empty input.
  for (std::size_t at = 0; at < input.size(); at += step) {
    r.push(std::span<const float>(input).subspan(at, std::min(step, input.size() - at)), emit);
  }
  r.flush(emit);
  return out;
}

TEST(Resampler, SinesComeOutAtTheSameLevelShiftedByExactlyTheReportedDelay) {
  for (std::uint32_t rate : {8000u, 22050u, 44100u, 48000u, 96000u}) {
    for (double hz : {440.0, 3000.0}) {
      SCOPED_TRACE(testing::Message() << rate << " Hz input, " << hz << " Hz tone");
      auto r = FrameResampler::create(rate);
      ASSERT_TRUE(r) << r.error();
      const std::size_t n = rate;  // one second
      auto out = convert(*r, vorsaline::testing::sine(hz, rate, n, 0.5), 441);
      const std::size_t delay = r->output_delay();
      // One second of input makes 16000 output samples at each rate, plus the delay. This is a
      // lower bound, since the flush may hand out more.
      const std::size_t expected = n * 16000 / rate + delay;
      EXPECT_GE(out.size(), expected);
      EXPECT_EQ(r->output_total(), out.size());
      EXPECT_EQ(r->input_total(), n);
      double worst = 0.0;
      // Leaves out 1000 samples at each end, where the tone starts and stops abruptly and differs
      // from a steady sine.
      for (std::size_t m = delay + 1000; m + 1000 < n * 16000 / rate; ++m) {
        // Output sample m belongs to input time (m - delay) / 16000. At 3000 Hz a delay wrong by
        // one sample shifts the phase by about 1.18 radians, an error of up to 0.55, far over the
        // limit.
        double want = 0.5 * std::sin(2.0 * std::numbers::pi * hz * (static_cast<double>(m) - static_cast<double>(delay)) / 16000.0);
        worst = std::max(worst, std::abs(out[m] - want));
      }
      EXPECT_LT(worst, 2e-3);
    }
  }
}

TEST(Resampler, RemovesWhatWouldAliasAboveTheNewNyquistLimit) {
  for (std::uint32_t rate : {44100u, 48000u}) {
    SCOPED_TRACE(rate);
    auto r = FrameResampler::create(rate);
    ASSERT_TRUE(r);
    // 11000 Hz lies above the 8000 Hz limit of the output; unfiltered it would fold back to 16000
    // - 11000 = 5000 Hz.
    auto out = convert(*r, vorsaline::testing::sine(11000.0, rate, rate, 0.5), 1024);
    EXPECT_LT(vorsaline::testing::rms(out.data() + 2000, out.size() - 4000), 0.5 * 1e-3);
  }
}

TEST(Resampler, OutputDoesNotDependOnHowTheInputIsCut) {
  auto input = vorsaline::testing::white_noise(30000, 0.2);
  auto a = FrameResampler::create(44100);
  auto b = FrameResampler::create(44100);
  auto c = FrameResampler::create(44100);
  ASSERT_TRUE(a && b && c);
  // Each cut gets its own resampler because a used one carries state. The comparison is exact, so
  // cutting may not even change rounding.
  auto one = convert(*a, input, 1);
  auto whole = convert(*b, input, input.size());
  auto odd = convert(*c, input, 777);
  EXPECT_EQ(one, whole);
  EXPECT_EQ(odd, whole);
}

TEST(Resampler, ResetGivesTheFreshlyCreatedBehaviour) {
  auto input = vorsaline::testing::white_noise(20000, 0.2, 3);
  auto fresh = FrameResampler::create(48000);
  auto reused = FrameResampler::create(48000);
  ASSERT_TRUE(fresh && reused);
  std::vector<float> ignored;
  // No flush follows, so reset also has to drop whatever this push left pending.
  reused->push(vorsaline::testing::sine(1000, 48000, 5555), [&](std::span<const float> s) {
    ignored.insert(ignored.end(), s.begin(), s.end());
  });
  reused->reset();
  EXPECT_EQ(reused->input_total(), 0u);
  EXPECT_EQ(reused->output_total(), 0u);
  EXPECT_EQ(convert(*reused, input, 1000), convert(*fresh, input, 1000));
}

TEST(Resampler, PartialChunksArePaddedWithSilenceAndAnEmptyOneIsSilence) {
  auto a = FftResampler::create(48000, 16000);
  auto b = FftResampler::create(48000, 16000);
  ASSERT_TRUE(a && b);
  auto silence = a->process_partial({});
  EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](float x) { return x == 0.0f; }));

  auto part = vorsaline::testing::sine(500, 48000, 100);
  std::vector<float> padded(part);
  padded.resize(FftResampler::kChunk, 0.0f);
  // A new instance, so that it and b both start from the state create gives.
  auto a2 = FftResampler::create(48000, 16000);
  std::vector<float> from_partial, from_full;
  for (int i = 0; i < 3; ++i) {  // enough chunks that the block boundary is crossed
    auto x = a2->process_partial(part);
    from_partial.insert(from_partial.end(), x.begin(), x.end());
    auto y = b->process(padded);
    from_full.insert(from_full.end(), y.begin(), y.end());
  }
  // Two empty outputs would compare equal, so this makes sure there was something to compare.
  EXPECT_FALSE(from_full.empty());
  EXPECT_EQ(from_partial, from_full);
}

TEST(Resampler, FlushWithoutInputEmitsNothing) {
  auto r = FrameResampler::create(44100);
  ASSERT_TRUE(r);
  // A flag rather than a sample count, so that a call with an empty span is caught too.
  bool emitted = false;
  r->flush([&](std::span<const float>) { emitted = true; });
  EXPECT_FALSE(emitted);
}

TEST(Resampler, ShortTakeIsFlushedToItsInputLengthPlusTheDelay) {
  // 300 samples: not even one chunk, so everything comes from the flush.
  auto r = FrameResampler::create(48000);
  ASSERT_TRUE(r);
  // 300 samples at 48000 Hz become 100 at 16000 Hz, so at least 100 plus the delay must come out.
  auto out = convert(*r, vorsaline::testing::sine(440, 48000, 300, 0.5), 300);
  EXPECT_GE(out.size(), 300u * 16000 / 48000 + r->output_delay());
}

TEST(Resampler, RateZeroIsRefused) {
  EXPECT_FALSE(FrameResampler::create(0));
  EXPECT_FALSE(FftResampler::create(48000, 0));
}

}  // namespace
}  // namespace src_audio_toolkit_resampler_test
