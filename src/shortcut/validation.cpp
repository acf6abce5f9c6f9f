#include "src/shortcut/validation.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "keys/hotkey.h"

namespace vorsaline::shortcut {
namespace {

std::string lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

Status validate_keffa_keys_shortcut(std::string_view chord) {
  if (trim(chord).empty()) return fail("Shortcut cannot be empty");
  if (auto parsed = keffa_keys::parse_hotkey(chord); !parsed) {
    return fail("Invalid shortcut for KeffaKeys: " + parsed.error().message());
  }
  return {};
}

Status validate_shell_shortcut(std::string_view chord) {
  const std::string_view trimmed = trim(chord);
  if (trimmed.empty()) return fail("Shortcut cannot be empty");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = trimmed.find('+', start);
    parts.push_back(lower(trim(trimmed.substr(start, plus == std::string_view::npos ? plus : plus - start))));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p == "fn" || p == "function"; })) {
    return fail("The 'fn' key is not supported by the desktop's global shortcuts; use the keffa-keys keyboard "
                "implementation for it");
  }
  static constexpr std::array<std::string_view, 11> kModifierWords = {
      "alt", "cmd", "win", "ctrl", "meta", "shift", "super", "option", "control", "command", "windows"};
  if (std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
        return std::find(kModifierWords.begin(), kModifierWords.end(), p) != kModifierWords.end();
      })) {
    return fail("Global shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers");
  }
  return {};
}

}  // namespace vorsaline::shortcut
