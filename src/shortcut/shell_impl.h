#pragma once
// Bindings registered as the desktop's global hot keys.
#include <string_view>

#include "keys/hotkey.h"
#include "src/base/result.h"
#include "src/shortcut/shortcut_app.h"

namespace vorsaline::shortcut {

inline constexpr std::string_view kShellImplTarget = "keffa_app_lib::shortcut::shell_impl";

// The facility's chord grammar: the binding-string grammar, with a main key that a grab can
// express (no fn, no mouse button); a side-specific modifier stands for its pair.
Result<keffa_keys::Hotkey> parse_shell_chord(std::string_view chord);

Status register_shell_shortcut(ShortcutApp& app, ShortcutBinding binding);
Status unregister_shell_shortcut(ShortcutApp& app, ShortcutBinding binding);
// Registers every default binding (its stored chord where there is one), except cancel and,
// without post-processing, transcribe_with_post_process.
void initialize_shell_shortcuts(ShortcutApp& app);

}  // namespace vorsaline::shortcut
