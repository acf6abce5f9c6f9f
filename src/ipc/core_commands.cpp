#include "src/ipc/core_commands.h"

#include <fmt/format.h>

#include "src/commands/history.h"
#include "src/file_util.h"
#include "src/settings/portable.h"

namespace vorsaline::ipc {

Status start_core_commands(Dispatcher& dispatcher, EventSink& events) {
  auto data_dir = portable::app_data_dir();
  if (!data_dir) return fail(data_dir.error());
  if (auto st = ensure_private_dir(*data_dir); !st) return st;
  if (auto st = commands::register_history_commands(dispatcher, events, *data_dir); !st)
    return fail(fmt::format("Failed to initialize history manager: {}", st.error()));
  return {};
}

}  // namespace vorsaline::ipc
