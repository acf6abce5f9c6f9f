#pragma once
// The key that types a letter in the person's current layout, so Ctrl+V still means paste on a
// German, French or Dvorak layout.
#include "platform/key_output.h"
#include "src/base/result.h"

namespace vorsaline::input {

// X key codes of the V and Z keys on a US keyboard, used when the layout has no such letter.
inline constexpr platform::KeyCode kAnsiV = 55;
inline constexpr platform::KeyCode kAnsiZ = 52;

Result<platform::KeyCode> keycode_for_char(platform::KeyOutput& keys, char c);

// Looked up afresh on every call, so a layout switch between two pastes is honoured; falls back
// with a warning and never fails.
platform::KeyCode resolve_command_key(platform::KeyOutput& keys, char c, platform::KeyCode fallback);

}  // namespace vorsaline::input
