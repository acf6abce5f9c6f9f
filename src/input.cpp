/*
 * Asks the platform's key output for the key code of a character, logs the outcome, and hands back
 * the caller's fallback code when the lookup gives an error.
 */
#include "src/input.h"

#include <cctype>

#include "src/base/logging.h"

namespace vorsaline::input {
namespace {
constexpr std::string_view kTarget = "keffa_app_lib::input::x11";
}

Result<platform::KeyCode> keycode_for_char(platform::KeyOutput& keys, char c) { return keys.keycode_for_char(c); }

platform::KeyCode resolve_command_key(platform::KeyOutput& keys, char c, platform::KeyCode fallback) {
  // Only the log lines show the capital; the lookup gets c as passed.
  char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto code = keycode_for_char(keys, c);
  if (code) {
    log::debug(kTarget, "Resolved Ctrl+{} for the active keyboard layout to keycode {}", upper, *code);
    return *code;
  }
  log::warn(kTarget, "Could not resolve Ctrl+{} for the active keyboard layout ({}); using ANSI keycode {}", upper,
            code.error(), fallback);
  return fallback;
}

}  // namespace vorsaline::input
