/*
 * Translates between binding strings, chords and readable text, and decides whether held modifiers
 * satisfy a chord. Two lookup tables, built on first use and constant afterwards, map lower-case
 * words to keys and to modifier flags. parse_hotkey splits a string at plus signs, lower-cases
 * each piece and looks it up, modifiers first. The writing side goes the other way: pair_word
 * picks one word per left/right pair, join puts the plus signs back, and the key's name comes from
 * the same table that the parser's words are built from.
 */
#include "keys/hotkey.h"
#include "src/base/text.h"

#include <array>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace keffa_keys {
namespace {

struct KeyInfo {
  std::string name;
  // These go into the lookup table unchanged, so they must be written in lower case to be found.
  std::vector<std::string> words;  // besides the lower-cased name
};

struct KeyTables {
  // Indexed by the numeric value of Key, so each enumerator needs its own set call; without one
  // its name stays empty.
  std::array<KeyInfo, kKeyCount> info;
  std::unordered_map<std::string, Key> by_word;
};

KeyTables build_key_tables() {
  KeyTables t;
  auto set = [&](Key k, std::string name, std::vector<std::string> words = {}) {
    t.info[static_cast<int>(k)] = KeyInfo{std::move(name), std::move(words)};
  };
  // Counts on from the first key of a run, so letters, digits, function keys and keypad digits
  // must each stay consecutive in the enum. With first = F1 and i = 4 the result is F5, which gets
  // the name "F5".
  auto offset = [](Key first, int i) { return static_cast<Key>(static_cast<int>(first) + i); };
  for (int i = 0; i < 26; ++i) set(offset(Key::A, i), std::string(1, static_cast<char>('A' + i)));
  for (int i = 0; i < 10; ++i) set(offset(Key::Digit0, i), std::to_string(i), {fmt::format("num{}", i)});
  for (int i = 0; i < 24; ++i) set(offset(Key::F1, i), fmt::format("F{}", i + 1));
  for (int i = 0; i < 10; ++i) set(offset(Key::Keypad0, i), fmt::format("Keypad{}", i));
  set(Key::PlayPause, "PlayPause");
  set(Key::Stop, "Stop");
  set(Key::PrevTrack, "PrevTrack");
  set(Key::NextTrack, "NextTrack");
  set(Key::Space, "Space");
  set(Key::Return, "Return", {"enter"});
  set(Key::Tab, "Tab");
  set(Key::Escape, "Escape", {"esc"});
  set(Key::Delete, "Delete", {"backspace"});
  set(Key::ForwardDelete, "ForwardDelete", {"del"});
  set(Key::Insert, "Insert", {"ins"});
  set(Key::Pause, "Pause", {"break"});
  set(Key::Home, "Home");
  set(Key::End, "End");
  set(Key::PageUp, "PageUp");
  set(Key::PageDown, "PageDown");
  set(Key::Left, "Left", {"leftarrow"});
  set(Key::Right, "Right", {"rightarrow"});
  set(Key::Up, "Up", {"uparrow"});
  set(Key::Down, "Down", {"downarrow"});
  set(Key::Minus, "-", {"minus"});
  set(Key::Equal, "=", {"equal", "equals"});
  set(Key::LeftBracket, "[", {"leftbracket"});
  set(Key::RightBracket, "]", {"rightbracket"});
  set(Key::Backslash, "\\", {"backslash"});
  set(Key::Semicolon, ";", {"semicolon"});
  set(Key::Quote, "'", {"quote"});
  set(Key::Comma, ",", {"comma"});
  set(Key::Period, ".", {"period"});
  set(Key::Slash, "/", {"slash"});
  set(Key::Grave, "`", {"grave", "backtick"});
  set(Key::Section, "§", {"section"});
  set(Key::Yen, "¥", {"yen", "jisyen"});
  set(Key::JisUnderscore, "JisUnderscore");
  set(Key::Eisu, "Eisu", {"jiseisu", "英数"});
  set(Key::Kana, "Kana", {"jiskana", "かな"});
  set(Key::KeypadDecimal, "KeypadDecimal", {"keypad."});
  set(Key::KeypadMultiply, "KeypadMultiply", {"keypad*"});
  set(Key::KeypadPlus, "KeypadPlus");
  set(Key::KeypadClear, "KeypadClear");
  set(Key::KeypadDivide, "KeypadDivide", {"keypad/"});
  set(Key::KeypadEnter, "KeypadEnter");
  set(Key::KeypadMinus, "KeypadMinus", {"keypad-"});
  set(Key::KeypadEquals, "KeypadEquals", {"keypad="});
  set(Key::KeypadComma, "KeypadComma", {"keypad,"});
  set(Key::CapsLock, "CapsLock", {"caps"});
  set(Key::ScrollLock, "ScrollLock", {"scroll"});
  set(Key::NumLock, "NumLock");
  set(Key::PrintScreen, "PrintScreen", {"prtsc", "sysrq"});
  set(Key::ContextMenu, "ContextMenu", {"menu", "apps", "application"});
  set(Key::Dictation, "Dictation", {"globe", "voice"});
  set(Key::MouseLeft, "MouseLeft", {"mouse1", "leftclick", "lmb"});
  set(Key::MouseRight, "MouseRight", {"mouse2", "rightclick", "rmb"});
  set(Key::MouseMiddle, "MouseMiddle", {"mouse3", "middleclick", "mmb"});
  set(Key::MouseX1, "MouseX1", {"mouse4", "xbutton1", "back"});
  set(Key::MouseX2, "MouseX2", {"mouse5", "xbutton2", "forward"});

  // Adds the lower-cased name and the extra words of every key. emplace keeps an existing entry,
  // so a word given to two keys would belong to the one declared first in the enum.
  for (int i = 0; i < kKeyCount; ++i) {
    const auto key = static_cast<Key>(i);
    std::string lower = t.info[i].name;
    // Only ASCII letters change; the bytes of names such as "§" pass through untouched.
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    t.by_word.emplace(lower, key);
    for (const auto& w : t.info[i].words) t.by_word.emplace(w, key);
  }
  return t;
}

const KeyTables& key_tables() {
  // Built once, on the first call, even if several threads arrive together. The table lives until
  // the program ends, which lets name() hand out views into it.
  static const KeyTables tables = build_key_tables();
  return tables;
}

// Words without a side map to both bits of a pair, so "ctrl" gives 0x84 while "lctrl" gives 0x4.
// parse_hotkey looks here before the key table, so a word added to both would always be read as a
// modifier.
const std::unordered_map<std::string, Modifiers>& modifier_words() {
  static const std::unordered_map<std::string, Modifiers> words = [] {
    std::unordered_map<std::string, Modifiers> m;
    auto add = [&](Modifiers flags, std::initializer_list<const char*> list) {
      for (const char* w : list) m.emplace(w, flags);
    };
    add(Modifiers::CMD, {"cmd", "command", "meta", "super", "win", "windows"});
    add(Modifiers::CMD_LEFT, {"lcmd", "lcommand", "cmdleft", "cmd_left", "commandleft", "command_left", "metaleft",
                              "meta_left", "superleft", "super_left", "winleft", "win_left", "windowsleft",
                              "windows_left"});
    add(Modifiers::CMD_RIGHT, {"rcmd", "rcommand", "cmdright", "cmd_right", "commandright", "command_right",
                               "metaright", "meta_right", "superright", "super_right", "winright", "win_right",
                               "windowsright", "windows_right"});
    add(Modifiers::SHIFT, {"shift"});
    add(Modifiers::SHIFT_LEFT, {"lshift", "shiftleft", "shift_left"});
    add(Modifiers::SHIFT_RIGHT, {"rshift", "shiftright", "shift_right"});
    add(Modifiers::CTRL, {"ctrl", "control"});
    add(Modifiers::CTRL_LEFT, {"lctrl", "lcontrol", "ctrlleft", "ctrl_left", "controlleft", "control_left"});
    add(Modifiers::CTRL_RIGHT, {"rctrl", "rcontrol", "ctrlright", "ctrl_right", "controlright", "control_right"});
    add(Modifiers::OPT, {"opt", "option", "alt"});
    add(Modifiers::OPT_LEFT, {"lopt", "loption", "lalt", "optleft", "opt_left", "optionleft", "option_left",
                              "altleft", "alt_left"});
    add(Modifiers::OPT_RIGHT, {"ropt", "roption", "ralt", "altgr", "optright", "opt_right", "optionright",
                               "option_right", "altright", "alt_right"});
    add(Modifiers::FN, {"fn", "function"});
    return m;
  }();
  return words;
}

}  // namespace

std::string lower_case(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

// The word of one pair: both bits, the left bit alone or the right bit alone.
void pair_word(std::vector<std::string_view>& out, Modifiers m, Modifiers pair, std::string_view both,
               std::string_view left, std::string_view right) {
  // Splits the pair into its sides by masking with all the left bits: for CTRL, 0x84 gives l = 0x4
  // and r = 0x80.
  const Modifiers l{pair.bits & (Modifiers::CMD_LEFT | Modifiers::SHIFT_LEFT | Modifiers::CTRL_LEFT |
                                 Modifiers::OPT_LEFT).bits};
  const Modifiers r{pair.bits & ~l.bits};
  const bool has_l = m.contains(l);
  const bool has_r = m.contains(r);
  if (has_l && has_r) out.push_back(both);
  else if (has_l) out.push_back(left);
  else if (has_r) out.push_back(right);
}

// The words are only viewed, so the strings behind them must live until this returns.
std::string join(const std::vector<std::string_view>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += '+';
    out += words[i];
  }
  return out;
}

}  // namespace

// Tests the pairs one by one and stops at the first that disagrees. For a chord of CTRL and
// SHIFT_LEFT (0x86) with 0x82 held, the right Ctrl key satisfies the full pair and the left Shift
// key its single bit, so the chord matches. With CMD_LEFT held too (0x83), the last pair fails,
// because the chord names no command key.
bool Modifiers::matches(Modifiers held) const {
  for (Modifiers pair : kModifierPairs) {
    const Modifiers in_chord = *this & pair;
    const Modifiers in_held = held & pair;
    // The full pair has to be tested before the single side; the next branch would demand that
    // both keys are down.
    if (in_chord == pair) {
      if (in_held.empty()) return false;
    } else if (!in_chord.empty()) {
      if (!held.contains(in_chord)) return false;
    } else if (!in_held.empty()) {
      return false;
    }
  }
  // FN belongs to no pair, so the loop has not looked at it.
  return contains(FN) == held.contains(FN);
}

std::string Modifiers::display() const {
  std::vector<std::string_view> words;
  pair_word(words, *this, CTRL, "Ctrl", "CtrlLeft", "CtrlRight");
  pair_word(words, *this, OPT, "Alt", "AltLeft", "AltRight");
  pair_word(words, *this, SHIFT, "Shift", "ShiftLeft", "ShiftRight");
  pair_word(words, *this, CMD, "Super", "SuperLeft", "SuperRight");
  if (contains(FN)) words.push_back("Fn");
  return join(words);
}

std::string Modifiers::debug() const {
  // Lists single bits only, so a full pair prints as two names: CTRL becomes "CTRL_LEFT |
  // CTRL_RIGHT".
  static constexpr std::pair<Modifiers, const char*> named[] = {
      {CMD_LEFT, "CMD_LEFT"},   {SHIFT_LEFT, "SHIFT_LEFT"},   {CTRL_LEFT, "CTRL_LEFT"},
      {OPT_LEFT, "OPT_LEFT"},   {FN, "FN"},                   {CMD_RIGHT, "CMD_RIGHT"},
      {SHIFT_RIGHT, "SHIFT_RIGHT"}, {CTRL_RIGHT, "CTRL_RIGHT"}, {OPT_RIGHT, "OPT_RIGHT"},
  };
  std::string out = "Modifiers(";
  std::uint32_t rest = bits;
  bool first = true;
  for (const auto& [flag, label] : named) {
    if (!contains(flag)) continue;
    if (!first) out += " | ";
    out += label;
    first = false;
    rest &= ~flag.bits;
  }
  // Prints bits that have no name as hex, and also runs for an empty set so the parentheses are
  // never empty. 0x201 gives "Modifiers(CMD_LEFT | 0x200)" and 0 gives "Modifiers(0x0)".
  if (rest != 0 || first) {
    if (!first) out += " | ";
    out += fmt::format("{:#x}", rest);
  }
  out += ')';
  return out;
}

// The index is not checked, so the key must be one of the enumerators.
std::string_view name(Key key) { return key_tables().info[static_cast<int>(key)].name; }

// Every word written here is one parse_hotkey knows, so a chord with a key or a named modifier
// reads back as an equal one. The empty chord gives "", which the parser rejects.
std::string Hotkey::to_string() const {
  std::vector<std::string_view> words;
  pair_word(words, modifiers, Modifiers::CTRL, "ctrl", "ctrl_left", "ctrl_right");
  pair_word(words, modifiers, Modifiers::OPT, "option", "option_left", "option_right");
  pair_word(words, modifiers, Modifiers::SHIFT, "shift", "shift_left", "shift_right");
  pair_word(words, modifiers, Modifiers::CMD, "command", "command_left", "command_right");
  if (modifiers.contains(Modifiers::FN)) words.push_back("fn");
  // Declared outside the if because words keeps a view of it until join has run.
  std::string key_word;
  if (key) {
    key_word = std::string(name(*key));
    for (char& c : key_word) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    words.push_back(key_word);
  }
  return join(words);
}

std::string Hotkey::display() const {
  const std::string mods = modifiers.display();
  if (mods.empty() && !key) return "(none)";
  if (!key) return mods;
  if (mods.empty()) return std::string(name(*key));
  return fmt::format("{}+{}", mods, name(*key));
}

std::string Hotkey::debug() const {
  return fmt::format("Hotkey {{ modifiers: {}, key: {} }}", modifiers.debug(),
                     key ? fmt::format("Some({})", name(*key)) : std::string("None"));
}

// Collects modifiers with OR and accepts one key, failing at the first piece that does not fit.
// Naming both sides, as in "ctrl_left+ctrl_right", gives the same bits as "ctrl" and so means
// either key.
Result<Hotkey> parse_hotkey(std::string_view text) {
  const std::string_view trimmed = vorsaline::trim_unicode_space(text);
  if (trimmed.empty()) return std::unexpected(Error::empty_hotkey());
  Hotkey hotkey;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. For "ctrl+a" (size 6) start goes
  // 0, 5, 7. After a trailing plus, start equals the size and substr yields an empty piece.
  while (start <= trimmed.size()) {
    std::size_t plus = trimmed.find('+', start);
    if (plus == std::string_view::npos) plus = trimmed.size();
    const std::string_view piece = vorsaline::trim_unicode_space(trimmed.substr(start, plus - start));
    start = plus + 1;
    // Empty pieces are ignored, so "ctrl++k" reads like "ctrl+k". The plus key of the keypad
    // therefore has to be spelled "keypadplus".
    if (piece.empty()) continue;
    const std::string word = lower_case(piece);
    if (auto m = modifier_words().find(word); m != modifier_words().end()) {
      hotkey.modifiers |= m->second;
      continue;
    }
    // This comes before the lookup, so any second word that is not a modifier gets this error,
    // whether it repeats the key or is unknown.
    if (hotkey.key) {
      return std::unexpected(Error::invalid_hotkey_format(
          fmt::format("Multiple keys specified: already have a key, found '{}'", piece)));
    }
    const auto k = key_tables().by_word.find(word);
    if (k == key_tables().by_word.end()) return std::unexpected(Error::unrecognised_key(std::string(piece)));
    hotkey.key = k->second;
  }
  // Reached with nothing collected when the text holds only plus signs and blanks.
  if (!hotkey.key && hotkey.modifiers.empty()) return std::unexpected(Error::empty_hotkey());
  return hotkey;
}

}  // namespace keffa_keys
