/*
 * Checks where handle_shortcut_event sends a key event: dictation bindings go to the coordinator,
 * other ids to the start or stop of an action, and cancel has to pass a CancelGuard first. The
 * guard lets a press through early in a take, but from 10 s on it holds the first one back and
 * wants a second within 3 s. Times come from a manual clock or from offsets given by the test, so
 * nothing waits for real seconds.
 */
#include "src/shortcut/handler.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "tests/src/shortcut/fake_host.h"

namespace vorsaline::shortcut {
namespace src_shortcut_handler_test {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;
using testing::LogCapture;

TEST(ShortcutDispatch, DictationBindingsGoToTheCoordinator) {
  FakeHost app;
  app.settings.shortcut_activation = ShortcutActivation::push_to_talk;
  app.settings.hold_threshold_ms = 1500;
  for (const char* id : {"transcribe", "transcribe_with_post_process", "transcribe_command"}) {
    handle_shortcut_event(app, id, "option_right", true);
    handle_shortcut_event(app, id, "option_right", false);
  }
  ASSERT_EQ(app.coord.inputs.size(), 6u);
  // The 1500 ms set above arrive split as 1 s and 500'000'000 ns, together with the activation
  // mode from the settings.
  const ShortcutInput press{"transcribe", "option_right", true, ShortcutActivation::push_to_talk, {1, 500'000'000}, false};
  EXPECT_EQ(app.coord.inputs[0], press);
  ShortcutInput release = press;
  release.pressed = false;
  EXPECT_EQ(app.coord.inputs[1], release);
  // Three ids with a press and a release each make six inputs, so index 5 is the release of the
  // last id.
  EXPECT_EQ(app.coord.inputs[5].binding_id, "transcribe_command");
  EXPECT_TRUE(app.calls.empty());

  // Ids are compared byte for byte.
  app.actions["Transcribe"] = std::make_unique<testing::RecordingAction>(app.calls);
  // The capital T makes this an ordinary id: it reaches the action and the coordinator still has
  // six inputs.
  handle_shortcut_event(app, "Transcribe", "f5", true);
  EXPECT_EQ(app.coord.inputs.size(), 6u);
  EXPECT_EQ(app.calls, (std::vector<std::string>{"start Transcribe f5"}));
}

TEST(ShortcutDispatch, HoldThresholdSplitsIntoSecondsAndNanoseconds) {
  // The largest value ends in 615, so it leaves 615 ms, or 615'000'000 ns, after the whole
  // seconds. Turning the full value into nanoseconds first would overflow.
  const std::vector<std::pair<std::uint64_t, HoldThreshold>> cases = {
      {0, {0, 0}}, {300, {0, 300'000'000}}, {1000, {1, 0}}, {1500, {1, 500'000'000}}, {65'999, {65, 999'000'000}},
      {UINT64_MAX, {UINT64_MAX / 1000, 615'000'000}},
  };
  for (const auto& [ms, expected] : cases) EXPECT_EQ(hold_threshold_from_ms(ms), expected) << ms;
}

TEST(ShortcutDispatch, MissingCoordinatorOrActionOnlyWarns) {
  LogCapture log("keffa_app_lib::shortcut::handler");
  FakeHost app;
  app.has_coordinator = false;
  handle_shortcut_event(app, "transcribe", "option_right", true);
  // An id without an action, as settings from a newer front end may hold. The event is dropped
  // with a warning that names id, shortcut and state.
  handle_shortcut_event(app, "added_by_newer_front_end", "ctrl+k", false);
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "warn TranscriptionCoordinator is not initialized",
                            "warn No action defined in ACTION_MAP for shortcut ID 'added_by_newer_front_end'. "
                            "Shortcut: 'ctrl+k', Pressed: false",
                        }));
  EXPECT_TRUE(app.calls.empty());
}

TEST(ShortcutDispatch, OtherBindingsStartOnPressAndStopOnRelease) {
  FakeHost app;
  handle_shortcut_event(app, "paste_last", "command+shift+v", true);
  handle_shortcut_event(app, "paste_last", "command+shift+v", false);
  EXPECT_EQ(app.calls, (std::vector<std::string>{"start paste_last command+shift+v", "stop paste_last command+shift+v"}));
}

TEST(ShortcutDispatch, CancelOnlyActsOnPressesDuringARecording) {
  FakeHost app;
  handle_shortcut_event(app, "cancel", "escape", true);  // nothing records
  app.recording = true;
  handle_shortcut_event(app, "cancel", "escape", false);  // releases never do anything
  EXPECT_TRUE(app.calls.empty());
  handle_shortcut_event(app, "cancel", "escape", true);  // no take start seen: goes through
  EXPECT_EQ(app.calls, (std::vector<std::string>{"start cancel escape"}));
}

TEST(CancelGuard, LongTakesNeedASecondPressWithinThreeSeconds) {
  struct Case {
    std::string name;
    std::vector<std::chrono::milliseconds> presses;  // offsets from the take's start
    std::string results;                              // c cancels, h held back
  };
  // The window runs from the latest held press. After 10.0 s and 13.2 s, a press at 16.1 s comes
  // 2.9 s later and cancels, while one at 16.201 s is 3.001 s late and arms again. A cancel clears
  // the window, so in the last case the press at 22 s is held although 21 s was just before.
  const std::vector<Case> cases = {
      {"9.9 s into a take cancels at once", {9900ms}, "c"},
      {"10.0 s into a take only arms", {10000ms}, "h"},
      {"second press 2.5 s later cancels", {10000ms, 12500ms}, "hc"},
      {"second press exactly 3.0 s later cancels", {10000ms, 13000ms}, "hc"},
      {"second press 3.2 s later arms again", {10000ms, 13200ms}, "hh"},
      {"a late press starts a new window", {10000ms, 13200ms, 16100ms}, "hhc"},
      {"a late press whose window also ran out", {10000ms, 13200ms, 16201ms}, "hhh"},
      {"after a cancel the next press arms again", {20000ms, 21000ms, 22000ms}, "hch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CancelGuard guard;
    // Not the clock's zero, so the results have to come from differences between times.
    const auto start = Clock::Monotonic{} + 1h;
    guard.take_started(start);
    std::string got;
    for (const auto offset : c.presses) got += guard.admit_press(start + offset) ? 'c' : 'h';
    EXPECT_EQ(got, c.results);
  }
}

TEST(CancelGuard, PressesFromTwoKeyThreadsAtOnceArmThenCancelExactlyOnce) {
  // Both keyboard implementations may deliver at the same time; the guard must see the presses
  // one after the other, so one arms and the other confirms.
  for (int round = 0; round < 50; ++round) {
    CancelGuard guard;
    const auto start = Clock::Monotonic{} + 1h;
    guard.take_started(start);
    // Each thread counts itself in and spins until both are there, so the two calls to admit_press
    // come as close together as possible.
    std::atomic<int> go{0};
    std::atomic<int> cancels{0};
    auto press = [&] {
      go.fetch_add(1);
      while (go.load() < 2) std::this_thread::yield();
      // 15 s is past the 10 s limit, and both presses carry the same time, so the second falls
      // within the window of the first.
      if (guard.admit_press(start + 15s)) cancels.fetch_add(1);
    };
    std::thread a(press), b(press);
    a.join();
    b.join();
    // 0 would mean that both presses armed, 2 that both cancelled.
    ASSERT_EQ(cancels.load(), 1) << "round " << round;
  }
}

TEST(CancelGuard, HeldBackPressArmsTheOverlayWithTheCancelLabel) {
  LogCapture log("keffa_app_lib::shortcut::handler");
  FakeHost app;
  app.recording = true;
  // The last two texts are the default and the current shortcut. They differ here to show that the
  // overlay names the current one, ctrl+escape.
  app.settings.bindings["cancel"] = ShortcutBinding{"cancel", "Cancel", "Cancels the take", "escape", "ctrl+escape"};
  app.guard.take_started(app.manual_clock.now());
  app.manual_clock.advance(10s);

  handle_shortcut_event(app, "cancel", "ctrl+escape", true);
  EXPECT_TRUE(app.calls.empty());
  EXPECT_EQ(log.take(), (std::vector<std::string>{"info [cancel-guard] one press on a long take; asking for a second"}));
  EXPECT_TRUE(app.armed_labels.empty());  // only on the main thread
  app.run_main_thread();
  EXPECT_EQ(app.armed_labels, (std::vector<std::string>{"ctrl+escape"}));

  app.manual_clock.advance(2500ms);
  handle_shortcut_event(app, "cancel", "ctrl+escape", true);
  EXPECT_EQ(app.calls, (std::vector<std::string>{"start cancel ctrl+escape"}));
  // The confirmed cancel also disarms the guard.
  EXPECT_FALSE(app.guard.armed_at().has_value());
}

TEST(CancelGuard, OverlayEdgeCases) {
  FakeHost app;
  app.recording = true;
  app.guard.take_started(app.manual_clock.now());
  app.manual_clock.advance(11s);

  // No "cancel" entry in the settings: the label is empty.
  handle_shortcut_event(app, "cancel", "escape", true);
  app.run_main_thread();
  EXPECT_EQ(app.armed_labels, (std::vector<std::string>{""}));

  // A new take forgets the armed press.
  app.guard.take_started(app.manual_clock.now());
  EXPECT_FALSE(app.guard.armed_at().has_value());
  // 12 s into the new take, so the next press is held back again.
  app.manual_clock.advance(12s);

  // Without the overlay nothing is posted; a main thread that refuses the job leaves the press
  // held back all the same.
  app.overlay = false;
  handle_shortcut_event(app, "cancel", "escape", true);
  EXPECT_TRUE(app.main_jobs.empty());
  EXPECT_TRUE(app.guard.armed_at().has_value());
  app.overlay = true;
  app.main_thread_accepts = false;
  // 4 s is past the 3 s window, so this press arms anew instead of cancelling, and armed_at moves
  // to the present time although the overlay job is refused.
  app.manual_clock.advance(4s);
  handle_shortcut_event(app, "cancel", "escape", true);
  EXPECT_TRUE(app.main_jobs.empty());
  EXPECT_TRUE(app.calls.empty());
  EXPECT_EQ(app.guard.armed_at(), app.manual_clock.now());
}

}  // namespace
}  // namespace src_shortcut_handler_test
}  // namespace vorsaline::shortcut
