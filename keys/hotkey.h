#pragma once
// Key chords: a set of modifier keys (side-specific) plus at most one main key, the binding-string
// grammar that the settings store, its canonical and display forms, and the modifier-matching rule.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keys/error.h"

namespace keffa_keys {

// Flags of modifier keys. In a chord, a pair with both bits means either key of the pair; in a set
// of held modifiers the bits are the physical keys that are down. The command key is the Super key
// and the option key is Alt on this desktop.
struct Modifiers {
  std::uint32_t bits = 0;

  static const Modifiers CMD_LEFT;
  static const Modifiers SHIFT_LEFT;
  static const Modifiers CTRL_LEFT;
  static const Modifiers OPT_LEFT;
  static const Modifiers FN;
  static const Modifiers CMD_RIGHT;
  static const Modifiers SHIFT_RIGHT;
  static const Modifiers CTRL_RIGHT;
  static const Modifiers OPT_RIGHT;
  static const Modifiers CMD;
  static const Modifiers SHIFT;
  static const Modifiers CTRL;
  static const Modifiers OPT;

  constexpr bool empty() const { return bits == 0; }
  constexpr bool contains(Modifiers other) const { return (bits & other.bits) == other.bits; }
  constexpr bool intersects(Modifiers other) const { return (bits & other.bits) != 0; }

  // Whether the held modifiers satisfy this chord's modifiers: per pair, both bits in the chord
  // need either key, one bit needs that key (the other side may be down too), no bit needs neither;
  // fn must agree.
  bool matches(Modifiers held) const;

  // "Ctrl+AltRight+Super", for messages; empty set gives "".
  std::string display() const;
  // "Modifiers(CMD_LEFT | SHIFT_LEFT)", for logs and test output.
  std::string debug() const;

  friend constexpr Modifiers operator|(Modifiers a, Modifiers b) { return Modifiers{a.bits | b.bits}; }
  friend constexpr Modifiers operator&(Modifiers a, Modifiers b) { return Modifiers{a.bits & b.bits}; }
  friend constexpr Modifiers operator~(Modifiers a) { return Modifiers{~a.bits}; }
  constexpr Modifiers& operator|=(Modifiers o) { bits |= o.bits; return *this; }
  constexpr Modifiers& operator&=(Modifiers o) { bits &= o.bits; return *this; }
  friend constexpr bool operator==(Modifiers, Modifiers) = default;
};

inline constexpr Modifiers Modifiers::CMD_LEFT{0x1};
inline constexpr Modifiers Modifiers::SHIFT_LEFT{0x2};
inline constexpr Modifiers Modifiers::CTRL_LEFT{0x4};
inline constexpr Modifiers Modifiers::OPT_LEFT{0x8};
inline constexpr Modifiers Modifiers::FN{0x10};
inline constexpr Modifiers Modifiers::CMD_RIGHT{0x20};
inline constexpr Modifiers Modifiers::SHIFT_RIGHT{0x40};
inline constexpr Modifiers Modifiers::CTRL_RIGHT{0x80};
inline constexpr Modifiers Modifiers::OPT_RIGHT{0x100};
inline constexpr Modifiers Modifiers::CMD{0x21};
inline constexpr Modifiers Modifiers::SHIFT{0x42};
inline constexpr Modifiers Modifiers::CTRL{0x84};
inline constexpr Modifiers Modifiers::OPT{0x108};

// The four left/right pairs, in the order Control, Option, Shift, Command.
inline constexpr Modifiers kModifierPairs[] = {Modifiers::CTRL, Modifiers::OPT, Modifiers::SHIFT, Modifiers::CMD};

// Main keys, in declaration order; one byte wide. "No key" is std::nullopt, not a member.
enum class Key : std::uint8_t {
  A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
  Digit0, Digit1, Digit2, Digit3, Digit4, Digit5, Digit6, Digit7, Digit8, Digit9,
  PlayPause, Stop, PrevTrack, NextTrack,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  F13, F14, F15, F16, F17, F18, F19, F20, F21, F22, F23, F24,
  Space, Return, Tab, Escape, Delete, ForwardDelete, Insert, Pause,
  Home, End, PageUp, PageDown, Left, Right, Up, Down,
  Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash, Grave,
  Section, Yen, JisUnderscore, Eisu, Kana,
  Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
  KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter, KeypadMinus,
  KeypadEquals, KeypadComma,
  CapsLock, ScrollLock, NumLock, PrintScreen, ContextMenu, Dictation,
  MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
};

inline constexpr int kKeyCount = static_cast<int>(Key::MouseX2) + 1;

// The key's display name: "A", "7", "F5", "Space", "-", "§", "KeypadEnter", "MouseX1".
std::string_view name(Key key);

// A chord. Equality is exact: CMD is not CMD_LEFT.
struct Hotkey {
  Modifiers modifiers;
  std::optional<Key> key;

  // The canonical binding string: "ctrl_left+shift+k", "command+space", "option_right", "f5".
  std::string to_string() const;
  // "CtrlLeft+Shift+K", "SuperLeft+Space", "(none)" for the empty chord.
  std::string display() const;
  // "Hotkey { modifiers: Modifiers(CMD_LEFT), key: Some(Space) }".
  std::string debug() const;

  friend bool operator==(const Hotkey&, const Hotkey&) = default;
};

std::string lower_case(std::string_view text);

// Reads a binding string: words joined by "+", case and surrounding blanks ignored, modifiers and
// at most one key in any order.
Result<Hotkey> parse_hotkey(std::string_view text);

}  // namespace keffa_keys
