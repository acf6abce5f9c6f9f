/*
 * Window calls act on in-memory records found by label, and most requests that change a window are
 * logged before it is decided whether they succeed. Posted jobs sit in a queue until run or
 * run_posted takes them out on the calling thread. One mutex guards the shell's records and
 * queues; jobs, dialog answers and exit handlers are called with it released, so they can use the
 * shell again. Tray objects write to a state record shared with the shell, where a test can read
 * it.
 */
#include "platform/fake/fake_shell.h"

#include <fmt/format.h>

#include <utility>

namespace vorsaline::platform {

Status FakeShell::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  // Only new posts are refused once the loop has ended; jobs already queued stay there and
  // run_posted still runs them.
  if (ended_) return fail("the main loop has ended");
  jobs_.push_back(std::move(job));
  return {};
}

Status FakeShell::create_window(const WindowOptions& options) {
  std::lock_guard lock(mutex_);
  // The scripted error is not cleared, so every later creation fails with it too.
  if (creation_error_) return fail(*creation_error_);
  if (windows_.contains(options.label)) return fail(fmt::format("a window labelled {} already exists", options.label));
  FakeWindow w;
  w.options = options;
  w.visible = options.visible;
  windows_.emplace(options.label, std::move(w));
  return {};
}

std::vector<std::string> FakeShell::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  // The map is ordered by label, so labels come out sorted, not in order of creation.
  for (const auto& [label, _] : windows_) labels.push_back(label);
  return labels;
}

bool FakeShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

// The caller must already hold mutex_; locking it here again would deadlock. The entry is logged
// first, so requests() also shows refused calls and calls for unknown labels. A label marked as
// failing is refused whether or not its window exists.
Status FakeShell::request(std::string_view what, std::string_view label) {
  requests_.push_back(fmt::format("{} {}", what, label));
  if (failing_.contains(label)) return fail(fmt::format("{} refused", what));
  if (!windows_.contains(label)) return fail(fmt::format("no window labelled {}", label));
  return {};
}

Status FakeShell::show(std::string_view label) { return change(label, "show", &FakeWindow::visible, true); }

Status FakeShell::hide(std::string_view label) { return change(label, "hide", &FakeWindow::visible, false); }

Status FakeShell::focus(std::string_view label) { return change(label, "focus", &FakeWindow::focused, true); }

Status FakeShell::unminimize(std::string_view label) { return change(label, "unminimize", &FakeWindow::minimized, false); }

Status FakeShell::change(std::string_view label, std::string_view what, bool FakeWindow::*field, bool value) {
  std::lock_guard lock(mutex_);
  auto st = request(what, label);
  // Success from request means the label is in the map, and the lock is still held, so the result
  // of find can be used without a check.
  if (st) windows_.find(label)->second.*field = value;
  return st;
}

// Unlike request, a query leaves no entry in requests(), but it obeys the same failing labels.
Result<bool> FakeShell::query(std::string_view label, bool FakeWindow::*field) const {
  std::lock_guard lock(mutex_);
  if (failing_.contains(label)) return fail("query refused");
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("no window labelled {}", label));
  return it->second.*field;
}

Result<bool> FakeShell::is_visible(std::string_view label) const { return query(label, &FakeWindow::visible); }
Result<bool> FakeShell::is_maximized(std::string_view label) const { return query(label, &FakeWindow::maximized); }
Result<bool> FakeShell::is_fullscreen(std::string_view label) const { return query(label, &FakeWindow::fullscreen); }
Result<bool> FakeShell::is_minimized(std::string_view label) const { return query(label, &FakeWindow::minimized); }
Result<bool> FakeShell::is_dark(std::string_view label) const { return query(label, &FakeWindow::dark); }

Status FakeShell::set_window_theme(std::string_view label, Theme theme) {
  const std::string_view name = theme == Theme::dark ? "dark" : theme == Theme::light ? "light" : "system";
  // Only Theme::dark sets the flag; light and system both clear it, though they are logged under
  // different names. The formatted text lives until change returns, so passing it as a view is
  // sound.
  return change(label, fmt::format("theme {}", name), &FakeWindow::dark, theme == Theme::dark);
}

Result<double> FakeShell::scale_factor(std::string_view label) const {
  std::lock_guard lock(mutex_);
  if (failing_.contains(label)) return fail("query refused");
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("no window labelled {}", label));
  return it->second.scale;
}

Result<std::pair<int, int>> FakeShell::window_size(std::string_view label) const {
  std::lock_guard lock(mutex_);
  if (failing_.contains(label)) return fail("query refused");
  auto it = windows_.find(label);
  if (it == windows_.end()) return fail(fmt::format("no window labelled {}", label));
  const auto& w = it->second;
  // The cast cuts off the fraction: a width of 101 at scale 1.5 gives 151.5, reported as 151.
  return std::pair{static_cast<int>(w.options.width * w.scale), static_cast<int>(w.options.height * w.scale)};
}

Status FakeShell::set_size(std::string_view label, double width, double height) {
  std::lock_guard lock(mutex_);
  auto st = request("size", label);
  if (st) {
    auto& w = windows_.find(label)->second;
    w.options.width = width;
    w.options.height = height;
  }
  return st;
}

Status FakeShell::set_position(std::string_view label, double x, double y) {
  std::lock_guard lock(mutex_);
  auto st = request("move", label);
  if (st) windows_.find(label)->second.position = std::pair{x, y};
  return st;
}

Status FakeShell::set_ignores_mouse_events(std::string_view label, bool ignore) {
  return change(label, ignore ? "ignore-mouse" : "take-mouse", &FakeWindow::ignores_mouse, ignore);
}

std::optional<ScreenSize> FakeShell::primary_screen() const {
  std::lock_guard lock(mutex_);
  return screen_;
}

void FakeShell::choose_files(std::string_view, const FileDialog& dialog,
                             std::function<void(std::vector<std::string>)> done) {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(dialog);
    // Answers are used up in the order they were queued, one per dialog. With none queued, paths
    // stays empty.
    if (!dialog_answers_.empty()) {
      paths = std::move(dialog_answers_.front());
      dialog_answers_.pop_front();
    }
  }
  // Called before choose_files returns, and outside the lock so that the callback may open another
  // dialog or window.
  done(std::move(paths));
}

void FakeShell::ask(std::string_view, const std::string&, const std::string&, std::function<void(bool)> done) {
  bool yes = false;
  {
    std::lock_guard lock(mutex_);
    // The question's texts are not recorded; only the queued answer matters, and an empty queue
    // means No.
    if (!question_answers_.empty()) {
      yes = question_answers_.front();
      question_answers_.pop_front();
    }
  }
  done(yes);
}

Status FakeShell::open_uri(const std::string& uri) {
  std::lock_guard lock(mutex_);
  opened_.push_back(uri);
  return {};
}

void FakeShell::answer_next_dialog(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  dialog_answers_.push_back(std::move(paths));
}

void FakeShell::answer_next_question(bool yes) {
  std::lock_guard lock(mutex_);
  question_answers_.push_back(yes);
}

std::vector<FileDialog> FakeShell::dialogs() {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::vector<std::string> FakeShell::opened() {
  std::lock_guard lock(mutex_);
  return opened_;
}

void FakeShell::evaluate_script(std::string_view label, std::string script) {
  std::lock_guard lock(mutex_);
  // A script for an unknown label is dropped without an error, as this call has no result to
  // report one through.
  if (windows_.contains(label)) scripts_.emplace_back(std::string(label), std::move(script));
}

Status FakeTray::set_icon(const std::string& path) {
  // The exchange takes the scripted error and clears it in one step, so just one call fails. That
  // call leaves the icon and its counter as they were.
  if (auto error = std::exchange(state_->fail_icon, std::nullopt)) return fail(*error);
  state_->icon = path;
  ++state_->icon_sets;
  return {};
}

Status FakeTray::set_title(const std::string& title) {
  state_->title = title;
  return {};
}

Status FakeTray::set_menu(const Menu& menu) {
  if (auto error = std::exchange(state_->fail_menu, std::nullopt)) return fail(*error);
  state_->menu = menu;
  ++state_->menu_sets;
  return {};
}

Status FakeTray::set_visible(bool visible) {
  state_->visible = visible;
  return {};
}

Status FakeShell::set_menu_bar(std::string_view label, const Menu& menus) {
  std::lock_guard lock(mutex_);
  // The early return keeps a refused request from replacing the menu bar already stored for the
  // window.
  if (auto st = request("menu bar", label); !st) return st;
  menu_bars_[std::string(label)] = menus;
  return {};
}

Status FakeShell::popup_menu(std::string_view label, const Menu& menu, double x, double y) {
  std::lock_guard lock(mutex_);
  if (auto st = request("popup", label); !st) return st;
  popups_.push_back({std::string(label), menu, x, y});
  return {};
}

Result<std::unique_ptr<TrayIcon>> FakeShell::create_tray(const std::string& icon_path, const std::string& title) {
  // The first icon is written directly, so it does not count in icon_sets. Every tray made by this
  // shell shares the same state, and a second call overwrites the icon and title of the first.
  tray_->icon = icon_path;
  tray_->title = title;
  return std::make_unique<FakeTray>(tray_);
}

std::optional<Menu> FakeShell::menu_bar(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = menu_bars_.find(label);
  if (it == menu_bars_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeShell::Popup> FakeShell::popups() {
  std::lock_guard lock(mutex_);
  return popups_;
}

// The exit is queued as a job, so jobs posted earlier run before it. The first code wins: after
// request_exit(3) and request_exit(0), the handler runs once, with 3. If the loop has ended, the
// post fails and the request is ignored.
void FakeShell::request_exit(int code) {
  (void)post([this, code] {
    {
      std::lock_guard lock(mutex_);
      if (exit_code_) return;
      exit_code_ = code;
    }
    if (config_.on_exit_requested) config_.on_exit_requested(code);
  });
}

// Drains the queue before ending the loop, so jobs can still post more while it runs. The on_exit
// handler comes after ended_ is set, which means posts made from it fail. It gets code 0 when no
// exit was requested.
int FakeShell::run() {
  run_posted();
  int code = 0;
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    code = exit_code_.value_or(0);
  }
  if (config_.on_exit) config_.on_exit(code);
  return code;
}

std::size_t FakeShell::run_posted() {
  std::size_t n = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return n;
      // The job is removed before it runs and the lock is released, so it can post further jobs,
      // which this same loop picks up. With two jobs queued, the first posting a third, the result
      // is 3. A job that always posts another would keep the loop from finishing.
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
    ++n;
  }
}

void FakeShell::set_screen(std::optional<ScreenSize> screen) {
  std::lock_guard lock(mutex_);
  screen_ = screen;
}

FakeShell::FakeWindow* FakeShell::window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  // The lock covers only the search, not later use of the pointer. Adding windows does not
  // invalidate it, since std::map keeps its elements in place.
  return it == windows_.end() ? nullptr : &it->second;
}

void FakeShell::fail_requests(std::string_view label) {
  std::lock_guard lock(mutex_);
  // The label need not belong to an existing window, so failures can be set up before the window
  // is created; creation itself does not consult this set.
  failing_.emplace(label);
}

void FakeShell::fail_window_creation(std::string error) {
  std::lock_guard lock(mutex_);
  creation_error_ = std::move(error);
}

void FakeShell::end_loop() {
  std::lock_guard lock(mutex_);
  ended_ = true;
}

std::vector<std::pair<std::string, std::string>> FakeShell::scripts() {
  std::lock_guard lock(mutex_);
  return scripts_;
}

std::vector<std::string> FakeShell::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace vorsaline::platform
