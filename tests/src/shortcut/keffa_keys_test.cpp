/*
 * Exercises modifier keys that act as triggers on their own, from key events to what the
 * application is told. Two tests type on a fake keyboard: the rig drains the listener after each
 * key, feeds each event to the triggers and dispatches the outcomes at once. The other two hand
 * outcomes to the dispatcher directly. Time comes from the fake host's manual clock, so the chord
 * window passes only when a test advances it.
 */
#include "src/shortcut/keffa_keys.h"

#include <gtest/gtest.h>

#include "keys/fake_keyboard.h"
#include "tests/src/shortcut/fake_host.h"

namespace vorsaline::shortcut {
namespace src_shortcut_keffa_keys_test {
namespace {

using namespace std::chrono_literals;
using keffa_keys::TriggerOutcome;
using testing::FakeHost;
using testing::LogCapture;

// A keyboard, a trigger listener and the triggers, dispatching into a scripted application.
struct TriggerRig {
  // The clock lives in app, which is declared before triggers and so is built first; keep that
  // order.
  TriggerRig() : triggers(app.manual_clock) {
    listener = std::move(*kb.listener_factory()(nullptr));
  }
  void add(const std::string& id, const std::string& hotkey) {
    // The hotkey text has to parse, since the result is dereferenced at once.
    triggers.add(id, hotkey, keffa_keys::parse_hotkey(hotkey)->modifiers);
  }
  // Runs on the test's own thread, so a test can assert right after a key without waiting.
  void pump() {
    while (auto e = listener->try_recv()) dispatch_trigger_outcomes(app, triggers.on_event(*e));
  }
  void press(const char* key) { kb.press(key); pump(); }
  void release(const char* key) { kb.release(key); pump(); }

  FakeHost app;
  keffa_keys::FakeKeyboard kb;
  std::unique_ptr<keffa_keys::KeyboardListener> listener;
  keffa_keys::ModifierTriggers triggers;
};

TEST(ModifierTriggerDispatch, AChordWithinTheWindowDiscardsTheTake) {
  TriggerRig rig;
  rig.add("transcribe", "option_right");

  rig.press("Alt_R");
  rig.app.manual_clock.advance(120ms);
  // 120 ms after the trigger is inside the window, so this key turns the take into a chord.
  rig.press("a");
  rig.release("a");
  rig.release("Alt_R");
  // Still one input after Alt_R went up: the discard takes the place of the release.
  ASSERT_EQ(rig.app.coord.inputs.size(), 1u);
  EXPECT_TRUE(rig.app.coord.inputs[0].pressed);
  EXPECT_EQ(rig.app.coord.inputs[0].shortcut, "option_right");
  EXPECT_EQ(rig.app.coord.discards, (std::vector<std::string>{"transcribe"}));
  EXPECT_EQ(rig.app.chords.load(), 1u);

  // A key after the window is just a key: the release reaches the coordinator.
  rig.press("Alt_R");
  rig.app.manual_clock.advance(450ms);
  rig.press("a");
  rig.release("a");
  rig.release("Alt_R");
  // One press from the first round plus a press and a release from this one.
  ASSERT_EQ(rig.app.coord.inputs.size(), 3u);
  EXPECT_FALSE(rig.app.coord.inputs[2].pressed);
  EXPECT_EQ(rig.app.coord.discards.size(), 1u);
  EXPECT_EQ(rig.app.chords.load(), 1u);
}

TEST(ModifierTriggerDispatch, OnlyDictationChordsCountAndDiscard) {
  FakeHost app;
  // A chord on paste_last neither counts nor discards, and the start that came with its press
  // stands.
  dispatch_trigger_outcomes(app, {{TriggerOutcome::Kind::Pressed, "paste_last", "ctrl_right"},
                                  {TriggerOutcome::Kind::Chord, "paste_last", "ctrl_right"}});
  EXPECT_EQ(app.calls, (std::vector<std::string>{"start paste_last ctrl_right"}));
  EXPECT_TRUE(app.coord.discards.empty());
  EXPECT_EQ(app.chords.load(), 0u);
}

TEST(ModifierTriggerDispatch, DiscardFailuresAreLogged) {
  LogCapture log("keffa_app_lib::shortcut::keffa_keys");
  FakeHost app;
  app.coord.closed = true;
  dispatch_trigger_outcomes(app, {{TriggerOutcome::Kind::Chord, "transcribe_command", "fn"}});
  app.has_coordinator = false;
  dispatch_trigger_outcomes(app, {{TriggerOutcome::Kind::Chord, "transcribe", "fn"}});
  EXPECT_EQ(log.take(), (std::vector<std::string>{"warn Transcription coordinator channel closed",
                                                  "warn TranscriptionCoordinator is not initialized"}));
  // Both chords count although neither discard got through, so counting does not depend on the
  // coordinator.
  EXPECT_EQ(app.chords.load(), 2u);
}

TEST(ModifierTriggerDispatch, AnotherModifierHeldFirstMeansAShortcut) {
  TriggerRig rig;
  rig.add("transcribe", "option_right");
  // With Super_L already down, Alt_R is taken as part of a shortcut, so not even a press is sent.
  rig.press("Super_L");
  rig.press("Alt_R");
  rig.press("space");
  rig.release("space");
  rig.release("Alt_R");
  rig.release("Super_L");
  EXPECT_TRUE(rig.app.coord.inputs.empty());
  EXPECT_TRUE(rig.app.coord.discards.empty());
}

}  // namespace
}  // namespace src_shortcut_keffa_keys_test
}  // namespace vorsaline::shortcut
