#pragma once
// The settings window's menu bar: rebuilt whole from the texts and section list the page sends in
// `app-menu-sections`, and the click handler shared by the menu bar, the tray's model submenu and
// the overlay's two chip menus. The desktop's standard entries (About, Quit, the Edit commands,
// Minimize, Zoom, Close Window) carry roles the shell acts on; Services, Hide, Hide Others and
// Show All have no meaning on this desktop and are left out.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/native_menu.h"
#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/engine_switch.h"

namespace vorsaline::app_menu {

struct MenuStrings {
  std::string about = "About Vorsaline";
  std::string check_updates = "Check for Updates\u2026";
  std::string settings = "Settings\u2026";
  std::string services = "Services";
  std::string hide = "Hide Vorsaline";
  std::string hide_others = "Hide Others";
  std::string show_all = "Show All";
  std::string quit = "Quit Vorsaline";
  std::string edit = "Edit";
  std::string undo = "Undo";
  std::string redo = "Redo";
  std::string cut = "Cut";
  std::string copy = "Copy";
  std::string paste = "Paste";
  std::string select_all = "Select All";
  std::string view = "View";
  std::string search = "Search\u2026";
  std::string window = "Window";
  std::string minimize = "Minimize";
  std::string zoom = "Zoom";
  std::string close = "Close";
  std::string help = "Help";
  std::string help_item = "Vorsaline Help";
  bool operator==(const MenuStrings&) const = default;
};

struct SectionItem {
  std::string id;
  std::string label;
  bool operator==(const SectionItem&) const = default;
};

struct MenuPayload {
  std::vector<SectionItem> sections;
  MenuStrings strings;
};

MenuStrings default_menu_strings();

// Missing `sections`: none; missing `strings` or any key of it: the default. A value of the wrong
// type is an error.
Result<MenuPayload> parse_menu_payload(std::string_view text);

// The five menus (application, Edit, View, Window, Help), in order.
platform::Menu app_menu_model(const std::vector<SectionItem>& sections, const MenuStrings& strings,
                              bool updater_disabled);

// What the menu clicks reach.
struct MenuActions {
  std::function<void()> show_main_window;
  std::function<void(std::string_view event, const Json& payload)> emit;
  bool updater_disabled = false;
  // Stores the microphone choice (none: the system default) in the settings.
  std::function<Status(std::optional<std::string> device)> save_microphone;
  // Applies a changed microphone to the open stream once no take records; on a worker.
  std::function<void()> reopen_microphone_when_idle;
  std::function<void(const engine_switch::Engine& engine)> apply_switch;
};

// Acts on the menu bar's and chip menus' ids; every other id is ignored.
void handle_menu_event(const MenuActions& actions, std::string_view id);

}  // namespace vorsaline::app_menu
