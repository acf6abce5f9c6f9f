#pragma once
// The desktop program's setup, once on the main thread before the event loop: the main window at
// the size kept from the last run, the window theme and the log level from the settings, core
// initialisation, and the main window shown unless the program starts hidden with a tray icon.
#include "src/app/core_init.h"
#include "src/app/shell_app.h"
#include "src/settings/app_settings.h"

namespace vorsaline::app {

// The only error is the failure to build the main window, or a fatal one of core
// initialisation; the process then ends with it.
Status setup_app(App& app, CoreServices& core);

// The main window's description at the opening size.
platform::WindowOptions main_window_options(const App& app, const main_window_size::WindowSize& size);

// Whether setup shows the main window: always, except when the tray icon is wanted, not turned off
// by the command line, and the program starts hidden (by flag or setting).
bool shows_main_window_at_start(const cli::CliArgs& args, const settings::AppSettings& settings);

}  // namespace vorsaline::app
