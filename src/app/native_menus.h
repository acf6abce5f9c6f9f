#pragma once
// The desktop program's native menus: the tray icon with its menu, the settings window's menu bar
// rebuilt from `app-menu-sections`, and the one handler every menu click reaches, which hands the
// id to the tray's actions and to the menu bar's.
#include <string_view>

#include "src/app/shell_app.h"
#include "src/settings/app_settings.h"

namespace vorsaline::app {

// Creates the tray icon, fills it and hides it when the settings say so (or the command line asks
// for no tray). Answers whether a StatusNotifier host shows it; without one it is logged once.
bool start_tray(App& app, const settings::AppSettings& settings);

// Hides and shows the tray icon again, unless the command line or the settings want none. Any
// thread.
void recreate_tray_on_relaunch(App& app);

// The first menu bar (English, no sections) and the listener that rebuilds it.
void start_app_menu(App& app);

// Every native menu click, on the main thread.
void handle_native_menu_click(App& app, std::string_view id);

// The system appearance changed: the tray's icons follow the panel. Main thread.
void follow_theme_in_tray(App& app);

}  // namespace vorsaline::app
