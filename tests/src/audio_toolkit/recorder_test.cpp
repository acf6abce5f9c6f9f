// The microphone recorder against the fake audio host: take lengths with and without resampling,
// the raw fallback, the silence watch, a second start, a failed stream, a pause nobody answers,
// and the open errors.
#include "src/audio_toolkit/audio/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>

#include "src/audio_toolkit/audio/resampler.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/src/audio_toolkit/fake_microphone.h"

namespace src_audio_toolkit_recorder_test {
namespace {

using namespace vorsaline::audio_toolkit;
using namespace vorsaline::audio_toolkit::audio;
using namespace std::chrono_literals;
namespace vt = vorsaline::testing;
using vorsaline::platform::FakeAudioHost;

// Speech is any frame with a sample louder than 0.5.
class LoudVad : public vad::VoiceActivityDetector {
 public:
  // A loud frame is handed back as speech and restarts the quiet count; a quiet one lengthens it.
  // The count is therefore of quiet frames in a row, not of the whole take.
  vorsaline::Result<vad::VadFrame> push_frame(std::span<const float> frame) override {
    if (loud(frame)) {
      seen_ = true;
      silent_ = 0;
      return vad::VadFrame::speech(frame);
    }
    ++silent_;
    return vad::VadFrame::noise();
  }
  // At 16 kHz, 480 samples are 30 ms. The expected lengths and silence times in these tests are
  // built from this frame size.
  std::size_t frame_len() const override { return 480; }
  // Judges a frame without touching the counters, unlike push_frame.
  vorsaline::Result<bool> is_voice(std::span<const float> frame) override { return loud(frame); }
  vad::SpeechStatus speech_status() const override { return {seen_, silent_}; }
  void reset() override {
    seen_ = false;
    silent_ = 0;
  }

 private:
  static bool loud(std::span<const float> f) {
    // One sample is enough, and the comparison is strict: takes at 0.9 count as speech, those at
    // 0.1 or 0.01 do not.
    return std::any_of(f.begin(), f.end(), [](float x) { return std::fabs(x) > 0.5f; });
  }
  bool seen_ = false;
  std::uint32_t silent_ = 0;
};

std::size_t count_lines(const vt::LogCapture& log, const std::string& text) {
  auto lines = log.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// A recorder on a fake 16 kHz (or other rate) microphone, with an audio thread that only answers
// pauses; the test hands over the samples of a take itself.
struct Rig {
  explicit Rig(std::uint32_t rate = 16000) : host(vt::fake_host_with_mic(rate)), recorder(host, std::nullopt) {}
  std::shared_ptr<FakeAudioHost> host;
  // Declared before the recorder, so it is already collecting when the recorder is built and still
  // exists when the recorder is destroyed.
  vt::LogCapture log;
  AudioRecorder recorder;
  // Declared last, so its thread is joined before the other members go away. Resetting it plays an
  // audio thread that has died.
  std::optional<vt::FakeFeeder> pacer;

  void open() {
    auto st = recorder.open(std::nullopt);
    ASSERT_TRUE(st) << st.error().message;
    // With zero samples per tick the stream callback runs every millisecond on an empty buffer:
    // enough to answer a pause, while adding nothing to the take.
    pacer.emplace(host, [](std::uint64_t) { return 0.0f; }, 0);
  }
  // Starts a take and waits until the worker has taken it up, so what is delivered next is in it.
  AckReceiver start(std::uint32_t silence_ms = 0, std::uint8_t vad_mode = 0, std::uint64_t id = 1) {
    // Earlier takes on the same rig have logged this line already, so the wait looks for a higher
    // count and not merely for the text.
    const std::size_t before = count_lines(log, "Cmd::Start processed");
    auto ack = recorder.start(id, silence_ms, vad_mode);
    EXPECT_TRUE(ack) << ack.error();
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (count_lines(log, "Cmd::Start processed") == before && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
    return ack ? std::move(*ack) : AckReceiver{};
  }
  // Faster than real time, but paced so the two-second ring never overflows.
  void deliver(const std::vector<float>& s) {
    for (std::size_t at = 0; at < s.size(); at += 320) {
      // The last part may be shorter: 1000 samples go out as 320, 320, 320 and 40.
      std::span<const float> part(s.data() + at, std::min<std::size_t>(320, s.size() - at));
      ASSERT_TRUE(host->deliver_input(part));
      // Twenty times faster than real time: a slow build's worker (a sanitizer's) still keeps up.
      if (at % 3200 == 0) std::this_thread::sleep_for(10ms);
    }
  }
  TakeAudio stop() {
    auto r = recorder.stop();
    EXPECT_TRUE(r) << r.error();
    return r ? std::move(*r) : TakeAudio{};
  }
};

// The values rise steadily and stay strictly between 0 and 1, so a lost, repeated or swapped
// sample is noticed and the audio cannot be confused with zero fill.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1) / static_cast<float>(n + 1);
  return v;
}

TEST(AudioRecorder, TakesAtTheDeviceRateAreCutIntoZeroFilledFrames) {
  struct Case {
    std::size_t fed;
    std::size_t returned;
  };
  // Lengths round up to whole frames of 480: 1000 samples need three frames, 1440 with 440 zeros
  // at the end, while 960 fit exactly and get no extra frame.
  for (Case c : {Case{100, 480}, Case{480, 480}, Case{960, 960}, Case{1000, 1440}, Case{16000, 16320}}) {
    SCOPED_TRACE(c.fed);
    Rig rig;
    rig.open();
    rig.start();
    auto fed = ramp(c.fed);
    rig.deliver(fed);
    auto take = rig.stop();
    ASSERT_EQ(take.samples.size(), c.returned);
    EXPECT_TRUE(std::equal(fed.begin(), fed.end(), take.samples.begin())) << "the take is the fed audio, in order";
    EXPECT_TRUE(std::all_of(take.samples.begin() + static_cast<std::ptrdiff_t>(c.fed), take.samples.end(),
                            [](float x) { return x == 0.0f; }));
    EXPECT_FALSE(take.raw_fallback);
    rig.recorder.close();
  }
}

TEST(AudioRecorder, A48kTakeCoversItsInputPlusTheConverterDelay) {
  Rig rig(48000);
  rig.open();
  rig.start();
  rig.deliver(vt::sine(440.0, 48000.0, 48000, 0.3));
  auto take = rig.stop();
  const std::size_t delay = FrameResampler::create(48000)->output_delay();
  const std::size_t expected = 16000 + delay;
  // Rounds up to whole frames: a length of 16100, for example, would become 34 frames, or 16320
  // samples.
  EXPECT_EQ(take.samples.size(), (expected + 479) / 480 * 480);
  // The middle of the take is the tone at its level (0.3 peak: rms 0.212).
  EXPECT_NEAR(vt::rms(take.samples.data() + 4000, 8000), 0.3 / std::sqrt(2.0), 0.01);
}

TEST(AudioRecorder, NoSpeechFoundGivesTheRawTakeOnlyWithinItsLimits) {
  struct Case {
    const char* what;
    std::size_t fed;
    float level;
    std::size_t returned;
    bool fallback;
  };
  // At level 0.1 the detector finds no speech. The 80000 samples of the first case fill 166 frames
  // and part of another, hence 167. The others must come back empty: too long, too short, or
  // nothing but zeros.
  for (Case c : {Case{"5 s of quiet sound", 80000, 0.1f, 167 * 480, true}, Case{"9 s passes the cap", 144000, 0.1f, 0, false},
                 Case{"0.2 s is too short", 3200, 0.1f, 0, false}, Case{"digital silence", 80000, 0.0f, 0, false}}) {
    SCOPED_TRACE(c.what);
    // Takes longer than the two-second ring need the worker to keep up with a feed faster than real
    // time; a machine too busy for that drops samples, and the take is fed again.
    std::optional<Rig> rig;
    TakeAudio take;
    for (int attempt = 0; attempt < 5; ++attempt) {
      // Building a new rig also starts a new log, so the check for dropped samples sees this
      // attempt alone.
      rig.emplace();
      rig->recorder.with_vad(std::make_unique<LoudVad>(), 15, 55);
      rig->open();
      rig->start(0, 1);
      rig->deliver(std::vector<float>(c.fed, c.level));
      take = rig->stop();
      if (!rig->log.contains("Microphone capture ring dropped")) break;
    }
    EXPECT_EQ(take.samples.size(), c.returned);
    EXPECT_EQ(take.raw_fallback, c.fallback);
    EXPECT_EQ(rig->log.contains("detector confirmed no speech in a 5.0 s take; sending the raw audio to the model"),
              c.fallback);
  }
}

TEST(AudioRecorder, DetectedSpeechIsKeptAndTheSilenceWatchFiresOnceAfterItsFrames) {
  Rig rig;
  std::atomic<int> notices{0};
  std::atomic<std::uint64_t> noticed_id{0};
  std::atomic<std::size_t> kept{0};
  rig.recorder.with_vad(std::make_unique<LoudVad>(), 15, 55)
      .with_samples_callback([&](std::span<const float> s) { kept += s.size(); })
      .with_silence_notifier([&](std::uint64_t id) {
        // The id is stored before the counter goes up, so a test that has seen the notice also
        // reads the id that belongs to it.
        noticed_id = id;
        ++notices;
      });
  auto wait_notice = [&] {
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (notices.load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
  };
  rig.open();
  rig.start(1000, 1, 42);
  rig.deliver(std::vector<float>(480 * 10, 0.9f));
  // 33 frames of 30 ms are 990 ms, just short of the 1000 ms asked for.
  rig.deliver(std::vector<float>(480 * 33, 0.01f));
  // Gives the worker time to go through the quiet frames; without it, a count of zero would prove
  // little.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(notices.load(), 0) << "33 quiet frames are not yet a second";
  // The quiet stretch passes one second at the 34th frame, 1020 ms, and runs on to 53 frames. The
  // count must still be 1 after that, so the notice does not repeat.
  rig.deliver(std::vector<float>(480 * 20, 0.01f));
  wait_notice();  // a stop disarms the watch before it drains what is left
  auto take = rig.stop();
  EXPECT_EQ(notices.load(), 1);
  EXPECT_EQ(noticed_id.load(), 42u);
  EXPECT_EQ(take.samples.size(), 480u * 10) << "only the loud frames are kept";
  EXPECT_EQ(kept.load(), take.samples.size()) << "the samples callback saw exactly the kept samples";

  // Without a silence time nothing is ever reported.
  notices = 0;
  rig.start(0, 1, 43);
  rig.deliver(std::vector<float>(480 * 10, 0.9f));
  // 60 quiet frames are 1.8 s, well past the time that raised the notice in the first take.
  rig.deliver(std::vector<float>(480 * 60, 0.01f));
  std::this_thread::sleep_for(100ms);
  rig.stop();
  EXPECT_EQ(notices.load(), 0);
}

TEST(AudioRecorder, ASecondStartDisconnectsTheFirstAcknowledgementAndDropsItsAudio) {
  Rig rig;
  rig.open();
  // The pacer's empty buffers have been arriving since the open, yet this acknowledgement is still
  // pending when the second start replaces it. The second one is received once real samples are
  // delivered.
  auto first = rig.start(0, 0, 1);
  auto second = rig.start(0, 0, 2);
  EXPECT_EQ(first.wait_for(1s), AckReceiver::Outcome::disconnected);
  auto fed = ramp(960);
  rig.deliver(fed);
  EXPECT_EQ(second.wait_for(2s), AckReceiver::Outcome::received);
  auto take = rig.stop();
  ASSERT_EQ(take.samples.size(), 960u);
  EXPECT_TRUE(std::equal(fed.begin(), fed.end(), take.samples.begin()));
}

TEST(AudioRecorder, AFailedStreamKeepsItsAudioAndStopsWithoutWaitingForAPause) {
  Rig rig;
  rig.open();
  rig.start();
  auto fed = ramp(4800);
  rig.deliver(fed);
  rig.pacer.reset();  // the audio thread is gone with the device
  // The pacer is already gone, so no callback could answer a pause. The recorder has to learn from
  // this error that waiting is pointless.
  ASSERT_TRUE(rig.host->report_input_error("device unplugged"));
  const auto t0 = std::chrono::steady_clock::now();
  auto take = rig.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_EQ(take.samples.size(), 4800u);
  EXPECT_TRUE(std::equal(fed.begin(), fed.end(), take.samples.begin())) << "nothing captured before the failure is lost";
  EXPECT_TRUE(rig.recorder.is_stream_lost());
  EXPECT_TRUE(rig.log.contains("not waiting 2s for a pause nobody can acknowledge"));
  // Lets the worker finish, so that the next start meets a closed channel.
  std::this_thread::sleep_for(30ms);
  auto again = rig.recorder.start(2, 0, 0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "sending on a closed channel");
  // Opening rebuilds the stream.
  ASSERT_TRUE(rig.recorder.open(std::nullopt));
  EXPECT_TRUE(rig.log.contains("Capture stream failed; rebuilding microphone stream"));
  EXPECT_FALSE(rig.recorder.is_stream_lost());
  // The rebuilt stream needs a running audio thread again, or the stop below would wait for a
  // pause that nobody answers.
  rig.pacer.emplace(rig.host, [](std::uint64_t) { return 0.0f; }, 0);
  rig.start();
  rig.deliver(fed);
  EXPECT_EQ(rig.stop().samples.size(), 4800u);
}

TEST(AudioRecorder, APauseNobodyAnswersEndsTheWorkerAfterTwoSecondsWithTheTake) {
  Rig rig;
  rig.open();
  rig.start();
  auto fed = ramp(960);
  rig.deliver(fed);
  // Unlike the failed-stream test, no error is reported, so the recorder can find out only by
  // waiting the full time.
  rig.pacer.reset();
  const auto t0 = std::chrono::steady_clock::now();
  auto take = rig.stop();
  const auto waited = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the whole wait was served; the upper one leaves room for a slow
  // machine.
  EXPECT_GE(waited, 2s);
  EXPECT_LT(waited, 4s);
  EXPECT_EQ(take.samples.size(), 960u);
  EXPECT_TRUE(rig.log.contains("Timed out waiting for the microphone callback to pause"));
  EXPECT_TRUE(rig.recorder.is_stream_lost());
}

TEST(AudioRecorder, OpenOnAHealthyRecorderKeepsItsDevice) {
  Rig rig;
  auto other = vt::add_fake_mic(*rig.host, "mic1", "Other Mic");
  rig.open();
  // Another microphone is asked for while the stream is healthy. The call succeeds but changes
  // nothing: the device is still "mic0" and one stream has been built in total.
  ASSERT_TRUE(rig.recorder.open(other));
  EXPECT_EQ(rig.recorder.device()->id, "mic0");
  EXPECT_EQ(rig.host->streams_built(), 1);
}

TEST(AudioRecorder, OpenAndCommandErrors) {
  {
    // This host has no devices, so the open fails before there is a stream, and later commands
    // must report a recorder that was never opened.
    auto host = std::make_shared<FakeAudioHost>();
    AudioRecorder r(host, std::nullopt);
    auto st = r.open(std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "No input device found");
    EXPECT_EQ(r.start(1, 0, 0).error(), "Recorder is not open");
    EXPECT_EQ(r.stop().error(), "Recorder is not open");
    EXPECT_FALSE(r.is_stream_lost());
  }
  struct Case {
    const char* build_error;
    OpenErrorKind kind;
  };
  for (Case c : {Case{"Permission denied by the sound server", OpenErrorKind::permission_denied},
                 Case{"device busy", OpenErrorKind::other}}) {
    auto host = vt::fake_host_with_mic();
    // The error kind is worked out from the host's text, and that text must also survive inside
    // the message given to the caller.
    host->fail_build(c.build_error);
    AudioRecorder r(host, std::nullopt);
    auto st = r.open(std::nullopt);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, c.kind);
    EXPECT_NE(st.error().message.find(c.build_error), std::string::npos) << st.error().message;
  }
}

// A sound server that never finishes opening the stream.
class HungHost : public FakeAudioHost {
 public:
  vorsaline::Result<std::unique_ptr<vorsaline::platform::InputStream>> build_input_stream(
      const vorsaline::platform::DeviceHandle& d, const vorsaline::platform::StreamConfig& c,
      vorsaline::platform::InputDataCallback on_data, vorsaline::platform::StreamErrorCallback on_error) override {
    std::unique_lock lock(m);
    // Blocks the thread that builds the stream. The flag in the predicate covers spurious wake-ups
    // as well as a release that comes before the wait.
    cv.wait(lock, [&] { return released; });
    return FakeAudioHost::build_input_stream(d, c, std::move(on_data), std::move(on_error));
  }
  void release() {
    {
      std::lock_guard lock(m);
      released = true;
    }
    cv.notify_all();
  }
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
};

TEST(AudioRecorder, ASoundServerThatNeverAnswersFailsTheOpenAfterFiveSeconds) {
  auto host = std::make_shared<HungHost>();
  host->set_default_input(vt::add_fake_mic(*host, "mic0", "Mic"));
  AudioRecorder r(host, std::nullopt);
  const auto t0 = std::chrono::steady_clock::now();
  auto st = r.open(std::nullopt);
  // Two seconds of slack on top of the five-second limit, for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 7s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "Microphone did not start within 5 s");
  EXPECT_EQ(r.start(1, 0, 0).error(), "Recorder is not open");
  // Without this the worker would stay blocked inside the host's build call for good.
  host->release();  // the late worker ends by itself
}

TEST(AudioRecorder, PermissionDeniedTexts) {
  struct Case {
    const char* text;
    bool denied;
  };
  // Letter case does not matter, a code inside the text is enough without either phrase, and an
  // empty text is not a denial.
  for (Case c : {Case{"Access Is Denied", true}, Case{"pErMiSsIoN dEnIeD", true}, Case{"error 0x80070005", true},
                 Case{"device is busy", false}, Case{"", false}}) {
    EXPECT_EQ(is_permission_denied_error(c.text), c.denied) << c.text;
  }
}

}  // namespace
}  // namespace src_audio_toolkit_recorder_test
