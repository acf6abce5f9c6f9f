#pragma once
// Start-up of the core's command bodies without windows: creates what the landed subsystems need
// and registers their bodies with the dispatcher. The shell calls the same function.
#include "src/ipc/dispatcher.h"
#include "src/ipc/event_sink.h"
#include "src/result.h"

namespace vorsaline::ipc {

Status start_core_commands(Dispatcher& dispatcher, EventSink& events);

}  // namespace vorsaline::ipc
