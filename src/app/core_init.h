#pragma once
// Core initialisation of the desktop program: the managers in their order, each with its own
// message when it cannot start, the runtime-state file, the signal watchers, autostart and the
// two overlay panels.
#include "src/app/app_context.h"
#include "src/app/core_commands.h"
#include "src/app/run_events.h"
#include "src/app/shell_app.h"
#include "src/main_window_size.h"
#include "src/signal_handle.h"

namespace vorsaline::app {

// What initialisation leaves for the rest of the run.
struct CoreServices {
  AppContext* context = nullptr;
  std::unique_ptr<signal_handle::SignalWatchers> signals;
  RecordingManagerAccess recording_manager;
  ExitHooks exit;
  // Whether a StatusNotifier host shows the tray icon.
  bool tray_shown = false;
};

// A fatal failure answers its message; everything else is logged and passed over.
Status initialize_core(App& app, CoreServices& core);

}  // namespace vorsaline::app
