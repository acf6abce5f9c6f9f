#pragma once
// The settings window's setters: each command changes one field of the settings record and answers
// null or an error text. A refused argument or value leaves the record as it was; some setters
// then emit an event or take one more step, which never turns the answer into an error. Beside
// them: resetting a binding to its default chord, the typing tools on offer, the window theme, and
// two questions of the page that change nothing (the words of the spoken commands, and what kind of
// command-mode target a text is).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.h"
#include "src/base/result.h"
#include "src/ipc/dispatcher.h"
#include "src/settings/app_settings.h"
#include "src/settings/settings_store.h"
#include "src/shortcut/shortcut_app.h"

namespace vorsaline::shortcut {

// The common sequence of a setter once its argument is read and checked: the record is read,
// changed and written under the settings lock, so two setters never lose each other's change. A
// store failure goes to the log only; no setter answers one.
void store_setting(settings::SettingsStore& store, const std::function<void(settings::AppSettings&)>& change);

// What the setters reach besides the settings record.
struct SetterServices {
  // The settings store, the page's events and the bindings.
  std::shared_ptr<ShortcutApp> app;
  // Launch at login on or off; none: the XDG autostart entry.
  std::function<void(bool)> apply_autostart;
  // The updater switch of this run: while it holds, update checks cannot be turned on or off.
  std::function<bool()> updater_disabled;
  // Whether log records also reach the page.
  std::function<void(bool)> set_page_logging;
  // The tray: shows or hides its icon, brings its menu up to date; none without a tray.
  std::function<void(bool)> set_tray_visibility;
  std::function<void()> refresh_tray;
  // The desktop's windows; none where the program has none (the invoke tool).
  platform::Shell* shell = nullptr;
  // The recording overlay after its style or position was stored: whether it shows at all, and
  // its re-placement (posted to the main thread; returns at once). None without an overlay.
  std::function<void(bool)> set_overlay_enabled;
  std::function<void()> reposition_overlay;
  // The transcription manager's reload flag: the next model load builds the engine again with the
  // changed accelerator or device. None without a transcription manager.
  std::function<void()> set_reload_pending;
  // The recorder's voice detector changed to the backend (the stream reopens; it blocks). None
  // without a recording manager.
  std::function<Status(settings::VadBackend)> update_vad_backend;
};

// Draws the main window in the theme; without a main window nothing happens, and a shell that
// cannot take the theme gives a warning only. On the main thread.
void apply_window_theme(platform::Shell& shell, settings::Theme theme);

// The words the settings page shows for the three spoken commands: the first built-in phrase of
// each for the locale, else for its language (the part before the first "-"), else the English one.
struct CommandWords {
  std::string new_line;
  std::string new_paragraph;
  std::string scratch_that;
  bool operator==(const CommandWords&) const = default;
};
CommandWords spoken_command_words(std::string_view locale);

// "command" for a program, "address" for a web address, none for a text that is no target.
std::optional<std::string_view> command_mode_target_kind(std::string_view target);

// Registers the setters' bodies with the dispatcher.
Status register_setting_commands(ipc::Dispatcher& dispatcher, SetterServices services);

}  // namespace vorsaline::shortcut
