#pragma once
// The settings window's setters: each command changes one field of the settings record and answers
// null or an error text. A refused argument or value leaves the record as it was; some setters
// then emit an event or take one more step, which never turns the answer into an error.
#include <functional>
#include <memory>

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
};

// Registers the setters' bodies with the dispatcher.
Status register_setting_commands(ipc::Dispatcher& dispatcher, SetterServices services);

}  // namespace vorsaline::shortcut
