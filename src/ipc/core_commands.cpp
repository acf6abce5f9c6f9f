#include "src/ipc/core_commands.h"

#include <fmt/format.h>

#include "platform/global_hotkeys.h"
#include "platform/key_listener.h"
#include "src/commands/history.h"
#include "src/commands/models.h"
#include "src/file_util.h"
#include "src/logging.h"
#include "src/managers/model/model_manager.h"
#include "src/settings/portable.h"
#include "src/shortcut/commands.h"
#include "src/shortcut/store_host.h"

namespace vorsaline::ipc {
namespace {

// The shortcut backends with the host they dispatch to; the backends go first.
struct Shortcuts {
  explicit Shortcuts(EventSink& events)
      : host(settings::process_settings()),
        app(host, events, settings::process_settings(), platform::x11_listener_factory(),
            platform::make_x11_global_hotkeys) {}
  shortcut::StoreShortcutHost host;
  shortcut::ShortcutApp app;
};

}  // namespace

Status start_core_commands(Dispatcher& dispatcher, EventSink& events) {
  auto models = models::ModelManager::create(models::default_model_manager_env(&events, false));
  if (!models) {
    log::error("keffa_app_lib::managers::model", "Failed to initialize model manager: {}", models.error());
    return fail(fmt::format("Failed to initialize model manager: {}", models.error()));
  }
  if (auto st = commands::register_model_commands(dispatcher, std::move(*models)); !st) return st;

  auto data_dir = portable::app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  if (auto st = ensure_private_dir(*data_dir); !st) return st;
  if (auto st = commands::register_history_commands(dispatcher, events, *data_dir); !st)
    return fail(fmt::format("Failed to initialize history manager: {}", st.error()));

  auto shortcuts = std::make_shared<Shortcuts>(events);
  dispatcher.state().manage("Shortcuts", shortcuts);
  // The commands keep the whole bundle alive, host included.
  return shortcut::register_shortcut_commands(dispatcher,
                                              std::shared_ptr<shortcut::ShortcutApp>(shortcuts, &shortcuts->app));
}

}  // namespace vorsaline::ipc
