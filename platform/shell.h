#pragma once
// The application shell: the desktop's main loop on the main thread, the program's web-view
// windows by label, the custom URI scheme that serves the embedded front end, and the channel of
// script messages from the pages. The GTK/WebKitGTK implementation runs the real windows; the
// fake records what is asked of it for tests.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/native_menu.h"
#include "src/base/result.h"

namespace vorsaline::platform {

struct WindowOptions {
  std::string label;
  std::string title;
  std::string page;  // path served by the app scheme, with a leading "/" ("/index.html")
  double width = 680;
  double height = 570;
  std::optional<std::pair<double, double>> min_size;
  std::optional<std::pair<int, int>> position;  // logical points from the screen's top-left corner
  bool resizable = true;
  bool visible = false;
  // A floating panel that never takes the keyboard focus: kept above, on every workspace, out of
  // the task bar, with a transparent background.
  bool panel = false;
  // Files dragged from a file manager are the program's, not the page's: their local paths come
  // as window events.
  bool accepts_file_drops = false;
};

struct ScreenSize {
  double width = 0;  // logical points
  double height = 0;
};

// How a window is drawn: after the desktop's own appearance, or always light or dark.
enum class Theme { system, light, dark };

struct WindowEvent {
  enum class Kind { resized, close_requested, theme_changed, drag_over, drag_left, dropped };
  Kind kind = Kind::resized;
  int width = 0;  // physical pixels (resized)
  int height = 0;
  bool dark = false;  // theme_changed
  std::vector<std::string> paths = {};  // dropped: the local files, none when nothing local came
};

// Bytes of a file on disk, sent without holding the whole file in memory.
struct FileSpan {
  std::string path;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// An answer of a scheme: the body, or a span of a file.
struct SchemeReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<FileSpan> file;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot: "wav"
};

struct FileDialog {
  bool save = false;       // a file to write, else files or folders to open
  bool directory = false;  // folders instead of files (open only)
  bool multiple = false;   // several at once (open only)
  std::string title;
  std::optional<std::string> default_path;  // a folder, or a file name to suggest when saving
  std::vector<FileFilter> filters;
};

struct ShellConfig {
  std::string program_name;  // the desktop's name of the program (WM_CLASS)
  std::string app_scheme;    // "vorsaline": pages load from vorsaline://localhost/<path>
  // The web views' data and cache folder; absent: the desktop's defaults.
  std::optional<std::string> webview_data_dir;
  // Serves one request of the app scheme by its path; on the main thread.
  std::function<SchemeReply(std::string_view path)> serve;
  // The scheme of the recordings and its answers, given the request path and its Range header;
  // on the main thread. Not registered when empty.
  std::string recordings_scheme;
  std::function<SchemeReply(std::string_view path, std::optional<std::string_view> range)> serve_recording;
  // A script message from the top frame of one of our pages, with the window's label; on the main
  // thread. Messages from anything else never get here.
  std::function<void(std::string_view label, std::string message)> on_message;
  // Window events, on the main thread.
  std::function<void(std::string_view label, const WindowEvent& event)> on_window_event;
  // Run events: the exit was asked for (before the loop ends) and the loop has ended.
  std::function<void(int code)> on_exit_requested;
  std::function<void(int code)> on_exit;
  // A click on an entry of any native menu (tray, menu bar, pop-up), by the entry's id; on the
  // main thread. Standard entries never get here.
  std::function<void(std::string_view id)> on_menu_click;
  // What the standard About entry shows.
  std::string about_name;
  std::string about_version;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Posts a job to the main loop; fails only when the loop is gone. Any thread.
  virtual Status post(std::function<void()> job) = 0;

  // The calls below run on the main thread only.
  virtual Status create_window(const WindowOptions& options) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool has_window(std::string_view label) const = 0;
  virtual Status show(std::string_view label) = 0;
  virtual Status hide(std::string_view label) = 0;
  virtual Status focus(std::string_view label) = 0;
  virtual Status unminimize(std::string_view label) = 0;
  virtual Result<bool> is_visible(std::string_view label) const = 0;
  virtual Result<bool> is_maximized(std::string_view label) const = 0;
  virtual Result<bool> is_fullscreen(std::string_view label) const = 0;
  virtual Result<bool> is_minimized(std::string_view label) const = 0;
  virtual Result<double> scale_factor(std::string_view label) const = 0;
  // The window's size in physical pixels.
  virtual Result<std::pair<int, int>> window_size(std::string_view label) const = 0;
  // Resizes and moves the window, in logical points (the position of its top-left corner).
  virtual Status set_size(std::string_view label, double width, double height) = 0;
  virtual Status set_position(std::string_view label, double x, double y) = 0;
  // Whether clicks on the window pass through it to the windows below.
  virtual Status set_ignores_mouse_events(std::string_view label, bool ignore) = 0;
  // Whether the window is drawn in a dark theme.
  virtual Result<bool> is_dark(std::string_view label) const = 0;
  // Draws the window light or dark, or after the desktop's appearance again.
  virtual Status set_window_theme(std::string_view label, Theme theme) = 0;
  // The primary monitor's size, when there is a display that knows it.
  virtual std::optional<ScreenSize> primary_screen() const = 0;

  // A file chooser in front of the window; `done` gets the chosen paths on the main thread, none
  // when the person cancelled. Main thread.
  virtual void choose_files(std::string_view parent_label, const FileDialog& dialog,
                            std::function<void(std::vector<std::string>)> done) = 0;
  // A question with Yes and No in front of the window; `done` gets the answer on the main thread.
  virtual void ask(std::string_view parent_label, const std::string& title, const std::string& message,
                   std::function<void(bool)> done) = 0;
  // Opens a web address with the desktop's handler for its scheme.
  virtual Status open_uri(const std::string& uri) = 0;

  // The window's menu bar above its page, replacing the one before; an empty menu removes it.
  // Main thread.
  virtual Status set_menu_bar(std::string_view label, const Menu& menus) = 0;
  // Shows the menu at (x, y) of the window's page, in logical points, and returns at once; the
  // click arrives later like any other. Main thread.
  virtual Status popup_menu(std::string_view label, const Menu& menu, double x, double y) = 0;
  // The program's tray icon, shown with the icon file and title; its menu comes later. Main thread.
  virtual Result<std::unique_ptr<TrayIcon>> create_tray(const std::string& icon_path, const std::string& title) = 0;

  // Runs a script in the window's page; dropped when the window is gone. Any thread.
  virtual void evaluate_script(std::string_view label, std::string script) = 0;

  // Ends the main loop the ordinary way: the exit-requested handler runs, the loop ends, then
  // the exit handler. Any thread.
  virtual void request_exit(int code) = 0;

  // Runs the main loop until the exit; answers the exit code. Main thread.
  virtual int run() = 0;
};

}  // namespace vorsaline::platform
