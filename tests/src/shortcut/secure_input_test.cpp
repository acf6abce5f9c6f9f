// The secure-input monitor, its shortcut fallback, the status and the keyboard diagnostic, over a
// scripted accessibility tree, the fake hot-key facility and a real settings file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_frontmost_app.h"
#include "platform/fake/fake_keyboard_grab.h"
#include "src/base/runtime.h"
#include "src/secure_input.h"
#include "tests/src/shortcut/shortcut_fixture.h"

namespace vorsaline::shortcut::testing {
namespace src_shortcut_secure_input_test {
namespace {

using namespace std::chrono_literals;
using secure_input::SecureInput;

// Places a secure-input monitor over fakes whose focused field belongs to this process, so the
// culprit it reports can be compared with getpid(). Simulated time moves only through the clock
// member.
class SecureInputTest : public ShortcutFixture {
 protected:
  SecureInputTest() {
    front.front = platform::FrontmostProcess{"Vorsaline-tests", std::nullopt, static_cast<std::int32_t>(getpid())};
    platform::FakeField field;
    field.text = U"hello";
    accessibility.focus(field, static_cast<std::int32_t>(getpid()));
    EXPECT_TRUE(store.update([](settings::AppSettings& s) {
      // Clears the defaults, so the lists in the status can be compared whole. Each binding stands
      // for one case: a chord that can be shadowed, one that loses its side, one with fn, a bare
      // modifier, a mouse button, an empty chord, cancel, and one that is switched off.
      s.bindings.clear();
      auto put = [&](const char* id, const char* chord) {
        s.bindings[id] = settings::ShortcutBinding{id, id, "", chord, chord};
      };
      put("transcribe", "option+space");
      put("paste_last", "option_right+k");
      put("fn_thing", "fn+a");
      put("bare", "ctrl_right");
      put("clicky", "command+mouse4");
      put("empty", "");
      put("cancel", "escape");
      put("transcribe_with_post_process", "ctrl+shift+p");
      s.post_process_enabled = false;
      s.keyboard_implementation = settings::KeyboardImplementation::keffa_keys;
    }));
  }

  // What the monitor and the take's end left on the scheduler runs before the watch goes.
  ~SecureInputTest() override { scheduler.shutdown(); }

  // Changes the focused field in place, both its flag and its role; the monitor notices at the
  // next poll.
  void password(bool on) {
    accessibility.edit([on](platform::FakeField& f) {
      f.password = on;
      f.role = on ? "password text" : "text";
    });
  }
  // `seconds` polls, one simulated second apart.
  void polls(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      // The clock moves before the poll, so each poll sees a further second gone by.
      clock.advance(1s);
      secure.poll();
    }
  }
  // Empties the queue as it reads, so a second call reports only what was sent in between.
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (auto& e : events.take()) names.push_back(e.name);
    return names;
  }

  // The order of these members matters: the scheduler takes the clock, the probes take the three
  // fakes, and the monitor at the end takes the probes, the counter and the scheduler. Each has to
  // be built before its user and destroyed after it.
  ManualClock clock;
  Scheduler scheduler{"test", clock};
  platform::FakeFrontmostApp front;
  platform::FakeAccessibility accessibility;
  platform::FakeKeyboardGrab grab;
  focused_text::Probes probes{front, accessibility, &grab};
  int tray_refreshes = 0;
  SecureInput secure{*app, probes, [this] { ++tray_refreshes; }, scheduler};
};

TEST_F(SecureInputTest, ShortPasswordFocusLogsTwiceAndSendsOneEvent) {
  // Until this mark is set the monitor holds its shadows back, so without it the empty facility
  // below would prove nothing.
  app->mark_shortcuts_initialized();
  password(true);
  polls(2);
  // Two polls are enough to see the password field but not to call the period sustained.
  EXPECT_TRUE(secure.state().enabled);
  EXPECT_FALSE(secure.state().sustained);
  EXPECT_TRUE(event_names().empty());
  password(false);
  polls(1);
  // The event comes with the end of the short period; its beginning stayed silent, as checked
  // above.
  EXPECT_EQ(event_names(), std::vector<std::string>{"secure-input-changed"});
  EXPECT_TRUE(facility.registered().empty());
  EXPECT_EQ(tray_refreshes, 1);
}

TEST_F(SecureInputTest, SustainedPeriodShadowsTheBindingsAndItsEndRemovesThem) {
  app->mark_shortcuts_initialized();
  password(true);
  // Four polls make the period sustained where two did not, so the threshold lies between them.
  polls(4);
  EXPECT_TRUE(secure.state().sustained);
  // option_right+k is registered as option+k, because a global shortcut cannot tell the sides
  // apart. That is why paste_last is listed as degraded and not as covered.
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"option+k", "option+space"}));
  auto status = secure.status_snapshot();
  EXPECT_TRUE(status.enabled);
  EXPECT_TRUE(status.fallback_active);
  EXPECT_EQ(status.covered_bindings, std::vector<std::string>{"transcribe"});
  EXPECT_EQ(status.degraded_bindings, std::vector<std::string>{"paste_last"});
  // Only the fn chord is reported as uncovered. The bare modifier, the mouse chord and the empty
  // one appear in none of the three lists.
  EXPECT_EQ(status.uncovered_bindings, std::vector<std::string>{"fn_thing"});
  EXPECT_EQ(status.culprit_pid, getpid());
  ASSERT_TRUE(status.culprit_name);
  // The name depends on how the test program is run, so it is only required to be there and is
  // then reused in the expected text.
  EXPECT_FALSE(status.culprit_name->empty());
  // Compares the serialised text, which fixes the field names and their order as well as the
  // values.
  EXPECT_EQ(status.to_json().dump(),
            fmt::format(R"({{"enabled":true,"sustained":true,"culprit_pid":{},"culprit_name":"{}","fallback_active":true,)"
                        R"("covered_bindings":["transcribe"],"degraded_bindings":["paste_last"],)"
                        R"("uncovered_bindings":["fn_thing"],"recorder_blocked":false}})",
                        getpid(), *status.culprit_name));
  EXPECT_EQ(event_names(), std::vector<std::string>{"secure-input-changed"});

  // A re-run keeps what is registered; switching post-processing on adds its shadow.
  ASSERT_TRUE(store.update([](settings::AppSettings& s) { s.post_process_enabled = true; }));
  // Called directly, so the change in the settings takes effect without another poll.
  secure.reconcile_fallback();
  EXPECT_EQ(facility.registered().size(), 3u);
  EXPECT_EQ(secure.status_snapshot().covered_bindings,
            (std::vector<std::string>{"transcribe", "transcribe_with_post_process"}));

  password(false);
  polls(1);
  // One poll after the password is gone the shadows are removed, so the chords are free again for
  // the own backend.
  EXPECT_TRUE(facility.registered().empty());
  status = secure.status_snapshot();
  EXPECT_FALSE(status.enabled);
  EXPECT_FALSE(status.sustained);
  EXPECT_FALSE(status.fallback_active);
  EXPECT_TRUE(status.covered_bindings.empty());
  EXPECT_EQ(status.culprit_pid, std::nullopt);
  EXPECT_EQ(status.culprit_name, std::nullopt);
}

TEST_F(SecureInputTest, CancelIsShadowedOnlyDuringATakeAndOnlyWithModifiers) {
  app->mark_shortcuts_initialized();
  // Given a modifier, since a bare Escape would not be shadowed at all.
  set_chord("cancel", "shift+escape");
  password(true);
  polls(4);
  EXPECT_EQ(facility.registered().size(), 2u);
  secure.take_started();
  // The start of a take only queues the work; draining the scheduler makes it finish before the
  // check.
  scheduler.drain();
  EXPECT_EQ(facility.registered().size(), 3u);
  EXPECT_EQ(secure.status_snapshot().covered_bindings, (std::vector<std::string>{"cancel", "transcribe"}));
  secure.reset_after_take();
  scheduler.drain();
  EXPECT_EQ(facility.registered().size(), 2u);

  // A bare Escape needs no shadow even during a take.
  set_chord("cancel", "escape");
  // Sets the flag by hand, so reconciling runs here alone and the count of two shows that the bare
  // key was passed over.
  secure.state().take_active = true;
  secure.reconcile_fallback();
  EXPECT_EQ(facility.registered().size(), 2u);

  // What the take's end left on the scheduler (the cancel binding's unregistration) ends before the
  // application does.
  scheduler.drain();
}

TEST_F(SecureInputTest, DeferredUntilInitialisedAndNothingWithGlobalShortcuts) {
  password(true);
  polls(4);
  // The period is tracked even before the shortcuts are ready; only the registering waits.
  EXPECT_TRUE(secure.state().sustained);
  EXPECT_TRUE(facility.registered().empty());
  EXPECT_FALSE(secure.status_snapshot().fallback_active);
  app->mark_shortcuts_initialized();
  // A single run catches up on the period already in progress, with no new password focus needed.
  secure.reconcile_fallback();
  EXPECT_EQ(facility.registered().size(), 2u);

  set_implementation(settings::KeyboardImplementation::global_shortcuts);
  secure.reconcile_fallback();
  EXPECT_TRUE(facility.registered().empty());
  // With global shortcuts there is nothing to shadow, so fn_thing is no longer reported as
  // uncovered either.
  EXPECT_TRUE(secure.status_snapshot().uncovered_bindings.empty());
}

TEST_F(SecureInputTest, RefusedChordIsUncovered) {
  app->mark_shortcuts_initialized();
  // Another client holds the chord before the period starts, so the attempt to shadow it is
  // refused.
  facility.take_by_other_client(*keffa_keys::parse_hotkey("option+space"));
  password(true);
  polls(4);
  // The refused transcribe joins the fn chord here and is not counted as covered.
  EXPECT_EQ(secure.status_snapshot().uncovered_bindings, (std::vector<std::string>{"fn_thing", "transcribe"}));
}

TEST_F(SecureInputTest, RecorderBlockedClearsWhenTheFocusIsNoSecret) {
  // Set by hand while the focus is on a plain text field, so one poll is enough to clear it and
  // send the event.
  secure.state().recorder_blocked = true;
  EXPECT_TRUE(secure.status_snapshot().recorder_blocked);
  polls(1);
  EXPECT_FALSE(secure.status_snapshot().recorder_blocked);
  EXPECT_EQ(event_names(), std::vector<std::string>{"secure-input-changed"});
}

TEST(KeyboardDiagnostic, DurationIsClamped) {
  using secure_input::diagnostic_duration;
  // Values are held between 3 and 30 seconds: 0 becomes 3 and 100 becomes 30, while 12 stays. No
  // value at all gives 10.
  for (auto [given, expected] : std::vector<std::pair<std::optional<std::uint32_t>, int>>{
           {0, 3}, {1, 3}, {2, 3}, {3, 3}, {12, 12}, {30, 30}, {100, 30}, {std::nullopt, 10}})
    EXPECT_EQ(diagnostic_duration(given), std::chrono::seconds(expected));
}

TEST_F(SecureInputTest, DiagnosticCountsEventsNeverKeys) {
  password(true);
  std::optional<Result<secure_input::KeyboardDiagnosticReport>> report;
  std::atomic<bool> done = false;
  // The diagnostic blocks until its duration has passed on the simulated clock, so it runs on a
  // second thread while this one moves the time.
  std::thread run([&] {
    report = secure_input::keyboard_diagnostic_listener(keyboard.listener_factory(), secure, 3s, clock);
    // Set after the report is stored; the report itself is read only after the join.
    done = true;
  });
  bool typed = false;
  const auto start = clock.now();
  while (!done) {
    // Types once, and only when the diagnostic's listener is running and 100 simulated
    // milliseconds have gone by; keys sent earlier could be missed and the counts would fall
    // short.
    if (!typed && keyboard.running_listeners() > 0 && clock.now() - start >= 100ms) {
      keyboard.press("Shift_L");
      keyboard.press("a");
      keyboard.release("a");
      keyboard.release("Shift_L");
      keyboard.click(8, true);
      keyboard.click(8, false);
      typed = true;
    }
    // Five simulated milliseconds a step, so the three seconds take about 600 steps, with a short
    // real pause in each for the other thread to work.
    clock.advance(5ms);
    std::this_thread::sleep_for(100us);
  }
  run.join();
  ASSERT_TRUE(report && *report);
  const auto& r = **report;
  EXPECT_EQ(r.key_down, 1u);
  EXPECT_EQ(r.key_up, 1u);
  // Shift counts here, once down and once up, and not among the keys, which is why the key counts
  // above are one each.
  EXPECT_EQ(r.flags_changed, 2u);
  EXPECT_GE(r.mouse, 1u);
  EXPECT_GE(r.duration_ms, 3000u);
  EXPECT_TRUE(r.secure_input_enabled);
  EXPECT_EQ(r.culprit_pid, getpid());

  keyboard.fail_starts(keffa_keys::Error::event_tap_creation_failed("no X"));
  // Can run on this thread without anyone moving the clock, because a listener that fails to start
  // returns before any waiting.
  auto failed = secure_input::keyboard_diagnostic_listener(keyboard.listener_factory(), secure, 3s, clock);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().rfind("Failed to create keyboard listener: ", 0), 0u) << failed.error();
}

}  // namespace
}  // namespace src_shortcut_secure_input_test
}  // namespace vorsaline::shortcut::testing
