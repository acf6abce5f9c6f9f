/*
 * Checks chord text before it is bound. One check leaves the verdict to the key parser, the other
 * splits the text into words itself and refuses only what the desktop cannot grab.
 */
#include "src/shortcut/validation.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "keys/hotkey.h"
#include "src/base/text.h"

namespace vorsaline::shortcut {

using keffa_keys::lower_case;

Status validate_keffa_keys_shortcut(std::string_view chord) {
  if (trim_unicode_space(chord).empty()) return fail("Shortcut cannot be empty");
  if (auto parsed = keffa_keys::parse_hotkey(chord); !parsed) {
    return fail("Invalid shortcut for KeffaKeys: " + parsed.error().message());
  }
  return {};
}

Status validate_shell_shortcut(std::string_view chord) {
  const std::string_view trimmed = trim_unicode_space(chord);
  if (trimmed.empty()) return fail("Shortcut cannot be empty");
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = trimmed.find('+', start);
    // For the last part the length stays npos, which substr reads as the rest. " Ctrl + Shift+A "
    // gives "ctrl", "shift", "a".
    const std::size_t length = plus == std::string_view::npos ? plus : plus - start;
    parts.push_back(lower_case(trim_unicode_space(trimmed.substr(start, length))));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Tested before the modifier rule, so "fn+ctrl" gets the message about fn, not the one about a
  // missing main key.
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p == "fn" || p == "function"; })) {
    return fail("The 'fn' key is not supported by the desktop's global shortcuts; use the keffa-keys keyboard "
                "implementation for it");
  }
  static constexpr std::array<std::string_view, 11> kModifierWords = {
      "alt", "cmd", "win", "ctrl", "meta", "shift", "super", "option", "control", "command", "windows"};
  // A word outside the list counts as a main key here, even an empty one: "ctrl+" splits into
  // "ctrl" and "" and passes on to the parser.
  if (std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
        return std::find(kModifierWords.begin(), kModifierWords.end(), p) != kModifierWords.end();
      })) {
    return fail("Global shortcuts must include a main key (letter, number, F-key, etc.) in addition to modifiers");
  }
  return {};
}

}  // namespace vorsaline::shortcut
