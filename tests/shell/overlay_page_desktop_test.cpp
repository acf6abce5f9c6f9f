// The overlay page in the real panels as a person sees them: the core's overlay makes, places and
// shows the two transparent windows with the embedded page under a compositing manager, and the
// test sends the page the events of a take. The test answers the page's commands itself (settings,
// engine, microphone, stamp), so the chips show whether or not this build has their bodies. Each
// form is screenshot at scale 1 and, in a second process, at scale 2 (GDK_SCALE); the rectangle
// the page reports for its card must match the opaque pixels of the screenshot within a point.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/linux_platform.h"
#include "src/app/shell_app.h"
#include "src/base/scheduler.h"
#include "src/overlay/overlay.h"
#include "src/web/front_end.h"
#include "tests/shell/desktop_window_kit.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vorsaline::app {
namespace shell_overlay_page_desktop_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using desktop_kit::find_window;
using testing::output_of;

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
};

std::optional<Box> geometry_of(const std::string& window) {
  auto out = output_of("xwininfo -id " + window + " 2>/dev/null");
  if (!out) return std::nullopt;
  Box b;
  int found = 0;
  for (auto [key, field] : {std::pair{"Absolute upper-left X:", &b.x}, {"Absolute upper-left Y:", &b.y},
                            {"Width:", &b.width}, {"Height:", &b.height}}) {
    if (auto at = out->find(key); at != std::string::npos) {
      *field = std::atoi(out->c_str() + at + std::string_view(key).size());
      ++found;
    }
  }
  return found == 4 ? std::optional(b) : std::nullopt;
}

// A compositing manager for the test's screen, ended by its pid.
struct Compositor {
  pid_t pid = -1;
  Compositor() {
    std::string program = "xcompmgr";
    char* argv[] = {program.data(), nullptr};
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) pid = -1;
    std::this_thread::sleep_for(300ms);
  }
  ~Compositor() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

Json take_settings(bool near_text) {
  return Json{{"app_language", "en"},
              {"theme", "dark"},
              {"overlay_position", near_text ? "near_text" : "bottom"},
              {"overlay_recording_color", "blue"},
              {"bindings", {{"transcribe", {{"id", "transcribe"}, {"current_binding", "alt"}}}}},
              {"selected_microphone", "Desk Microphone"},
              {"dictation_wraps", Json::array({{{"before", "— "}, {"after", ""}}})},
              {"learned_words", Json::array()}};
}

// The two overlay panels of the core with the embedded page, driven from a thread of the test
// while the main loop runs.
class OverlayPanels {
 public:
  // The value of a script expression in the window's page, or an error text.
  Result<Json> ask(const std::string& label, const std::string& expression, std::chrono::seconds limit = 10s) {
    int token;
    {
      std::lock_guard lock(mutex_);
      token = ++token_;
    }
    on_main([&, token] {
      app_->shell().evaluate_script(label, "(async () => { let r; try { r = { ok: true, value: await (" + expression +
                                               ") }; } catch (e) { r = { ok: false, value: String(e) }; }"
                                               " window.webkit.messageHandlers.vorsaline.postMessage(JSON.stringify("
                                               "{ id: 1, cmd: \"test_report\", args: { token: " +
                                               std::to_string(token) + ", ...r } })); })()");
    });
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return answers_.contains(token); })) return fail("the page did not answer");
    Json answer = std::move(answers_[token]);
    answers_.erase(token);
    if (!answer.value("ok", false)) return fail(answer.value("value", Json("")).dump());
    return answer["value"];
  }

  bool wait_until(const std::string& label, const std::string& expression, std::chrono::seconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
      if (auto v = ask(label, expression); v && *v == Json(true)) return true;
    return false;
  }

  // Runs a job on the main thread and waits for it.
  void on_main(std::function<void()> job) {
    std::promise<void> done;
    (void)app_->post_to_main_thread([&] {
      job();
      done.set_value();
    });
    done.get_future().wait();
  }

  void emit(const std::string& label, const std::string& event, const Json& payload) { app_->events().emit_to(label, event, payload); }
  overlay::Overlay& overlay() { return overlay_; }
  platform::Shell& shell() { return app_->shell(); }

  // The last card rectangle the window's page reported.
  std::optional<Json> last_rect(const std::string& label) {
    std::lock_guard lock(mutex_);
    auto it = rects_.find(label);
    return it == rects_.end() ? std::nullopt : std::optional(it->second);
  }

  static void run(const fs::path& root, bool near_text, const std::function<void(OverlayPanels&)>& drive) {
    desktop_kit::use_folders_under(root);
    OverlayPanels kit;
    kit.settings_ = take_settings(near_text);
    FrontEnd front = web::embedded_front_end();
    platform::ShellConfig config;
    config.program_name = "vorsaline-overlay-page-test";
    config.app_scheme = front.app_scheme;
    config.serve = front.serve;
    config.on_message = [&](std::string_view label, std::string message) { kit.answer(label, message); };
    auto shell = platform::make_gtk_shell(std::move(config));
    ASSERT_TRUE(shell) << shell.error();
    // Every call is answered here, so the dispatcher runs nothing of its own.
    App app(**shell, front, cli::CliArgs{}, [](std::function<void()> task) { task(); });
    kit.app_ = &app;
    platform::PlatformServices platform = platform::linux_platform_services("vorsaline-overlay-page-test");
    Scheduler scheduler("overlay-test", system_clock());
    overlay::OverlayHost host;
    host.shell = &app.shell();
    host.events = &app.events();
    host.scheduler = &scheduler;
    host.settings = [near_text] {
      settings::AppSettings s;
      s.overlay_position = near_text ? settings::OverlayPosition::near_text : settings::OverlayPosition::bottom;
      return s;
    };
    host.placement.displays = platform.displays.get();
    host.placement.pointer = platform.pointer.get();
    host.page_of = [&app](std::string_view label) { return app.front_end().page_of(label).value_or(""); };
    kit.overlay_.connect(std::move(host));
    kit.overlay_.set_enabled(true);
    kit.overlay_.create_overlay_panels();
    ASSERT_TRUE(kit.overlay_.available());

    std::thread driver([&] {
      if (kit.wait_until(std::string(overlay::kCardLabel), "document.querySelector('.card') !== null", 30s) &&
          kit.wait_until(std::string(overlay::kDetailsLabel), "document.querySelector('.card') !== null", 30s))
        drive(kit);
      else
        ADD_FAILURE() << "the overlay page never loaded";
      // The panels leave the screen with the test, not with the process.
      kit.on_main([&] {
        for (std::string_view label : {overlay::kCardLabel, overlay::kDetailsLabel}) (void)app.shell().hide(label);
      });
      app.shell().request_exit(0);
    });
    EXPECT_EQ(app.shell().run(), 0);
    driver.join();
  }

 private:
  OverlayPanels() = default;

  // The test's stand-in for the core: every page call gets its answer on the main thread.
  void answer(std::string_view label, const std::string& message) {
    auto parsed = parse_json(message);
    if (!parsed || !parsed->is_object()) return;
    const std::string cmd = parsed->value("cmd", "");
    const Json args = parsed->value("args", Json::object());
    if (cmd == "test_report") {
      std::lock_guard lock(mutex_);
      answers_[args.value("token", 0)] = args;
      changed_.notify_all();
      return;
    }
    Json value = nullptr;
    if (cmd == "shell:available_commands") {
      value = Json::array({"cancel_operation", "flip_stamp_for_this_take", "get_app_settings", "get_available_microphones",
                           "get_engine_state", "get_recording_microphone", "open_engine_menu", "open_microphone_menu",
                           "open_settings_from_hud", "overlay_card_rect", "overlay_drag_begin", "stamp_override",
                           "stamp_would_apply", "transcribe_cancelled_take"});
    } else if (cmd == "get_app_settings") {
      value = settings_;
    } else if (cmd == "get_engine_state") {
      Json active{{"key", "local:parakeet-v3"}, {"engine", "Parakeet"}, {"label", "Parakeet V3 Multilingual"},
                  {"group", "local"}, {"mark_id", "parakeet"}, {"is_default", true}, {"is_active", true}};
      value = Json{{"active", active}, {"default", active}, {"switched", false}, {"options", Json::array({active})}};
    } else if (cmd == "get_recording_microphone") {
      value = "Desk Microphone";
    } else if (cmd == "get_available_microphones") {
      value = Json::array();
    } else if (cmd == "stamp_override") {
      value = "auto";
    } else if (cmd == "stamp_would_apply") {
      value = true;
    } else if (cmd == "overlay_card_rect") {
      std::lock_guard lock(mutex_);
      rects_[std::string(label)] = args;
    }
    app_->shell().evaluate_script(label, "window.__vorsalineReply(" +
                                             Json{{"id", parsed->value("id", 0)}, {"ok", true}, {"value", value}}.dump(-1, ' ', false, Json::error_handler_t::replace) + ")");
  }

  App* app_ = nullptr;
  overlay::Overlay overlay_;
  Json settings_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Json> answers_;
  std::map<std::string, Json> rects_;
  int token_ = 0;
};

int scale() {
  const char* s = std::getenv("GDK_SCALE");
  return s && std::atoi(s) > 1 ? std::atoi(s) : 1;
}

const std::vector<float> kSpeech{0.8f, 0.55f, 0.7f, 0.35f, 0.25f, 0.2f, 0.1f};

// Waits until the window's card shows in the form (a data attribute of the card: "form" or
// "panel") and stands still with its rectangle reported, screenshots the window and compares the
// opaque pixels with that rectangle.
void look(OverlayPanels& panels, const std::string& label, const std::string& title, const std::string& shot,
          const std::string& attribute = "form", std::string value = "") {
  if (value.empty()) value = shot;
  const std::string where = shot + " at scale " + std::to_string(scale());
  ASSERT_TRUE(panels.wait_until(label, "(() => { const c = document.querySelector('.card'); return c.dataset.shown === 'true' && c.dataset." +
                                           attribute + " === '" + value + "'; })()"))
      << where;
  // The card's own pop and width transitions have ended, and its box has been reported.
  std::optional<Json> rect;
  int still = 0;
  for (int i = 0; i < 100 && still < 4; ++i, std::this_thread::sleep_for(50ms)) {
    rect = panels.last_rect(label);
    auto box = panels.ask(label, "(() => { const c = document.querySelector('.card');"
                                 " return c.getAnimations().length === 0 ? [c.offsetLeft, c.offsetTop, c.offsetWidth, c.offsetHeight].join() : ''; })()");
    const bool reported = rect && box && box->get<std::string>() ==
        fmt::format("{},{},{},{}", (*rect)["x"].get<int>(), (*rect)["y"].get<int>(), (*rect)["width"].get<int>(), (*rect)["height"].get<int>());
    still = reported ? still + 1 : 0;
  }
  ASSERT_TRUE(rect && (*rect)["width"].get<double>() > 0) << where;
  // Two frames for the last change to reach the screen.
  (void)panels.ask(label, "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))");
  std::this_thread::sleep_for(200ms);
  auto window = find_window(title, ::getpid());
  ASSERT_TRUE(window) << where;
  auto g = geometry_of(*window);
  ASSERT_TRUE(g) << where;
  const fs::path shots = testing::build_dir() / "screenshots" / "overlay-page" / ("scale-" + std::to_string(scale()));
  fs::create_directories(shots);
  const fs::path png = shots / (shot + ".png");
  ASSERT_TRUE(output_of(fmt::format("import -window root -crop {}x{}+{}+{} +repage {}", g->width, g->height, g->x, g->y,
                                    png.string())))
      << where;
  // The window's corners are transparent: what differs from them is the card.
  auto trim = output_of("convert " + png.string() + " -fuzz 4% -format '%@' info:");
  ASSERT_TRUE(trim) << where;
  int w = 0, h = 0, x = 0, y = 0;
  ASSERT_EQ(std::sscanf(trim->c_str(), "%dx%d+%d+%d", &w, &h, &x, &y), 4) << where << ": " << *trim;
  const double s = scale();
  EXPECT_NEAR(x / s, (*rect)["x"].get<double>(), 1) << where;
  EXPECT_NEAR(y / s, (*rect)["y"].get<double>(), 1) << where;
  EXPECT_NEAR(w / s, (*rect)["width"].get<double>(), 1) << where;
  EXPECT_NEAR(h / s, (*rect)["height"].get<double>(), 1) << where;
  // Centred in its window, and nothing spills out of it.
  EXPECT_NEAR(x + w / 2.0, g->width / 2.0, s) << where;
  EXPECT_EQ(panels.ask(label, "(() => { const c = document.querySelector('.card');"
                              " return c.scrollWidth <= c.clientWidth && [...c.querySelectorAll('.row > *')]"
                              ".every((e) => e.getBoundingClientRect().right <= c.getBoundingClientRect().right + 0.5); })()"),
            Json(true))
      << where;
}

void speak(OverlayPanels& panels) {
  for (int i = 0; i < 7; ++i) panels.emit(std::string(overlay::kCardLabel), "mic-level", Json(kSpeech));
}

class OverlayPageDesktop : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(compositor.pid, 0) << "xcompmgr is missing (scripts/bootstrap installs it)"; }
  Compositor compositor;
  testing::TempDir root;
};

TEST_F(OverlayPageDesktop, EachFormOfTheCardMatchesItsReportedRectangle) {
  const std::string card(overlay::kCardLabel);
  OverlayPanels::run(root.path(), false, [&](OverlayPanels& panels) {
    panels.on_main([&] { panels.overlay().show_overlay_in_state("recording"); });
    look(panels, card, "Recording", "arming");

    panels.emit(card, "recording-ready", nullptr);
    speak(panels);
    look(panels, card, "Recording", "live");

    panels.emit(card, "overlay-hands-free", nullptr);
    panels.emit(card, "overlay-copies", true);
    speak(panels);
    look(panels, card, "Recording", "free");

    // The core's own window for the live words, as tall as the page needs for them.
    panels.on_main([&] { panels.overlay().show_overlay_in_state("streaming"); });
    panels.emit(card, "recording-ready", nullptr);
    speak(panels);
    panels.emit(card, "stream-text-event",
                Json{{"committed", "The quarterly figures came in higher than we planned, so"},
                     {"tentative", "we can hire two more people"}});
    look(panels, card, "Recording", "streaming", "panel", "open");
    EXPECT_EQ(panels.ask(card, "innerHeight"), Json(overlay::kStreamingHeight));
    // Both lines of words show, not only the padding above them.
    EXPECT_EQ(panels.ask(card, "document.querySelector('.live-text').clientHeight >= 50"), Json(true))
        << panels.ask(card, "document.querySelector('.live-text').clientHeight")->dump();

    panels.on_main([&] { panels.overlay().show_overlay_in_state("transcribing"); });
    look(panels, card, "Recording", "working");

    ASSERT_TRUE(panels.overlay().show_notice("cancelled_kept", std::nullopt, 30s));
    look(panels, card, "Recording", "notice");
  });
}

TEST_F(OverlayPageDesktop, NearTheTextTheCardFollowsWithTheDetailsBarBesideIt) {
  OverlayPanels::run(root.path(), true, [&](OverlayPanels& panels) {
    panels.on_main([&] { panels.overlay().show_overlay_in_state("recording"); });
    panels.emit(std::string(overlay::kCardLabel), "recording-ready", nullptr);
    panels.emit(std::string(overlay::kDetailsLabel), "recording-ready", nullptr);
    speak(panels);
    ASSERT_TRUE(panels.wait_until(std::string(overlay::kCardLabel), "document.querySelector('.card').dataset.form === 'follow'"));
    look(panels, std::string(overlay::kCardLabel), "Recording", "follow");
    // On a small screen the card may stand over the details window: the bar is looked at alone.
    panels.on_main([&] { (void)panels.shell().hide(overlay::kCardLabel); });
    look(panels, std::string(overlay::kDetailsLabel), "Recording details", "details");
  });
}

// The same looks at twice the scale, in a process of its own: GTK reads GDK_SCALE when it opens
// the display.
TEST(OverlayPageDesktopAtScale2, EveryFormMatchesItsRectangle) {
  if (scale() > 1) GTEST_SKIP() << "already at scale " << scale();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.emplace_back("GDK_SCALE=2");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=OverlayPageDesktop.*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the scale 2 run failed; its output is above";
}

}  // namespace
}  // namespace shell_overlay_page_desktop_test
}  // namespace vorsaline::app
