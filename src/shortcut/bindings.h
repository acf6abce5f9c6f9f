#pragma once
// Changing bindings while the program runs, always through the keyboard implementation the
// settings name; switching that implementation; and starting the shortcuts once per process.
#include <string>
#include <string_view>

#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/settings/choices.h"
#include "src/shortcut/shortcut_app.h"

namespace vorsaline::shortcut {

inline constexpr std::string_view kShortcutTarget = "keffa_app_lib::shortcut";

Status validate_shortcut(std::string_view chord, settings::KeyboardImplementation implementation);

// Through the implementation the settings name at the moment of the call.
Status register_binding(ShortcutApp& app, const ShortcutBinding& binding);
Status unregister_binding(ShortcutApp& app, const ShortcutBinding& binding);

// Answers a BindingResponse, or the command's error text.
Result<Json> change_binding(ShortcutApp& app, const std::string& id, const std::string& binding);
void restore_previous_binding(ShortcutApp& app, const ShortcutBinding& previous);

// Every binding but cancel off, and back on (without transcribe_with_post_process when
// post-processing is off); failures are logged per binding.
void suspend_all_shortcuts(ShortcutApp& app);
void resume_all_shortcuts(ShortcutApp& app);

// Answers an ImplementationChangeResult, or the error text when the own backend cannot start.
Result<Json> change_keyboard_implementation_setting(ShortcutApp& app, const std::string& implementation);
std::string get_keyboard_implementation(ShortcutApp& app);

// Starts the implementation the settings name; falls back to global shortcuts when the own
// backend cannot start. A second call answers "Shortcuts already initialized".
Status initialize_shortcuts(ShortcutApp& app);

}  // namespace vorsaline::shortcut
