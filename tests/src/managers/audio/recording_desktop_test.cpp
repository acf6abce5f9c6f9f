// The recording manager against the test session's real PulseAudio server: a pipe source fed in
// real time stands in for the microphone, and the null sink "nullsink" is the default output
// whose mute flag is checked.
#include <fcntl.h>
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/pulse_audio_host.h"
#include "src/base/scheduler.h"
#include "src/managers/audio.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/src/audio_toolkit/pulse_test_util.h"
#include "tests/src/managers/audio/manager_test_util.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace src_managers_audio_recording_desktop_test {
namespace {

using namespace vorsaline;
using namespace vorsaline::managers;
using namespace std::chrono_literals;
namespace vt = vorsaline::testing;

using vt::Feeder;
using vt::pactl;

// A failed pactl call also reads as not muted, so a check that expects false does not prove that
// the server answered.
bool nullsink_muted() {
  auto out = pactl("get-sink-mute nullsink");
  return out && out->find("yes") != std::string::npos;
}

std::vector<float> to_float(const std::vector<std::int16_t>& s) {
  std::vector<float> f(s.size());
  // Dividing by 32768 maps -32768 to exactly -1 and keeps 32767 just below 1.
  for (std::size_t i = 0; i < s.size(); ++i) f[i] = static_cast<float>(s[i]) / 32768.0f;
  return f;
}

// Builds everything one take needs. Members are destroyed in reverse order, so the rig lets go of
// the manager first, while the hooks, the settings its callbacks point into, the host and the
// scheduler still exist. Keep manager last when adding members.
struct Rig {
  explicit Rig(const std::string& tag, bool mute = false) : mic(tag, 16000, 1, "RecMic") {
    EXPECT_TRUE(mic.loaded());
    auto h = platform::PulseAudioHost::connect("vorsaline-recorder-tests");
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(h) << h.error();
    host = std::move(*h);
    // Written before the manager is created, so it finds the test microphone and the mute choice
    // from its first read.
    store.change([&](settings::AppSettings& s) {
      s.selected_microphone = mic.description();
      s.mute_while_recording = mute;
    });
    hooks = std::make_shared<vt::RecordingHooksLog>();
    manager = *AudioRecordingManager::create(host, hooks, store.access(), scheduler);
  }
  Scheduler scheduler{"test", system_clock()};
  vt::PipeSource mic;
  std::shared_ptr<platform::AudioHost> host;
  vt::MemorySettings store;
  std::shared_ptr<vt::RecordingHooksLog> hooks;
  std::shared_ptr<AudioRecordingManager> manager;
};

TEST(RecordingOnPulse, ATakeRecordsTheFedSpeech) {
  SF_INFO info{};
  auto fed = vt::read_s16(vt::fixture_path("speech_16k.wav"), info);
  ASSERT_FALSE(fed.empty());
  Rig rig("take");
  auto ack = rig.manager->try_start_recording("transcribe", 0);
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_EQ(rig.manager->recording_microphone(), std::optional<std::string>(rig.mic.description()));
  Feeder feeder(rig.mic.fifo(), fed);
  ASSERT_EQ(ack->wait_for(10s), audio_toolkit::audio::AckReceiver::Outcome::received);
  // Bounds the wait, so a stalled pipe ends in a failed comparison and not in a hanging test.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!feeder.finished() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  // The feeder being done means the samples are in the pipe, not yet in the recorder; the pause
  // lets the tail arrive before the stop.
  std::this_thread::sleep_for(300ms);
  auto take = rig.manager->stop_recording("transcribe", rig.manager->cancel_generation());
  ASSERT_TRUE(take);
  auto reference = to_float(fed);
  // 1600 samples are 100 ms at 16 kHz, the most that may be missing at the edges.
  ASSERT_GE(take->samples.size(), reference.size() - 1600);
  auto a = vt::best_alignment(reference, take->samples, 400);
  EXPECT_GT(a.correlation, 0.999) << "the take is the fed speech";
  EXPECT_GT(rig.hooks->journaled.load(), reference.size() - 1600) << "the journal received the kept samples";
}

TEST(RecordingOnPulse, UnpluggingMidTakeKeepsWhatWasCapturedAndTheNextTakeReopens) {
  SF_INFO info{};
  auto fed = vt::read_s16(vt::fixture_path("speech_16k.wav"), info);
  Rig rig("unplug");
  vt::LogCapture log;
  auto ack = rig.manager->try_start_recording("transcribe", 0);
  ASSERT_TRUE(ack) << ack.error();
  std::size_t before_unplug = 0;
  {
    // The block ends the feeder before the source is unloaded, so nothing writes to the pipe while
    // the microphone disappears.
    Feeder feeder(rig.mic.fifo(), fed);
    ASSERT_EQ(ack->wait_for(10s), audio_toolkit::audio::AckReceiver::Outcome::received);
    // One second of speech at 16 kHz, enough to compare afterwards.
    feeder.wait_until_fed(16000);
    std::this_thread::sleep_for(200ms);  // let the server hand over what it has
    // Read after the pause, since feeding goes on meanwhile; this count is what the take is
    // measured against.
    before_unplug = feeder.fed();
  }
  rig.mic.unload();
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (!rig.manager->is_stream_dead() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(rig.manager->is_stream_dead());
  const auto t0 = std::chrono::steady_clock::now();
  auto take = rig.manager->stop_recording("transcribe", rig.manager->cancel_generation());
  // Stopping normally waits for a pause in the speech, and a dead stream can never deliver one.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms) << "no wait for a pause the lost stream cannot give";
  ASSERT_TRUE(take);
  EXPECT_TRUE(log.contains("Microphone backend reported a stream error; it will be rebuilt"));
  auto reference = to_float(fed);
  // Cut to the part that was fed, because speech after the unplug cannot be in the take. The check
  // below allows 320 samples, or 20 ms, to be missing.
  reference.resize(before_unplug);
  ASSERT_GE(take->samples.size(), before_unplug - 320) << "every sample fed before the unplug is in the take";
  auto a = vt::best_alignment(reference, take->samples, 400);
  EXPECT_GT(a.correlation, 0.999);

  // With the microphone gone, the next take records from the default source.
  EXPECT_TRUE(rig.manager->try_start_recording("transcribe", 0));
  EXPECT_TRUE(log.contains("'" + rig.mic.description() + "' is not among the input devices right now"));
  rig.manager->cancel_recording();
}

TEST(RecordingOnPulse, TheNullSinksMuteIsRestoredAfterATakeACancelAndAnError) {
  // The mute flag belongs to the shared server and not to a rig, so the sink is claimed for the
  // whole test.
  vt::NullSinkLock sink_lock;
  SF_INFO info{};
  auto fed = vt::read_s16(vt::fixture_path("speech_16k.wav"), info);
  enum class End { stop, cancel, error };
  // Three endings times two starting states make six runs, since restoring means returning to the
  // earlier state and not simply unmuting.
  for (End end : {End::stop, End::cancel, End::error}) {
    for (bool muted_before : {false, true}) {
      SCOPED_TRACE(fmt::format("end {} muted before {}", static_cast<int>(end), muted_before));
      // Set before the rig exists, so this is the state the manager finds when it mutes.
      ASSERT_TRUE(pactl(fmt::format("set-sink-mute nullsink {}", muted_before ? 1 : 0)));
      Rig rig(fmt::format("mute{}{}", static_cast<int>(end), muted_before), true);
      auto ack = rig.manager->try_start_recording("transcribe", 0);
      ASSERT_TRUE(ack) << ack.error();
      Feeder feeder(rig.mic.fifo(), fed);
      ASSERT_EQ(ack->wait_for(10s), audio_toolkit::audio::AckReceiver::Outcome::received);
      // Muting is a separate step after the acknowledgement, tied to the current take by its
      // epoch.
      rig.manager->apply_mute(rig.manager->recording_epoch());
      EXPECT_TRUE(nullsink_muted());
      switch (end) {
        case End::stop:
          // A normal stop leaves the output muted until remove_mute is called; cancelling restores
          // it by itself.
          rig.manager->stop_recording("transcribe", rig.manager->cancel_generation());
          rig.manager->remove_mute();
          break;
        case End::cancel: rig.manager->cancel_recording(); break;
        case End::error:
          // The microphone goes away; the stream's next opening restores the output.
          rig.mic.unload();
          for (int i = 0; i < 500 && !rig.manager->is_stream_dead(); ++i) std::this_thread::sleep_for(10ms);
          rig.manager->start_microphone_stream();
          break;
      }
      EXPECT_EQ(nullsink_muted(), muted_before);
      rig.manager->stop_microphone_stream();
      // Closing the stream afterwards must not disturb the restored state.
      EXPECT_EQ(nullsink_muted(), muted_before);
    }
  }
  // The last run starts muted and restores that, so the sink has to be unmuted here for whatever
  // uses it next.
  pactl("set-sink-mute nullsink 0");
}

}  // namespace
}  // namespace src_managers_audio_recording_desktop_test
