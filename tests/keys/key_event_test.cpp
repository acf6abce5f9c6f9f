#include "keys/key_event.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keys/fake_keyboard.h"
#include "keys/linux_keys.h"

namespace keffa_keys {
namespace keys_key_event_test {
namespace {

using M = Modifiers;
using Kind = RawInput::Kind;

KeyEvent mod_event(Modifiers changed, Modifiers held, bool down) { return {changed, held, down, std::nullopt}; }
KeyEvent key_event(Modifiers held, bool down, Key key) { return {std::nullopt, held, down, key}; }

// The reported state: c control, s shift, m command (Super), o option (Alt), f fn down, F fn up.
ModifierState st(std::string_view flags) {
  ModifierState s;
  for (char c : flags) {
    if (c == 'c') s.control = true;
    if (c == 's') s.shift = true;
    if (c == 'm') s.command = true;
    if (c == 'o') s.option = true;
    if (c == 'f') s.fn = true;
    if (c == 'F') s.fn = false;
  }
  return s;
}

RawInput key_input(Kind kind, std::string_view name, ModifierState state = {}) {
  return RawInput{kind, name, 0, state, false};
}

TEST(LinuxKeys, OneTableNamesKeysAndModifiers) {
  const std::vector<std::pair<std::string, LinuxKey>> cases = {
      {"a", Key::A},           {"Z", Key::Z},
      {"1", Key::Digit1},      {"KP_1", Key::Keypad1},
      {"KP_End", Key::Keypad1}, {"KP_Add", Key::KeypadPlus},
      {"KP_Enter", Key::KeypadEnter}, {"F13", Key::F13},
      {"space", Key::Space},   {"BackSpace", Key::Delete},
      {"Delete", Key::ForwardDelete}, {"Prior", Key::PageUp},
      {"apostrophe", Key::Quote}, {"grave", Key::Grave},
      {"Menu", Key::ContextMenu}, {"Print", Key::PrintScreen},
      {"XF86AudioPlay", Key::PlayPause}, {"Caps_Lock", Key::CapsLock},
      {"Super_L", M::CMD_LEFT}, {"Super_R", M::CMD_RIGHT},
      {"Alt_L", M::OPT_LEFT},  {"Alt_R", M::OPT_RIGHT},
      {"ISO_Level3_Shift", M::OPT_RIGHT}, {"Control_R", M::CTRL_RIGHT},
      {"Shift_L", M::SHIFT_LEFT}, {"XF86Fn", M::FN},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    const auto got = linux_key(name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, expected);
  }
  EXPECT_FALSE(linux_key("XF86AudioRaiseVolume").has_value());
  EXPECT_FALSE(linux_key("").has_value());
  EXPECT_EQ(linux_button(1), Key::MouseLeft);
  EXPECT_EQ(linux_button(2), Key::MouseMiddle);
  EXPECT_EQ(linux_button(3), Key::MouseRight);
  EXPECT_EQ(linux_button(8), Key::MouseX1);
  EXPECT_EQ(linux_button(9), Key::MouseX2);
  EXPECT_FALSE(linux_button(4).has_value());  // the wheel
}

TEST(KeyEventBuilder, ModifierKeysChangeTheirOwnSide) {
  KeyEventBuilder b;
  EXPECT_EQ(b.build(key_input(Kind::KeyPress, "Alt_R")),
            (std::vector{mod_event(M::OPT_RIGHT, M::OPT_RIGHT, true)}));
  EXPECT_EQ(b.build(key_input(Kind::KeyRelease, "Alt_R", st("o"))),
            (std::vector{mod_event(M::OPT_RIGHT, M{}, false)}));

  // Left Shift while right Shift is down: both sides are held, and each leaves on its own.
  b.build(key_input(Kind::KeyPress, "Shift_R"));
  EXPECT_EQ(b.build(key_input(Kind::KeyPress, "Shift_L", st("s"))),
            (std::vector{mod_event(M::SHIFT_LEFT, M::SHIFT, true)}));
  EXPECT_EQ(b.build(key_input(Kind::KeyRelease, "Shift_R", st("s"))),
            (std::vector{mod_event(M::SHIFT_RIGHT, M::SHIFT_LEFT, false)}));
  // Auto-repeat of a held modifier is no change.
  EXPECT_TRUE(b.build(key_input(Kind::KeyPress, "Shift_L", st("s"))).empty());
  EXPECT_EQ(b.held(), M::SHIFT_LEFT);
}

TEST(KeyEventBuilder, KeyInputResyncsHeldFromTheReportedState) {
  KeyEventBuilder b;
  // Control reported while neither Control bit is believed down: the left key is assumed.
  EXPECT_EQ(b.build(key_input(Kind::KeyPress, "a", st("c"))),
            (std::vector{key_event(M::CTRL_LEFT, true, Key::A)}));
  // The right key is kept when it is known to be the one down.
  b.build(key_input(Kind::KeyRelease, "Control_L", st("c")));
  b.build(key_input(Kind::KeyPress, "Control_R"));
  EXPECT_EQ(b.build(key_input(Kind::KeyPress, "a", st("c"))),
            (std::vector{key_event(M::CTRL_RIGHT, true, Key::A)}));
  // A key input without Control: the release of right Control was missed, so it is delivered
  // before the key, then both bits are gone.
  EXPECT_EQ(b.build(key_input(Kind::KeyRelease, "a")),
            (std::vector{mod_event(M::CTRL_RIGHT, M{}, false), key_event(M{}, false, Key::A)}));
  EXPECT_EQ(b.held(), M{});
}

TEST(KeyEventBuilder, UnknownKeysMouseButtonsAndCapsLock) {
  KeyEventBuilder b;
  EXPECT_TRUE(b.build(key_input(Kind::KeyPress, "XF86AudioRaiseVolume")).empty());

  auto button = [&](Kind kind, unsigned n, ModifierState s) { return b.build(RawInput{kind, {}, n, s, false}); };
  EXPECT_TRUE(button(Kind::ButtonPress, 1, {}).empty());
  EXPECT_TRUE(button(Kind::ButtonPress, 3, {}).empty());
  EXPECT_TRUE(button(Kind::ButtonPress, 5, st("m")).empty());  // the wheel: only the resync
  EXPECT_EQ(b.held(), M::CMD_LEFT);
  EXPECT_EQ(button(Kind::ButtonPress, 1, st("m")), (std::vector{key_event(M::CMD_LEFT, true, Key::MouseLeft)}));
  EXPECT_EQ(button(Kind::ButtonRelease, 1, st("m")),
            (std::vector{key_event(M::CMD_LEFT, false, Key::MouseLeft)}));
  EXPECT_EQ(button(Kind::ButtonPress, 2, st("m")), (std::vector{key_event(M::CMD_LEFT, true, Key::MouseMiddle)}));
  EXPECT_EQ(button(Kind::ButtonPress, 9, st("m")), (std::vector{key_event(M::CMD_LEFT, true, Key::MouseX2)}));

  KeyEventBuilder c;
  EXPECT_EQ(c.build(RawInput{Kind::ButtonPress, {}, 2, {}, false}), (std::vector{key_event(M{}, true, Key::MouseMiddle)}));
  EXPECT_EQ(c.build(RawInput{Kind::KeyPress, "Caps_Lock", 0, {}, true}), (std::vector{key_event(M{}, true, Key::CapsLock)}));
  EXPECT_TRUE(c.build(RawInput{Kind::KeyRelease, "Caps_Lock", 0, {}, true}).empty());
  EXPECT_EQ(c.build(RawInput{Kind::KeyPress, "Caps_Lock", 0, {}, false}), (std::vector{key_event(M{}, false, Key::CapsLock)}));
}

TEST(KeyEventBuilder, FnFollowsTheStateWhenTheSourceKnowsIt) {
  KeyEventBuilder b;
  EXPECT_EQ(b.build(key_input(Kind::KeyPress, "XF86Fn")), (std::vector{mod_event(M::FN, M::FN, true)}));
  // A source that cannot tell fn keeps the held bit.
  EXPECT_EQ(b.build(key_input(Kind::KeyPress, "F1")), (std::vector{key_event(M::FN, true, Key::F1)}));
  // A source that can tell wins, and a fn release it saw missed is delivered.
  EXPECT_EQ(b.build(key_input(Kind::KeyRelease, "F1", st("F"))),
            (std::vector{mod_event(M::FN, M{}, false), key_event(M{}, false, Key::F1)}));
}

TEST(KeyEventBuilder, ResyncDeliversTheReleasesThatWereMissed) {
  KeyEventBuilder b;
  b.build(key_input(Kind::KeyPress, "Super_L"));
  b.build(key_input(Kind::KeyPress, "Shift_R", st("m")));
  b.build(key_input(Kind::KeyPress, "Alt_L", st("ms")));
  // Only Shift is still down for real.
  EXPECT_EQ(b.resync(st("s")),
            (std::vector{mod_event(M::CMD_LEFT, M::SHIFT_RIGHT | M::OPT_LEFT, false),
                         mod_event(M::OPT_LEFT, M::SHIFT_RIGHT, false)}));
  EXPECT_EQ(b.held(), M::SHIFT_RIGHT);
  // A modifier found down is taken on silently: a key held before listening began fires nothing.
  EXPECT_TRUE(b.resync(st("cs")).empty());
  EXPECT_EQ(b.held(), M::SHIFT_RIGHT | M::CTRL_LEFT);
}

TEST(BlockingSet, SwallowsKeysOfRegisteredChordsOnly) {
  FakeKeyboard kb;
  auto blocking = std::make_shared<BlockingSet>();
  blocking->add(*parse_hotkey("command+space"));
  blocking->add(*parse_hotkey("option_right"));
  auto listener = kb.listener_factory()(blocking);
  ASSERT_TRUE(listener.has_value());

  EXPECT_FALSE(kb.press("Super_L"));
  EXPECT_TRUE(kb.press("space"));
  EXPECT_TRUE(kb.release("space"));
  EXPECT_FALSE(kb.press("Shift_L"));
  EXPECT_FALSE(kb.press("space"));  // Super+Shift+Space is another chord
  EXPECT_FALSE(kb.release("space"));
  EXPECT_FALSE(kb.release("Shift_L"));
  EXPECT_FALSE(kb.release("Super_L"));
  EXPECT_TRUE(kb.press("Alt_R"));
  EXPECT_FALSE(kb.release("Alt_R"));  // modifier releases always pass
  EXPECT_FALSE(kb.press("Super_R"));
  kb.click(2, true);
  blocking->remove(*parse_hotkey("command+space"));
  EXPECT_FALSE(kb.press("space"));

  // The owner still sees every event, swallowed or not.
  int delivered = 0;
  while ((*listener)->try_recv()) ++delivered;
  EXPECT_EQ(delivered, 13);
}

}  // namespace
}  // namespace keys_key_event_test
}  // namespace keffa_keys
