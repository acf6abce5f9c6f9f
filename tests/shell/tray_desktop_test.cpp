// The tray as a StatusNotifier host sees it: a watcher stand-in on the test session's bus takes
// the program's registration; the item's IconName, Title and Status and its menu (through
// com.canonical.dbusmenu) are read over D-Bus and the menu is clicked through `Event`. German
// labels, the model submenu with the engines, Copy Last Transcript on the clipboard, the icon during a take, the menu bar of the
// settings window with a menu open (screenshot), the Secure Input warning, Quit ending with 0.
#include <gio/gio.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "src/app_info.h"
#include "tests/shell/program.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/src/audio_toolkit/pulse_test_util.h"
#include "tests/platform/field_window.h"
#include "tests/platform/text_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xdotool.h"

namespace vorsaline::testing {
namespace shell_tray_desktop_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

// The watcher a panel would run, on a thread and main context of its own.
class WatcherStandIn {
 public:
  WatcherStandIn() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return owned_ || failed_; });
  }
  ~WatcherStandIn() {
    if (loop_) g_main_loop_quit(loop_);
    thread_.join();
  }
  bool owned() const { return owned_; }
  // (bus name, object path) of the registered item, once there is one.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard lock(mutex_);
    return item_;
  }

 private:
  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable{&WatcherStandIn::on_call, &WatcherStandIn::on_get, nullptr, {}};
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus) g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr, nullptr);
    guint owner = g_bus_own_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<WatcherStandIn*>(self)->signal(true); },
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<WatcherStandIn*>(self)->signal(false); },
        this, nullptr);
    g_main_loop_run(loop_);
    g_bus_unown_name(owner);
    if (bus) g_object_unref(bus);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }
  void signal(bool owned) {
    std::lock_guard lock(mutex_);
    (owned ? owned_ : failed_) = true;
    ready_.notify_all();
  }
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<WatcherStandIn*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      std::lock_guard lock(self->mutex_);
      if (service[0] == '/') self->item_ = {{sender, service}};
      else self->item_ = {{service, "/StatusNotifierItem"}};
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                          gpointer data) {
    auto* self = static_cast<WatcherStandIn*>(data);
    if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    if (self->item_) g_variant_builder_add(&b, "s", (self->item_->first + self->item_->second).c_str());
    return g_variant_builder_end(&b);
  }

  std::thread thread_;
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool owned_ = false, failed_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

struct MenuNode {
  int id = 0;
  std::string label;
  bool enabled = true;
  std::vector<MenuNode> children;
};

MenuNode read_node(GVariant* node) {
  MenuNode out;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &out.id, &props, &children);
  if (const gchar* label = nullptr; g_variant_lookup(props, "label", "&s", &label)) out.label = label;
  if (gboolean enabled = TRUE; g_variant_lookup(props, "enabled", "b", &enabled)) out.enabled = enabled;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    GVariant* inner = g_variant_get_variant(child);
    out.children.push_back(read_node(inner));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return out;
}

const MenuNode* find_label(const MenuNode& node, std::string_view label) {
  if (node.label == label) return &node;
  for (const auto& c : node.children)
    if (const auto* found = find_label(c, label)) return found;
  return nullptr;
}

// The tray item over the test's own connection.
class ItemReader {
 public:
  ItemReader(std::string name, std::string path) : name_(std::move(name)), path_(std::move(path)) {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  }
  ~ItemReader() {
    if (bus_) g_object_unref(bus_);
  }
  std::string property(const char* property) {
    GVariant* reply = g_dbus_connection_call_sync(bus_, name_.c_str(), path_.c_str(), "org.freedesktop.DBus.Properties",
                                                  "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", property),
                                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (!reply) return "";
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
  }
  MenuNode layout() {
    GVariant* reply = g_dbus_connection_call_sync(bus_, name_.c_str(), property("Menu").c_str(), "com.canonical.dbusmenu",
                                                  "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (!reply) return {};
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    MenuNode node = read_node(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return node;
  }
  bool click(int id) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, name_.c_str(), property("Menu").c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000,
        nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }
  bool click_label(std::string_view label) {
    const auto menu = layout();
    const auto* node = find_label(menu, label);
    return node && click(node->id);
  }

 private:
  std::string name_, path_;
  GDBusConnection* bus_ = nullptr;
};

void add_history_row(const fs::path& db_path, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
                               "post_process_requested, cancelled) VALUES ('x.wav', 1770000000, 0, 't', ?1, 0, 0)",
                               -1, &st, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_bind_text(st, 1, text.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

TEST(TrayDesktop, StatusNotifierItemAndItsMenu) {
  WatcherStandIn watcher;
  ASSERT_TRUE(watcher.owned());
  TempDir root;
  Program program(root.path());
  PipeSource mic{"tray", 16000, 1, "TrayMic"};
  ASSERT_TRUE(mic.loaded());
  ASSERT_NE(program.invoke("change_app_language_setting", R"({"language":"de"})").find(R"("status":"ok")"), std::string::npos);
  ASSERT_NE(program.invoke("set_active_model", R"({"modelId":"vorsaline-small-en"})").find(R"("status":"ok")"), std::string::npos);
  ASSERT_NE(program.invoke("set_selected_microphone", "{\"deviceName\":\"" + mic.description() + "\"}").find(R"("status":"ok")"),
            std::string::npos);

  const pid_t pid = program.start({}, "vorsaline", root.path() / "program.out");
  ASSERT_GT(pid, 0);
  Reap reap{pid};
  ASSERT_TRUE(eventually([&] { return watcher.item().has_value(); }, 30s)) << program.log();
  const auto [name, path] = *watcher.item();
  ItemReader item(name, path);

  EXPECT_EQ(item.property("Title"), "Vorsaline v" + std::string(app_version()));
  EXPECT_EQ(item.property("Status"), "Active");
  EXPECT_TRUE(eventually([&] { return item.property("IconName").find("tray_idle") != std::string::npos; }, 10s))
      << item.property("IconName");

  // The menu speaks the interface language.
  ASSERT_TRUE(eventually([&] { return find_label(item.layout(), "Beenden") != nullptr; }, 10s));
  const auto menu = item.layout();
  // The model submenu is titled after the active model and lists the engines.
  for (const char* label : {"Letzte Transkription kopieren", "Modell entladen", "Einstellungen...",
                            "Nach Updates suchen...", "Vorsaline small English CTC",
                            "Vorsaline small English CTC (Standard)", "Standard bleibt Vorsaline small English CTC",
                            "Standard in den Einstellungen ändern..."})
    EXPECT_NE(find_label(menu, label), nullptr) << label;
  EXPECT_NE(find_label(menu, "Vorsaline v" + std::string(app_version())), nullptr);
  // Updates are not locked in this run, so the check is offered.
  const auto* check_updates = find_label(menu, "Nach Updates suchen...");
  EXPECT_TRUE(check_updates && check_updates->enabled);

  // Copy Last Transcript puts the newest words on the clipboard, blanks kept.
  ASSERT_TRUE(eventually([&] { return fs::exists(program.data() / "history.db"); }, 30s));
  add_history_row(program.data() / "history.db", " Guten Morgen aus dem Tray ");
  ASSERT_TRUE(item.click_label("Letzte Transkription kopieren"));
  EXPECT_TRUE(eventually([] { return command_output("xclip -o -selection clipboard 2>/dev/null") == " Guten Morgen aus dem Tray "; }, 10s))
      << program.log();

  // The icon follows a take; the busy menu offers the cancel.
  ASSERT_TRUE(program.wait_for_log("keffa-keys shortcuts initialized", 30s)) << program.log();
  std::vector<std::int16_t> silence(16000 * 30, 0);
  Feeder feeder(mic.fifo(), silence);
  ASSERT_EQ(::kill(pid, SIGUSR2), 0);
  EXPECT_TRUE(eventually([&] { return item.property("IconName").find("tray_recording") != std::string::npos; }, 15s))
      << item.property("IconName") << "\n" << program.log();
  EXPECT_TRUE(eventually([&] { return find_label(item.layout(), "Abbrechen") != nullptr; }, 10s));
  ASSERT_TRUE(item.click_label("Abbrechen"));
  EXPECT_TRUE(eventually([&] { return item.property("IconName").find("tray_idle") != std::string::npos; }, 15s))
      << item.property("IconName");

  // The settings window's menu bar with a menu open. The window maps once its page has loaded,
  // which takes a while on a loaded machine, and a search meeting a window that goes away meanwhile
  // fails as a whole: search again until a window and its place are read.
  std::string window;
  int x = 0, y = 0;
  ASSERT_TRUE(eventually([&] {
    window = command_output("xdotool search --onlyvisible --name '^Vorsaline$' 2>/dev/null | head -1");
    while (!window.empty() && (window.back() == '\n' || window.back() == ' ')) window.pop_back();
    if (window.empty()) return false;
    activate_window(window);
    // The window manager reports the page's corner; the menu bar's second title (Edit) sits
    // 139 points right of it and 8 above.
    const std::string at = command_output("xdotool getwindowgeometry " + window +
                                          " 2>/dev/null | sed -n 's/.*Position: \\([0-9]*\\),\\([0-9]*\\).*/\\1 \\2/p'");
    return std::sscanf(at.c_str(), "%d %d", &x, &y) == 2;
  }, 30s));
  std::this_thread::sleep_for(2s);
  std::system(fmt::format("xdotool mousemove {} {} && sleep 0.3 && xdotool click 1", x + 139, y - 8).c_str());
  std::this_thread::sleep_for(2s);
  const auto shots = build_dir() / "screenshots" / "tray";
  fs::create_directories(shots);
  EXPECT_EQ(std::system(("import -window root " + (shots / "menu-bar-open.png").string()).c_str()), 0);
  std::system("xdotool key Escape");

  // A password field holding the focus for over 3 s leaves the default formatting chord uncovered
  // (its shadow cannot be registered on this desktop): the warning icon and its menu line come
  // without any other request, and go with the secret focus.
  {
    FieldWindow field;
    ASSERT_TRUE(field.ready());
    ASSERT_TRUE(field.command("focus password"));
    EXPECT_TRUE(eventually([&] { return item.property("IconName").find("tray_idle_warning") != std::string::npos; }, 20s))
        << item.property("IconName") << "\n" << program.log();
    EXPECT_NE(find_label(item.layout(), "⚠ Tastenkürzel durch Secure Input blockiert"), nullptr);
    ASSERT_TRUE(field.command("focus text"));
    EXPECT_TRUE(eventually([&] {
      const auto icon = item.property("IconName");
      return icon.find("tray_idle") != std::string::npos && icon.find("warning") == std::string::npos;
    }, 20s)) << item.property("IconName");
    EXPECT_EQ(find_label(item.layout(), "⚠ Tastenkürzel durch Secure Input blockiert"), nullptr);
  }

  // Quit ends the program with 0. On a loaded machine a call can pass the bus's 3 s limit: Quit is
  // asked again until the menu answered it or the program has ended (looked at without reaping it).
  ASSERT_TRUE(eventually([&] {
    siginfo_t info{};
    return item.click_label("Beenden") ||
           (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid);
  }, 20s)) << program.log();
  EXPECT_EQ(wait_exit(pid, 20s), std::optional<int>(0)) << program.log();
}

}  // namespace
}  // namespace shell_tray_desktop_test
}  // namespace vorsaline::testing
