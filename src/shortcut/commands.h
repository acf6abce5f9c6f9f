#pragma once
// The shortcut commands of the page, registered with the dispatcher.
#include <memory>

#include "src/ipc/dispatcher.h"
#include "src/shortcut/shortcut_app.h"

namespace vorsaline::shortcut {

Status register_shortcut_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<ShortcutApp> app);

}  // namespace vorsaline::shortcut
