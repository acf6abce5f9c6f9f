#pragma once
// The program's native menus as plain data: items, check items, submenus, separators and disabled
// lines, each clickable entry with a fixed id. The shell realises them (the tray menu, the menu bar
// of a window, a pop-up at a point of a window) and hands every click's id to one handler. Standard
// entries carry a role instead of an id; the shell runs the desktop's own action for them.
#include <string>
#include <vector>

#include "src/base/result.h"

namespace vorsaline::platform {

enum class MenuRole {
  none,
  about,
  quit,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
  minimize,
  zoom,          // maximise, or back from it
  close_window,  // hides the window
};

struct MenuItem {
  enum class Kind { action, check, submenu, separator, disabled };
  Kind kind = Kind::action;
  std::string id;    // what a click reports; empty for separators, disabled lines and roles
  std::string text;  // the label (submenu: its title)
  bool enabled = true;
  bool checked = false;  // check items
  MenuRole role = MenuRole::none;
  // A chord in GTK's accelerator syntax ("<Control>comma"); empty: none.
  std::string accelerator;
  // When true the chord is only shown beside the label; the key press stays with the page.
  bool accelerator_label_only = false;
  std::vector<MenuItem> items;  // submenus

  static MenuItem action(std::string id, std::string text, bool enabled = true) {
    MenuItem m;
    m.id = std::move(id);
    m.text = std::move(text);
    m.enabled = enabled;
    return m;
  }
  static MenuItem check(std::string id, std::string text, bool checked) {
    MenuItem m = action(std::move(id), std::move(text));
    m.kind = Kind::check;
    m.checked = checked;
    return m;
  }
  static MenuItem submenu(std::string id, std::string text, std::vector<MenuItem> items) {
    MenuItem m = action(std::move(id), std::move(text));
    m.kind = Kind::submenu;
    m.items = std::move(items);
    return m;
  }
  static MenuItem separator() {
    MenuItem m;
    m.kind = Kind::separator;
    return m;
  }
  static MenuItem disabled(std::string id, std::string text) {
    MenuItem m = action(std::move(id), std::move(text), false);
    m.kind = Kind::disabled;
    return m;
  }
  static MenuItem standard(MenuRole role, std::string text) {
    MenuItem m;
    m.role = role;
    m.text = std::move(text);
    return m;
  }

  bool operator==(const MenuItem&) const = default;
};

using Menu = std::vector<MenuItem>;

// The tray icon over the desktop's StatusNotifier: an icon file, a title, a menu and whether it is
// shown. Main thread only.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  virtual Status set_icon(const std::string& path) = 0;
  virtual Status set_title(const std::string& title) = 0;
  virtual Status set_menu(const Menu& menu) = 0;
  virtual Status set_visible(bool visible) = 0;
  // Whether a StatusNotifier host shows items on this desktop.
  virtual bool host_present() const = 0;
};

}  // namespace vorsaline::platform
