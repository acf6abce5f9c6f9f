#pragma once
// The settings page's commands of the dictation wraps: the list's setter (within its limits), the
// preview of one entry on a sample take, the flip of the current take's stamp, the override in
// force, and whether a stamp would go around a take in the application in front; and opening the
// settings from the overlay, which remembers that application for the next take.
#include <memory>

#include "platform/frontmost_app.h"
#include "src/base/clock.h"
#include "src/base/result.h"
#include "src/ipc/dispatcher.h"
#include "src/settings/settings_store.h"

namespace vorsaline::actions {
class DictationHost;
}

namespace vorsaline::commands {

// `update_dictation_wraps` stores into `store`; `preview_dictation_wrap` reads the time from the
// clock; `open_settings_from_hud` asks `frontmost` which application is in front.
Status register_dictation_wrap_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<actions::DictationHost> host,
                                        std::shared_ptr<platform::FrontmostApp> frontmost,
                                        settings::SettingsStore& store, const Clock& clock);

}  // namespace vorsaline::commands
