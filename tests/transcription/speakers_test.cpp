// Speaker labels, reference clips and the take as WAV bytes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "src/managers/transcription/speakers.h"

namespace transcription_speakers_test {
namespace {

using vorsaline::TimedSegment;
using vorsaline::managers::KnownSpeaker;
using vorsaline::managers::label_speakers;
using vorsaline::managers::samples_to_wav_bytes;
using vorsaline::managers::SpeakerRoster;

// Start and end are in milliseconds. The text is the same throughout, as labelling is judged by
// times and speaker ids.
TimedSegment seg(std::uint64_t start, std::uint64_t end, std::optional<std::string> speaker) {
  return {start, end, "x", std::move(speaker)};
}

std::vector<std::optional<std::string>> speakers(const std::vector<TimedSegment>& segments) {
  std::vector<std::optional<std::string>> out;
  for (const auto& s : segments) out.push_back(s.speaker);
  return out;
}

// Numbers follow the order of first appearance: A and B become 1 and 2, the second A is 1 again,
// and blank or missing ids end up without a label. The next number is then 3.
TEST(SpeakerLabels, RawIdsBecomeNumberedLabelsThatContinueAcrossCalls) {
  SpeakerRoster roster;
  std::vector<TimedSegment> first = {seg(0, 10, "A"), seg(10, 20, "B"), seg(20, 30, "A"), seg(30, 40, "   "),
                                     seg(40, 50, std::nullopt)};
  label_speakers(roster, first, {});
  EXPECT_EQ(speakers(first), (std::vector<std::optional<std::string>>{"Speaker 1", "Speaker 2", "Speaker 1",
                                                                       std::nullopt, std::nullopt}));
  EXPECT_EQ(roster.next_number, 3u);
  EXPECT_TRUE(roster.known_speakers.empty()) << "no samples, no clips";

  roster.known_speakers.push_back({"Speaker 1", {}});
  // Raw ids count within one call only, so this A is a new voice and becomes Speaker 3. A name on
  // the roster is recognised with the spaces around it removed and keeps its number, even though
  // its clip is empty.
  std::vector<TimedSegment> second = {seg(0, 10, "A"), seg(10, 20, "C"), seg(20, 30, " Speaker 1 ")};
  label_speakers(roster, second, {});
  EXPECT_EQ(speakers(second), (std::vector<std::optional<std::string>>{"Speaker 3", "Speaker 4", "Speaker 1"}));
  EXPECT_EQ(roster.next_number, 5u);
}

TEST(SpeakerLabels, ClipsOfNewVoices) {
  // Sixty seconds at 16,000 samples a second, so one millisecond is 16 samples.
  const std::vector<float> samples(16000 * 60, 0.25f);
  SpeakerRoster roster;
  std::vector<TimedSegment> segments = {
      seg(0, 1900, "short"),            // 1.9 s: no clip
      seg(2000, 27000, "long"),         // 25 s: a 10 s clip from its start
      seg(27000, 28000, "long"),
      seg(57000, 62000, "past_end"),    // runs past the samples: 3 s remain, kept
      seg(59500, 61000, "too_little"),  // longest 1.5 s
  };
  label_speakers(roster, segments, samples);
  // All four voices get a number, but only two get a clip. The first voice used up Speaker 1
  // without one, so the clips belong to Speakers 2 and 3.
  ASSERT_EQ(roster.known_speakers.size(), 2u);
  EXPECT_EQ(roster.known_speakers[0].name, "Speaker 2");
  EXPECT_EQ(roster.known_speakers[0].clip.size(), 160'000u);
  EXPECT_EQ(roster.known_speakers[1].name, "Speaker 3");
  // 960,000 samples less the 912,000 before the start leave 48,000, which is 3 s of the 5 s
  // segment.
  EXPECT_EQ(roster.known_speakers[1].clip.size(), 16000u * 60 - 57000u * 16);
}

// The segment is 3.5 s long, but the samples end at 10 s and leave 1.5 s. The minimum length
// therefore has to be checked after the cut.
TEST(SpeakerLabels, ClipCutBelowTwoSecondsAtTheEndIsSkipped) {
  const std::vector<float> samples(16000 * 10, 0.25f);
  SpeakerRoster roster;
  std::vector<TimedSegment> segments = {seg(8500, 12000, "A")};
  label_speakers(roster, segments, samples);
  EXPECT_TRUE(roster.known_speakers.empty());
}

TEST(SpeakerLabels, RosterTakesNoMoreClipsOnceItHoldsFour) {
  const std::vector<float> samples(16000 * 60, 0.25f);
  // With three clips held, A takes the last place and B gets none; with four, neither is added.
  for (std::size_t already : {3u, 4u}) {
    SpeakerRoster roster;
    for (std::size_t i = 0; i < already; ++i) roster.known_speakers.push_back({"k" + std::to_string(i), {}});
    std::vector<TimedSegment> segments = {seg(0, 5000, "A"), seg(5000, 10000, "B")};
    label_speakers(roster, segments, samples);
    EXPECT_EQ(roster.known_speakers.size(), 4u) << already;
  }
}

// Samples start after the 44 header bytes and take two bytes each. Copying avoids a misaligned
// read; the value comes out in the machine's byte order, so this expects a little-endian one.
std::int16_t sample_at(const std::string& wav, std::size_t i) {
  std::int16_t v;
  std::memcpy(&v, wav.data() + 44 + 2 * i, 2);
  return v;
}

std::uint32_t u32_at(const std::string& wav, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, wav.data() + at, 4);
  return v;
}

TEST(WavBytes, HeaderAndSampleConversion) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto wav = samples_to_wav_bytes(std::vector<float>{1.0f, -1.0f, 0.5f, 2.0f, -2.0f, nan, -0.5f});
  ASSERT_TRUE(wav.has_value());
  // Seven samples of two bytes make 14 data bytes. The RIFF size below is 50, as it leaves out the
  // first 8 bytes of the file.
  ASSERT_EQ(wav->size(), 44u + 14u);
  EXPECT_EQ(wav->substr(0, 4), "RIFF");
  EXPECT_EQ(u32_at(*wav, 4), 36u + 14u);
  EXPECT_EQ(wav->substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(*wav, 16), 16u);
  EXPECT_EQ(u32_at(*wav, 24), 16000u);
  // Bytes per second: 16,000 samples of two bytes, which means one 16-bit channel.
  EXPECT_EQ(u32_at(*wav, 28), 32000u);
  EXPECT_EQ(wav->substr(36, 4), "data");
  EXPECT_EQ(u32_at(*wav, 40), 14u);
  // Values are limited to the range -1 to 1, scaled by 32767 and cut toward zero: 0.5 gives
  // 16383.5 and so 16383. Full negative is -32767, not -32768, and NaN becomes silence.
  const std::int16_t expected[] = {32767, -32767, 16383, 32767, -32767, 0, -16383};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_EQ(sample_at(*wav, i), expected[i]) << i;
}

// No samples is a valid take and not an error: the RIFF size keeps its fixed 36 and the data
// length is 0.
TEST(WavBytes, EmptyTakeIsAHeaderOnly) {
  auto wav = samples_to_wav_bytes({});
  ASSERT_TRUE(wav.has_value());
  ASSERT_EQ(wav->size(), 44u);
  EXPECT_EQ(u32_at(*wav, 4), 36u);
  EXPECT_EQ(u32_at(*wav, 40), 0u);
}

}  // namespace
}  // namespace transcription_speakers_test
