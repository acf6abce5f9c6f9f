// The take's microphone watch over the fake microphone and a manual clock: what kind of device
// records (unknown when it cannot be found), no audio yet, a 2 s gap, exact zeros from the start
// (3 s; 8 s on Bluetooth), exact zeros after speech (5 s on a physical device, never on the sound
// server's own sources), a failed stream, and a take that ends first. Each ending stores its cause,
// sounds the alert without waiting for it and presses the take's own binding.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_audio_host.h"
#include "platform/fake/fake_frontmost_app.h"
#include "src/app/core_dictation_host.h"
#include "src/actions/interruption.h"
#include "src/actions/transcribe_action.h"
#include "src/managers/audio.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/src/audio_toolkit/fake_microphone.h"
#include "tests/src/managers/audio/manager_test_util.h"
#include "tests/src/paste_stage/fake_dictation_host.h"
#include "tests/support/fixtures.h"

namespace vorsaline::testing {
namespace src_actions_interruption_watch_test {
namespace {

using namespace std::chrono_literals;
using interruption::InterruptionCause;
using platform::MicKind;

// The host's interruption state reads the host's manual clock, as the watch's timers do.
class WatchHost : public FakeDictationHost {
 public:
  WatchHost() { spawn_inline = false; }
  ~WatchHost() override { scheduler.shutdown(); }
  interruption::InterruptionState& interruption_state() override { return state; }
  interruption::InterruptionState state{manual_clock};
};

// The frames' times and levels reach the watch as in the program; the test counts them, so it
// moves the clock only once the audio it delivered has been noted.
class WatchHooks : public RecordingHooksLog {
 public:
  explicit WatchHooks(interruption::InterruptionState& state) : state_(state) {}
  void emit_mic_level(std::vector<float>) override {
    state_.note_frame();
    ++deliveries;
  }
  void note_signal(float level) override {
    state_.note_signal(level);
    ++frames;
  }
  std::atomic<int> deliveries{0};
  std::atomic<int> frames{0};

 private:
  interruption::InterruptionState& state_;
};

enum class Audio { none, zeros, speech };

struct Rig {
  explicit Rig(MicKind kind, std::optional<std::string> chosen = std::nullopt, bool kind_fails = false) {
    audio = std::make_shared<platform::FakeAudioHost>();
    for (auto [id, name, k] : {std::tuple{"other", "Other Mic", MicKind::Unknown}, std::tuple{"mic0", "Desk Mic", kind}}) {
      platform::FakeDevice d;
      d.handle = platform::DeviceHandle{id, false};
      d.name = name;
      d.default_input = platform::StreamConfig{1, 16000, std::nullopt, platform::SampleFormat::F32};
      d.input_ranges = {platform::SupportedConfigRange{1, 1, 192000, std::nullopt, platform::SampleFormat::F32}};
      d.kind = k;
      d.kind_fails = kind_fails && std::string_view(id) == "mic0";
      audio->add_device(d);
    }
    platform::FakeDevice speakers;
    speakers.handle = platform::DeviceHandle{"speakers", true};
    speakers.name = "Speakers";
    speakers.default_output = platform::StreamConfig{1, 48000, std::nullopt, platform::SampleFormat::F32};
    speakers.output_ranges = {platform::SupportedConfigRange{1, 1, 192000, std::nullopt, platform::SampleFormat::F32}};
    audio->add_device(speakers);
    audio->set_default_output(speakers.handle);
    audio->set_default_input(platform::DeviceHandle{chosen ? "other" : "mic0", false});
    if (chosen) store.change([&](settings::AppSettings& s) { s.selected_microphone = *chosen; });
    // The alert plays on the fake host's speakers; the build made its sound.
    host.feedback_context.host = audio;
    host.feedback_context.resolve_resource = [](const std::string& rel) -> Result<std::filesystem::path> {
      return build_dir() / rel;
    };
    host.feedback_context.settings = [this] { return store.access().get(); };
    hooks = std::make_shared<WatchHooks>(host.state);
    auto m = managers::AudioRecordingManager::create(audio, hooks, store.access(), host.scheduler);
    EXPECT_TRUE(m) << m.error();
    host.recording = *m;
  }
  ~Rig() { host.scheduler.shutdown(); }

  void start() {
    actions::transcribe_start(host, "transcribe", "ctrl+space");
    ASSERT_TRUE(host.recording->is_recording());
    // The device is looked up, then the polls are armed.
    host.scheduler.drain();
    ASSERT_EQ(host.scheduler.pending_timers(), 1u);
  }

  // 100 ms of the take: its audio reaches the watch, then the clock moves on and due polls run.
  // The audio is three frames of the voice detector, less than the recorder drains at once and
  // more than one level window: one delivery of levels and three frames each time.
  void step(Audio what) {
    if (what != Audio::none) {
      std::vector<float> chunk(768, what == Audio::speech ? 0.1f : 0.0f);
      ASSERT_TRUE(audio->deliver_input(chunk));
      ++deliveries;
      frames += 3;
      for (int i = 0; i < 2500 && (hooks->deliveries.load() < deliveries || hooks->frames.load() < frames); ++i)
        std::this_thread::sleep_for(2ms);
      ASSERT_EQ(hooks->deliveries.load(), deliveries) << "the audio never reached the watch";
      ASSERT_EQ(hooks->frames.load(), frames);
    }
    host.manual_clock.advance(100ms);
    elapsed += 100ms;
    // A poll now due runs before the next step: its next one counts from this reading of the clock.
    for (auto wake = host.manual_clock.next_wake(); wake && *wake <= host.manual_clock.now();
         wake = host.manual_clock.next_wake())
      std::this_thread::sleep_for(1ms);
    host.scheduler.drain();
  }
  // Steps with this audio until the watch ends the take or the time is up; the time it ended at.
  std::optional<std::chrono::milliseconds> run(Audio what, std::chrono::milliseconds limit) {
    const auto until = elapsed + limit;
    while (elapsed < until) {
      step(what);
      if (!host.inputs.empty()) return elapsed;
    }
    return std::nullopt;
  }

  // First, so that it goes last: the recorder's thread may still log while the host shuts it down.
  LogCapture log;
  WatchHost host;
  std::shared_ptr<platform::FakeAudioHost> audio;
  MemorySettings store;
  std::shared_ptr<WatchHooks> hooks;
  std::chrono::milliseconds elapsed{0};
  int deliveries = 0;
  int frames = 0;
};

// The cause is stored, the alert started without waiting for it, and the take ended by a
// programmatic toggle press of its own binding.
void expect_press(Rig& rig, std::string_view shortcut, InterruptionCause cause) {
  ASSERT_EQ(rig.host.inputs.size(), 1u);
  const auto calls = rig.host.call_log();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[calls.size() - 2], "spawn") << "the alert starts before the press";
  EXPECT_EQ(calls.back(), fmt::format("send_input transcribe {}", shortcut));
  ASSERT_FALSE(rig.host.spawned.empty());
  EXPECT_TRUE(rig.audio->played().empty()) << "the watch does not wait for the alert";
  rig.host.spawned.back()();
  EXPECT_FALSE(rig.audio->played().empty()) << "the interrupted alert never sounded";
  EXPECT_TRUE(rig.log.contains("[alert] interrupted alert -> device=system default"));
  const auto& press = rig.host.inputs[0];
  EXPECT_EQ(press.binding_id, "transcribe");
  EXPECT_EQ(press.shortcut, shortcut);
  EXPECT_TRUE(press.pressed);
  EXPECT_TRUE(press.programmatic);
  EXPECT_EQ(press.activation, settings::ShortcutActivation::toggle);
  EXPECT_EQ(press.hold_threshold, shortcut::HoldThreshold{});
  EXPECT_EQ(rig.host.state.take_cause(), cause);
  EXPECT_EQ(rig.host.scheduler.pending_timers(), 0u) << "the watch ends with the take it ended";
}

TEST(MicrophoneWatch, OnlyZerosFromTheStartEndTheTakeAsSilentAfterTheKindsGrace) {
  struct Case {
    MicKind kind;
    std::optional<std::string> chosen;  // the microphone picked by name, else the default input
    std::chrono::milliseconds grace;
    std::string_view watching;
  };
  for (const Case& c : {Case{MicKind::Hardware, std::nullopt, 3000ms, "watching none (Hardware): silent after 3.000s, "
                                                                       "zeros after speech mean it went away"},
                        Case{MicKind::Bluetooth, "Desk Mic", 8000ms, "watching Desk Mic (Bluetooth): silent after "
                                                                      "8.000s, zeros after speech mean it went away"},
                        Case{MicKind::Virtual, std::nullopt, 3000ms, "watching none (Virtual): silent after 3.000s, "
                                                                      "zeros after speech may be a gate"},
                        Case{MicKind::Unknown, "Desk Mic", 3000ms, "watching Desk Mic (Unknown): silent after 3.000s, "
                                                                    "zeros after speech may be a gate"}}) {
    SCOPED_TRACE(std::string(platform::mic_kind_name(c.kind)));
    Rig rig(c.kind, c.chosen);
    rig.start();
    EXPECT_TRUE(rig.log.contains(std::string(c.watching)));
    const auto ended = rig.run(Audio::zeros, 12s);
    ASSERT_TRUE(ended) << "exact zeros never ended the take";
    EXPECT_GE(*ended, c.grace);
    EXPECT_LT(*ended, c.grace + 400ms) << "looked at every 400 ms";
    expect_press(rig, "mic-silent", InterruptionCause::MicSilent);
    EXPECT_TRUE(rig.log.contains("[interruption] MicSilent during a dictation (stream_failed=false, "
                                       "since_last_frame="));
  }
}

TEST(MicrophoneWatch, AMicrophoneWhoseKindCannotBeFoundCountsAsUnknown) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<Rig>()> make;
    std::string_view watching;
  };
  const Case cases[] = {
      // The microphone stays open between takes, and the sound server has since stopped listing it.
      {"its name is no longer among the inputs",
       [] {
         auto rig = std::make_unique<Rig>(MicKind::Hardware, "Desk Mic");
         EXPECT_TRUE(rig->host.recording->update_mode(managers::MicrophoneMode::AlwaysOn));
         rig->audio->remove_device(platform::DeviceHandle{"mic0", false});
         return rig;
       },
       "watching Desk Mic (Unknown)"},
      {"its kind cannot be read", [] { return std::make_unique<Rig>(MicKind::Hardware, std::nullopt, true); },
       "watching none (Unknown)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = c.make();
    rig->start();
    EXPECT_TRUE(rig->log.contains(std::string(c.watching) + ": silent after 3.000s, zeros after speech may be a gate"));
    ASSERT_FALSE(rig->run(Audio::speech, 1s));
    EXPECT_FALSE(rig->run(Audio::zeros, 6s)) << "the zeros of a device of unknown kind may be a gate";
    EXPECT_TRUE(rig->host.recording->is_recording());
  }
}

TEST(MicrophoneWatch, ZerosAfterSpeechEndAPhysicalMicrophonesTakeAfter5SecondsAndNeverAServerSource) {
  for (MicKind kind : {MicKind::Hardware, MicKind::Bluetooth, MicKind::Virtual, MicKind::Unknown}) {
    SCOPED_TRACE(std::string(platform::mic_kind_name(kind)));
    Rig rig(kind);
    rig.start();
    ASSERT_FALSE(rig.run(Audio::speech, 1s));
    const auto last_speech = rig.elapsed - 100ms;
    const auto ended = rig.run(Audio::zeros, 15s);
    if (kind == MicKind::Virtual || kind == MicKind::Unknown) {
      EXPECT_FALSE(ended) << "a noise gate's zeros keep the take going";
      EXPECT_TRUE(rig.host.recording->is_recording());
      EXPECT_FALSE(rig.host.state.take_cause());
      continue;
    }
    ASSERT_TRUE(ended);
    EXPECT_GE(*ended - last_speech, 5s);
    EXPECT_LT(*ended - last_speech, 5s + 400ms);
    expect_press(rig, "mic-lost", InterruptionCause::MicLost);
  }
}

TEST(MicrophoneWatch, AudioThatStopsArrivingForTwoSecondsIsALostMicrophone) {
  for (Audio before : {Audio::speech, Audio::zeros}) {
    Rig rig(MicKind::Virtual);
    rig.start();
    ASSERT_FALSE(rig.run(before, 1s));
    const auto last_frame = rig.elapsed - 100ms;
    const auto ended = rig.run(Audio::none, 5s);
    ASSERT_TRUE(ended);
    EXPECT_GE(*ended - last_frame, 2s);
    EXPECT_LT(*ended - last_frame, 2s + 400ms);
    expect_press(rig, "mic-lost", InterruptionCause::MicLost);
    EXPECT_TRUE(rig.log.contains("[interruption] MicLost during a dictation (stream_failed=false, "
                                       "since_last_frame=2."));
  }
}

TEST(MicrophoneWatch, BeforeAnyAudioOnlyAFailedStreamEndsTheTake) {
  Rig rig(MicKind::Hardware);
  // A frame of an earlier take does not count for this one.
  rig.host.state.note_frame();
  rig.host.manual_clock.advance(10ms);
  rig.start();
  EXPECT_FALSE(rig.run(Audio::none, 12s)) << "silence is not judged before the microphone sends anything";
  EXPECT_TRUE(rig.host.recording->is_recording());
  ASSERT_TRUE(rig.audio->report_input_error("device unplugged"));
  const auto failed_at = rig.elapsed;
  const auto ended = rig.run(Audio::none, 2s);
  ASSERT_TRUE(ended);
  EXPECT_LE(*ended - failed_at, 400ms);
  expect_press(rig, "mic-lost", InterruptionCause::MicLost);
  EXPECT_TRUE(rig.log.contains("[interruption] MicLost during a dictation (stream_failed=true, "
                                     "since_last_frame=none, heard_signal=false, since_last_signal=none, "
                                     "device=none Hardware"));
}

TEST(MicrophoneWatch, ATakeThatEndsFirstEndsTheWatchQuietly) {
  Rig rig(MicKind::Hardware);
  rig.start();
  ASSERT_FALSE(rig.run(Audio::speech, 1s));
  // The person stops the take: the stop counter moves on before the recording ends.
  rig.host.recording->advance_stop_counter();
  ASSERT_FALSE(rig.run(Audio::none, 1s));
  EXPECT_EQ(rig.host.scheduler.pending_timers(), 0u);
  EXPECT_TRUE(rig.host.inputs.empty());
  EXPECT_FALSE(rig.host.state.take_cause());
  EXPECT_TRUE(rig.log.contains("[interruption] take ended; longest exact-zero stretch after speech ~"));
}

TEST(MicrophoneWatch, WithoutACoordinatorTheCauseStaysSetAndTheTakeGoesOn) {
  // The program's own dictation host, before its coordinator exists. The log capture goes last:
  // the recorder's thread may still log while it shuts down.
  LogCapture log;
  ManualClock clock;
  Scheduler scheduler("no-coordinator", clock);
  app::CoreState core(clock);
  ipc::ManagedState state;
  ipc::RecordingEventSink events;
  auto audio = fake_host_with_mic();
  MemorySettings store;
  auto hooks = std::make_shared<WatchHooks>(core.interruption);
  auto rm = managers::AudioRecordingManager::create(audio, hooks, store.access(), scheduler);
  ASSERT_TRUE(rm) << rm.error();
  app::CoreDictationHost::Parts parts;
  parts.state = &state;
  parts.events = &events;
  parts.recording_manager = [m = *rm] { return m; };
  parts.audio_host = [audio]() -> std::shared_ptr<platform::AudioHost> { return audio; };
  parts.coordinator = []() -> transcription_coordinator::TranscriptionCoordinator* { return nullptr; };
  parts.platform.frontmost_app = std::make_shared<platform::FakeFrontmostApp>();
  parts.platform.accessibility = std::make_shared<platform::FakeAccessibility>();
  parts.scheduler = &scheduler;
  parts.core = &core;
  {
    app::CoreDictationHost host(parts);
    ASSERT_TRUE((*rm)->try_start_recording("transcribe", 0));
    interruption::check_take_end(host, {"transcribe", (*rm)->recording_epoch(), core.interruption.now_ms()});
    scheduler.drain();
    ASSERT_EQ(scheduler.pending_timers(), 1u);
    ASSERT_TRUE(audio->report_input_error("device unplugged"));
    clock.advance(400ms);
    for (auto wake = clock.next_wake(); wake && *wake <= clock.now(); wake = clock.next_wake())
      std::this_thread::sleep_for(1ms);
    scheduler.drain();
    EXPECT_TRUE(log.contains("error [interruption] MicLost during a dictation (stream_failed=true"));
    EXPECT_TRUE(log.contains("warn TranscriptionCoordinator not initialized"));
    EXPECT_TRUE((*rm)->is_recording()) << "the take goes on until the person stops it";
    EXPECT_EQ(scheduler.pending_timers(), 0u) << "the watch has done its part";
    EXPECT_EQ(core.interruption.take_cause(), InterruptionCause::MicLost) << "its stop will find the cause";
    scheduler.shutdown();
  }
  (*rm)->cancel_recording();
}

}  // namespace
}  // namespace src_actions_interruption_watch_test
}  // namespace vorsaline::testing
