#pragma once
// A shell without a desktop for tests: windows are records, posted jobs wait until the test runs
// them, scripts sent to pages are kept, and the test can answer queries or make them fail.
#include <deque>
#include <optional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "platform/shell.h"

namespace vorsaline::platform {

// The tray icon as a record; a test reads what the program set and can make calls fail.
class FakeTray final : public TrayIcon {
 public:
  struct State {
    std::string icon;
    std::string title;
    Menu menu;
    bool visible = true;
    bool host_present = true;
    std::optional<std::string> fail_icon;  // the next set_icon fails with this
    std::optional<std::string> fail_menu;
    int icon_sets = 0;
    int menu_sets = 0;
  };
  explicit FakeTray(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Status set_icon(const std::string& path) override;
  Status set_title(const std::string& title) override;
  Status set_menu(const Menu& menu) override;
  Status set_visible(bool visible) override;
  bool host_present() const override { return state_->host_present; }

 private:
  std::shared_ptr<State> state_;
};

class FakeShell final : public Shell {
 public:
  struct FakeWindow {
    WindowOptions options;
    bool visible = false;
    bool maximized = false;
    bool fullscreen = false;
    bool minimized = false;
    bool focused = false;
    double scale = 1.0;
    bool dark = false;
    // Where the window was last moved to (logical points); none before the first move.
    std::optional<std::pair<double, double>> position;
    bool ignores_mouse = false;
  };

  explicit FakeShell(ShellConfig config = {}) : config_(std::move(config)) {}

  Status post(std::function<void()> job) override;
  Status create_window(const WindowOptions& options) override;
  std::vector<std::string> window_labels() const override;
  bool has_window(std::string_view label) const override;
  Status show(std::string_view label) override;
  Status hide(std::string_view label) override;
  Status focus(std::string_view label) override;
  Status unminimize(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) const override;
  Result<bool> is_maximized(std::string_view label) const override;
  Result<bool> is_fullscreen(std::string_view label) const override;
  Result<bool> is_minimized(std::string_view label) const override;
  Result<double> scale_factor(std::string_view label) const override;
  // The options' size times the scale.
  Result<std::pair<int, int>> window_size(std::string_view label) const override;
  // Recorded as "size recording_overlay" and "move recording_overlay".
  Status set_size(std::string_view label, double width, double height) override;
  Status set_position(std::string_view label, double x, double y) override;
  // Recorded as "ignore-mouse recording_overlay" and "take-mouse recording_overlay".
  Status set_ignores_mouse_events(std::string_view label, bool ignore) override;
  Result<bool> is_dark(std::string_view label) const override;
  // Recorded as "theme dark main"; the fake desktop's own appearance is light.
  Status set_window_theme(std::string_view label, Theme theme) override;
  std::optional<ScreenSize> primary_screen() const override;
  // Dialogs answer what the test queued (no paths, or No, when nothing was queued).
  void choose_files(std::string_view parent_label, const FileDialog& dialog,
                    std::function<void(std::vector<std::string>)> done) override;
  void ask(std::string_view parent_label, const std::string& title, const std::string& message,
           std::function<void(bool)> done) override;
  Status open_uri(const std::string& uri) override;
  Status set_menu_bar(std::string_view label, const Menu& menus) override;
  // Recorded as a pop-up of the window; clicks come from the test through the config's handler.
  Status popup_menu(std::string_view label, const Menu& menu, double x, double y) override;
  // The tray's record is tray_state(), made at the first call.
  Result<std::unique_ptr<TrayIcon>> create_tray(const std::string& icon_path, const std::string& title) override;
  void evaluate_script(std::string_view label, std::string script) override;
  void request_exit(int code) override;
  // Runs the posted jobs until none is left, then, when the exit was asked for, the exit handler.
  int run() override;

  // Runs the jobs posted so far (and those they post); answers how many ran.
  std::size_t run_posted();

  // Test controls.
  void set_screen(std::optional<ScreenSize> screen);
  FakeWindow* window(std::string_view label);
  // Window requests and queries fail for these labels.
  void fail_requests(std::string_view label);
  void fail_window_creation(std::string error);
  void end_loop();  // later posts fail, as after the main loop has ended
  std::vector<std::pair<std::string, std::string>> scripts();  // (label, script), in order
  std::vector<std::string> requests();                         // "show main", "focus main", ...
  ShellConfig& config() { return config_; }
  void answer_next_dialog(std::vector<std::string> paths);
  void answer_next_question(bool yes);
  std::vector<FileDialog> dialogs();
  std::vector<std::string> opened();
  std::optional<Menu> menu_bar(std::string_view label);
  struct Popup {
    std::string label;
    Menu menu;
    double x = 0, y = 0;
  };
  std::vector<Popup> popups();
  const std::shared_ptr<FakeTray::State>& tray_state() { return tray_; }

 private:
  Status request(std::string_view what, std::string_view label);
  Result<bool> query(std::string_view label, bool FakeWindow::*field) const;
  // A window request that, when not refused, sets one flag of the window.
  Status change(std::string_view label, std::string_view what, bool FakeWindow::*field, bool value);

  ShellConfig config_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::set<std::string, std::less<>> failing_;
  std::optional<std::string> creation_error_;
  std::optional<ScreenSize> screen_;
  std::vector<std::pair<std::string, std::string>> scripts_;
  std::vector<std::string> requests_;
  std::optional<int> exit_code_;
  std::deque<std::vector<std::string>> dialog_answers_;
  std::deque<bool> question_answers_;
  std::vector<FileDialog> dialogs_;
  std::vector<std::string> opened_;
  bool ended_ = false;
  std::map<std::string, Menu, std::less<>> menu_bars_;
  std::vector<Popup> popups_;
  std::shared_ptr<FakeTray::State> tray_ = std::make_shared<FakeTray::State>();
};

}  // namespace vorsaline::platform
