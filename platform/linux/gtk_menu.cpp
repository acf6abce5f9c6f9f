/*
 * Turns menu descriptions into GTK widgets and puts one such menu behind a tray indicator.
 * fill_gtk_menu and make_item call each other to build nested submenus, and an item that can be
 * activated carries a Target that routes the activation to the role or the click handler. The
 * handlers are kept by pointer or reference, not copied, so the MenuHandlers object must outlive
 * the menus and the tray built with it.
 */
#include "platform/linux/gtk_menu.h"

#include <libayatana-appindicator/app-indicator.h>

#include <fmt/format.h>

namespace vorsaline::platform {
namespace {

struct Target {
  const MenuHandlers* handlers;
  std::string id;
  MenuRole role;
};

// A role takes precedence: an item with a role but no role handler does nothing and does not fall
// back to click.
void on_activate(GtkMenuItem*, gpointer data) {
  auto* t = static_cast<Target*>(data);
  if (t->role != MenuRole::none) {
    if (t->handlers->role) t->handlers->role(t->role);
  } else if (t->handlers->click) {
    t->handlers->click(t->id);
  }
}

GtkWidget* make_item(const MenuItem& item, const MenuHandlers& handlers, GtkAccelGroup* accels) {
  using Kind = MenuItem::Kind;
  if (item.kind == Kind::separator) return gtk_separator_menu_item_new();
  GtkWidget* widget = item.kind == Kind::check ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                               : gtk_menu_item_new_with_label(item.text.c_str());
  // Set before the signal is connected below: changing the active state emits "activate", which
  // would otherwise run the click handler while the menu is being built.
  if (item.kind == Kind::check) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
  gtk_widget_set_sensitive(widget, item.enabled && item.kind != Kind::disabled);
  if (!item.accelerator.empty()) {
    guint key = 0;
    GdkModifierType mods = GdkModifierType(0);
    gtk_accelerator_parse(item.accelerator.c_str(), &key, &mods);
    // The key stays 0 when the text cannot be parsed; the item is then built without a shortcut.
    if (key != 0) {
      // Only an accelerator group makes the keys work. Without one, as for the tray's menus, or
      // for a label-only item, the shortcut is merely displayed.
      if (accels && !item.accelerator_label_only) {
        gtk_widget_add_accelerator(widget, "activate", accels, key, mods, GTK_ACCEL_VISIBLE);
      } else if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget)); label && GTK_IS_ACCEL_LABEL(label)) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), key, mods);
      }
    }
  }
  if (item.kind == Kind::submenu) {
    GtkWidget* sub = gtk_menu_new();
    if (accels) gtk_menu_set_accel_group(GTK_MENU(sub), accels);
    fill_gtk_menu(GTK_MENU_SHELL(sub), item.items, handlers, accels);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), sub);
  } else if (item.kind == Kind::action || item.kind == Kind::check) {
    auto* target = new Target{&handlers, item.id, item.role};
    // The closure owns the Target and deletes it when the signal goes away with the widget.
    g_signal_connect_data(widget, "activate", G_CALLBACK(&on_activate), target,
                          [](gpointer data, GClosure*) { delete static_cast<Target*>(data); }, GConnectFlags(0));
  }
  return widget;
}

// Whether a StatusNotifier watcher runs on the session bus and says a host shows its items.
bool status_notifier_host_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  // Without auto-start, asking does not launch a watcher. A missing watcher, or no reply within
  // 2000 ms, counts as no host.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  bool present = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return present;
}

// The host is looked up once, during construction, which may block on the bus; host_present()
// keeps giving that first answer.
class AppIndicatorTray final : public TrayIcon {
 public:
  AppIndicatorTray(const std::string& icon_path, const std::string& title, const MenuHandlers& handlers)
      : handlers_(handlers), host_present_(status_notifier_host_present()) {
    indicator_ = app_indicator_new("vorsaline", icon_path.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, title.c_str());
    // The indicator shows nothing without a menu.
    menu_ = gtk_menu_new();
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }
  ~AppIndicatorTray() override { g_object_unref(indicator_); }

  Status set_icon(const std::string& path) override {
    // Checked first, so a bad path leaves the current icon in place.
    if (!g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) return fail(fmt::format("no icon file at {}", path));
    app_indicator_set_icon_full(indicator_, path.c_str(), "Vorsaline");
    return {};
  }
  Status set_title(const std::string& title) override {
    app_indicator_set_title(indicator_, title.c_str());
    return {};
  }
  // Builds a complete new tree and shows its items before handing it over, since GTK widgets start
  // hidden; the indicator then holds the new menu in place of the old.
  Status set_menu(const Menu& menu) override {
    GtkWidget* fresh = gtk_menu_new();
    fill_gtk_menu(GTK_MENU_SHELL(fresh), menu, handlers_, nullptr);
    gtk_widget_show_all(fresh);
    app_indicator_set_menu(indicator_, GTK_MENU(fresh));
    menu_ = fresh;
    return {};
  }
  Status set_visible(bool visible) override {
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
    return {};
  }
  bool host_present() const override { return host_present_; }

 private:
  const MenuHandlers& handlers_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  bool host_present_;
};

}  // namespace

// Appends after whatever the shell already holds and leaves the new widgets hidden; showing them
// is up to the caller.
void fill_gtk_menu(GtkMenuShell* shell, const Menu& menu, const MenuHandlers& handlers, GtkAccelGroup* accels) {
  for (const auto& item : menu) gtk_menu_shell_append(shell, make_item(item, handlers, accels));
}

std::unique_ptr<TrayIcon> make_appindicator_tray(const std::string& icon_path, const std::string& title,
                                                 const MenuHandlers& handlers) {
  return std::make_unique<AppIndicatorTray>(icon_path, title, handlers);
}

}  // namespace vorsaline::platform
