#pragma once
// Whether a chord string can be bound under each keyboard implementation.
#include <string_view>

#include "src/base/result.h"

namespace vorsaline::shortcut {

// The own key backend takes every chord its parser reads, modifier-only chords and fn included.
Status validate_keffa_keys_shortcut(std::string_view chord);

// The desktop's global shortcuts cannot express fn or chords of generic modifier words alone;
// whether the main key is one they know is left to their parser at registration.
Status validate_shell_shortcut(std::string_view chord);

}  // namespace vorsaline::shortcut
