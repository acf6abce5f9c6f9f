/*
 * Checks the level meter that turns audio into sixteen band levels between 0 and 1. Window size
 * and band edges follow from the sample rate, and the other tests feed samples and inspect the
 * returned list, which comes once a full window has gathered. A meter keeps samples between calls,
 * so most tests build a new one.
 */
#include "src/audio_toolkit/audio/visualizer.h"

#include <gtest/gtest.h>

#include "tests/src/audio_toolkit/audio_test_util.h"

namespace src_audio_toolkit_visualizer_test {
namespace {

using vorsaline::audio_toolkit::audio::AudioVisualiser;
using vorsaline::audio_toolkit::audio::visualiser_window_size;

TEST(LevelMeter, WindowSizeIsTheNearestToAThirtiethOfTheRate) {
  // 48000 / 30 = 1600 is nearer to 2048 than to 1024. 11520 / 30 = 384 is a tie and takes the
  // smaller 256; 96000 / 30 = 3200 stays at 2048 although 4096 is nearer.
  std::pair<std::uint32_t, std::size_t> cases[] = {{8000, 256},   {16000, 512},  {22050, 512}, {24000, 1024},
                                                   {44100, 1024}, {48000, 2048}, {96000, 2048}, {11520, 256}};
  for (auto [rate, n] : cases) EXPECT_EQ(visualiser_window_size(rate), n) << rate;
}

TEST(LevelMeter, BandEdgesGrowWithTheSquareOfTheBandNumber) {
  using Edges = std::pair<std::size_t, std::size_t>;
  // The numbers fit edges at 400 + 3600 * (b / 16)^2 Hz, cut down to a bin. At 16000 a bin is
  // 31.25 Hz wide, so band 8 starts at 1300 / 31.25 = 41.6, bin 41. A band keeps at least one bin.
  struct Case {
    std::uint32_t rate;
    Edges b0, b1, b2, b8, b15;
  } cases[] = {
      {16000, {12, 13}, {13, 14}, {14, 16}, {41, 49}, {114, 128}},
      {44100, {9, 10}, {9, 10}, {10, 12}, {30, 35}, {82, 92}},
      {48000, {17, 18}, {17, 19}, {19, 22}, {55, 65}, {152, 170}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    AudioVisualiser v(c.rate);
    EXPECT_EQ(v.bands()[0], c.b0);
    EXPECT_EQ(v.bands()[1], c.b1);
    EXPECT_EQ(v.bands()[2], c.b2);
    EXPECT_EQ(v.bands()[8], c.b8);
    EXPECT_EQ(v.bands()[15], c.b15);
  }
}

TEST(LevelMeter, SilenceAndAConstantOffsetShowNothing) {
  for (float level : {0.0f, 0.4f}) {
    AudioVisualiser v(16000);
    auto bands = v.feed(std::vector<float>(512, level));
    ASSERT_TRUE(bands);
    EXPECT_EQ(*bands, std::vector<float>(16, 0.0f)) << level;
  }
}

TEST(LevelMeter, OneListPerFullWindowAndTheRestOfTheChunkIsDropped) {
  AudioVisualiser v(48000);
  auto tone = vorsaline::testing::sine(1000, 48000, 3000, 0.5);
  auto first = v.feed(tone);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 16u);
  EXPECT_FALSE(v.feed(std::span<const float>(tone).first(1000)));
  EXPECT_TRUE(v.feed(std::span<const float>(tone).first(1048)));
  // Had an earlier call's surplus been kept, these 2000 samples would complete a window of 2048.
  EXPECT_FALSE(v.feed(std::span<const float>(tone).first(2000)));
  v.reset();
  EXPECT_FALSE(v.feed(std::span<const float>(tone).first(2000)));
}

TEST(LevelMeter, FullScaleToneOnABinLightsItsBandAndSmoothingSpreadsUpwards) {
  AudioVisualiser v(16000);
  auto bands = v.feed(vorsaline::testing::sine(1000, 16000, 512, 1.0));
  ASSERT_TRUE(bands);
  const std::vector<float>& b = *bands;
  // Smoothing runs in place from low to high with weights 0.15, 0.7, 0.15: band 5 becomes 0.15,
  // then band 6 is 0.7 * 1 + 0.15 * 0.15 = 0.7225. Band 15 takes no share from its neighbour.
  EXPECT_FLOAT_EQ(b[6], 0.7225f);
  EXPECT_NEAR(b[5], 0.15f, 1e-6);
  EXPECT_NEAR(b[7], 0.108375f, 1e-6);
  EXPECT_NEAR(b[8], 0.01625625f, 1e-6);
  for (int i = 9; i < 15; ++i) EXPECT_NEAR(b[static_cast<std::size_t>(i)], 0.15f * b[static_cast<std::size_t>(i - 1)], 1e-6) << i;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(b[static_cast<std::size_t>(i)], 0.0f) << i;
  EXPECT_EQ(b[15], 0.0f);
}

TEST(LevelMeter, LevelsRiseWithLoudnessAndStayWithinZeroToOne) {
  float previous = -1.0f;
  for (double amplitude : {0.01, 0.03, 0.1, 0.3}) {
    AudioVisualiser v(48000);
    auto bands = v.feed(vorsaline::testing::sine(1500, 48000, 2048, amplitude));
    ASSERT_TRUE(bands);
    float peak = *std::max_element(bands->begin(), bands->end());
    EXPECT_GT(peak, previous) << amplitude;
    for (float x : *bands) {
      EXPECT_GE(x, 0.0f);
      EXPECT_LE(x, 1.0f);
    }
    previous = peak;
  }
}

}  // namespace
}  // namespace src_audio_toolkit_visualizer_test
