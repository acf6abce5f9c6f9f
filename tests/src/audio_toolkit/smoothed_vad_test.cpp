/*
 * Checks how SmoothedVad turns per-frame verdicts into speech segments, using a detector that
 * reads its verdicts from a script. Harness.run queues the letters, pushes one numbered frame per
 * letter and reads the numbers back from the answers, which shows when a segment opens, which
 * earlier frames it releases and when it closes. Detector script, smoother state and frame
 * numbering all carry over from one run to the next within a Harness. The expected values rest on
 * 15 prefill, 15 hangover and 2 onset frames unless a test changes them.
 */
#include "src/audio_toolkit/vad/smoothed_vad.h"

#include <deque>

#include <gtest/gtest.h>

namespace src_audio_toolkit_smoothed_vad_test {
namespace {

using namespace vorsaline::audio_toolkit::vad;

// Answers a scripted verdict per frame: 'v' voiced, '.' not voiced, 'e' an error.
class ScriptedDetector : public VoiceActivityDetector {
 public:
  explicit ScriptedDetector(int* resets) : resets_(resets) {}
  void script(const std::string& s) { script_.insert(script_.end(), s.begin(), s.end()); }
  // Takes its verdict from is_voice, so either call uses up one script letter; calling both for
  // one frame would put the script out of step.
  vorsaline::Result<VadFrame> push_frame(std::span<const float> frame) override {
    auto v = is_voice(frame);
    if (!v) return vorsaline::fail(v.error());
    return *v ? VadFrame::speech(frame) : VadFrame::noise();
  }
  std::size_t frame_len() const override { return 480; }
  vorsaline::Result<bool> is_voice(std::span<const float>) override {
    // An exhausted script goes on answering "not voiced".
    char c = script_.empty() ? '.' : script_.front();
    if (!script_.empty()) script_.pop_front();
    if (c == 'e') return vorsaline::fail("inner detector failed");
    return c == 'v';
  }
  void reset() override { ++*resets_; }

 private:
  std::deque<char> script_;
  // Points at a counter owned by the test, which must outlive the detector.
  int* resets_;
};

// Frames carry their number in every sample, so an answer shows which frames it holds.
struct Harness {
  int resets = 0;
  // Not owning: vad holds the detector. It must stay declared before vad, because members are
  // initialised in declaration order and d.get() has to run before d is moved away.
  ScriptedDetector* inner;
  SmoothedVad vad;
  int next = 0;

  Harness() : Harness(std::make_unique<ScriptedDetector>(&resets)) {}
  explicit Harness(std::unique_ptr<ScriptedDetector> d) : inner(d.get()), vad(std::move(d), 15, 15, 2) {}

  // Pushes one frame per script letter; answers, per frame, the frame numbers handed out.
  std::vector<std::vector<int>> run(const std::string& s) {
    // Errors and noise both come back as an empty list, so a test that needs the error must call
    // push_frame itself.
    inner->script(s);
    std::vector<std::vector<int>> out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      std::vector<float> frame(480, static_cast<float>(next++));
      auto r = vad.push_frame(frame);
      std::vector<int> got;
      if (r && r->is_speech()) {
        // One answer may hold several frames joined together; the first sample of each 480 gives
        // its number.
        for (std::size_t k = 0; k < r->samples().size(); k += 480) got.push_back(static_cast<int>(r->samples()[k]));
      }
      out.push_back(got);
    }
    return out;
  }
};

// Half open: range(6, 22) is 6 to 21.
std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST(SmoothedVad, CountsComeFromMillisecondsAndTheFrameLength) {
  // Counts round up at 16 samples per millisecond: 450 ms is 7200 samples, exactly 15 frames of
  // 480, but 28.125 frames of 256, hence 29.
  std::tuple<std::size_t, std::size_t, std::size_t> cases[] = {
      {450, 480, 15}, {450, 256, 29}, {60, 480, 2}, {60, 256, 4}, {1650, 480, 55}, {1650, 256, 104}, {1000, 480, 34}};
  for (auto [ms, len, frames] : cases) EXPECT_EQ(frames_for_ms(ms, len), frames) << ms << " ms, " << len;
  int resets = 0;
  auto vad = SmoothedVad::with_standard_counts(std::make_unique<ScriptedDetector>(&resets));
  EXPECT_EQ(vad->prefill_frames(), 15u);
  EXPECT_EQ(vad->hangover_frames(), 15u);
  EXPECT_EQ(vad->onset_frames(), 2u);
  EXPECT_EQ(vad->frame_len(), 480u);
}

TEST(SmoothedVad, LoneVoicedFrameNeverOpensASegment) {
  Harness h;
  for (const auto& got : h.run("....v....v...v.....")) EXPECT_TRUE(got.empty());
  // Voiced frames alone don't set speech_seen; the onset has to be completed.
  EXPECT_FALSE(h.vad.speech_status().speech_seen);
}

TEST(SmoothedVad, OnsetReleasesThePrefillAndHangoverRunsFifteenFrames) {
  Harness h;
  // Frames 20 and 21 are voiced. Frame 20 is only half an onset and is held back; frame 21 opens
  // the segment, frames 22 to 36 use up the hangover, and 37 is the first one withheld.
  auto out = h.run(std::string(20, '.') + "vv" + std::string(16, '.'));
  for (int i = 0; i < 21; ++i) EXPECT_TRUE(out[static_cast<std::size_t>(i)].empty()) << i;
  EXPECT_EQ(out[21], range(6, 22));  // 16 frames (480 ms) ending with the current one
  for (int i = 22; i < 37; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], std::vector<int>{i}) << i;
  EXPECT_TRUE(out[37].empty());
}

TEST(SmoothedVad, VoicedFrameInsideASegmentReloadsTheHangover) {
  Harness h;
  // The voiced frame 12 starts the 15 hangover frames afresh, so speech lasts to frame 27. Without
  // the reload it would end at 16.
  auto out = h.run("vv" + std::string(10, '.') + "v" + std::string(16, '.'));
  EXPECT_EQ(out[1], range(0, 2));
  for (int i = 2; i < 28; ++i) EXPECT_EQ(out[static_cast<std::size_t>(i)], std::vector<int>{i}) << i;
  EXPECT_TRUE(out[28].empty());
}

TEST(SmoothedVad, NewOnsetWithinTheRingHandsOutHangoverFramesAgain) {
  Harness h;
  // Segment 0..16 (hangover to frame 16), closes at 17, reopens at 18-19.
  auto out = h.run("vv" + std::string(16, '.') + "vv");
  EXPECT_TRUE(out[17].empty());
  // Closing does not empty the ring, which holds 15 prefill frames and the current one. Anyone
  // joining segments this close together gets the repeated frames twice.
  EXPECT_EQ(out[19], range(4, 20));  // frames 4..16 were already handed out once
}

TEST(SmoothedVad, SpeechStatusCountsNonVoicedFramesSinceTheLastVoicedOne) {
  Harness h;
  EXPECT_FALSE(h.vad.speech_status().speech_seen);
  // The count starts after the second "v", so only the last three frames add to it, not the three
  // before the onset.
  h.run("...vv...");
  EXPECT_TRUE(h.vad.speech_status().speech_seen);
  EXPECT_EQ(h.vad.speech_status().silent_frames, 3u);
  h.run(std::string(30, '.'));
  EXPECT_EQ(h.vad.speech_status().silent_frames, 33u);  // keeps growing after the segment closed
  h.vad.reset();
  EXPECT_FALSE(h.vad.speech_status().speech_seen);
  // The smoother's reset must reach the inner detector, exactly once.
  EXPECT_EQ(h.resets, 1);
}

TEST(SmoothedVad, WithheldTailCountsFramesAfterTheLastOneHandedOut) {
  // The expected values are frames, voiced, onset counter, hangover counter and in_speech. In
  // "vv..." all is handed out and 15 - 3 = 12 hangover frames remain. In the second script frames
  // 17 and 18 are withheld, one of them voiced. In "v.v" the gap restarts the onset, so two voiced
  // frames leave a counter of 1.
  struct Case {
    std::string script;
    WithheldTail expected;
  } cases[] = {
      {"vv...", {0, 0, 0, 12, true}},
      {"vv" + std::string(16, '.') + "v", {2, 1, 1, 0, false}},
      {"...", {3, 0, 0, 0, false}},
      {"v.v", {3, 2, 1, 0, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Harness h;
    h.run(c.script);
    auto tail = h.vad.withheld_tail();
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->frames, c.expected.frames);
    EXPECT_EQ(tail->voiced, c.expected.voiced);
    EXPECT_EQ(tail->onset_counter, c.expected.onset_counter);
    EXPECT_EQ(tail->hangover_counter, c.expected.hangover_counter);
    EXPECT_EQ(tail->in_speech, c.expected.in_speech);
  }
}

TEST(SmoothedVad, SetHangoverChangesHowLongSpeechRunsOn) {
  Harness h;
  h.vad.set_hangover(3);
  // Frames 2, 3 and 4 are the three hangover frames; frame 5 is withheld.
  auto out = h.run("vv....");
  EXPECT_EQ(out[4], std::vector<int>{4});
  EXPECT_TRUE(out[5].empty());
  EXPECT_EQ(h.vad.hangover_frames(), 3u);
}

TEST(SmoothedVad, InnerErrorIsPassedBackAndItsFrameStaysInTheRingNotVoiced) {
  Harness h;
  h.inner->script("e");
  std::vector<float> frame(480, 0.0f);
  auto r = h.vad.push_frame(frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "inner detector failed");
  auto tail = h.vad.withheld_tail();
  // The failed frame still counts as withheld audio, so a later onset could release it.
  EXPECT_EQ(tail->frames, 1u);
  EXPECT_EQ(tail->voiced, 0u);
}

TEST(SmoothedVad, ResetForgetsTheRingAndTheSegment) {
  Harness h;
  h.run("vv...");
  h.vad.reset();
  auto tail = h.vad.withheld_tail();
  EXPECT_EQ(tail->frames, 0u);
  EXPECT_FALSE(tail->in_speech);
  EXPECT_EQ(tail->hangover_counter, 0u);
  auto out = h.run("vv");
  // Numbering goes on at 5 after the five earlier frames; a ring that survived the reset would
  // answer 0 to 6.
  EXPECT_EQ(out[1], range(5, 7));  // only frames pushed after the reset
}

}  // namespace
}  // namespace src_audio_toolkit_smoothed_vad_test
