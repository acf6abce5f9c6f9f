// The two keyboard implementations, binding changes, the implementation switch and key capture,
// over a scripted keyboard and a fake hot-key facility.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "src/ipc/dispatcher.h"
#include "src/shortcut/bindings.h"
#include "src/shortcut/commands.h"
#include "src/shortcut/keffa_keys.h"
#include "src/shortcut/shell_impl.h"
#include "tests/src/shortcut/shortcut_fixture.h"

namespace vorsaline::shortcut::testing {
namespace src_shortcut_keyboard_backends_test {
namespace {

using namespace std::chrono_literals;
using settings::KeyboardImplementation;

// For literals known to parse; the result is dereferenced without a check.
keffa_keys::Hotkey chord(std::string_view text) { return *keffa_keys::parse_hotkey(text); }

// Runs the own backend on the fixture's scripted keyboard, with the bare right Option key as the
// dictation trigger.
class OwnBackend : public ShortcutFixture {
 protected:
  void SetUp() override {
    // Stored before the start, because the tests count on the backend to pick the trigger up from
    // the settings.
    set_chord("transcribe", "option_right");
    ASSERT_TRUE(initialize_keffa_keys(*app));
  }
  KeffaKeysState& state() { return *app->keffa_keys_state(); }
};

TEST_F(OwnBackend, BareModifierTriggerPressesAndReleasesOnlyOnItsOwnSide) {
  keyboard.press("Alt_L");
  keyboard.release("Alt_L");
  keyboard.press("Alt_R");
  keyboard.release("Alt_R");
  // The left key added nothing: the log holds exactly the pair from the right one.
  EXPECT_EQ(host.coord.wait_log(2), (std::vector<std::string>{"press transcribe option_right", "release transcribe option_right"}));
}

TEST_F(OwnBackend, TriggerThatBecomesAChordSoonIsDiscardedAndSendsNoRelease) {
  keyboard.press("Alt_R");
  // Events are handled on another thread, so the press has to be logged before the clock moves.
  // Otherwise it could be seen at the later time and the 120 ms gap would vanish.
  host.coord.wait_log(1);
  host.manual_clock.advance(120ms);
  keyboard.press("a");
  keyboard.release("a");
  keyboard.release("Alt_R");
  EXPECT_EQ(host.coord.wait_log(2), (std::vector<std::string>{"press transcribe option_right", "discard transcribe"}));
  // An absence cannot be waited for, so this real pause gives a stray release time to arrive
  // before the log is counted again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(host.coord.wait_log(2).size(), 2u);
  EXPECT_EQ(host.chords.load(), 1u);
}

TEST_F(OwnBackend, KeyLateAfterTheTriggerIsJustAKey) {
  keyboard.press("Alt_R");
  host.coord.wait_log(1);
  // 450 ms is past the window in which 120 ms still made a chord, so the take goes on and ends
  // with an ordinary release.
  host.manual_clock.advance(450ms);
  keyboard.press("a");
  keyboard.release("a");
  keyboard.release("Alt_R");
  EXPECT_EQ(host.coord.wait_log(2), (std::vector<std::string>{"press transcribe option_right", "release transcribe option_right"}));
}

TEST_F(OwnBackend, ChordBindingIsSwallowedAndReachesDispatch) {
  // The chord names no side, so the left Alt key pressed below satisfies it.
  ShortcutBinding binding{"transcribe_command", "", "", "", "option+space"};
  ASSERT_TRUE(register_keffa_keys_shortcut(state(), binding));
  keyboard.press("Alt_L");
  // A true answer means the key was swallowed and does not reach the focused application.
  EXPECT_TRUE(keyboard.press("space"));
  keyboard.release("space");
  keyboard.release("Alt_L");
  EXPECT_EQ(host.coord.wait_log(2), (std::vector<std::string>{"press transcribe_command option+space",
                                                             "release transcribe_command option+space"}));
}

TEST_F(OwnBackend, RequestAnswers) {
  struct Case {
    std::string binding;
    std::string expected_error;  // empty: success
  };
  // The order matters, because the cases share one backend: the fourth fails only since the third
  // has already taken ctrl+k. Blank text counts as success.
  const Case cases[] = {
      {"option+blah", "Failed to parse hotkey 'option+blah': "},
      {"   ", ""},
      {"ctrl+k", ""},
      // The same chord under another id is the hot-key manager's duplicate.
      {"ctrl+k", "Failed to register hotkey: Hotkey already registered: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets an id of its own, b0 to b3, so the repeated ctrl+k is a clash between two
    // bindings and not a replacement.
    const auto done = register_keffa_keys_shortcut(state(), ShortcutBinding{"b" + std::to_string(n++), "", "", "", c.binding});
    if (c.expected_error.empty()) {
      EXPECT_TRUE(done) << c.binding << ": " << done.error();
    } else {
      ASSERT_FALSE(done) << c.binding;
      // Only the beginning is compared; the details after it come from the parser or the hot-key
      // manager.
      EXPECT_EQ(done.error().rfind(c.expected_error, 0), 0u) << done.error();
    }
  }
  // Removing an id that was never registered is no error, so callers need not track what is
  // registered.
  EXPECT_TRUE(unregister_keffa_keys_shortcut(state(), "never_registered"));
  // Registering an id again replaces its chord.
  ASSERT_TRUE(register_keffa_keys_shortcut(state(), ShortcutBinding{"b2", "", "", "", "ctrl+j"}));
  // b2 held ctrl+k from the third case. Its move to ctrl+j must have freed the chord, or b9 would
  // be refused as a duplicate.
  EXPECT_TRUE(register_keffa_keys_shortcut(state(), ShortcutBinding{"b9", "", "", "", "ctrl+k"}));
}

TEST_F(OwnBackend, AfterTheManagerEndedRequestsFail) {
  state().command_sender->push(ShutdownCommand{});
  {
    std::lock_guard lock(state().manager_mutex);
    // The join makes sure the manager has ended before the next request. Without it the request
    // could still be answered and the test would depend on timing.
    state().manager_thread.join();
  }
  const auto done = register_keffa_keys_shortcut(state(), ShortcutBinding{"x", "", "", "", "ctrl+k"});
  ASSERT_FALSE(done);
  // The request fails on sending, so the caller gets an error and does not wait for an answer that
  // nobody would give.
  EXPECT_EQ(done.error(), "Failed to send register command");
}

TEST_F(ShortcutFixture, OwnBackendReportsAListenerThatCannotStartAndStartUpFallsBack) {
  // Scripts the failure for each listener start that follows, so it covers both the direct start
  // and the one inside initialize_shortcuts.
  keyboard.fail_starts(keffa_keys::Error::event_tap_creation_failed("the X server has no XInput2"));
  const auto started = initialize_keffa_keys(*app);
  ASSERT_FALSE(started);
  // Each layer puts its own words in front of the cause, and the innermost text survives to the
  // end.
  EXPECT_EQ(started.error(), "Failed to create HotkeyManager: Failed to create event tap: the X server has no XInput2");
  // A failed start leaves no half-built state on the application; other calls recognise a missing
  // backend by this null.
  EXPECT_EQ(app->keffa_keys_state(), nullptr);

  ASSERT_TRUE(initialize_shortcuts(*app));
  // The fallback is written to the settings, so the stored choice matches the implementation in
  // use.
  EXPECT_EQ(store.get().keyboard_implementation, KeyboardImplementation::global_shortcuts);
  // option_right cannot be a global shortcut; the post-processing chord can.
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"option+shift+space"}));
  // A second start-up (the page's, after the program's own) changes nothing and is no error.
  EXPECT_TRUE(initialize_shortcuts(*app));
  // The same single entry as before: the second call did not register the chord twice.
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"option+shift+space"}));
  EXPECT_EQ(register_keffa_keys_binding(*app, ShortcutBinding{"transcribe", "", "", "", "fn"}).error(),
            "KeffaKeysState not initialized");
}

// Walks one facility through refusals and successes. The cases share state, so the clash with
// option+shift+space needs the spaced-out spelling before it to have succeeded.
TEST_F(ShortcutFixture, GlobalShortcutRegistration) {
  struct Case {
    std::string chord;
    std::string expected;  // "" for success
  };
  const Case cases[] = {
      {"", ""},
      {"fn+space", "The 'fn' key is not supported by the desktop's global shortcuts; use the keffa-keys keyboard "
                   "implementation for it"},
      {"option_right", "Failed to parse shortcut 'option_right': a global shortcut needs a main key"},
      {"ctrl+blah", "Failed to parse shortcut 'ctrl+blah': Unknown key: blah"},
      {"ctrl+mouseleft", "Failed to parse shortcut 'ctrl+mouseleft': a global shortcut cannot use a mouse button"},
      {" Option + Shift + Space ", ""},
      // The same chord written with a side is the same grab.
      {"option_left+shift+space", "Shortcut 'option_left+shift+space' is already in use"},
      {"ctrl+alt+t", "Couldn't register shortcut 'ctrl+alt+t': the chord is grabbed by another application"},
  };
  // Taken as ctrl+option+t and asked for as ctrl+alt+t: alt and option name the same modifier, so
  // the two collide.
  facility.take_by_other_client(chord("ctrl+option+t"));
  for (const auto& c : cases) {
    const auto done = register_shell_shortcut(*app, ShortcutBinding{"b", "", "", "", c.chord});
    if (c.expected.empty()) {
      EXPECT_TRUE(done) << c.chord << ": " << done.error();
    } else {
      ASSERT_FALSE(done) << c.chord;
      // Compared in full, unlike the prefix checks elsewhere, because these messages are passed on
      // word for word.
      EXPECT_EQ(done.error(), c.expected);
    }
  }
  // Two cases with a chord or none succeeded, but only one left a grab: the empty chord registers
  // nothing. Case and spaces are normalised on the way.
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"option+shift+space"}));
  // Blank text has nothing to remove and succeeds, while a real chord that was never registered is
  // an error.
  EXPECT_TRUE(unregister_shell_shortcut(*app, ShortcutBinding{"b", "", "", "", " "}));
  EXPECT_EQ(unregister_shell_shortcut(*app, ShortcutBinding{"b", "", "", "", "ctrl+q"}).error(),
            "Failed to unregister shortcut 'ctrl+q': the chord is not registered");
}

TEST_F(ShortcutFixture, GlobalShortcutEventsReachDispatch) {
  ASSERT_TRUE(register_shell_shortcut(*app, ShortcutBinding{"transcribe", "", "", "", "ctrl+shift+space"}));
  // The facility reports the chord here, so no key is typed on the scripted keyboard.
  ASSERT_TRUE(facility.deliver(chord("ctrl+shift+space"), keffa_keys::HotkeyState::Pressed));
  ASSERT_TRUE(facility.deliver(chord("ctrl+shift+space"), keffa_keys::HotkeyState::Released));
  // Both edges arrive with the binding's id and chord text, in the same form the own backend
  // produces.
  EXPECT_EQ(host.coord.wait_log(2), (std::vector<std::string>{"press transcribe ctrl+shift+space", "release transcribe ctrl+shift+space"}));
}

TEST_F(ShortcutFixture, ShellInitialisationSkipsCancelAndPostProcessingWhenOff) {
  // Cancel gets a chord with a modifier, so that its absence below shows it was skipped on purpose
  // and not refused for its keys. Only undo is left to register.
  ASSERT_TRUE(store.update([](settings::AppSettings& s) {
    s.post_process_enabled = false;
    s.bindings["cancel"].current_binding = "ctrl+escape";
    s.bindings["undo"].current_binding = "ctrl+shift+z";
  }));
  initialize_shell_shortcuts(*app);
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"ctrl+shift+z"}));
}

class BindingChanges : public ShortcutFixture {
 protected:
  // Stores the implementation, then starts the one that matches. A failed ASSERT leaves only this
  // helper, not the test that called it.
  void start(KeyboardImplementation implementation) {
    set_implementation(implementation);
    if (implementation == KeyboardImplementation::keffa_keys) {
      ASSERT_TRUE(initialize_keffa_keys(*app));
    } else {
      initialize_shell_shortcuts(*app);
    }
    // Drops whatever the start announced, so each test counts only the events of its own change.
    events.take();
  }
};

TEST_F(BindingChanges, OwnBackendMovesATriggerToAHotKey) {
  start(KeyboardImplementation::keffa_keys);
  const auto answer = change_binding(*app, "transcribe", "option+space");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["success"], true);
  EXPECT_EQ((*answer)["binding"]["current_binding"], "option+space");
  EXPECT_TRUE((*answer)["error"].is_null());
  // The change reaches the store as well as the answer, so it outlives the running registration.
  EXPECT_EQ(stored_chord("transcribe"), "option+space");
  const auto sent = events.take();
  // One change, one announcement; the page follows bindings through this event.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "bindings-changed");
  EXPECT_EQ(sent[0].payload, (Json{{"id", "transcribe"}, {"binding", "option+space"}}));
  // The trigger is gone, the chord works.
  keyboard.press("Alt_R");
  keyboard.release("Alt_R");
  keyboard.press("Alt_L");
  keyboard.press("space");
  // The first entry comes from the new chord. Had the old trigger survived, the earlier Alt_R
  // would have put its press ahead of it.
  EXPECT_EQ(host.coord.wait_log(1), (std::vector<std::string>{"press transcribe option+space"}));
}

TEST_F(BindingChanges, RefusedChangesKeepThePreviousChord) {
  start(KeyboardImplementation::global_shortcuts);
  set_chord("undo", "ctrl+shift+z");
  // Registered by hand, because start ran before undo had this chord. It is the chord that a later
  // change has to collide with.
  ASSERT_TRUE(register_shell_shortcut(*app, store.get().bindings.at("undo")));

  // Refusals come in two forms. Blank text and a chord the implementation cannot express fail the
  // call itself, while a clash or an unknown id gives a normal answer with success set to false.
  EXPECT_EQ(change_binding(*app, "transcribe", "  ").error(), "Binding cannot be empty");
  EXPECT_EQ(change_binding(*app, "transcribe_with_post_process", "fn+space").error(),
            "The 'fn' key is not supported by the desktop's global shortcuts; use the keffa-keys keyboard "
            "implementation for it");
  const auto taken = change_binding(*app, "transcribe_with_post_process", "ctrl+shift+z");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, (Json{{"success", false},
                          {"binding", nullptr},
                          {"error", "Failed to register shortcut: Shortcut 'ctrl+shift+z' is already in use"}}));
  const auto unknown = change_binding(*app, "no_such_binding", "ctrl+k");
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["error"], "Binding with id 'no_such_binding' not found in defaults");

  // The post-processing chord is still registered after two refused changes, so a binding never
  // ends up without its old chord because the new one was turned down.
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"ctrl+shift+z", "option+shift+space"}));
  EXPECT_EQ(stored_chord("transcribe_with_post_process"), "option+shift+space");
  // Nothing changed, so nothing is announced.
  EXPECT_TRUE(events.take().empty());
}

TEST_F(BindingChanges, CancelIsOnlyStoredAndAnnounced) {
  start(KeyboardImplementation::global_shortcuts);
  // Any other binding would be refused an fn chord under global shortcuts. Cancel accepts it,
  // because its chord is neither checked nor registered at this point.
  const auto answer = change_binding(*app, "cancel", "fn+escape");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["success"], true);
  EXPECT_EQ(stored_chord("cancel"), "fn+escape");
  EXPECT_EQ(events.take().size(), 1u);
  // Only the chord from start-up is registered; the new cancel chord is not.
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"option+shift+space"}));
}

TEST_F(BindingChanges, SuspendAndResumeLeaveTheSameRegistrations) {
  start(KeyboardImplementation::global_shortcuts);
  set_chord("undo", "ctrl+shift+z");
  // Brings the registrations up to date with the chord stored a line earlier, so the snapshot
  // below is taken from a settled state.
  resume_all_shortcuts(*app);
  const auto before = facility.registered();
  suspend_all_shortcuts(*app);
  // Checked in between, since a suspend that did nothing would also leave the lists equal at the
  // end.
  EXPECT_TRUE(facility.registered().empty());
  resume_all_shortcuts(*app);
  EXPECT_EQ(facility.registered(), before);
}

class Switch : public ShortcutFixture {};

TEST_F(Switch, SameImplementationChangesNothing) {
  // The fixture's settings already name the own backend, so the call answers success without
  // starting, resetting or announcing anything.
  const auto answer = change_keyboard_implementation_setting(*app, "keffa_keys");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (Json{{"success", true}, {"reset_bindings", Json::array()}}));
  EXPECT_TRUE(events.take().empty());
  EXPECT_EQ(get_keyboard_implementation(*app), "keffa_keys");
}

TEST_F(Switch, ToGlobalShortcutsResetsWhatTheyCannotExpress) {
  ASSERT_TRUE(initialize_keffa_keys(*app));
  // Two chords the global shortcuts refuse, one for its fn key and one for being blank; both have
  // to show up in the reset list.
  set_chord("transcribe_command", "fn+space");
  set_chord("undo", "   ");
  // Not exactly "keffa_keys": taken as global shortcuts.
  const auto answer = change_keyboard_implementation_setting(*app, "Keffa_Keys");
  ASSERT_TRUE(answer);
  const Json reset = (*answer)["reset_bindings"];
  const auto ids = reset.get<std::vector<std::string>>();
  const auto listed = [&](std::string_view id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  EXPECT_TRUE(listed("transcribe_command"));
  EXPECT_TRUE(listed("undo"));
  // Empty default chords are refused as well, so they are listed on every switch.
  EXPECT_TRUE(listed("switch_model"));
  // option_right passes validation; the facility refuses it at registration, which resets nothing.
  EXPECT_FALSE(listed("transcribe"));
  // Cancel is left out of the check, so it is not listed whatever its chord.
  EXPECT_FALSE(listed("cancel"));
  // A reset puts the default chord back, and the default of this binding is empty.
  EXPECT_EQ(stored_chord("transcribe_command"), "");
  EXPECT_EQ(store.get().keyboard_implementation, KeyboardImplementation::global_shortcuts);
  // The chord that the facility can take was registered as part of the switch.
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"option+shift+space"}));
  const auto sent = events.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].name, "settings-changed");
  EXPECT_EQ(sent[0].payload["setting"], "keyboard_implementation");
  EXPECT_EQ(sent[0].payload["value"], "global_shortcuts");
  // The event carries the same list as the answer, so a listener that did not make the call learns
  // of the resets too.
  EXPECT_EQ(sent[0].payload["reset_bindings"], reset);
  EXPECT_EQ(get_keyboard_implementation(*app), "global_shortcuts");
}

TEST_F(Switch, FirstSwitchToTheOwnBackendStartsIt) {
  // Starting from global shortcuts means no own backend exists yet, so the switch has to create it
  // and not just wake it.
  set_implementation(KeyboardImplementation::global_shortcuts);
  initialize_shell_shortcuts(*app);
  const auto answer = change_keyboard_implementation_setting(*app, "keffa_keys");
  ASSERT_TRUE(answer);
  // No resets in this direction: the own backend accepts the bindings as they are, blank ones
  // included.
  EXPECT_EQ(*answer, (Json{{"success", true}, {"reset_bindings", Json::array()}}));
  EXPECT_NE(app->keffa_keys_state(), nullptr);
  // The old implementation gives up its grabs, so a chord cannot fire through both.
  EXPECT_TRUE(facility.registered().empty());
  EXPECT_TRUE(events.take().empty());
  keyboard.press("Alt_R");
  // The trigger works straight away, so the first start also registers the stored bindings.
  EXPECT_EQ(host.coord.wait_log(1), (std::vector<std::string>{"press transcribe option_right"}));
}

TEST_F(Switch, OwnBackendThatCannotStartRevertsToGlobalShortcuts) {
  set_implementation(KeyboardImplementation::global_shortcuts);
  initialize_shell_shortcuts(*app);
  // Set after the shell shortcuts are in place, so the switch has working registrations to lose
  // and bring back.
  keyboard.fail_starts(keffa_keys::Error::event_tap_creation_failed("cannot open the X display"));
  const auto answer = change_keyboard_implementation_setting(*app, "keffa_keys");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().rfind("Failed to initialize KeffaKeys: Failed to create HotkeyManager: ", 0), 0u) << answer.error();
  // The setting and the registrations are both back where they were; a failed switch leaves the
  // user with working shortcuts.
  EXPECT_EQ(store.get().keyboard_implementation, KeyboardImplementation::global_shortcuts);
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"option+shift+space"}));
}

// Tests the recording of raw keys for a new binding, with the own backend already running as
// capture requires.
class Capture : public ShortcutFixture {
 protected:
  void SetUp() override { ASSERT_TRUE(initialize_keffa_keys(*app)); }
  // Collects capture events until enough have come or three real seconds have passed. On a timeout
  // it returns fewer, so callers check the size before indexing. Each round takes the whole queue,
  // which drops events of other names and may yield more than asked for.
  std::vector<Json> wait_events(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    std::vector<Json> out;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      for (auto& e : events.take()) {
        if (e.name == "keffa-keys-event") out.push_back(e.payload);
      }
      std::this_thread::sleep_for(5ms);
    }
    return out;
  }
};

TEST_F(Capture, RelaysEveryRawEventWithTheChordHeldSoFar) {
  ASSERT_TRUE(start_keffa_keys_recording(*app, "transcribe"));
  keyboard.press("Super_L");
  keyboard.press("space");
  keyboard.release("space");
  keyboard.release("Super_L");
  keyboard.press("Alt_R");
  keyboard.release("Alt_R");
  const auto got = wait_events(6);
  ASSERT_EQ(got.size(), 6u);
  // In the expected rows modifiers lose their side, while the chord text keeps it: command_left is
  // listed as command.
  const auto row = [](Json modifiers, Json key, bool down, std::string chord) {
    return Json{{"modifiers", modifiers}, {"key", key}, {"is_key_down", down}, {"hotkey_string", chord}};
  };
  EXPECT_EQ(got[0], row({"command"}, nullptr, true, "command_left"));
  EXPECT_EQ(got[1], row({"command"}, "space", true, "command_left+space"));
  // The release of space still shows the chord that was held, so the page can read the finished
  // chord from this event.
  EXPECT_EQ(got[2], row({"command"}, "space", false, "command_left+space"));
  // With the last modifier up nothing is held, so the list and the text are both empty.
  EXPECT_EQ(got[3], row(Json::array(), nullptr, false, ""));
  EXPECT_EQ(got[4], row({"option"}, nullptr, true, "option_right"));
  EXPECT_EQ(got[5], row(Json::array(), nullptr, false, ""));
  // While capturing, the trigger does not start a dictation.
  EXPECT_TRUE(host.coord.wait_log(0).empty());
  ASSERT_TRUE(stop_keffa_keys_recording(*app));
  keyboard.press("Alt_R");
  // The same key that was only relayed during the capture starts a dictation again, so stopping
  // restores the bindings.
  EXPECT_EQ(host.coord.wait_log(1), (std::vector<std::string>{"press transcribe option_right"}));
}

TEST_F(Capture, SecondStartLeavesTheRunningCaptureAlone) {
  ASSERT_TRUE(start_keffa_keys_recording(*app, "transcribe"));
  EXPECT_EQ(start_keffa_keys_recording(*app, "transcribe").error(), "Already recording");
  // Bindings stay suspended: the trigger does nothing.
  keyboard.press("Alt_R");
  keyboard.release("Alt_R");
  // The press and the release are still relayed, so the refused start did not end the first
  // capture.
  EXPECT_EQ(wait_events(2).size(), 2u);
  EXPECT_TRUE(host.coord.wait_log(0).empty());
  EXPECT_TRUE(stop_keffa_keys_recording(*app));
  // Stopping twice is fine; the second call finds nothing to stop and succeeds.
  EXPECT_TRUE(stop_keffa_keys_recording(*app));
}

TEST_F(Capture, RefusedStarts) {
  // The backend's own listener has been running since SetUp. Capture opens another one, and only
  // that start fails here.
  keyboard.fail_starts(keffa_keys::Error::event_tap_creation_failed("cannot open the X display"));
  EXPECT_EQ(start_keffa_keys_recording(*app, "transcribe").error(),
            "Failed to create keyboard listener: Failed to create event tap: cannot open the X display");
  // Lifts the scripted failure, so the refusals below come from the stored implementation alone.
  keyboard.fail_starts(std::nullopt);
  set_implementation(KeyboardImplementation::global_shortcuts);
  EXPECT_EQ(start_keffa_keys_recording(*app, "transcribe").error(), "keffa-keys is not the active keyboard implementation");
  EXPECT_EQ(stop_keffa_keys_recording(*app).error(), "keffa-keys is not the active keyboard implementation");
}

TEST_F(ShortcutFixture, CaptureWithoutTheOwnBackend) {
  // No backend was started, so capture is refused for the missing state although the settings name
  // the own backend.
  EXPECT_EQ(start_keffa_keys_recording(*app, "transcribe").error(), "KeffaKeysState not initialized");
}

// Records answers in the order they arrive. A rejection is stored as an object with an error
// field, so successes and failures can be checked from one list.
class Answers final : public ipc::ReplyChannel {
 public:
  void resolve(Json value) override { answers.push_back(value); }
  void reject(std::string error) override { answers.push_back(Json{{"error", error}}); }
  std::vector<Json> answers;
};

TEST_F(ShortcutFixture, CommandsAnswerThroughTheDispatcher) {
  // Runs each task inline, so the answer is already recorded when the dispatching call returns.
  ipc::Dispatcher dispatcher([](std::function<void()> task) { task(); });
  // The commands keep the application alive; the fixture owns it here.
  ASSERT_TRUE(register_shortcut_commands(dispatcher, std::shared_ptr<ShortcutApp>(app.get(), [](ShortcutApp*) {})));
  auto reply = std::make_shared<Answers>();
  // The commands run in sequence on one application, and each sees what the earlier ones changed.
  // Capture is asked for before any backend exists, and the switch to global shortcuts comes
  // before the two start-ups.
  const auto call = [&](std::string name, Json args) {
    ASSERT_TRUE(dispatcher.dispatch_command(ipc::CommandRequest{std::move(name), std::move(args), {}, reply}));
  };
  call("get_keyboard_implementation", Json::object());
  call("change_binding", Json{{"id", "transcribe"}, {"binding", " "}});
  call("start_keffa_keys_recording", Json{{"bindingId", "transcribe"}});
  call("change_keyboard_implementation_setting", Json{{"implementation", "global_shortcuts"}});
  call("initialize_shortcuts", Json::object());
  call("initialize_shortcuts", Json::object());
  // One answer for each call; the indexes below follow the order of the calls.
  ASSERT_EQ(reply->answers.size(), 6u);
  EXPECT_EQ(reply->answers[0], "keffa_keys");
  EXPECT_EQ(reply->answers[1], (Json{{"error", "Binding cannot be empty"}}));
  EXPECT_EQ(reply->answers[2], (Json{{"error", "KeffaKeysState not initialized"}}));
  EXPECT_EQ(reply->answers[3]["success"], true);
  EXPECT_TRUE(reply->answers[4].is_null());
  EXPECT_TRUE(reply->answers[5].is_null()) << "a second start-up answers success";
  // The switch and two start-ups together leave a single registration.
  EXPECT_EQ(facility.registered(), (std::vector<std::string>{"option+shift+space"}));
}

}  // namespace
}  // namespace src_shortcut_keyboard_backends_test
}  // namespace vorsaline::shortcut::testing
