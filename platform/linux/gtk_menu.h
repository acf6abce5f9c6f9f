#pragma once
// Native menus realised as GTK menus: the shared builder of the tray menu, the menu bar and the
// pop-ups, and the tray icon over libayatana-appindicator3.
#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/native_menu.h"

namespace vorsaline::platform {

struct MenuHandlers {
  std::function<void(std::string_view id)> click;
  std::function<void(MenuRole role)> role;
};

// Fills a menu shell (a GtkMenu or a GtkMenuBar) with the entries. Check states are set before the
// handlers are connected, so building reports no click. Real accelerators go to the group (none:
// chords are only shown). The handlers must outlive the widgets.
void fill_gtk_menu(GtkMenuShell* shell, const Menu& menu, const MenuHandlers& handlers, GtkAccelGroup* accels);

// The tray icon; clicks of its menu go to the handlers, which must outlive it.
std::unique_ptr<TrayIcon> make_appindicator_tray(const std::string& icon_path, const std::string& title,
                                                 const MenuHandlers& handlers);

}  // namespace vorsaline::platform
