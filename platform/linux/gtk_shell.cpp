// The application shell on GTK 3 and WebKitGTK 4.1.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/linux/gtk_menu.h"
#include "platform/linux/linux_platform.h"
#include "platform/shell.h"
#include "platform/uri_list.h"
#include "src/base/json_util.h"

namespace vorsaline::platform {
namespace {

// Runs the application's windows as web views inside GTK windows, with menus, dialogs, a tray icon
// and pages served over custom schemes. make_gtk_shell starts GTK and builds the shell, start
// prepares the web context that create_window needs, and run then blocks in the main loop until
// request_exit ends it. Window records are kept by label; signal handlers reach them through the
// pointer or label given at connection and turn toolkit events into calls on the config's
// callbacks. The records have no lock, so work from other threads has to come in through post.
struct Window {
  std::string label;
  // GTK owns a toplevel, so this pointer frees nothing by itself; the shell's destructor destroys
  // the widget, and the view, box and menu bar inside go with it.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* box = nullptr;       // the menu bar, when there is one, above the page
  GtkWidget* menu_bar = nullptr;
  // Our own reference, besides the one the window takes; set_menu_bar gives it up when the bar is
  // replaced or removed.
  GtkAccelGroup* accels = nullptr;
  GtkWidget* popup = nullptr;     // the last pop-up menu, kept until the next one replaces it
  // Last state the window system reported, written by on_state and read by has_state. Until the
  // first report, maximized, fullscreen and minimized read as false.
  GdkWindowState state = GdkWindowState(0);
  // Size of the last resize that was told, in logical pixels before scaling. Starting at 0 by 0
  // makes the first real size count as a change.
  int last_width = 0;
  int last_height = 0;
  bool files_over = false;  // a drag of files is over the page; told once, not on every motion
};

class GtkShell;

// Context for script messages. It carries the label rather than a Window pointer, because the
// signal is connected before the record is in the map; on_script_message looks the window up when
// a message arrives.
struct MessageTarget {
  GtkShell* shell;
  std::string label;
};

// Signal handlers, scheme callbacks and menu closures hold this object's address, so it must stay
// where it was built. It also has to be built after GTK has started, since last_dark_ reads the
// desktop's settings during construction.
class GtkShell final : public Shell {
 public:
  // handlers_ serves the pop-ups and the tray and gets a click function only; role stays empty
  // here, because a standard entry needs a window to act on. window_handlers adds one for menu
  // bars.
  explicit GtkShell(ShellConfig config) : config_(std::move(config)) {
    handlers_.click = [this](std::string_view id) {
      if (config_.on_menu_click) config_.on_menu_click(id);
    };
  }
  // The desktop's settings outlive the shell: their theme signals must not reach it afterwards,
  // and its windows go with it, so none of their events reaches a window record that is gone.
  ~GtkShell() override {
    if (GtkSettings* settings = gtk_settings_get_default()) g_signal_handlers_disconnect_by_data(settings, this);
    for (auto& [label, win] : windows_) gtk_widget_destroy(win->window);
  }

  // Must run once, before the first create_window: views are built on context_, and the schemes
  // have to be registered before a page asks for them.
  void start() {
    if (config_.webview_data_dir) {
      std::string data = *config_.webview_data_dir + "/data";
      std::string cache = *config_.webview_data_dir + "/cache";
      WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
          "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
      context_ = webkit_web_context_new_with_website_data_manager(manager);
      // The context holds its own reference to the manager, so ours is dropped here.
      g_object_unref(manager);
    } else {
      context_ = webkit_web_context_new();
    }
    webkit_web_context_register_uri_scheme(context_, config_.app_scheme.c_str(), &GtkShell::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    // Marked secure, the pages count as a secure context, which some web features require;
    // CORS-enabled, the scheme may be the target of cross-origin requests from script.
    webkit_security_manager_register_uri_scheme_as_secure(security, config_.app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.app_scheme.c_str());
    // The recordings scheme exists only when it has both a name and a server, which is why
    // on_recording_request calls serve_recording without testing it.
    if (!config_.recordings_scheme.empty() && config_.serve_recording) {
      webkit_web_context_register_uri_scheme(context_, config_.recordings_scheme.c_str(),
                                             &GtkShell::on_recording_request, this, nullptr);
      webkit_security_manager_register_uri_scheme_as_secure(security, config_.recordings_scheme.c_str());
      webkit_security_manager_register_uri_scheme_as_cors_enabled(security, config_.recordings_scheme.c_str());
    }

    GtkSettings* settings = gtk_settings_get_default();
    if (settings) {
      // Darkness can come from the theme's name or from the preference, so both properties are
      // watched and lead to the same handler.
      g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&GtkShell::on_theme_notify), this);
      g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(&GtkShell::on_theme_notify),
                       this);
    }
  }

  // Queues a job for the main loop and may be called from other threads, as ended_ is atomic and
  // GLib's sources are thread-safe. Jobs posted before run wait until the loop starts, and those
  // of equal priority run in the order they were added. After the loop has ended the call fails
  // instead of queueing work that would not run.
  Status post(std::function<void()> job) override {
    if (ended_.load()) return fail("the main loop has ended");
    // The job moves to the heap because it outlives this call; the last argument of
    // g_idle_add_full frees it when the source goes, whether or not it has run.
    auto* heap = new std::function<void()>(std::move(job));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          // Removing the source makes the job run once; continuing would repeat it on each turn of
          // the loop.
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    return {};
  }

  // Builds the window, then the script channel, then the view, and connects the signals before
  // loading the page and showing the window. A label already in use is refused before any widget
  // is made. Sizes are logical pixels rounded to the nearest whole one, so a width of 640.5
  // becomes 641.
  Status create_window(const WindowOptions& o) override {
    if (windows_.contains(o.label)) return fail(fmt::format("a window labelled {} already exists", o.label));
    auto win = std::make_unique<Window>();
    win->label = o.label;
    win->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(win->window);
    gtk_window_set_title(w, o.title.c_str());
    const int width = static_cast<int>(std::lround(o.width)), height = static_cast<int>(std::lround(o.height));
    gtk_window_set_default_size(w, width, height);
    gtk_window_set_resizable(w, o.resizable);
    // A window that may not be resized takes its content's natural size, which for a web view is
    // not the size asked for; the request holds it there, as set_size does later.
    if (!o.resizable) gtk_widget_set_size_request(win->window, width, height);
    if (o.min_size) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(std::lround(o.min_size->first));
      hints.min_height = static_cast<int>(std::lround(o.min_size->second));
      gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    // A panel floats over other windows on all workspaces, stays out of the taskbar and the pager,
    // has no frame and does not take the keyboard focus from the application in use.
    if (o.panel) {
      gtk_window_set_accept_focus(w, FALSE);
      gtk_window_set_focus_on_map(w, FALSE);
      gtk_window_set_keep_above(w, TRUE);
      gtk_window_stick(w);
      gtk_window_set_skip_taskbar_hint(w, TRUE);
      gtk_window_set_skip_pager_hint(w, TRUE);
      gtk_window_set_decorated(w, FALSE);
      gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
      // A transparent window where the screen can draw one.
      if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win->window))) {
        // The visual has to be chosen before the window is realised. App-paintable keeps GTK from
        // filling the window with the theme's background, which would cover the transparency.
        gtk_widget_set_visual(win->window, rgba);
        gtk_widget_set_app_paintable(win->window, TRUE);
      }
    }
    if (o.position) gtk_window_move(w, o.position->first, o.position->second);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler exists, so no early message is lost.
    auto* target = new MessageTarget{this, o.label};
    g_signal_connect_data(content, "script-message-received::vorsaline", G_CALLBACK(&GtkShell::on_script_message),
                          target, [](gpointer data, GClosure*) { delete static_cast<MessageTarget*>(data); },
                          GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(content, "vorsaline");
    // Runs at document start, before the page's own scripts, so they can read their label at once.
    // Dumping it as JSON adds the quotes and escapes: the label main gives
    // window.__vorsalineWindowLabel = "main";
    std::string label_script = "window.__vorsalineWindowLabel = " + Json(o.label).dump() + ";";
    WebKitUserScript* script =
        webkit_user_script_new(label_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    // The web context and the content manager can only be set while the view is being constructed,
    // hence g_object_new with properties. The view keeps its own reference to the manager, and
    // ours is released right after.
    win->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(win->view);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(win->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    // The view paints an opaque background by default, which would hide the transparent window
    // behind it.
    if (o.panel) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(win->view, &clear);
    }
    win->box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The view is packed from the end and takes all spare room, so a menu bar that set_menu_bar
    // later packs from the start lands above it without any reordering.
    gtk_box_pack_end(GTK_BOX(win->box), GTK_WIDGET(win->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(win->window), win->box);
    gtk_widget_show(GTK_WIDGET(win->view));
    gtk_widget_show(win->box);

    // The signals keep this plain pointer. It stays valid when the record moves into windows_
    // below, because only the unique_ptr moves and not the Window it points to.
    Window* raw = win.get();
    g_signal_connect(win->window, "delete-event", G_CALLBACK(&GtkShell::on_delete), raw);
    g_signal_connect(win->window, "configure-event", G_CALLBACK(&GtkShell::on_configure), raw);
    g_signal_connect(win->window, "window-state-event", G_CALLBACK(&GtkShell::on_state), raw);
    // These handlers receive the Window as their data, so the shell is stored on the widget for
    // shell_of to find.
    g_object_set_data(G_OBJECT(win->window), "vorsaline-shell", this);
    if (o.accepts_file_drops) {
      // Ahead of the web view's own handlers, which would hand the page the files without paths.
      g_signal_connect(win->view, "drag-motion", G_CALLBACK(&GtkShell::on_drag_motion), raw);
      g_signal_connect(win->view, "drag-leave", G_CALLBACK(&GtkShell::on_drag_leave), raw);
      g_signal_connect(win->view, "drag-drop", G_CALLBACK(&GtkShell::on_drag_drop), raw);
      g_signal_connect(win->view, "drag-data-received", G_CALLBACK(&GtkShell::on_drag_data), raw);
    }

    // The page must begin with a slash. Then /index.html gives a URI that is_own_uri accepts;
    // without the slash the host name would run on and on_decide_policy would refuse the load.
    std::string uri = config_.app_scheme + "://localhost" + o.page;
    webkit_web_view_load_uri(win->view, uri.c_str());
    // Stored before the window is shown, so that a callback set off by showing it can already find
    // the window by its label.
    windows_.emplace(o.label, std::move(win));
    if (o.visible) gtk_widget_show(raw->window);
    return {};
  }

  // Returns a copy in the map's sorted order, so a caller may add windows while walking through
  // the list.
  std::vector<std::string> window_labels() const override {
    std::vector<std::string> labels;
    for (const auto& [label, _] : windows_) labels.push_back(label);
    return labels;
  }
  bool has_window(std::string_view label) const override { return windows_.contains(std::string(label)); }

  Status show(std::string_view label) override {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_widget_show(w->window);
    return {};
  }
  Status hide(std::string_view label) override {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_widget_hide(w->window);
    return {};
  }
  Status focus(std::string_view label) override {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_window_present(GTK_WINDOW(w->window));
    return {};
  }
  Status unminimize(std::string_view label) override {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
  }
  Result<bool> is_visible(std::string_view label) const override {
    auto* w = find(label);
    if (!w) return missing(label);
    return static_cast<bool>(gtk_widget_get_visible(w->window));
  }
  Result<bool> is_maximized(std::string_view label) const override { return has_state(label, GDK_WINDOW_STATE_MAXIMIZED); }
  Result<bool> is_fullscreen(std::string_view label) const override {
    return has_state(label, GDK_WINDOW_STATE_FULLSCREEN);
  }
  Result<bool> is_minimized(std::string_view label) const override { return has_state(label, GDK_WINDOW_STATE_ICONIFIED); }
  Result<double> scale_factor(std::string_view label) const override {
    auto* w = find(label);
    if (!w) return missing(label);
    return static_cast<double>(gtk_widget_get_scale_factor(w->window));
  }
  // Gives device pixels, whereas set_size takes logical ones: a window of 800 by 600 at scale 2 is
  // reported as 1600 by 1200. Divide by scale_factor before passing a size back.
  Result<std::pair<int, int>> window_size(std::string_view label) const override {
    auto* w = find(label);
    if (!w) return missing(label);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(w->window), &width, &height);
    const int scale = gtk_widget_get_scale_factor(w->window);
    return std::pair{width * scale, height * scale};
  }
  Status set_size(std::string_view label, double width, double height) override {
    auto* w = find(label);
    if (!w) return missing(label);
    const int cw = static_cast<int>(std::lround(width)), ch = static_cast<int>(std::lround(height));
    // A window that may not be resized by hand keeps its minimum at its size; it must follow here.
    gtk_widget_set_size_request(w->window, cw, ch);
    // The request above only sets a lower bound, so a resizable window needs this call to shrink
    // or grow to the new size.
    gtk_window_resize(GTK_WINDOW(w->window), cw, ch);
    return {};
  }
  Status set_position(std::string_view label, double x, double y) override {
    auto* w = find(label);
    if (!w) return missing(label);
    gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
    return {};
  }
  // An empty input shape lets every click through; none restores the window's own.
  Status set_ignores_mouse_events(std::string_view label, bool ignore) override {
    auto* w = find(label);
    if (!w) return missing(label);
    cairo_region_t* none = ignore ? cairo_region_create() : nullptr;
    gtk_widget_input_shape_combine_region(w->window, none);
    if (none) cairo_region_destroy(none);
    return {};
  }
  Result<bool> is_dark(std::string_view label) const override {
    if (!find(label)) return missing(label);
    return dark_theme();
  }
  // GTK keeps the dark preference for the whole application, so every window of it follows.
  // Resetting the property drops the application's own value, and the desktop's applies again.
  Status set_window_theme(std::string_view label, Theme theme) override {
    if (!find(label)) return missing(label);
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return fail("the desktop's settings cannot be reached");
    constexpr const char* property = "gtk-application-prefer-dark-theme";
    if (theme == Theme::system) gtk_settings_reset_property(settings, property);
    else g_object_set(settings, property, theme == Theme::dark ? TRUE : FALSE, nullptr);
    return {};
  }

  // The size is in logical pixels, unlike that of window_size. Nothing is returned when there is
  // no display or monitor, or when the monitor reports an empty area.
  std::optional<ScreenSize> primary_screen() const override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    // Some display servers, Wayland among them, name no primary monitor; the first one then stands
    // in.
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    if (area.width <= 0 || area.height <= 0) return std::nullopt;
    return ScreenSize{static_cast<double>(area.width), static_cast<double>(area.height)};
  }

  // Returns at once; done is called later from the main loop, with an empty list when the user
  // cancels. An unknown parent label is no error, the dialog just has no parent. Choosing several
  // entries is possible only when not saving.
  void choose_files(std::string_view parent_label, const FileDialog& d,
                    std::function<void(std::vector<std::string>)> done) override {
    Window* parent = find(parent_label);
    GtkFileChooserAction action = d.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        d.title.empty() ? nullptr : d.title.c_str(), parent ? GTK_WINDOW(parent->window) : nullptr, action, nullptr,
        nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_file_chooser_set_select_multiple(chooser, !d.save && d.multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (d.default_path) {
      // When saving, a default without a slash is only a suggested name: notes.txt fills in the
      // name field, while /tmp/notes.txt goes on to the tests below. An existing directory is
      // opened, and another path is preselected as a file.
      if (d.save && std::string_view(*d.default_path).find('/') == std::string_view::npos)
        gtk_file_chooser_set_current_name(chooser, d.default_path->c_str());
      else if (g_file_test(d.default_path->c_str(), G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(chooser, d.default_path->c_str());
      else
        gtk_file_chooser_set_filename(chooser, d.default_path->c_str());
    }
    for (const auto& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      // Extensions come without their dot: wav becomes the pattern *.wav.
      for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    auto* callback = new std::function<void(std::vector<std::string>)>(std::move(done));
    // The response ends the dialog's life: the callback and the dialog's reference, both held
    // since choose_files returned, are released here after done has run. The plus sign turns the
    // lambda into the plain function pointer that G_CALLBACK needs.
    g_signal_connect(native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
      auto* cb = static_cast<std::function<void(std::vector<std::string>)>*>(data);
      std::vector<std::string> paths;
      if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f; f = f->next) {
          paths.emplace_back(static_cast<char*>(f->data));
          g_free(f->data);
        }
        g_slist_free(files);
      }
      (*cb)(std::move(paths));
      delete cb;
      g_object_unref(dialog);
    }), callback);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  }

  // Like choose_files, this returns before the answer is known. Only Yes gives true; No, Escape
  // and closing the dialog all give false.
  void ask(std::string_view parent_label, const std::string& title, const std::string& message,
           std::function<void(bool)> done) override {
    Window* parent = find(parent_label);
    // The message goes in as an argument to "%s" and not as the format, so a percent sign in it,
    // as in "50% done", is shown as written.
    GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent->window) : nullptr, GTK_DIALOG_MODAL,
                                               GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, "%s", message.c_str());
    if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    auto* callback = new std::function<void(bool)>(std::move(done));
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
      auto* cb = static_cast<std::function<void(bool)>*>(data);
      (*cb)(response == GTK_RESPONSE_YES);
      delete cb;
      gtk_widget_destroy(GTK_WIDGET(d));
    }), callback);
    gtk_widget_show(dialog);
  }

  // Success means that the desktop's default handler was launched, not that it managed to open the
  // target.
  Status open_uri(const std::string& uri) override {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string text = error ? error->message : "no handler";
      if (error) g_error_free(error);
      return fail(text);
    }
    return {};
  }

  // Goes through post, so it may be called from other threads, and the label is looked up only
  // when the job runs on the main loop. The script's result is discarded, and with an unknown
  // label or an ended loop nothing happens.
  void evaluate_script(std::string_view label, std::string script) override {
    (void)post([this, label = std::string(label), script = std::move(script)] {
      auto* w = find(label);
      if (!w) return;
      webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    });
  }

  // Replaces the whole bar, and an empty menu just removes it. The old bar is destroyed first,
  // because window_handlers then rewrites the very handlers that its entries refer to. The
  // accelerator group goes with it, or the old shortcuts would stay active beside the new ones.
  Status set_menu_bar(std::string_view label, const Menu& menus) override {
    Window* w = find(label);
    if (!w) return fail(fmt::format("no window labelled {}", label));
    if (w->menu_bar) gtk_widget_destroy(w->menu_bar);
    w->menu_bar = nullptr;
    if (w->accels) {
      gtk_window_remove_accel_group(GTK_WINDOW(w->window), w->accels);
      g_object_unref(w->accels);
      w->accels = nullptr;
    }
    if (menus.empty()) return {};
    w->accels = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(w->window), w->accels);
    w->menu_bar = gtk_menu_bar_new();
    fill_gtk_menu(GTK_MENU_SHELL(w->menu_bar), menus, window_handlers(*w), w->accels);
    gtk_box_pack_start(GTK_BOX(w->box), w->menu_bar, FALSE, FALSE, 0);
    gtk_widget_show_all(w->menu_bar);
    return {};
  }

  Status popup_menu(std::string_view label, const Menu& menu, double x, double y) override {
    Window* w = find(label);
    if (!w) return fail(fmt::format("no window labelled {}", label));
    // The view has this surface only once it has been realised, so a window that was never shown
    // gets an error here. The position of the pop-up is relative to it.
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(w->view));
    if (!surface) return fail(fmt::format("the window {} is not shown", label));
    if (w->popup) gtk_widget_destroy(w->popup);
    w->popup = gtk_menu_new();
    // No accelerator group is passed: chords in a pop-up are shown but not bound. The handlers are
    // the shell's shared ones, which carry no role function.
    fill_gtk_menu(GTK_MENU_SHELL(w->popup), menu, handlers_, nullptr);
    gtk_menu_attach_to_widget(GTK_MENU(w->popup), GTK_WIDGET(w->view), nullptr);
    gtk_widget_show_all(w->popup);
    // A one-pixel rectangle stands for the point. With both gravities north-west, the menu's top
    // left corner is placed on it.
    GdkRectangle at{static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(w->popup), surface, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    return {};
  }

  // The tray refers to handlers_, so the icon must be destroyed before the shell.
  Result<std::unique_ptr<TrayIcon>> create_tray(const std::string& icon_path, const std::string& title) override {
    return make_appindicator_tray(icon_path, title, handlers_);
  }

  // May be called from other threads or from inside a signal handler, since the work is posted.
  // The first request wins: after request_exit(3) a later request_exit(0) changes nothing.
  // Requested before run, the exit takes effect once the loop starts. on_exit_requested runs while
  // the loop is still alive.
  void request_exit(int code) override {
    (void)post([this, code] {
      if (exiting_) return;
      exiting_ = true;
      exit_code_ = code;
      if (config_.on_exit_requested) config_.on_exit_requested(code);
      gtk_main_quit();
    });
  }

  int run() override {
    gtk_main();
    // Set before on_exit is called, so a post from within that callback fails rather than queueing
    // a job for a loop that is gone.
    ended_ = true;
    if (config_.on_exit) config_.on_exit(exit_code_);
    return exit_code_;
  }

 private:
  // The standard entries of a window's menu bar act on that window.
  const MenuHandlers& window_handlers(Window& w) {
    auto& h = window_handlers_[w.label];
    h.click = handlers_.click;
    h.role = [this, label = w.label](MenuRole role) { run_role(label, role); };
    return h;
  }

  // Looks the window up afresh from its label and does nothing if there is none. The editing
  // entries are sent to the web view as commands and act on whatever has the focus in the page.
  void run_role(const std::string& label, MenuRole role) {
    Window* w = find(label);
    if (!w) return;
    GtkWindow* window = GTK_WINDOW(w->window);
    auto edit = [w](const char* command) { webkit_web_view_execute_editing_command(w->view, command); };
    switch (role) {
      case MenuRole::about:
        gtk_show_about_dialog(window, "program-name", config_.about_name.c_str(), "version",
                              config_.about_version.c_str(), nullptr);
        break;
      // Takes the same path as other exits, so on_exit_requested is told here too.
      case MenuRole::quit: request_exit(0); break;
      case MenuRole::undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
      case MenuRole::redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
      case MenuRole::cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
      case MenuRole::copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
      case MenuRole::paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
      case MenuRole::select_all: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
      case MenuRole::minimize: gtk_window_iconify(window); break;
      case MenuRole::zoom:
        if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
        else gtk_window_maximize(window);
        break;
      // Hides the window directly, without the close_requested event that on_delete sends for the
      // frame's close button.
      case MenuRole::close_window: gtk_widget_hide(w->window); break;
      case MenuRole::none: break;
    }
  }

  Window* find(std::string_view label) const {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }
  // The unexpected value converts to Status as well as to a Result of another type, so all the
  // lookups by label can share it.
  static std::unexpected<std::string> missing(std::string_view label) {
    return fail(fmt::format("no window labelled {}", label));
  }
  Result<bool> has_state(std::string_view label, GdkWindowState bit) const {
    auto* w = find(label);
    if (!w) return missing(label);
    return (w->state & bit) != 0;
  }

  // Dark when the application prefers it or when the theme's name contains "dark" in any case:
  // Adwaita-dark counts even without the preference. Without settings the answer is light.
  static bool dark_theme() {
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings) return false;
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    std::string theme = name ? name : "";
    g_free(name);
    std::transform(theme.begin(), theme.end(), theme.begin(), [](unsigned char c) { return std::tolower(c); });
    return prefer_dark || theme.find("dark") != std::string::npos;
  }

  bool is_own_uri(const char* uri) const { return is_own_uri(uri, config_.app_scheme); }
  // The slash after localhost is part of the match, so a longer host name that merely begins with
  // localhost does not pass. A null URI, as from a view that has loaded nothing, is not ours.
  static bool is_own_uri(const char* uri, const std::string& scheme) {
    if (!uri) return false;
    return std::string_view(uri).starts_with(scheme + "://localhost/");
  }

  static SchemeReply not_found() {
    SchemeReply reply;
    reply.status = 404;
    reply.content_type = "text/plain";
    reply.body = "Not found";
    return reply;
  }

  // Answers a page's request through config_.serve. A foreign host, or no serve function at all,
  // gives a 404 instead of leaving the request open.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!self->is_own_uri(webkit_uri_scheme_request_get_uri(request), self->config_.app_scheme) || !self->config_.serve)
      finish(request, not_found());
    else
      finish(request, self->config_.serve(webkit_uri_scheme_request_get_path(request)));
  }

  static void on_recording_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (!self->is_own_uri(webkit_uri_scheme_request_get_uri(request), self->config_.recordings_scheme)) {
      finish(request, not_found());
      return;
    }
    // The view points into the request's own header and is valid only during this call;
    // serve_recording has to copy whatever it wants to keep. No Range header leaves it empty.
    std::optional<std::string_view> range;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* value = headers ? soup_message_headers_get_one(headers, "Range") : nullptr;
    if (value) range = value;
    SchemeReply reply = self->config_.serve_recording(webkit_uri_scheme_request_get_path(request), range);
    // The page fetches a recording and plays it from memory (the media element refuses a custom
    // scheme); only our own pages' origin may read the answer.
    reply.headers.emplace_back("Access-Control-Allow-Origin", self->config_.app_scheme + "://localhost");
    finish(request, std::move(reply));
  }

  // The reply's bytes as a stream: the body, a whole file read as it is sent, or a span of a file
  // read now (spans are small).
  static GInputStream* stream_of(SchemeReply& reply, gint64& length) {
    if (!reply.file) {
      length = static_cast<gint64>(reply.body.size());
      // The bytes are copied, so the stream can outlive the reply, which is gone when finish
      // returns.
      GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      g_bytes_unref(bytes);
      return stream;
    }
    const FileSpan& span = *reply.file;
    GFile* file = g_file_new_for_path(span.path.c_str());
    GFileInputStream* in = g_file_read(file, nullptr, nullptr);
    g_object_unref(file);
    if (!in) return nullptr;
    // Any status but 206 sends the file from its start without using the offset, and span.length
    // must then be the full length of the file.
    if (reply.status != 206) {
      length = static_cast<gint64>(span.length);
      return G_INPUT_STREAM(in);
    }
    std::string bytes(span.length, '\0');
    gsize got = 0;
    // Only a complete span counts. For offset 1000 and length 500 the bytes 1000 to 1499 are read;
    // if the file has shrunk to 1200 bytes, just 200 arrive and the result is null, which finish
    // turns into a 404.
    bool ok = g_seekable_seek(G_SEEKABLE(in), static_cast<goffset>(span.offset), G_SEEK_SET, nullptr, nullptr) &&
              g_input_stream_read_all(G_INPUT_STREAM(in), bytes.data(), bytes.size(), &got, nullptr, nullptr) &&
              got == bytes.size();
    g_object_unref(in);
    if (!ok) return nullptr;
    // With the file gone and the body filled, the second call takes the memory branch above, so
    // the recursion goes one level deep.
    reply.file.reset();
    reply.body = std::move(bytes);
    return stream_of(reply, length);
  }

  // Takes the reply by value, as it may be changed or replaced on the way. The request always gets
  // an answer, even when the file cannot be read.
  static void finish(WebKitURISchemeRequest* request, SchemeReply reply) {
    gint64 length = 0;
    GInputStream* stream = stream_of(reply, length);
    if (!stream) {
      // The whole reply is replaced, its headers included. A 404 has no file, so the second stream
      // comes from memory and is not null.
      reply = not_found();
      stream = stream_of(reply, length);
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    // With headers of its own the response takes its type from them: without this one, and with
    // "nosniff", WebKit drops every style sheet.
    soup_message_headers_replace(headers, "Content-Type", reply.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  // Passes on messages only while the view shows one of our own pages, and only if they are
  // strings; a page has to serialise structured data itself. Other messages are dropped without a
  // reply.
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* target = static_cast<MessageTarget*>(data);
    GtkShell* self = target->shell;
    Window* w = self->find(target->label);
    if (!w || !self->is_own_uri(webkit_web_view_get_uri(w->view))) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    if (self->config_.on_message) self->config_.on_message(target->label, std::move(message));
  }

  // Pages stay on our scheme: no navigation elsewhere, no new windows.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      if (!self->is_own_uri(webkit_uri_request_get_uri(req))) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    // Leaves the decision to WebKit's default, which covers our own navigations and the decisions
    // about responses.
    return FALSE;
  }

  static GtkShell* shell_of(GtkWidget* widget) {
    return static_cast<GtkShell*>(g_object_get_data(G_OBJECT(widget), "vorsaline-shell"));
  }

  // Tells the owner that closing was asked for and keeps the window; without the TRUE, GTK would
  // destroy it and leave a dangling pointer in the record.
  static gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkShell* self = shell_of(widget);
    if (self && self->config_.on_window_event)
      self->config_.on_window_event(w->label, WindowEvent{WindowEvent::Kind::close_requested});
    return TRUE;  // the window stays alive; the handler decides what to do with it
  }

  // GTK sends this event for moves as well as for resizes, so an unchanged size is dropped. The
  // size is compared in logical pixels but told in device pixels: 800 by 600 at scale 2 is told as
  // 1600 by 1200.
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
    if (width == w->last_width && height == w->last_height) return FALSE;
    w->last_width = width;
    w->last_height = height;
    GtkShell* self = shell_of(widget);
    int scale = gtk_widget_get_scale_factor(widget);
    if (self && self->config_.on_window_event) {
      WindowEvent e{WindowEvent::Kind::resized, width * scale, height * scale};
      self->config_.on_window_event(w->label, e);
    }
    return FALSE;
  }

  static GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

  // Recognises a drag of files by the type it offers. Other drags, such as selected text, are left
  // to the web view by the handlers that ask here.
  static bool offers_uri_list(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
      if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    return false;
  }

  static void tell(Window* w, WindowEvent event) {
    GtkShell* self = shell_of(w->window);
    if (self && self->config_.on_window_event) self->config_.on_window_event(w->label, event);
  }

  // Answering TRUE accepts the drag and keeps the web view's own handler from running. The status
  // has to be given on each motion, as the source waits for it, while drag_over is told once per
  // visit.
  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    if (!offers_uri_list(context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    auto* w = static_cast<Window*>(data);
    if (!w->files_over) {
      w->files_over = true;
      tell(w, WindowEvent{WindowEvent::Kind::drag_over});
    }
    return TRUE;
  }

  // GTK also sends a leave just before a drop, so a successful drop is told as drag_left followed
  // by dropped.
  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!w->files_over) return;
    w->files_over = false;
    tell(w, WindowEvent{WindowEvent::Kind::drag_left});
  }

  // The drop itself carries no data. This asks the source for the URI list, which arrives later in
  // on_drag_data; that handler then finishes the drag.
  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!offers_uri_list(context)) return FALSE;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                           guint, guint time, gpointer data) {
    if (gtk_selection_data_get_target(selection) != uri_list_atom()) return;
    // This signal has no return value to mark it as handled, so its emission is stopped by hand;
    // otherwise the web view would process the same data again.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    auto* w = static_cast<Window*>(data);
    w->files_over = false;
    WindowEvent event{WindowEvent::Kind::dropped};
    if (bytes && length > 0)
      event.paths = local_paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), length));
    // Success is reported only if the list held local paths, and the source is told not to delete
    // anything, as the drop is a copy. This comes before tell, because the event and its paths are
    // moved away there. An empty drop is still told.
    gtk_drag_finish(context, !event.paths.empty(), FALSE, time);
    tell(w, std::move(event));
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    static_cast<Window*>(data)->state = event->new_window_state;
    return FALSE;
  }

  // Runs for each change of theme or preference, also one made by set_window_theme, but tells the
  // windows only when the result flips. Going from one light theme to another is silent.
  static void on_theme_notify(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    bool dark = dark_theme();
    if (dark == self->last_dark_) return;
    self->last_dark_ = dark;
    if (!self->config_.on_window_event) return;
    // Walks over a copy of the labels, so a callback may create a window without upsetting the
    // loop.
    for (const auto& label : self->window_labels())
      self->config_.on_window_event(label, WindowEvent{WindowEvent::Kind::theme_changed, 0, 0, dark});
  }

  ShellConfig config_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows_;
  MenuHandlers handlers_;
  std::map<std::string, MenuHandlers> window_handlers_;
  // Atomic because post reads it from other threads; exiting_ and exit_code_ are plain, being
  // written only in jobs on the main loop.
  std::atomic<bool> ended_{false};
  bool exiting_ = false;
  int exit_code_ = 0;
  // Read once at construction, so the first notification is compared with the theme the
  // application started under.
  bool last_dark_ = dark_theme();
};

}  // namespace

// Has to be called on the thread that will call run, as GTK is started here. Fails when no display
// can be opened, and by then the environment is already back as it was.
Result<std::unique_ptr<Shell>> make_gtk_shell(ShellConfig config) {
  // Set before GTK starts, because GDK derives the window class, by which desktops match windows
  // to applications, from the program name.
  if (!config.program_name.empty()) g_set_prgname(config.program_name.c_str());
  // GTK's accessibility bridge would share libatspi's one bus connection with the accessibility
  // reader, whose worker thread dispatches that connection: the bridge's handlers then ran GTK
  // code on the worker, beside the main loop, and corrupted the heap within seconds of clicks in
  // our own windows. The windows are left off the accessibility bus instead. GTK reads the switch
  // once, at its start; the programs we start (a file manager, a command target) keep theirs.
  const gchar* before = g_getenv("NO_AT_BRIDGE");
  // Copied, because the string from g_getenv may become invalid at the next g_setenv. Unset and
  // empty are kept apart: an unset variable is removed again below, an empty one is restored as
  // empty.
  const std::optional<std::string> kept = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  g_setenv("NO_AT_BRIDGE", "1", TRUE);
  const bool started = gtk_init_check(nullptr, nullptr);
  if (kept) {
    g_setenv("NO_AT_BRIDGE", kept->c_str(), TRUE);
  } else {
    g_unsetenv("NO_AT_BRIDGE");
  }
  if (!started) return fail("cannot open the display");
  auto shell = std::make_unique<GtkShell>(std::move(config));
  // Called only after the shell has its final place on the heap, since start hands its address to
  // GTK and WebKit; moving the unique_ptr below does not move the shell.
  shell->start();
  return std::unique_ptr<Shell>(std::move(shell));
}

}  // namespace vorsaline::platform
