/*
 * Checks how hotkey text becomes a Hotkey, how a Hotkey becomes text again, and which held
 * modifiers satisfy a chord. Tables of cases feed the parser, the text forms and the matcher, with
 * a trace on each row so that a failure shows its input. The round-trip test ties the two
 * directions together: what to_string writes, parse_hotkey must read back as an equal value.
 */
#include "keys/hotkey.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace keffa_keys {
namespace keys_hotkey_test {
namespace {

using M = Modifiers;

struct ParseCase {
  std::string text;
  Modifiers modifiers;
  std::optional<Key> key;
};

// A modifier named without a side sets both side bits, so "lcmd+rcmd" and "cmd" expect the same
// value. Order is free, a repeated modifier changes nothing, and empty pieces between plus signs
// are skipped: "++ctrl++a++" is Control and A. "delete" and "backspace" give one key, "del"
// another.
TEST(ParseHotkey, ReadsEveryForm) {
  const std::vector<ParseCase> cases = {
      {"command+space", M::CMD, Key::Space},
      {"CMD+Space", M::CMD, Key::Space},
      {"  ctrl  +  shift + k ", M::CTRL | M::SHIFT, Key::K},
      {"space+cmd", M::CMD, Key::Space},
      {"lcmd+rcmd", M::CMD, std::nullopt},
      {"cmd", M::CMD, std::nullopt},
      {"fn", M::FN, std::nullopt},
      {"function+f1", M::FN, Key::F1},
      {"option_right", M::OPT_RIGHT, std::nullopt},
      {"altgr", M::OPT_RIGHT, std::nullopt},
      {"lalt", M::OPT_LEFT, std::nullopt},
      {"super_left+win_right", M::CMD, std::nullopt},
      {"meta+windows+super", M::CMD, std::nullopt},
      {"ctrl_left+shift+k", M::CTRL_LEFT | M::SHIFT, Key::K},
      {"rctrl+RSHIFT+lshift", M::CTRL_RIGHT | M::SHIFT, std::nullopt},
      {"controlright+a", M::CTRL_RIGHT, Key::A},
      {"shift+shift+a", M::SHIFT, Key::A},
      {"++ctrl++a++", M::CTRL, Key::A},
      {"f24", M{}, Key::F24},
      {"num0", M{}, Key::Digit0},
      {"7", M{}, Key::Digit7},
      {"keypadplus", M{}, Key::KeypadPlus},
      {"keypad.", M{}, Key::KeypadDecimal},
      {"keypad*", M{}, Key::KeypadMultiply},
      {"keypad/", M{}, Key::KeypadDivide},
      {"keypad-", M{}, Key::KeypadMinus},
      {"keypad=", M{}, Key::KeypadEquals},
      {"keypad,", M{}, Key::KeypadComma},
      {"enter", M{}, Key::Return},
      {"esc", M{}, Key::Escape},
      {"delete", M{}, Key::Delete},
      {"backspace", M{}, Key::Delete},
      {"del", M{}, Key::ForwardDelete},
      {"ins", M{}, Key::Insert},
      {"break", M{}, Key::Pause},
      {"leftarrow", M{}, Key::Left},
      {"downarrow", M{}, Key::Down},
      {"-", M{}, Key::Minus},
      {"equals", M{}, Key::Equal},
      {"[", M{}, Key::LeftBracket},
      {"rightbracket", M{}, Key::RightBracket},
      {"\\", M{}, Key::Backslash},
      {"semicolon", M{}, Key::Semicolon},
      {"'", M{}, Key::Quote},
      {",", M{}, Key::Comma},
      {"period", M{}, Key::Period},
      {"/", M{}, Key::Slash},
      {"`", M{}, Key::Grave},
      {"backtick", M{}, Key::Grave},
      {"§", M{}, Key::Section},
      {"¥", M{}, Key::Yen},
      {"jisyen", M{}, Key::Yen},
      {"jisunderscore", M{}, Key::JisUnderscore},
      {"英数", M{}, Key::Eisu},
      {"かな", M{}, Key::Kana},
      {"caps", M{}, Key::CapsLock},
      {"scroll", M{}, Key::ScrollLock},
      {"sysrq", M{}, Key::PrintScreen},
      {"apps", M{}, Key::ContextMenu},
      {"globe", M{}, Key::Dictation},
      {"voice", M{}, Key::Dictation},
      {"lmb", M{}, Key::MouseLeft},
      {"rightclick", M{}, Key::MouseRight},
      {"mouse3", M{}, Key::MouseMiddle},
      {"back", M{}, Key::MouseX1},
      {"forward", M{}, Key::MouseX2},
      {"playpause", M{}, Key::PlayPause},
      {"stop", M{}, Key::Stop},
      // Unicode white space around pieces is trimmed too (no-break space, ideographic space).
      {"\u00a0ctrl\u3000+\u00a0a", M::CTRL, Key::A},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_hotkey(c.text);
    // On failure got holds no Hotkey to read, so ASSERT ends the test here and later rows go
    // unchecked.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->modifiers, c.modifiers) << got->modifiers.debug();
    EXPECT_EQ(got->key, c.key);
  }
}

// Pieces are judged from left to right, and a second key is refused before its name is looked up:
// "Foo+a" reports an unknown key, "a+Foo" reports multiple keys. Messages quote the piece trimmed
// but in its own case. "keypad+" fails because the plus separates, leaving just "keypad".
TEST(ParseHotkey, RefusesMalformedStringsWithTheirErrors) {
  const std::string empty = "Hotkey cannot be empty (must have at least a key or modifiers)";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", empty},
      {"   ", empty},
      {"+", empty},
      {" + ++ ", empty},
      {"a b", "Unknown key: a b"},
      {"a+B", "Invalid hotkey format: Multiple keys specified: already have a key, found 'B'"},
      {"ctrl+Space+ F5 ", "Invalid hotkey format: Multiple keys specified: already have a key, found 'F5'"},
      {"Foo+a", "Unknown key: Foo"},
      {"a+Foo", "Invalid hotkey format: Multiple keys specified: already have a key, found 'Foo'"},
      {"keypad+", "Unknown key: keypad"},
      {"ctrl+ä", "Unknown key: ä"},
      {"É", "Unknown key: É"},
      {"\uff21", "Unknown key: \uff21"},  // full-width A
      {"cmd+plus", "Unknown key: plus"},
      {"hyper", "Unknown key: hyper"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    const auto got = parse_hotkey(text);
    ASSERT_FALSE(got.has_value()) << got->debug();
    EXPECT_EQ(got.error().message(), message);
  }
}

// Modifiers come out as ctrl, option, shift, command, fn, then the key, whatever order they were
// combined in. A pair with both sides set is written without a side. An empty Hotkey has an empty
// canonical text but displays as "(none)".
TEST(HotkeyForms, CanonicalAndDisplayTexts) {
  struct Case {
    Hotkey hotkey;
    std::string canonical;
    std::string display;
  };
  const std::vector<Case> cases = {
      {{M::CMD, Key::Space}, "command+space", "Super+Space"},
      {{M::CMD_LEFT, Key::Space}, "command_left+space", "SuperLeft+Space"},
      {{M::CTRL_LEFT | M::SHIFT, Key::K}, "ctrl_left+shift+k", "CtrlLeft+Shift+K"},
      {{M::OPT_RIGHT, std::nullopt}, "option_right", "AltRight"},
      {{M{}, Key::F5}, "f5", "F5"},
      {{M{}, std::nullopt}, "", "(none)"},
      {{M::FN | M::CMD_RIGHT | M::SHIFT_RIGHT | M::OPT | M::CTRL_RIGHT, Key::KeypadEnter},
       "ctrl_right+option+shift_right+command_right+fn+keypadenter", "CtrlRight+Alt+ShiftRight+SuperRight+Fn+KeypadEnter"},
      {{M{}, Key::MouseX1}, "mousex1", "MouseX1"},
      {{M{}, Key::Section}, "§", "§"},
      {{M::SHIFT, Key::Backslash}, "shift+\\", "Shift+\\"},
      {{M::FN, std::nullopt}, "fn", "Fn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.canonical);
    EXPECT_EQ(c.hotkey.to_string(), c.canonical);
    EXPECT_EQ(c.hotkey.display(), c.display);
  }
}

// Unlike to_string, debug lists each side bit by itself, so CMD shows as two names. Bits without a
// name are gathered into one hex number at the end, even when several are set, as in 0x1200.
TEST(HotkeyForms, DebugForms) {
  EXPECT_EQ(M{}.debug(), "Modifiers(0x0)");
  EXPECT_EQ(M::CMD.debug(), "Modifiers(CMD_LEFT | CMD_RIGHT)");
  EXPECT_EQ((M::OPT_RIGHT | M::SHIFT_LEFT | M::FN).debug(), "Modifiers(SHIFT_LEFT | FN | OPT_RIGHT)");
  EXPECT_EQ((M::CTRL_LEFT | M{0x1200}).debug(), "Modifiers(CTRL_LEFT | 0x1200)");
  EXPECT_EQ(M{0x400}.debug(), "Modifiers(0x400)");
  EXPECT_EQ((Hotkey{M::CMD_LEFT, Key::Space}.debug()), "Hotkey { modifiers: Modifiers(CMD_LEFT), key: Some(Space) }");
  EXPECT_EQ((Hotkey{M::FN, std::nullopt}.debug()), "Hotkey { modifiers: Modifiers(FN), key: None }");
}

// The cast relies on Key values running from 0 without gaps. insert reports false for a name
// already in the set, so two keys that share a name fail here.
TEST(HotkeyForms, EveryKeyHasADistinctName) {
  std::set<std::string> names;
  for (int i = 0; i < kKeyCount; ++i) {
    const Key key = static_cast<Key>(i);
    EXPECT_TRUE(names.insert(std::string(name(key))).second) << name(key);
  }
  EXPECT_EQ(kKeyCount, 126);
}

TEST(HotkeyForms, CanonicalStringParsesBackToAnEqualHotkey) {
  // Every side combination of every pair, with fn on and off, against a spread of keys.
  const Modifiers pair_forms[4][4] = {
      {M{}, M::CTRL_LEFT, M::CTRL_RIGHT, M::CTRL},
      {M{}, M::OPT_LEFT, M::OPT_RIGHT, M::OPT},
      {M{}, M::SHIFT_LEFT, M::SHIFT_RIGHT, M::SHIFT},
      {M{}, M::CMD_LEFT, M::CMD_RIGHT, M::CMD},
  };
  std::vector<std::optional<Key>> keys = {std::nullopt};
  // Index 0 means no key, so keys[k] for k above 0 is the key with value k - 1.
  for (int i = 0; i < kKeyCount; ++i) keys.push_back(static_cast<Key>(i));
  int checked = 0;
  for (int combo = 0; combo < 512; ++combo) {
    Modifiers m;
    // combo has two bits for each pair, picking none, left, right or both, and bit 8 for fn. For
    // 262 (256 + 6), pair 0 reads 2 and gives right Control, pair 1 reads 1 and gives left Option,
    // the other pairs read 0, and fn is on.
    for (int p = 0; p < 4; ++p) m |= pair_forms[p][(combo >> (2 * p)) & 3];
    if (combo & 256) m |= M::FN;
    // All keys for a few modifier sets, a rotating key for the rest.
    const bool all_keys = combo % 37 == 0;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      // With 127 entries in keys, combo 262 tests just keys[8], since 262 % 127 is 8.
      if (!all_keys && k != static_cast<std::size_t>(combo) % keys.size()) continue;
      const Hotkey h{m, keys[k]};
      // This hotkey would write an empty string, which parse_hotkey refuses, so it cannot make the
      // round trip.
      if (m.empty() && !h.key) continue;
      const auto back = parse_hotkey(h.to_string());
      ASSERT_TRUE(back.has_value()) << h.to_string() << ": " << back.error().message();
      ASSERT_EQ(*back, h) << h.to_string();
      ++checked;
    }
  }
  // Fails if the skips above ever leave out too much. With 126 keys the count is 14 * 127 - 1 +
  // 498 = 2275.
  EXPECT_GT(checked, 1000);
}

// A pair named without a side is met by either side or both. A pair named with a side needs that
// side and tolerates the other, so OPT_RIGHT matches OPT but not OPT_LEFT. A pair or fn that is
// held but missing from the chord prevents the match.
TEST(ModifierMatching, ChordAgainstHeld) {
  struct Case {
    Modifiers chord;
    Modifiers held;
    bool matches;
  };
  const std::vector<Case> cases = {
      {M::CMD, M::CMD_RIGHT, true},
      {M::CMD, M::CMD_LEFT, true},
      {M::CMD, M::CMD, true},
      {M::CMD_LEFT, M::CMD_RIGHT, false},
      {M::CMD_LEFT, M::CMD, true},
      {M::OPT_RIGHT, M::OPT, true},
      {M::OPT_RIGHT, M::OPT_LEFT, false},
      {M{}, M::FN, false},
      {M{}, M{}, true},
      {M::FN, M::FN, true},
      {M::FN, M{}, false},
      {M::CMD, M::CMD_LEFT | M::SHIFT_LEFT, false},
      {M::CMD | M::SHIFT, M::CMD_LEFT | M::SHIFT_RIGHT, true},
      {M::CMD | M::SHIFT, M::CMD_LEFT, false},
      {M::CTRL_LEFT | M::OPT_RIGHT, M::CTRL_LEFT | M::OPT_RIGHT | M::OPT_LEFT, true},
      {M::CTRL_LEFT | M::OPT_RIGHT, M::CTRL_LEFT | M::OPT_RIGHT | M::FN, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chord.debug() + " vs " + c.held.debug());
    EXPECT_EQ(c.chord.matches(c.held), c.matches);
  }
}

}  // namespace
}  // namespace keys_hotkey_test
}  // namespace keffa_keys
