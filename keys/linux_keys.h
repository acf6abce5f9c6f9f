#pragma once
// How the desktop names keys: X keysym names (as XKB reports the unshifted symbol of a key code)
// and X pointer button numbers, mapped to the library's keys and modifier flags.
#include <optional>
#include <string_view>
#include <variant>

#include "keys/hotkey.h"

namespace keffa_keys {

// A main key, or the single flag of a modifier key (Super_L is CMD_LEFT, Alt_R is OPT_RIGHT).
using LinuxKey = std::variant<Key, Modifiers>;

// The key a keysym name stands for; none for keys the library does not know (volume keys, …).
std::optional<LinuxKey> linux_key(std::string_view keysym_name);

// The mouse button of an X button number (1 left, 2 middle, 3 right, 8 back, 9 forward); none for
// the wheel and other buttons.
std::optional<Key> linux_button(unsigned button);

}  // namespace keffa_keys
