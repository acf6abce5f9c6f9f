// The recording manager on the fake audio host: mute and its restore, padding, cancel, device
// choice, the always-on start-up, refusals during a take, the idle close, and start / stop /
// cancel racing from several threads.
#include "src/managers/audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "src/base/file_util.h"
#include "src/base/scheduler.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/src/audio_toolkit/fake_microphone.h"
#include "tests/src/managers/audio/manager_test_util.h"
#include "tests/support/temp_dir.h"

namespace src_managers_audio_recording_manager_test {
namespace {

using namespace vorsaline;
using namespace vorsaline::managers;
using namespace std::chrono_literals;
namespace vt = vorsaline::testing;

// One manager with the fakes around it. log is declared last but is still built before the
// constructor body runs, so it also catches what create() writes.
struct Rig {
  explicit Rig(std::function<void(settings::AppSettings&)> setup = {}, AudioRecordingManager::Options options = {}) {
    host = vt::fake_host_with_mic();
    // Settings go in before create(), because an always-on microphone is opened there and not at
    // the first take.
    if (setup) store.change(setup);
    hooks = std::make_shared<vt::RecordingHooksLog>();
    // A constant other than zero lets a test tell captured audio from the zeros used as padding.
    feeder.emplace(host, [](std::uint64_t) { return 0.2f; });
    auto m = AudioRecordingManager::create(host, hooks, store.access(), scheduler, options);
    EXPECT_TRUE(m) << m.error();
    manager = *m;
  }
  ~Rig() {
    // The manager goes first, while the host, feeder and scheduler it works with still exist.
    manager.reset();
    feeder.reset();
  }
  void start(const std::string& binding = "transcribe", std::uint8_t vad_mode = 0) {
    // Returns once the take has been acknowledged, so a test can go straight on to mute, stop or
    // cancel it. An ASSERT that fails here leaves only this helper, not the test that called it.
    auto ack = manager->try_start_recording(binding, vad_mode);
    ASSERT_TRUE(ack) << ack.error();
    ASSERT_EQ(ack->wait_for(5s), audio_toolkit::audio::AckReceiver::Outcome::received);
  }
  // The idle close runs on this clock; the fake microphone still delivers in real time.
  ManualClock clock;
  // Built on clock, so it must stay declared after it: members are destroyed in the opposite
  // order, the scheduler before its clock.
  Scheduler scheduler{"rig", clock};
  std::shared_ptr<platform::FakeAudioHost> host;
  vt::MemorySettings store;
  std::shared_ptr<vt::RecordingHooksLog> hooks;
  std::optional<vt::FakeFeeder> feeder;
  std::shared_ptr<AudioRecordingManager> manager;
  vt::LogCapture log;
};

TEST(RecordingManager, MuteWhileRecordingIsUndoneOnlyForWhatWasMuted) {
  enum class End { stop, cancel, stream_closed };
  struct Case {
    const char* what;
    bool muted_before;
    bool read_fails;
    End end;
    bool muted_during;
    bool muted_after;
  };
  const Case cases[] = {
      {"unmuted output, take stopped", false, false, End::stop, true, false},
      {"unmuted output, take cancelled", false, false, End::cancel, true, false},
      {"unmuted output, stream closed", false, false, End::stream_closed, true, false},
      {"already muted output stays muted", true, false, End::stop, true, true},
      {"unknown earlier state: never muted", false, true, End::stop, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig([](settings::AppSettings& s) {
      s.mute_while_recording = true;
      s.always_on_microphone = true;
    });
    rig.host->set_output_muted(c.muted_before);
    // With the read failing, the manager cannot know what to restore later, so it has to leave the
    // output alone.
    rig.host->fail_mute_read(c.read_fails);
    rig.start();
    rig.manager->apply_mute(rig.manager->recording_epoch());
    EXPECT_EQ(rig.host->output_muted(), c.muted_during);
    switch (c.end) {
      case End::stop:
        // Stopping needs a separate remove_mute() call, while cancelling and closing the stream
        // have to undo the mute by themselves.
        rig.manager->stop_recording("transcribe", rig.manager->cancel_generation());
        rig.manager->remove_mute();
        break;
      case End::cancel: rig.manager->cancel_recording(); break;
      case End::stream_closed: rig.manager->stop_microphone_stream(); break;
    }
    EXPECT_EQ(rig.host->output_muted(), c.muted_after);
    // The final state would look the same after a mute and an unmute, so the count is what proves
    // that the output was not touched.
    if (c.read_fails) {
      EXPECT_EQ(rig.host->mute_changes(), 0);
    }
  }
}

TEST(RecordingManager, TheMuteMarkLetsTheNextStartUnmuteWhatACrashLeftMuted) {
  vt::TempDir dir;
  AudioRecordingManager::Options options;
  // All three parts share this path. The mark exists only while the manager itself holds the
  // output muted, which is how a later start can tell its own leftover mute from one the person
  // chose.
  options.mute_mark = dir.path() / "output-muted";
  {
    Rig rig(
        [](settings::AppSettings& s) {
          s.mute_while_recording = true;
          s.always_on_microphone = true;
        },
        options);
    rig.start();
    rig.manager->apply_mute(rig.manager->recording_epoch());
    ASSERT_TRUE(rig.host->output_muted());
    EXPECT_TRUE(std::filesystem::exists(*options.mute_mark));
    rig.manager->stop_recording("transcribe", rig.manager->cancel_generation());
    rig.manager->remove_mute();
    EXPECT_FALSE(std::filesystem::exists(*options.mute_mark)) << "a normal stop removes the mark";
  }
  // A run that died mid-take: the mark is there and the output still muted.
  ASSERT_TRUE(vorsaline::write_file_atomic(*options.mute_mark, "muted\n"));
  // This rig gets no options, so its own manager knows nothing of the mark. The create() call
  // below, made once the output is muted, is the one that finds the mark and acts on it.
  Rig next;
  next.host->set_output_muted(true);
  ASSERT_TRUE(AudioRecordingManager::create(next.host, next.hooks, next.store.access(), next.scheduler, options));
  EXPECT_FALSE(next.host->output_muted());
  EXPECT_FALSE(std::filesystem::exists(*options.mute_mark));
  EXPECT_TRUE(next.log.contains("Unmuted the output that the last run left muted during a take"));

  // An output the person had muted before the take is never marked, so it stays muted.
  Rig muted_before(
      [](settings::AppSettings& s) {
        s.mute_while_recording = true;
        s.always_on_microphone = true;
      },
      options);
  // Muted after create() and before the take: the mark is gone by now, so start-up leaves the
  // output alone, and apply_mute finds it already muted.
  muted_before.host->set_output_muted(true);
  muted_before.start();
  muted_before.manager->apply_mute(muted_before.manager->recording_epoch());
  EXPECT_FALSE(std::filesystem::exists(*options.mute_mark));
}

TEST(RecordingManager, AMuteForATakeThatAlreadyEndedIsNotApplied) {
  Rig rig([](settings::AppSettings& s) { s.mute_while_recording = true; });
  rig.start();
  // The epoch stands for the take that is running now. After the stop it is out of date, which is
  // how apply_mute can see that it came too late.
  const auto epoch = rig.manager->recording_epoch();
  rig.manager->stop_recording("transcribe", rig.manager->cancel_generation());
  rig.manager->apply_mute(epoch);
  EXPECT_FALSE(rig.host->output_muted());
  EXPECT_EQ(rig.host->mute_changes(), 0);
}

TEST(RecordingManager, ShortTakesArePaddedToOneAndAQuarterSeconds) {
  Rig rig;
  rig.start();
  std::this_thread::sleep_for(150ms);
  auto take = rig.manager->stop_recording("transcribe", rig.manager->cancel_generation());
  ASSERT_TRUE(take);
  // 1.25 seconds at 16000 samples a second is 20000. The first sample comes from the feeder and
  // the last from the padding, so the zeros are added at the end.
  ASSERT_EQ(take->samples.size(), 20000u);
  EXPECT_FLOAT_EQ(take->samples.front(), 0.2f);
  EXPECT_EQ(take->samples.back(), 0.0f);
  EXPECT_FALSE(rig.manager->is_recording());
  EXPECT_FALSE(rig.manager->is_open()) << "on demand without lazy close: closed after the take";

  rig.start();
  rig.feeder->wait_for(17000);
  take = rig.manager->stop_recording("transcribe", rig.manager->cancel_generation());
  ASSERT_TRUE(take);
  EXPECT_GE(take->samples.size(), 16000u);
  // A padded length would fail this check: 20000 is 78 frames of 256 and 32 samples over.
  EXPECT_EQ(take->samples.size() % 256, 0u) << take->samples.size() << ": a long take is not padded (compact frames)";

  EXPECT_FALSE(rig.manager->stop_recording("transcribe", rig.manager->cancel_generation()))
      << "no take is recording";
}

TEST(RecordingManager, CancelDropsShortTakesAndKeepsLongerOnes) {
  Rig rig;
  rig.start();
  // About 1600 samples at 16000 a second, short enough to be dropped; the second take, with 12000,
  // is long enough to be kept.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(rig.manager->cancel_recording());
  EXPECT_EQ(rig.hooks->finished.load(), 1);
  EXPECT_FALSE(rig.manager->is_recording());

  rig.start();
  rig.feeder->wait_for(12000);
  EXPECT_TRUE(rig.manager->cancel_recording());
  // A kept take is handed to the hooks, so the test waits for it to arrive. finished stays at 1:
  // it counted the dropped take and does not count this one.
  ASSERT_TRUE(rig.hooks->wait_kept(1));
  EXPECT_GE(rig.hooks->kept[0].first.size(), 8000u);
  EXPECT_EQ(rig.hooks->kept[0].second, std::optional<std::string>("7"));
  EXPECT_EQ(rig.hooks->finished.load(), 1);

  EXPECT_FALSE(rig.manager->cancel_recording()) << "nothing active";
}

TEST(RecordingManager, CancelDuringTheExtraBufferHandsTheSamplesBackMarkedCancelled) {
  Rig rig([](settings::AppSettings& s) { s.extra_recording_buffer_ms = 3000; });
  rig.start();
  // Read before the stop begins, so that a cancel made while the stop is waiting can be told from
  // one made earlier.
  const auto seen = rig.manager->cancel_generation();
  auto stop = std::async(std::launch::async, [&] { return rig.manager->stop_recording("transcribe", seen); });
  std::this_thread::sleep_for(100ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(rig.manager->cancel_recording()) << "a stopping take counts as active";
  auto take = stop.get();
  // About 2.9 of the 3 seconds would still be left, so returning in under one second shows that
  // the cancel cut the wait short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  ASSERT_TRUE(take);
  EXPECT_TRUE(take->cancelled);
  EXPECT_FALSE(take->samples.empty()) << "the take's audio must survive a cancel during its stop";
  EXPECT_TRUE(rig.log.contains("Cancellation requested while recording is stopping"));
  EXPECT_TRUE(rig.log.contains("Recording stop cancelled during extra buffer"));
}

TEST(RecordingManager, TheDeviceFollowsLidPreferenceAndAvailability) {
  struct Case {
    const char* what;
    std::optional<std::string> selected;
    std::optional<std::string> clamshell;
    Result<bool> lid;
    // What recording_microphone() must report while the stream is open; none means the default
    // device.
    std::optional<std::string> recording;
    bool missing_warning;
  };
  const Case cases[] = {
      {"lid closed: the closed-lid microphone", "USB Mic", "Clam Mic", true, "Clam Mic", false},
      {"lid open: the chosen microphone", "USB Mic", "Clam Mic", false, "USB Mic", false},
      {"lid unknown counts as open", "USB Mic", "Clam Mic", fail("no lid"), "USB Mic", false},
      {"nothing chosen: the default", std::nullopt, std::nullopt, false, std::nullopt, false},
      {"chosen microphone unplugged: the default", "Gone Mic", std::nullopt, false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig([&](settings::AppSettings& s) {
      s.selected_microphone = c.selected;
      s.clamshell_microphone = c.clamshell;
    });
    vt::add_fake_mic(*rig.host, "usb", "USB Mic");
    vt::add_fake_mic(*rig.host, "clam", "Clam Mic");
    {
      std::lock_guard lock(rig.hooks->mutex);
      rig.hooks->lid = c.lid;
    }
    ASSERT_TRUE(rig.manager->start_microphone_stream());
    EXPECT_EQ(rig.manager->recording_microphone(), c.recording);
    // The default is reported as none both when nothing was chosen and when the chosen microphone
    // is missing; only the warning tells these apart.
    EXPECT_EQ(rig.log.contains("is not among the input devices right now"), c.missing_warning);
    rig.manager->stop_microphone_stream();
    EXPECT_EQ(rig.manager->recording_microphone(), std::nullopt);
    EXPECT_EQ(rig.store.access().get().selected_microphone, c.selected) << "the preference is never changed";
  }
}

TEST(RecordingManager, TheSecondOpenOfAMicrophoneUsesTheCache) {
  Rig rig([](settings::AppSettings& s) { s.selected_microphone = "USB Mic"; });
  vt::add_fake_mic(*rig.host, "usb", "USB Mic");
  // The first open has to look the name up; closing the stream must not lose the result, or the
  // second open would search again.
  ASSERT_TRUE(rig.manager->start_microphone_stream());
  rig.manager->stop_microphone_stream();
  ASSERT_TRUE(rig.manager->start_microphone_stream());
  EXPECT_TRUE(rig.log.contains("device resolve: cache hit for 'USB Mic'"));
}

TEST(RecordingManager, AnAlwaysOnMicrophoneThatCannotOpenDoesNotStopStartUp) {
  auto host = vt::fake_host_with_mic();
  // The failure has to be in place before create(), which Rig does not allow since it makes its
  // own host.
  host->fail_build("device busy");
  vt::MemorySettings store;
  store.change([](settings::AppSettings& s) { s.always_on_microphone = true; });
  Scheduler scheduler("test", system_clock());
  auto m = AudioRecordingManager::create(host, std::make_shared<vt::RecordingHooksLog>(), store.access(), scheduler);
  ASSERT_TRUE(m) << m.error();
  // create() succeeds with the stream closed and the mode still always-on, so the next start tries
  // to open the microphone again and reports why it could not.
  EXPECT_FALSE((*m)->is_open());
  EXPECT_EQ((*m)->mode(), MicrophoneMode::AlwaysOn);
  auto failed = (*m)->try_start_recording("transcribe", 0);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("Failed to open recorder: "), std::string::npos) << failed.error();
  host->fail_build(std::nullopt);
  // Declared after the manager, so it would be destroyed before it; the reset at the end lets the
  // manager go first, as in Rig.
  vt::FakeFeeder feeder(host, [](std::uint64_t) { return 0.1f; });
  auto ack = (*m)->try_start_recording("transcribe", 0);
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_TRUE((*m)->is_open());
  (*m)->cancel_recording();
  m->reset();
}

TEST(RecordingManager, ChangesAreRefusedWhileATakeRuns) {
  // The buffer keeps the stop below busy for 300 ms, so the check made 100 ms into it meets a take
  // that is stopping.
  Rig rig([](settings::AppSettings& s) { s.extra_recording_buffer_ms = 300; });
  rig.start();
  EXPECT_EQ(rig.manager->try_start_recording("transcribe", 0).error(), "Already recording");
  EXPECT_EQ(rig.manager->update_selected_channel(1).error(), "Cannot change the input channel while recording");
  EXPECT_EQ(rig.manager->update_vad_backend(settings::VadBackend::compact).error(),
            "Cannot change the VAD backend while recording");
  auto stop = std::async(std::launch::async,
                         [&] { return rig.manager->stop_recording("transcribe", rig.manager->cancel_generation()); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.manager->update_selected_channel(1).error(), "Cannot change the input channel while recording")
      << "stopping counts as recording";
  EXPECT_TRUE(stop.get());
  EXPECT_TRUE(rig.manager->update_selected_channel(std::nullopt));
}

TEST(RecordingManager, AStreamThatDiedIsReopenedByTheNextTake) {
  Rig rig([](settings::AppSettings& s) { s.always_on_microphone = true; });
  ASSERT_TRUE(rig.manager->is_open());
  ASSERT_TRUE(rig.host->report_input_error("unplugged"));
  EXPECT_TRUE(rig.manager->is_stream_dead());
  // The dead stream is replaced inside the start itself, so the caller gets a working take and no
  // error.
  rig.start();
  EXPECT_TRUE(rig.log.contains("Microphone stream is no longer running (device disconnected?); reopening"));
  EXPECT_FALSE(rig.manager->is_stream_dead());
  EXPECT_TRUE(rig.manager->stop_recording("transcribe", rig.manager->cancel_generation()));
}

TEST(RecordingManager, LazyCloseWaitsForTheIdleTimeAndANewTakeVoidsIt) {
  AudioRecordingManager::Options options;
  // Traced on the manual clock: the first stop at 0 sets a close for 300, the take started at 150
  // voids it, and at 450 the stream is still open. The second stop at 450 sets the close for 750,
  // so 749 is too early and 750 closes.
  options.idle_close_after = 300ms;
  Rig rig([](settings::AppSettings& s) { s.lazy_stream_close = true; }, options);
  rig.start();
  rig.manager->stop_recording("transcribe", rig.manager->cancel_generation());
  EXPECT_TRUE(rig.manager->is_open());
  rig.clock.advance(150ms);
  // Moving the clock only makes a job due; drain() lets the scheduler run it before the check.
  rig.scheduler.drain();
  rig.start();  // voids the pending close
  rig.clock.advance(300ms);
  rig.scheduler.drain();
  EXPECT_TRUE(rig.manager->is_open()) << "a take is running";
  rig.manager->stop_recording("transcribe", rig.manager->cancel_generation());
  rig.clock.advance(299ms);
  rig.scheduler.drain();
  EXPECT_TRUE(rig.manager->is_open()) << "not idle long enough yet";
  rig.clock.advance(1ms);
  rig.scheduler.drain();
  EXPECT_FALSE(rig.manager->is_open());
  EXPECT_TRUE(rig.log.contains("Closing idle microphone stream after"));
}

TEST(RecordingManager, ModeChanges) {
  Rig rig;
  EXPECT_FALSE(rig.manager->is_open());
  ASSERT_TRUE(rig.manager->update_mode(MicrophoneMode::AlwaysOn));
  EXPECT_TRUE(rig.manager->is_open());
  rig.start();
  ASSERT_TRUE(rig.manager->update_mode(MicrophoneMode::OnDemand));
  EXPECT_TRUE(rig.manager->is_open()) << "stays open during the take";
  rig.manager->stop_recording("transcribe", rig.manager->cancel_generation());
  EXPECT_FALSE(rig.manager->is_open()) << "closes when the take ends";

  rig.host->fail_build("device busy");
  // Always-on must open the microphone at once. When that fails the change is refused and the old
  // mode stays, so the mode and the stream agree.
  EXPECT_FALSE(rig.manager->update_mode(MicrophoneMode::AlwaysOn));
  EXPECT_EQ(rig.manager->mode(), MicrophoneMode::OnDemand);
}

// Every sample the fake microphone delivers is its own position (1, 2, 3, ...), so a take that
// holds audio of another take, or out of order, is seen at once.
TEST(RecordingManager, StartStopAndCancelFromSeveralThreadsNeverMixTakes) {
  auto host = vt::fake_host_with_mic();
  vt::MemorySettings store;
  store.change([](settings::AppSettings& s) { s.always_on_microphone = true; });
  auto hooks = std::make_shared<vt::RecordingHooksLog>();
  // Starting at 1 keeps 0 free for fill, so trailing zeros can be cut off later. A float holds
  // whole numbers exactly up to 16777216, so neighbouring positions stay distinct below that.
  vt::FakeFeeder feeder(host, [](std::uint64_t i) { return static_cast<float>(i + 1); }, 16, 1000us);
  Scheduler scheduler("test", system_clock());
  auto manager = *AudioRecordingManager::create(host, hooks, store.access(), scheduler);

  std::mutex mutex;
  std::vector<std::vector<float>> takes;
  constexpr int kThreads = 3;
  constexpr int kIterations = 1000;
  auto worker = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kIterations; ++i) {
      switch (rng() % 3) {
        case 0: (void)manager->try_start_recording("transcribe", 0); break;
        case 1:
          // Stops come at random, so one may find no take, or end a take that another thread
          // started. The workers share the list of takes, hence the lock.
          if (auto t = manager->stop_recording("transcribe", manager->cancel_generation())) {
            std::lock_guard lock(mutex);
            takes.push_back(std::move(t->samples));
          }
          break;
        case 2: manager->cancel_recording(); break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
    }
  };
  std::vector<std::future<void>> runs;
  for (int t = 0; t < kThreads; ++t) runs.push_back(std::async(std::launch::async, worker, 17u + t));
  for (auto& r : runs) ASSERT_EQ(r.wait_for(120s), std::future_status::ready) << "deadlock";
  manager->cancel_recording();
  manager->stop_recording("transcribe", manager->cancel_generation());
  // Cancelled takes that were long enough arrive through the hooks, possibly a little later, and
  // belong to the same check.
  std::this_thread::sleep_for(100ms);
  {
    std::lock_guard lock(hooks->mutex);
    for (auto& k : hooks->kept) takes.push_back(k.first);
  }
  std::vector<std::pair<float, float>> ranges;
  for (const auto& t : takes) {
    auto end = t.end();
    while (end != t.begin() && *(end - 1) == 0.0f) --end;  // frame fill and padding
    if (end == t.begin()) continue;
    // Each sample must be greater than the one before: 1, 2, 3 passes, while 1, 2, 2 and 1, 3, 2
    // fail. Gaps are allowed here.
    ASSERT_TRUE(std::is_sorted(t.begin(), end, std::less_equal<float>()) &&
                std::adjacent_find(t.begin(), end) == end)
        << "a take's audio is in capture order";
    ranges.emplace_back(t.front(), *(end - 1));
  }
  // Once sorted by first position, comparing neighbours is enough: (1, 100) and (101, 200) pass,
  // but (1, 100) and (90, 200) fail because 100 is not below 90.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    ASSERT_LT(ranges[i - 1].second, ranges[i].first) << "two takes share audio";
  }
  // Without a lower bound, a run in which almost no take held audio would pass with nothing
  // compared.
  EXPECT_GT(ranges.size(), 30u) << "takes with audio in them";
  manager.reset();
}

}  // namespace
}  // namespace src_managers_audio_recording_manager_test
