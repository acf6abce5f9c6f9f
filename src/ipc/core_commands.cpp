#include "src/ipc/core_commands.h"

#include "platform/global_hotkeys.h"
#include "platform/key_listener.h"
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
  auto shortcuts = std::make_shared<Shortcuts>(events);
  dispatcher.state().manage("Shortcuts", shortcuts);
  // The commands keep the whole bundle alive, host included.
  return shortcut::register_shortcut_commands(dispatcher, std::shared_ptr<shortcut::ShortcutApp>(shortcuts, &shortcuts->app));
}

}  // namespace vorsaline::ipc
