/*
 * Drives chord matching with scripted key events and compares the reported presses and releases
 * with expected sequences. The first tests feed a matcher directly on the test's own thread, so
 * results are there as soon as a step is done. The manager tests run the same kind of input
 * through a listener and the manager's thread, so they wait for events with a time limit. They
 * also check which keys are withheld from other applications and that listeners stop with their
 * manager.
 */
#include "keys/hotkey_manager.h"

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "keys/fake_keyboard.h"

namespace keffa_keys {
namespace keys_hotkey_manager_test {
namespace {

using namespace std::chrono_literals;

// Plays a script on a fake keyboard into a listener and the matcher:
// "+name" presses, "-name" releases, "~name" releases unseen, "!" makes the listener resync.
// Reports the chord events as "0P 1P 0R" (registration index, Pressed or Released).
std::string play(const std::vector<std::string>& chords, const std::vector<std::string>& script) {
  FakeKeyboard kb;
  auto listener = kb.listener_factory()(nullptr);
  EXPECT_TRUE(listener.has_value());
  ChordMatcher matcher;
  for (const auto& c : chords) {
    // The chord text is dereferenced unchecked, so scripts must use chords that parse. A fresh
    // matcher numbers registrations from 0, which is why the printed ids equal the positions in
    // `chords`.
    const auto id = matcher.register_hotkey(*parse_hotkey(c));
    EXPECT_TRUE(id.has_value()) << c;
  }
  std::ostringstream out;
  for (const auto& step : script) {
    // For "!" the name is empty and isn't used.
    const std::string name = step.substr(1);
    switch (step[0]) {
      case '+': kb.press(name); break;
      case '-': kb.release(name); break;
      case '~': kb.lose_release(name); break;
      case '!': kb.interrupt(); break;
    }
    // Everything a step caused is drained before the next step, so the output follows the script's
    // order. One step can bring no events or several, for instance when a resync releases a chord.
    while (auto e = (*listener)->try_recv()) {
      for (const HotkeyEvent& h : matcher.on_event(*e)) {
        out << (out.tellp() > 0 ? " " : "") << h.id.value << (h.state == HotkeyState::Pressed ? 'P' : 'R');
      }
    }
  }
  return out.str();
}

TEST(ChordMatching, PressAndReleaseSequences) {
  struct Case {
    std::string name;
    std::vector<std::string> chords;
    std::vector<std::string> script;
    std::string events;
  };
  // A press needs the chord's key to go down while its modifiers, and no extra ones, are held. The
  // release comes when the key or a modifier goes up, whichever is first, and is reported once.
  // With "command+space" as 0 and "command_left+space" as 1, the left key gives 0P 1P 0R 1R, and
  // the right key then matches the first alone and adds 0P 0R. In the extra-modifier case, Shift
  // going down changes nothing, but Shift going up reports 0R, so the later space release is
  // silent.
  const std::vector<Case> cases = {
      {"either command key", {"command+space"}, {"+Super_R", "+space", "-space", "-Super_R"}, "0P 0R"},
      {"left and right chords",
       {"command+space", "command_left+space"},
       {"+Super_L", "+space", "-space", "-Super_L", "+Super_R", "+space", "-space", "-Super_R"},
       "0P 1P 0R 1R 0P 0R"},
      {"right-side chord ignores the left key", {"command_right+space"}, {"+Super_L", "+space", "-space"}, ""},
      {"auto-repeat reports nothing more; modifier up releases; key up after is silent",
       {"command+space"},
       {"+Super_L", "+space", "+space", "+space", "-Super_L", "-space"},
       "0P 0R"},
      {"released out of order: first modifier up releases",
       {"ctrl+shift+k"},
       {"+Control_L", "+Shift_L", "+k", "-Control_L", "-k", "-Shift_L"},
       "0P 0R"},
      {"released key first", {"ctrl+shift+k"}, {"+Shift_R", "+Control_R", "+k", "-k", "-Shift_R", "-Control_R"}, "0P 0R"},
      {"pressed in another order", {"ctrl+shift+k"}, {"+Shift_L", "+Control_L", "+k"}, "0P"},
      {"key before modifiers is no chord", {"ctrl+k"}, {"+k", "+Control_L", "-k", "-Control_L"}, ""},
      {"modifier held across two chords",
       {"ctrl+a", "ctrl+b"},
       {"+Control_L", "+a", "-a", "+b", "-b", "+a", "-a", "-Control_L"},
       "0P 0R 1P 1R 0P 0R"},
      {"second key while the first is held", {"ctrl+a", "ctrl+b"}, {"+Control_L", "+a", "+b", "-a", "-b"}, "0P 1P 0R 1R"},
      {"extra modifier blocks the press", {"command+a"}, {"+Super_L", "+Shift_L", "+a"}, ""},
      {"extra modifier during the chord does not release it until a modifier goes up",
       {"command+space"},
       {"+Super_L", "+space", "+Shift_L", "-Shift_L", "-space"},
       "0P 0R"},
      {"opposite side of a named key may be down", {"option_right"}, {"+Alt_L", "+Alt_R", "-Alt_R"}, "0P 0R"},
      {"modifier-only chord", {"option_right"}, {"+Alt_R", "-Alt_R", "+Alt_L", "-Alt_L", "+Shift_L", "+Alt_R"}, "0P 0R"},
      {"modifier-only chord released by another modifier",
       {"ctrl+shift"},
       {"+Control_L", "+Shift_L", "-Control_L", "-Shift_L"},
       "0P 0R"},
      {"fn chord", {"fn+f1"}, {"+XF86Fn", "+F1", "-F1", "-XF86Fn"}, "0P 0R"},
      {"focus lost mid-chord: the resync releases it and the next press works",
       {"command+space"},
       {"+Super_L", "+space", "~space", "~Super_L", "!", "+Super_L", "+space", "-space", "-Super_L"},
       "0P 0R 0P 0R"},
      {"a lost modifier release shows on the next key",
       {"option_right"},
       {"+Alt_R", "~Alt_R", "+a", "-a", "+Alt_R"},
       "0P 0R 0P"},
      {"a resync that finds the chord still down keeps it", {"command+space"}, {"+Super_L", "+space", "!", "-space"}, "0P 0R"},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since all of them share one expectation line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(play(c.chords, c.script), c.events);
  }
}

TEST(ChordMatching, RegistrationsAndTheirErrors) {
  ChordMatcher m;
  EXPECT_EQ(m.register_hotkey(*parse_hotkey("command_left+space"))->value, 0u);
  EXPECT_EQ(m.register_hotkey(*parse_hotkey("command+space"))->value, 1u);  // differs only in sides
  // Another spelling, case and spacing parse to the same chord, so this counts as a duplicate. The
  // error names the id that already holds it, and the matcher stays as it was.
  const auto dup = m.register_hotkey(*parse_hotkey("cmd_left + SPACE"));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().message(), "Hotkey already registered: SuperLeft+Space (id: HotkeyId(0))");

  const auto missing = m.unregister(HotkeyId{7});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Hotkey with id HotkeyId(7) not found");

  // Unregistering while pressed: no release follows; the chord registers again under a new id.
  m.on_event(KeyEvent{Modifiers::CMD_LEFT, Modifiers::CMD_LEFT, true, std::nullopt});
  // Left command satisfies both the sided and the unsided chord, so one key press reports both, in
  // order of registration.
  EXPECT_EQ(m.on_event(KeyEvent{std::nullopt, Modifiers::CMD_LEFT, true, Key::Space}),
            (std::vector<HotkeyEvent>{{HotkeyId{0}, HotkeyState::Pressed}, {HotkeyId{1}, HotkeyState::Pressed}}));
  ASSERT_TRUE(m.unregister(HotkeyId{0}).has_value());
  // Id 0 was removed while pressed, so the release reports just id 1.
  EXPECT_EQ(m.on_event(KeyEvent{std::nullopt, Modifiers::CMD_LEFT, false, Key::Space}),
            (std::vector<HotkeyEvent>{{HotkeyId{1}, HotkeyState::Released}}));
  // Ids aren't reused: the same chord comes back as 2 although 0 is free, so an old id can't point
  // at a new registration.
  EXPECT_EQ(m.register_hotkey(*parse_hotkey("command_left+space"))->value, 2u);
  EXPECT_EQ(HotkeyId{3}.debug(), "HotkeyId(3)");
}

// Waits a bounded time for the manager's thread to report.
std::vector<HotkeyEvent> wait_for(HotkeyManager& m, std::size_t count, std::chrono::milliseconds limit = 2s) {
  std::vector<HotkeyEvent> got;
  // The deadline uses the steady clock, so changes to the wall clock don't affect it. On a timeout
  // the shorter list is returned and the caller's comparison fails instead of hanging. A call that
  // expects nothing waits out its full limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    if (auto e = m.try_recv()) got.push_back(*e);
    else std::this_thread::sleep_for(1ms);
  }
  return got;
}

TEST(HotkeyManager, MatchesOnItsThreadAndBlocksWhatIsRegistered) {
  FakeKeyboard kb;
  auto manager = HotkeyManager::create(kb.listener_factory());
  ASSERT_TRUE(manager.has_value());
  // Creating the manager already starts its listener, before any chord is registered.
  EXPECT_EQ(kb.running_listeners(), 1u);
  HotkeyManager& m = **manager;

  const auto id = m.register_hotkey(*parse_hotkey("ctrl+shift+space"));
  ASSERT_TRUE(id.has_value());
  kb.press("Control_L");
  kb.press("Shift_L");
  EXPECT_TRUE(kb.press("space"));  // swallowed: other applications never see it
  EXPECT_EQ(wait_for(m, 1), (std::vector<HotkeyEvent>{{*id, HotkeyState::Pressed}}));
  // The release of a swallowed key is swallowed too, so other applications don't get a key-up
  // without its key-down.
  EXPECT_TRUE(kb.release("space"));
  EXPECT_EQ(wait_for(m, 1), (std::vector<HotkeyEvent>{{*id, HotkeyState::Released}}));
  kb.release("Shift_L");
  kb.release("Control_L");

  ASSERT_TRUE(m.unregister(*id).has_value());
  // Unregistering empties the blocking set at once, so the same keys now pass through to other
  // applications and report no event within the 200 ms.
  EXPECT_TRUE(m.blocking_set()->chords().empty());
  kb.press("Control_L");
  kb.press("Shift_L");
  EXPECT_FALSE(kb.press("space"));
  EXPECT_TRUE(wait_for(m, 1, 200ms).empty());

  const auto again = m.unregister(*id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Hotkey with id HotkeyId(0) not found");

  // The arrow reaches the owning pointer inside the result, so this destroys the manager itself
  // and leaves the result object holding null.
  manager->reset();
  EXPECT_EQ(kb.running_listeners(), 0u);  // dropping the manager stops its listener
}

TEST(HotkeyManager, ListenerStartFailureComesBackUnchanged) {
  FakeKeyboard kb;
  kb.fail_starts(Error::event_tap_creation_failed("cannot open display"));
  const auto manager = HotkeyManager::create(kb.listener_factory());
  // The listener's own error comes out of create() with its text unchanged, and no listener is
  // left running behind the failed call.
  ASSERT_FALSE(manager.has_value());
  EXPECT_EQ(manager.error().message(), "Failed to create event tap: cannot open display");
  EXPECT_EQ(kb.running_listeners(), 0u);
}

}  // namespace
}  // namespace keys_hotkey_manager_test
}  // namespace keffa_keys
