// The idle watcher on the manual clock and the immediate unload after each take.
#include <gtest/gtest.h>

#include <atomic>

#include "tests/transcription/log_capture.h"
#include "tests/transcription/manager_support.h"

namespace transcription_idle_watcher_test {
namespace {

using namespace std::chrono_literals;
using transcription_test::Harness;
using vorsaline::settings::ModelUnloadTimeout;

// The limit is exclusive: at exactly 15 s idle the model stays, and the next tick, 10 s later,
// finds 25 s and unloads it.
TEST(IdleWatcher, ExactlyTheLimitIsNotIdleEnough) {
  Harness h;
  h.settings->change([](auto& s) { s.model_unload_timeout = ModelUnloadTimeout::sec15; });
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  // The clock is moved by hand, so the watcher must already be sleeping on it before the first
  // advance; otherwise its tick would not fall where the arithmetic below expects it.
  h.wait_for_sleeper();
  h.clock.advance(5s);  // the watcher's tick falls at 10 s after its start, 15 s after the load
  h.tick();
  EXPECT_TRUE(h.manager->is_model_loaded()) << "15.000 s idle";
  h.tick();
  EXPECT_FALSE(h.manager->is_model_loaded()) << "25 s idle";
}

TEST(IdleWatcher, NeverAndImmediatelyLeaveItToOthers) {
  for (auto timeout : {ModelUnloadTimeout::never, ModelUnloadTimeout::immediately}) {
    Harness h;
    h.settings->change([&](auto& s) { s.model_unload_timeout = timeout; });
    ASSERT_TRUE(h.load("parakeet-a").has_value());
    // Five ticks of 10 s make 50 s, well past the 15 s limit of the other tests, so a timeout
    // wrongly applied to either setting would show.
    for (int i = 0; i < 5; ++i) h.tick();
    EXPECT_TRUE(h.manager->is_model_loaded());
  }
}

TEST(IdleWatcher, RecordingCountsAsActivity) {
  Harness h;
  std::atomic<bool> recording{true};
  auto env = h.transcription_env();
  env.is_recording = [&] { return recording.load(); };
  // Dropped before `create` runs: a plain assignment would build the new manager while the old one
  // was still held.
  h.manager.reset();
  h.manager = vorsaline::managers::TranscriptionManager::create(env, h.models);
  h.settings->change([](auto& s) { s.model_unload_timeout = ModelUnloadTimeout::sec15; });
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  for (int i = 0; i < 6; ++i) h.tick();  // a minute of recording
  recording = false;
  // The last tick that saw a recording was at 60 s. This one, at 70 s, finds 10 s idle and keeps
  // the model; the next finds 20 s and unloads it.
  h.tick();
  EXPECT_TRUE(h.manager->is_model_loaded()) << "the recording ended 10 s ago";
  h.tick();
  EXPECT_FALSE(h.manager->is_model_loaded());
}

TEST(IdleWatcher, ImmediateModeUnloadsAfterEachTake) {
  transcription_test::LogCapture logs;
  Harness h;
  h.settings->change([](auto& s) { s.model_unload_timeout = ModelUnloadTimeout::immediately; });
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  auto empty = h.manager->transcribe({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->text.empty());
  EXPECT_TRUE(logs.contains("Immediately unloading model after empty audio"));
  EXPECT_FALSE(h.manager->is_model_loaded());

  // The empty take has already unloaded the model, so the second half needs its own load.
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  auto take = h.manager->transcribe(transcription_test::test_signal(1.0));
  ASSERT_TRUE(take.has_value()) << take.error();
  EXPECT_TRUE(logs.contains("Immediately unloading model after transcription"));
  EXPECT_FALSE(h.manager->is_model_loaded());
  EXPECT_EQ(h.event_types().back(), "unloaded");

  h.manager->maybe_unload_immediately("cancellation");
  EXPECT_FALSE(logs.contains("after cancellation")) << "nothing loaded, nothing to do";
}

// Unlike `maybe_unload_immediately`, which stays silent when no model is loaded, `unload_model`
// succeeds and sends its event anyway.
TEST(IdleWatcher, UnloadWithNothingLoadedStillReports) {
  Harness h;
  ASSERT_TRUE(h.manager->unload_model().has_value());
  EXPECT_EQ(h.event_types(), (std::vector<std::string>{"unloaded"}));
}

TEST(IdleWatcher, TheTakesWordsNeverReachTheLog) {
  transcription_test::LogCapture logs;
  Harness h;
  ASSERT_TRUE(h.load("parakeet-a").has_value());
  auto take = h.manager->transcribe(transcription_test::test_signal(2.0));
  ASSERT_TRUE(take.has_value());
  // The loop below depends on this: `find` with an empty string returns 0, not `npos`, so each log
  // line would count as a leak.
  ASSERT_FALSE(take->text.empty());
  EXPECT_TRUE(logs.contains("Transcription result: [REDACTED]"));
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(take->text), std::string::npos) << line;
}

}  // namespace
}  // namespace transcription_idle_watcher_test
