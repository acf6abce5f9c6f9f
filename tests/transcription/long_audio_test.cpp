// Cutting long takes at their quietest 50 ms and joining the pieces' results.
#include <gtest/gtest.h>

#include <numeric>

#include "src/long_audio.h"

namespace transcription_long_audio_test {
namespace {

using vorsaline::TimedSegment;
using vorsaline::long_audio::join_piece_results;
using vorsaline::long_audio::Piece;
using vorsaline::long_audio::PieceResult;
using vorsaline::long_audio::split_long_take;

// The samples alternate between two values of equal size, so no window is quieter than another
// unless a test makes it so.
std::vector<float> loud(std::size_t n) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = (i % 2 ? 0.5f : -0.5f);
  return x;
}

void expect_cover(const std::vector<Piece>& pieces, std::size_t n) {
  ASSERT_FALSE(pieces.empty());
  EXPECT_EQ(pieces.front().start, 0u);
  EXPECT_EQ(pieces.back().end, n);
  for (std::size_t i = 1; i < pieces.size(); ++i) EXPECT_EQ(pieces[i].start, pieces[i - 1].end);
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    // A cut is the middle of an 800-sample window lying between 150 s and 180 s after the piece's
    // start: 2,400,000 + 400 at the earliest and 2,879,200 + 400 at the latest.
    EXPECT_GE(pieces[i].end - pieces[i].start, 2'400'400u);
    EXPECT_LE(pieces[i].end - pieces[i].start, 2'879'600u);
  }
  // The last piece has no lower bound, as it is whatever remains, and it may fill the whole 180 s.
  EXPECT_LE(pieces.back().end - pieces.back().start, 2'880'000u);
}

TEST(LongAudio, TakesUpTo180SecondsAreOnePiece) {
  EXPECT_EQ(split_long_take(std::vector<float>(2'880'000)), (std::vector<Piece>{{0, 2'880'000}}));
  EXPECT_EQ(split_long_take(std::vector<float>(16)), (std::vector<Piece>{{0, 16}}));
  // An empty take still gives one piece, an empty one.
  EXPECT_EQ(split_long_take({}), (std::vector<Piece>{{0, 0}}));
}

TEST(LongAudio, OneSampleMoreGivesTwoPieces) {
  const auto pieces = split_long_take(loud(2'880'001));
  ASSERT_EQ(pieces.size(), 2u);
  expect_cover(pieces, 2'880'001);
}

TEST(LongAudio, SilenceIsCutAtTheLastWindowOfTheScan) {
  const auto pieces = split_long_take(std::vector<float>(3'000'000));
  ASSERT_EQ(pieces.size(), 2u);
  // With every window equally quiet the latest wins, which keeps the first piece as long as
  // possible.
  EXPECT_EQ(pieces[0].end, 2'879'600u);
}

TEST(LongAudio, CutFallsInTheQuietestWindow) {
  auto x = loud(3'200'000);
  // A quiet 50 ms window at 160 s (the 200th window of the scan), a quieter one at 170 s.
  for (std::size_t i = 2'560'000; i < 2'560'800; ++i) x[i] = 0.01f;
  for (std::size_t i = 2'720'000; i < 2'720'800; ++i) x[i] = 0.0f;
  const auto pieces = split_long_take(x);
  ASSERT_EQ(pieces.size(), 2u);
  // Sample 2,720,000 is at 170 s, and the cut goes 400 samples further, to the middle of the
  // silent window. The 479,600 samples left fit in one piece.
  EXPECT_EQ(pieces[0].end, 2'720'400u);
}

TEST(LongAudio, FourHundredSecondsGiveThreePiecesCoveringTheTake) {
  const std::size_t n = 400 * 16000;
  const auto pieces = split_long_take(loud(n));
  // Two pieces that end in a cut cover at most 5,759,200 of the 6,400,000 samples, and leave at
  // most 1,599,200, so the count is three wherever the cuts fall.
  ASSERT_EQ(pieces.size(), 3u);
  expect_cover(pieces, n);
}

TEST(LongAudio, JoinSkipsBlankTextsAndShiftsSegments) {
  const std::vector<Piece> pieces = {{0, 2'600'000}, {2'600'000, 3'000'000}, {3'000'000, 3'100'000}};
  const std::vector<PieceResult> results = {
      {" hello ", {{0, 500, "hello", std::nullopt}}},
      {"   ", {}},
      {"world", {{1000, 2500, "world", std::nullopt}}},
  };
  const auto joined = join_piece_results(results, pieces);
  // The texts are trimmed before joining, and the blank middle piece adds no second space.
  EXPECT_EQ(joined.text, "hello world");
  ASSERT_EQ(joined.segments.size(), 2u);
  EXPECT_EQ(joined.segments[0], (TimedSegment{0, 500, "hello", std::nullopt}));
  // 3,000,000 samples are 187,500 ms.
  EXPECT_EQ(joined.segments[1], (TimedSegment{188'500, 190'000, "world", std::nullopt}));
}

TEST(LongAudio, JoinShiftsBySampleOffsetInMilliseconds) {
  const auto joined =
      join_piece_results({{"a", {}}, {"b", {{1000, 2500, "b", std::nullopt}}}}, {{0, 2'600'000}, {2'600'000, 2'700'000}});
  ASSERT_EQ(joined.segments.size(), 1u);
  // 2,600,000 samples are 162,500 ms, so 1,000 becomes 163,500 and 2,500 becomes 165,000. The
  // shift comes from the piece's start, not from earlier segments, of which there are none.
  EXPECT_EQ(joined.segments[0].start_ms, 163'500u);
  EXPECT_EQ(joined.segments[0].end_ms, 165'000u);
}

}  // namespace
}  // namespace transcription_long_audio_test
