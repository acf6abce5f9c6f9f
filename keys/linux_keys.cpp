/*
 * Translates the desktop's names and numbers for keys and buttons into the library's Key and
 * Modifiers values. linux_key looks a name up in one hash map that is filled on first use and only
 * read afterwards, while linux_button is a switch without state. Both return nullopt for input
 * they do not know, and KeyEventBuilder::build then adds no event for that key or button.
 */
#include "keys/linux_keys.h"

#include <string>
#include <unordered_map>

#include <fmt/format.h>

namespace keffa_keys {
namespace {

const std::unordered_map<std::string, LinuxKey>& table() {
  // A function-local static is initialised exactly once, even when two threads make the first call
  // together, and as nothing changes the map later, lookups need no lock.
  static const std::unordered_map<std::string, LinuxKey> t = [] {
    std::unordered_map<std::string, LinuxKey> m;
    // emplace keeps the first entry for a name, so adding the same name again further down would
    // have no effect.
    auto add = [&](std::string name, LinuxKey k) { m.emplace(std::move(name), k); };
    // Counts on from an enumerator's number, so Key must list the letters, the digits, the keypad
    // digits and the F keys each as an unbroken ascending run; a value inserted into a run would
    // shift the keys after it.
    auto offset = [](Key first, int i) { return static_cast<Key>(static_cast<int>(first) + i); };
    for (int i = 0; i < 26; ++i) {
      // Both cases name the same key: "c" and "C" are each offset 2 from Key::A.
      add(std::string(1, static_cast<char>('a' + i)), offset(Key::A, i));
      add(std::string(1, static_cast<char>('A' + i)), offset(Key::A, i));
    }
    for (int i = 0; i < 10; ++i) {
      add(std::to_string(i), offset(Key::Digit0, i));
      add(fmt::format("KP_{}", i), offset(Key::Keypad0, i));
    }
    // Names count from 1 but offsets from 0, so i = 11 adds "F12" at Key::F1 + 11.
    for (int i = 0; i < 24; ++i) add(fmt::format("F{}", i + 1), offset(Key::F1, i));
    // The keypad's navigation symbols, which XKB reports while Num Lock is off.
    add("KP_Insert", Key::Keypad0);
    add("KP_End", Key::Keypad1);
    add("KP_Down", Key::Keypad2);
    add("KP_Next", Key::Keypad3);
    add("KP_Left", Key::Keypad4);
    add("KP_Begin", Key::Keypad5);
    add("KP_Right", Key::Keypad6);
    add("KP_Home", Key::Keypad7);
    add("KP_Up", Key::Keypad8);
    add("KP_Prior", Key::Keypad9);
    add("KP_Decimal", Key::KeypadDecimal);
    add("KP_Delete", Key::KeypadDecimal);
    add("KP_Multiply", Key::KeypadMultiply);
    add("KP_Add", Key::KeypadPlus);
    add("Clear", Key::KeypadClear);
    add("KP_Divide", Key::KeypadDivide);
    add("KP_Enter", Key::KeypadEnter);
    add("KP_Subtract", Key::KeypadMinus);
    add("KP_Equal", Key::KeypadEquals);
    add("KP_Separator", Key::KeypadComma);
    add("XF86AudioPlay", Key::PlayPause);
    add("XF86AudioStop", Key::Stop);
    add("XF86AudioPrev", Key::PrevTrack);
    add("XF86AudioNext", Key::NextTrack);
    add("space", Key::Space);
    add("Return", Key::Return);
    add("Tab", Key::Tab);
    add("ISO_Left_Tab", Key::Tab);
    add("Escape", Key::Escape);
    // The X names differ from the library's here: Key::Delete erases backwards, and the X key
    // called Delete is Key::ForwardDelete.
    add("BackSpace", Key::Delete);
    add("Delete", Key::ForwardDelete);
    add("Insert", Key::Insert);
    add("Pause", Key::Pause);
    add("Break", Key::Pause);
    add("Home", Key::Home);
    add("End", Key::End);
    add("Prior", Key::PageUp);
    add("Next", Key::PageDown);
    add("Left", Key::Left);
    add("Right", Key::Right);
    add("Up", Key::Up);
    add("Down", Key::Down);
    add("minus", Key::Minus);
    add("equal", Key::Equal);
    add("bracketleft", Key::LeftBracket);
    add("bracketright", Key::RightBracket);
    add("backslash", Key::Backslash);
    add("semicolon", Key::Semicolon);
    add("apostrophe", Key::Quote);
    add("comma", Key::Comma);
    add("period", Key::Period);
    add("slash", Key::Slash);
    add("grave", Key::Grave);
    add("section", Key::Section);
    add("yen", Key::Yen);
    add("Eisu_toggle", Key::Eisu);
    add("Eisu_Shift", Key::Eisu);
    add("Hiragana_Katakana", Key::Kana);
    add("Kana_Shift", Key::Kana);
    add("Caps_Lock", Key::CapsLock);
    add("Scroll_Lock", Key::ScrollLock);
    add("Num_Lock", Key::NumLock);
    add("Print", Key::PrintScreen);
    add("Sys_Req", Key::PrintScreen);
    add("Menu", Key::ContextMenu);
    add("XF86Dictate", Key::Dictation);
    // From here the variant holds Modifiers instead of Key, which sends KeyEventBuilder::build
    // into its modifier branch. Super and Meta share one flag per side.
    add("Super_L", Modifiers::CMD_LEFT);
    add("Super_R", Modifiers::CMD_RIGHT);
    add("Meta_L", Modifiers::CMD_LEFT);
    add("Meta_R", Modifiers::CMD_RIGHT);
    add("Shift_L", Modifiers::SHIFT_LEFT);
    add("Shift_R", Modifiers::SHIFT_RIGHT);
    add("Control_L", Modifiers::CTRL_LEFT);
    add("Control_R", Modifiers::CTRL_RIGHT);
    add("Alt_L", Modifiers::OPT_LEFT);
    add("Alt_R", Modifiers::OPT_RIGHT);
    add("ISO_Level3_Shift", Modifiers::OPT_RIGHT);  // AltGr on most layouts
    add("XF86Fn", Modifiers::FN);
    return m;
  }();
  return t;
}

}  // namespace

std::optional<LinuxKey> linux_key(std::string_view keysym_name) {
  const auto it = table().find(std::string(keysym_name));
  if (it == table().end()) return std::nullopt;
  return it->second;
}

// X uses buttons 4 to 7 for scrolling, so they end in the default case.
std::optional<Key> linux_button(unsigned button) {
  switch (button) {
    case 1: return Key::MouseLeft;
    case 2: return Key::MouseMiddle;
    case 3: return Key::MouseRight;
    case 8: return Key::MouseX1;
    case 9: return Key::MouseX2;
    default: return std::nullopt;
  }
}

}  // namespace keffa_keys
