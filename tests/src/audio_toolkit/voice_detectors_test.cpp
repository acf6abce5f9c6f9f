// The two raw detectors on their own and, wrapped in the smoothing, on real recordings.
#include <gtest/gtest.h>

#include "src/audio_toolkit/vad/compact_vad.h"
#include "src/audio_toolkit/vad/silero_vad.h"
#include "src/audio_toolkit/vad/smoothed_vad.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/support/fixtures.h"

namespace src_audio_toolkit_voice_detectors_test {
namespace {

using namespace vorsaline::audio_toolkit::vad;
namespace vt = vorsaline::testing;

std::filesystem::path silero_model() { return vt::source_dir() / "resources/models/silero_vad_v4.onnx"; }

// Builds a detector behind the common interface. A model that fails to load is recorded as a test
// failure and gives null, so callers check the pointer before using it.
std::unique_ptr<VoiceActivityDetector> make(bool silero) {
  if (!silero) return std::make_unique<CompactVad>();
  auto d = SileroVad::create(silero_model());
  EXPECT_TRUE(d) << d.error();
  return d ? std::move(*d) : nullptr;
}

// A voiced-like sound: harmonics of 150 Hz shaped like a vowel.
std::vector<float> vowel(std::size_t n, double amplitude) {
  // The harmonics run from 150 to 3000 Hz, each weighted 1/h, with numbers 3 to 6 (450 to 900 Hz)
  // doubled. The weights add up to about 4.55, so after the division by 3 the peak cannot pass
  // about 1.52 times the amplitude.
  std::vector<float> s(n, 0.0f);
  for (int h = 1; h <= 20; ++h) {
    double weight = 1.0 / h * (h >= 3 && h <= 6 ? 2.0 : 1.0);
    auto part = vt::sine(150.0 * h, 16000, n, amplitude * weight / 3.0);
    for (std::size_t i = 0; i < n; ++i) s[i] += part[i];
  }
  return s;
}

TEST(VoiceDetectors, WrongFrameLengthIsRefusedWithTheLengths) {
  struct Case {
    bool silero;
    std::size_t length;
    std::string expected;
  } cases[] = {
      {true, 479, "expected 480 samples, got 479"},
      {true, 481, "expected 480 samples, got 481"},
      {false, 257, "expected 256 samples, got 257"},
      {false, 0, "expected 256 samples, got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto d = make(c.silero);
    ASSERT_TRUE(d);
    std::vector<float> frame(c.length, 0.0f);
    // Both entry points must refuse the frame with the same text, and an empty frame is refused
    // like any other wrong length.
    auto pushed = d->push_frame(frame);
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), c.expected);
    auto voiced = d->is_voice(frame);
    ASSERT_FALSE(voiced);
    EXPECT_EQ(voiced.error(), c.expected);
    // Through the smoothing the inner detector's text comes back unchanged.
    SmoothedVad smoothed(make(c.silero), 15, 15, 2);
    auto through = smoothed.push_frame(frame);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error(), c.expected);
  }
}

TEST(VoiceDetectors, ThresholdsAreStrictForSileroAndInclusiveForTheCompactDetector) {
  // nextafter gives the neighbouring float, so the limits are pinned to the last bit: 0.3 itself
  // is not speech for one detector, while 0.5 itself is for the other. NaN must count as no
  // speech, which a comparison written the other way round and negated would get wrong.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(SileroVad::is_speech_probability(0.3f));
  EXPECT_TRUE(SileroVad::is_speech_probability(std::nextafter(0.3f, 1.0f)));
  EXPECT_FALSE(SileroVad::is_speech_probability(nan));
  EXPECT_TRUE(CompactVad::is_speech_score(0.5f));
  EXPECT_FALSE(CompactVad::is_speech_score(std::nextafter(0.5f, 0.0f)));
  EXPECT_FALSE(CompactVad::is_speech_score(nan));
}

TEST(VoiceDetectors, RawDetectorsHoldNothingBackAndIgnoreTheHangover) {
  for (bool silero : {true, false}) {
    auto d = make(silero);
    ASSERT_TRUE(d);
    // The hangover belongs to the smoothing wrapper. A raw detector accepts the call through the
    // shared interface but must still report no withheld samples.
    d->set_hangover(40);
    EXPECT_FALSE(d->withheld_tail());
    EXPECT_FALSE(d->speech_status().speech_seen);
  }
}

TEST(VoiceDetectors, SileroResetReturnsToTheFreshState) {
  auto speech = vt::read_wav_mono(vt::fixture_path("speech_16k.wav"));
  // Guarantees enough audio for the 30 warm-up frames and the 10 compared ones, so no subspan
  // below runs past the end.
  ASSERT_GE(speech.size(), 480u * 40);
  auto fresh = SileroVad::create(silero_model());
  auto used = SileroVad::create(silero_model());
  ASSERT_TRUE(fresh && used);
  // Real speech moves the detector's internal state away from its start, so that a reset which
  // forgot part of it would show up in the comparison.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE((*used)->probability(std::span<const float>(speech).subspan(480u * i, 480)));
  (*used)->reset();
  for (std::size_t i = 0; i < 10; ++i) {
    // Both detectors get the same frames in step, and the probabilities must be exactly equal, not
    // just close. Ten frames also catch a leftover that only shows after the first result.
    auto frame = std::span<const float>(speech).subspan(480 * i, 480);
    EXPECT_EQ((*used)->probability(frame).value(), (*fresh)->probability(frame).value()) << i;
  }
}

TEST(VoiceDetectors, CompactRefusesNonFiniteSamplesWithoutChangingItsState) {
  auto tone = vowel(256 * 30, 0.2);
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    CompactVad with_bad, clean;
    std::vector<float> frame(256, 0.01f);
    frame[17] = bad;
    // The bad sample sits in the middle of the frame, so a detector that updated its state while
    // reading would already have changed by the time it refused. The scores that follow must match
    // those of a detector that never saw the frame.
    EXPECT_FALSE(with_bad.push_frame(frame));
    for (std::size_t i = 0; i < 30; ++i) {
      auto f = std::span<const float>(tone).subspan(256 * i, 256);
      EXPECT_EQ(with_bad.score(f).value(), clean.score(f).value()) << i;
    }
  }
}

TEST(VoiceDetectors, CompactScoresAClampedCopyButHandsOutTheCallersFrame) {
  CompactVad a, b;
  std::vector<float> quiet(256, 0.0f);
  // Both detectors get the same quiet lead-in, so any difference in the next score can come only
  // from the frame itself.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(a.score(quiet));
    ASSERT_TRUE(b.score(quiet));
  }
  // At amplitude 0.5 the vowel stays below about 0.76, so sample 40 is the only one that clamping
  // can touch.
  auto loud = vowel(256, 0.5);
  auto over = loud;
  auto clamped = loud;
  over[40] = 1.5f;
  clamped[40] = 1.0f;
  EXPECT_EQ(a.score(over).value(), b.score(clamped).value());

  CompactVad c;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c.score(quiet));
  auto pushed = c.push_frame(over);
  ASSERT_TRUE(pushed);
  ASSERT_TRUE(pushed->is_speech());
  // The result points at the caller's own memory, not at the clamped copy, so the frame has to
  // outlive the result. Sample 40 therefore still reads 1.5.
  EXPECT_EQ(pushed->samples().data(), over.data());
  EXPECT_EQ(pushed->samples()[40], 1.5f);
}

// A take of real speech with quiet background noise before, under and after it.
struct Take {
  std::string name;
  std::vector<float> samples;
  // Sample positions in the take; speech_end is one past the last speech sample.
  std::size_t speech_begin = 0, speech_end = 0;
};

std::vector<Take> takes() {
  std::vector<std::filesystem::path> files{vt::fixture_path("speech_16k.wav")};
  for (const auto& e : std::filesystem::directory_iterator("/usr/share/pocketsphinx/test/data/librivox")) {
    if (e.path().extension() == ".wav") files.push_back(e.path());
  }
  // A directory iterator promises no order, so sorting keeps the order of the takes the same from
  // run to run.
  std::sort(files.begin(), files.end());
  std::vector<Take> out;
  for (const auto& f : files) {
    int rate = 0;
    auto speech = vt::read_wav_mono(f, &rate);
    EXPECT_EQ(rate, 16000) << f;
    EXPECT_FALSE(speech.empty()) << f;
    // 24000 samples are 1.5 s at 16 kHz. The noise spans the whole take and the speech is added on
    // top, so there is no sudden change of background where the speech begins.
    Take t{f.filename().string(), vt::white_noise(24000 + speech.size() + 24000, 0.003), 24000, 24000 + speech.size()};
    for (std::size_t i = 0; i < speech.size(); ++i) t.samples[t.speech_begin + i] += speech[i];
    out.push_back(std::move(t));
  }
  return out;
}

TEST(VoiceDetectors, RawVerdictsFindTheSpeechAndNotTheNoiseAroundIt) {
  auto all = takes();
  ASSERT_GE(all.size(), 6u);
  for (bool silero : {true, false}) {
    for (const auto& t : all) {
      SCOPED_TRACE((silero ? "silero " : "compact ") + t.name);
      auto d = make(silero);
      ASSERT_TRUE(d);
      const std::size_t len = d->frame_len();
      std::size_t lead = 0, lead_voiced = 0, inside = 0, inside_voiced = 0;
      for (std::size_t at = 0; at + len <= t.samples.size(); at += len) {
        bool v = d->is_voice(std::span<const float>(t.samples).subspan(at, len)).value();
        // Only frames wholly before or wholly inside the speech are counted. A frame across a
        // boundary has no clear right answer, and those after the speech are left out too.
        if (at + len <= t.speech_begin) {
          ++lead;
          lead_voiced += v;
        } else if (at >= t.speech_begin && at + len <= t.speech_end) {
          ++inside;
          inside_voiced += v;
        }
      }
      // Multiplying avoids rounding in a division. With 480-sample frames the lead has 50 frames,
      // so 2 voiced ones pass (40 <= 50) and 3 fail (60 > 50). Inside the speech half is enough,
      // since recordings contain pauses.
      EXPECT_LE(lead_voiced * 20, lead) << lead_voiced << " of " << lead;
      EXPECT_GE(inside_voiced * 2, inside) << inside_voiced << " of " << inside;
    }
  }
}

TEST(VoiceDetectors, SmoothedSegmentsCoverTheSpeechAndStayNearIt) {
  for (bool silero : {true, false}) {
    for (const auto& t : takes()) {
      SCOPED_TRACE((silero ? "silero " : "compact ") + t.name);
      auto vad = SmoothedVad::with_standard_counts(make(silero));
      const std::size_t len = vad->frame_len();
      std::vector<bool> kept(t.samples.size(), false);
      for (std::size_t at = 0; at + len <= t.samples.size(); at += len) {
        auto r = vad->push_frame(std::span<const float>(t.samples).subspan(at, len));
        ASSERT_TRUE(r);
        if (!r->is_speech()) continue;
        // A speech result can hold earlier audio as well as the current frame, and it ends where
        // that frame ends. With end = 24480 and 1440 samples returned, positions 23040 to 24479
        // are marked. The size check comes first because the unsigned subtraction would otherwise
        // wrap.
        const std::size_t end = at + len;
        ASSERT_LE(r->samples().size(), end);
        for (std::size_t i = end - r->samples().size(); i < end; ++i) kept[i] = true;
      }
      // Nothing kept well away from the speech: prefill and hangover are 450 ms each.
      const std::size_t margin = 8000 + 2 * len;
      // For 480-sample frames the margin is 8960 samples, or 560 ms, so nothing before sample
      // 15040 may be kept. The margin is added to i rather than subtracted from speech_begin,
      // which keeps the unsigned values from wrapping.
      for (std::size_t i = 0; i < t.samples.size(); ++i) {
        if (i + margin < t.speech_begin || i > t.speech_end + margin) {
          ASSERT_FALSE(kept[i]) << "kept sample " << i << " outside the speech";
        }
      }
      // The middle of every recording is speech (their own pauses are short).
      std::size_t middle = 0, covered = 0;
      // Leaves out half a second at each end, where the segment may still be opening or closing.
      // At least nine tenths of the rest must be kept.
      for (std::size_t i = t.speech_begin + 8000; i + 8000 < t.speech_end; ++i) {
        ++middle;
        covered += kept[i];
      }
      EXPECT_GE(covered * 10, middle * 9) << covered << " of " << middle;
      EXPECT_TRUE(vad->speech_status().speech_seen);
    }
  }
}

TEST(VoiceDetectors, SilenceAndSteadyNoiseTakesOpenNoSegment) {
  struct Case {
    std::string what;
    std::vector<float> samples;
  } cases[] = {
      {"digital silence", std::vector<float>(48000, 0.0f)},
      {"quiet hiss", vt::white_noise(48000, 0.003)},
      {"loud hiss", vt::white_noise(48000, 0.1, 11)},
  };
  for (const auto& c : cases) {
    for (bool silero : {true, false}) {
      SCOPED_TRACE((silero ? "silero " : "compact ") + c.what);
      // A new detector for each case keeps one sound's state from influencing the next.
      auto vad = SmoothedVad::with_standard_counts(make(silero));
      const std::size_t len = vad->frame_len();
      for (std::size_t at = 0; at + len <= c.samples.size(); at += len) {
        auto r = vad->push_frame(std::span<const float>(c.samples).subspan(at, len));
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->is_speech()) << "frame at " << at;
      }
      // The status flag is checked apart from the frames, because it must also stay unset when no
      // frame was handed out as speech.
      EXPECT_FALSE(vad->speech_status().speech_seen);
    }
  }
}

}  // namespace
}  // namespace src_audio_toolkit_voice_detectors_test
