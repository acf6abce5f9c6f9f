#include "src/ipc/core_commands.h"

namespace vorsaline::ipc {

Status start_core_commands(Dispatcher&, EventSink&) { return {}; }

}  // namespace vorsaline::ipc
