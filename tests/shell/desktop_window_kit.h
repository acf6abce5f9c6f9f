#pragma once
// What the desktop tests of the shell share: command lines run for their output, windows found by
// title and their places, a compositing manager, screenshots counted for colours, private XDG
// folders, and the settings window driven as a person would see it: the real GTK window with
// WebKitGTK, the embedded page (or a folder of front-end files built for a test) and the core's
// setup with its live-log stream, a script asked for values, the window resized, a section opened
// by `menu-navigate`, a screenshot.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/linux_platform.h"
#include "src/app/app_context.h"
#include "src/app/core_init.h"
#include "src/app/recordings.h"
#include "src/app/run_events.h"
#include "src/app/setup.h"
#include "src/app/shell_app.h"
#include "src/app/shell_facilities.h"
#include "src/base/logging.h"
#include "src/managers/history.h"
#include "src/settings/settings_store.h"
#include "src/web/embedded_assets.h"
#include "src/web/front_end.h"
#include "tests/support/command_output.h"

extern char** environ;

namespace vorsaline::app::desktop_kit {

using namespace std::chrono_literals;

using testing::output_of;

// The X window of a visible top-level window with this exact title (of this process, if pid given).
inline std::optional<std::string> find_window(const std::string& title, std::optional<pid_t> pid = std::nullopt) {
  std::string cmd = "xdotool search --all --onlyvisible";
  if (pid) cmd += " --pid " + std::to_string(*pid);
  cmd += " --name '^" + title + "$' 2>/dev/null";
  auto out = output_of(cmd);
  if (!out || out->empty()) return std::nullopt;
  return out->substr(0, out->find('\n'));
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The window's place on the screen, as xwininfo reports it.
inline std::optional<Geometry> geometry_of(const std::string& window) {
  auto out = output_of("xwininfo -id " + window + " 2>/dev/null");
  if (!out) return std::nullopt;
  Geometry g;
  int found = 0;
  for (auto [key, field] : {std::pair{"Absolute upper-left X:", &g.x}, {"Absolute upper-left Y:", &g.y},
                            {"Width:", &g.width}, {"Height:", &g.height}}) {
    auto at = out->find(key);
    if (at == std::string::npos) continue;
    *field = std::atoi(out->c_str() + at + std::string_view(key).size());
    ++found;
  }
  if (found != 4) return std::nullopt;
  return g;
}

// A compositing manager for the test's screen, ended by its pid.
struct Compositor {
  pid_t pid = -1;
  Compositor() {
    std::string program = "xcompmgr";
    char* argv[] = {program.data(), nullptr};
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
  }
  ~Compositor() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// The number of distinct colours in a screenshot of the window; 0 when none could be taken.
inline int colours_in_screenshot(const std::string& window, const std::filesystem::path& png) {
  if (!output_of("import -window " + window + " " + png.string() + " 2>/dev/null")) return 0;
  auto count = output_of("identify -format '%k' " + png.string() + " 2>/dev/null");
  return count ? std::atoi(count->c_str()) : 0;
}

// Waits for a drawn page: a flat window has one colour; text and styles give many.
inline int wait_for_drawn(const std::string& window, const std::filesystem::path& png, std::chrono::seconds limit) {
  int colours = 0;
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(300ms)) {
    colours = colours_in_screenshot(window, png);
    if (colours > 8) break;
  }
  return colours;
}

// Declared right after the App: the context's work ends before the application it works on.
struct EndsBeforeTheApp {
  AppContext& context;
  ~EndsBeforeTheApp() { context.shutdown(); }
};

inline void use_folders_under(const std::filesystem::path& root) {
  for (auto [name, sub] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                           {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"}}) {
    std::filesystem::create_directories(root / sub);
    ::setenv(name, (root / sub).c_str(), 1);
  }
}

// The app scheme's answer from a folder of built front-end files, sent as the embedded ones are.
inline platform::SchemeReply serve_folder(const std::filesystem::path& folder, std::string_view path) {
  platform::SchemeReply reply;
  reply.headers = {{"Content-Security-Policy", std::string(web::content_security_policy())},
                   {"X-Content-Type-Options", "nosniff"}};
  const std::string wanted(path == "/" ? std::string_view("/index.html") : path);
  std::ifstream in(folder / wanted.substr(1), std::ios::binary);
  if (!wanted.starts_with("/") || wanted.find("..") != std::string::npos || !in) {
    reply.status = 404;
    reply.content_type = "text/plain";
    reply.body = "Not found";
    return reply;
  }
  reply.content_type = std::string(web::content_type_for(wanted));
  reply.body.assign(std::istreambuf_iterator<char>(in), {});
  return reply;
}

// The settings window of the program, driven from a thread of the test while the main loop runs.
class SettingsWindow {
 public:
  App& app() { return *app_; }
  // The X window, once the page has answered.
  const std::string& window() const { return window_; }

  // The value of a script expression in the page (awaited when it is a promise); an error text
  // when it threw or no answer came within the limit.
  Result<Json> ask(const std::string& expression, std::chrono::seconds limit = 10s) {
    int token;
    {
      std::lock_guard lock(mutex_);
      token = ++token_;
    }
    app_->shell().evaluate_script("main", "(async () => { let r; try { r = { ok: true, value: await (" + expression +
                                              ") }; } catch (e) { r = { ok: false, value: String(e) }; }"
                                              " window.webkit.messageHandlers.vorsaline.postMessage(JSON.stringify("
                                              "{ id: 1, cmd: \"test_report\", args: { token: " +
                                              std::to_string(token) + ", ...r } })); })()");
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return answers_.contains(token); })) return fail("the page did not answer");
    Json answer = std::move(answers_[token]);
    answers_.erase(token);
    if (!answer.value("ok", false)) return fail(answer.value("value", Json("")).dump());
    return answer["value"];
  }

  // Waits until the expression is true in the page.
  bool wait_until(const std::string& expression, std::chrono::seconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms))
      if (auto v = ask(expression); v && *v == Json(true)) return true;
    return false;
  }

  // Sets the window's inner size in logical points and waits until the page has it.
  bool resize(int width, int height) {
    if (!output_of("timeout 10 xdotool windowsize --sync " + window_ + " " + std::to_string(width) + " " + std::to_string(height)))
      return false;
    return wait_until("window.innerWidth === " + std::to_string(width));
  }

  // Opens a section the way the menus do and waits until the page shows it.
  bool navigate(const std::string& section) {
    app_->events().emit("menu-navigate", Json(section));
    return wait_until("document.querySelector('[data-section-view=\"" + section + "\"]') !== null");
  }

  // Saves a screenshot of the window; answers its number of colours (0 when none was taken).
  int screenshot(const std::filesystem::path& png) {
    std::filesystem::create_directories(png.parent_path());
    // Two frames for the layout after a change to reach the screen.
    (void)ask("new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
    // A loaded machine puts the frame on the screen later: the shot is kept once two taken a moment
    // apart show the same pixels (or after a few, when something on the page keeps moving).
    std::string before;
    int colours = 0;
    for (int i = 0; i < 8; ++i) {
      if (i > 0) std::this_thread::sleep_for(150ms);
      if (!output_of("import -window " + window_ + " " + png.string() + " 2>/dev/null")) return 0;
      auto seen = output_of("identify -format '%k %#' " + png.string() + " 2>/dev/null");
      if (!seen) return 0;
      colours = std::atoi(seen->c_str());
      if (*seen == before) break;
      before = *seen;
    }
    return colours;
  }

  // Waits until every animation that ends has ended (the looping ones never do); one cancelled on
  // the way, as a page switch does to the page it leaves, rejects its promise and is as good as ended.
  bool wait_for_animations() {
    return ask("Promise.all(document.getAnimations().filter((a) => a.effect?.getTiming().iterations !== Infinity)"
               ".map((a) => a.finished.catch(() => null))).then(() => true)") == Json(true);
  }

  // Starts the program's shell, window and core in folders under `root`, waits for the page, and
  // runs `drive` on a thread of its own; the main loop ends when it returns. A returning user's
  // window opens on the main layout; a first start opens on the welcome screen. The page is the
  // embedded one, or the files of `front_end` (the front end built with inputs of a test's own);
  // the core's log lines reach the Debug section's live panel as in the program.
  enum class Start { returning_user, first_start };
  static void run(const std::filesystem::path& root, const std::function<void(SettingsWindow&)>& drive,
                  Start start = Start::returning_user, const std::filesystem::path& front_end = {}) {
    use_folders_under(root);
    SettingsWindow kit;
    FrontEnd front = web::embedded_front_end();
    if (!front_end.empty()) front.serve = [front_end](std::string_view path) { return serve_folder(front_end, path); };
    platform::ShellConfig config;
    config.program_name = "vorsaline-settings-window-test";
    config.app_scheme = front.app_scheme;
    config.serve = front.serve;
    config.recordings_scheme = front.recordings_scheme;
    config.serve_recording = [&](std::string_view path, std::optional<std::string_view> range) {
      auto history = kit.app_ ? kit.app_->state().get<HistoryManager>("historyManager") : nullptr;
      return serve_recording(history ? history->recordings_dir() : std::filesystem::path(), path, range);
    };
    config.on_message = [&](std::string_view label, std::string message) {
      auto parsed = parse_json(message);
      if (parsed && parsed->is_object() && parsed->value("cmd", "") == "test_report") {
        std::lock_guard lock(kit.mutex_);
        kit.answers_[(*parsed)["args"].value("token", 0)] = (*parsed)["args"];
        kit.changed_.notify_all();
        return;
      }
      kit.app_->handle_page_message(label, message);
    };
    config.on_window_event = [&](std::string_view label, const platform::WindowEvent& e) {
      handle_window_event(*kit.app_, label, e);
    };
    auto shell = platform::make_gtk_shell(std::move(config));
    ASSERT_TRUE(shell) << shell.error();
    AppContext context(platform::linux_platform_services("vorsaline-settings-window-test"), system_clock());
    App app(**shell, front, cli::CliArgs{}, context.spawner());
    EndsBeforeTheApp end_first{context};
    kit.app_ = &app;
    register_shell_facilities(app);
    struct LiveLogs {
      std::shared_ptr<log::Sink> sink;
      ~LiveLogs() { log::remove_sink(sink); }
    } live_logs{make_live_log_sink(app, context.log_levels())};
    log::add_sink(live_logs.sink);
    CoreServices core;
    core.context = &context;
    ASSERT_TRUE(setup_app(app, core));
    // Before the main loop runs, so the page's first settings read sees it.
    if (start == Start::returning_user) {
      ASSERT_TRUE(settings::process_settings().update([](settings::AppSettings& s) { s.onboarding_completed = true; }));
    }
    const std::string shown = start == Start::returning_user ? ".layout" : "[data-onboarding-screen]";

    std::thread driver([&] {
      for (int i = 0; i < 100 && kit.window_.empty(); ++i, std::this_thread::sleep_for(100ms))
        if (auto id = find_window("Vorsaline", ::getpid())) kit.window_ = *id;
      if (!kit.window_.empty() && kit.wait_until("document.querySelector('" + shown + "') !== null", 30s)) drive(kit);
      else ADD_FAILURE() << "the settings window never showed its page";
      app.shell().request_exit(0);
    });
    EXPECT_EQ(app.shell().run(), 0);
    driver.join();
  }

 private:
  SettingsWindow() = default;
  App* app_ = nullptr;
  std::string window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Json> answers_;
  int token_ = 0;
};

}  // namespace vorsaline::app::desktop_kit
