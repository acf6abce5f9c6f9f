// The overlay's watchers on the desktop, with the real panels of the program's shell and core under
// Xvfb, openbox and a compositing manager. The card's page is the test's own: it draws a card inside
// the window and reports it with `overlay_card_rect`, and a press on it calls `overlay_drag_begin`,
// as the program's page does. Then, as a person sees it: the pointer in the window's margin is over
// the window below, over the card it is over the overlay, and Alt lets it through; a drag of 100 px
// moves the window 100 px, a press with 2 px of travel moves nothing; focusing another text field
// during a take brings the card below its caret.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "platform/linux/linux_platform.h"
#include "src/app/setup.h"
#include "src/app/shell_app.h"
#include "src/app/shell_facilities.h"
#include "src/overlay/overlay.h"
#include "src/web/front_end.h"
#include "tests/platform/field_window.h"
#include "tests/shell/desktop_window_kit.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/support/fixtures.h"
#include "tests/support/xdotool.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::app {
namespace shell_overlay_watchers_desktop_test {
namespace {

using testing::xdotool;

using namespace std::chrono_literals;
using namespace desktop_kit;

// The card sits at (160, 8), 300 x 48, in its 620 x 64 window; the rest is transparent.
constexpr std::string_view kCardPage = R"HTML(<!doctype html>
<html><head><meta charset="UTF-8"><title>Recording</title>
<style>
html, body { margin: 0; background: transparent; overflow: hidden; }
#card { position: absolute; left: 160px; top: 8px; width: 300px; height: 48px; border-radius: 12px;
        background: #1f3a5f; color: #fff; font: 600 16px sans-serif;
        display: flex; align-items: center; justify-content: center; }
</style></head>
<body><div id="card">Recording</div>
<script>
window.__vorsalineReply = () => {};
window.__vorsalineEvent = () => {};
let id = 0;
const call = (cmd, args) =>
  window.webkit.messageHandlers.vorsaline.postMessage(JSON.stringify({ id: ++id, cmd, args }));
const label = window.__vorsalineWindowLabel;
const card = document.getElementById("card");
const r = card.getBoundingClientRect();
call("overlay_card_rect", { label, x: Math.round(r.x), y: Math.round(r.y),
                            width: Math.round(r.width), height: Math.round(r.height) });
card.addEventListener("mousedown", (e) => { if (e.button === 0) call("overlay_drag_begin", { label }); });
</script></body></html>)HTML";

// The window's id in the window manager's frame that holds it: its ancestor right below the root.
std::string framed(const std::string& window) {
  std::string w = window;
  for (int i = 0; i < 8; ++i) {
    const std::string tree = output_of("xwininfo -tree -id " + w + " 2>/dev/null").value_or("");
    auto id_after = [&](std::string_view key) -> std::string {
      const auto at = tree.find(key);
      if (at == std::string::npos) return "";
      return std::to_string(std::strtoul(tree.c_str() + at + key.size(), nullptr, 16));
    };
    const std::string root = id_after("Root window id: "), parent = id_after("Parent window id: ");
    if (parent.empty() || parent == root) return w;
    w = parent;
  }
  return w;
}

// The top-level window xdotool finds under the pointer (a frame of the window manager).
std::string window_under_pointer() {
  const std::string out = output_of("timeout 10 xdotool getmouselocation 2>/dev/null").value_or("");
  const auto at = out.find("window:");
  if (at == std::string::npos) return "";
  return std::to_string(std::strtoul(out.c_str() + at + 7, nullptr, 10));
}

template <typename F>
bool soon(F&& holds, std::chrono::milliseconds limit = 3s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(40ms))
    if (holds()) return true;
  return holds();
}

bool move_by(int dx, int dy) {
  const auto at = testing::pointer_location();
  return at && testing::move_pointer_to(at->first + dx, at->second + dy);
}

bool inside(const Geometry& g, int x, int y) { return x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height; }

std::size_t count_of(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.find(text) != std::string::npos;
  return n;
}

class OverlayWatchersDesktop : public ::testing::Test {
 protected:
  // The program's shell, core and panels; `drive` runs on a thread of its own while the main loop
  // runs, and the loop ends when it returns.
  void run(const std::function<void(overlay::Overlay&)>& drive) {
    use_folders_under(root.path());
    FrontEnd front = web::embedded_front_end();
    front.serve = [serve = front.serve](std::string_view path) {
      if (path != "/src/overlay/index.html") return serve(path);
      platform::SchemeReply reply;
      reply.content_type = "text/html";
      reply.body = std::string(kCardPage);
      return reply;
    };
    App* app_ptr = nullptr;
    platform::ShellConfig config;
    config.program_name = "vorsaline-overlay-watchers-test";
    config.app_scheme = front.app_scheme;
    config.serve = front.serve;
    config.on_message = [&](std::string_view label, std::string message) { app_ptr->handle_page_message(label, message); };
    config.on_window_event = [&](std::string_view label, const platform::WindowEvent& e) {
      handle_window_event(*app_ptr, label, e);
    };
    auto shell = platform::make_gtk_shell(std::move(config));
    ASSERT_TRUE(shell) << shell.error();
    AppContext context(platform::linux_platform_services("vorsaline-overlay-watchers-test"), system_clock());
    App app(**shell, front, cli::CliArgs{}, context.spawner());
    EndsBeforeTheApp end_first{context};
    app_ptr = &app;
    register_shell_facilities(app);
    CoreServices core;
    core.context = &context;
    ASSERT_TRUE(setup_app(app, core));
    overlay::Overlay& overlay = context.core_state().overlay;
    ASSERT_TRUE(overlay.available());
    post = [&app](std::function<void()> job) { (void)app.post_to_main_thread(std::move(job)); };
    facts = [&context] {
      const auto& p = context.platform();
      return overlay::read_focused_element_facts(*p.frontmost_app, *p.accessibility);
    };
    std::thread driver([&] {
      drive(overlay);
      field.reset();
      app.shell().request_exit(0);
    });
    EXPECT_EQ(app.shell().run(), 0);
    driver.join();
  }

  // The field window in front, the caret in its first entry, once the accessibility tree has it.
  void bring_up_the_field() {
    field.emplace();
    ASSERT_TRUE(field->ready()) << "the field window did not come up";
    ASSERT_TRUE(field->command("focus text") && field->command("set hello dictation world") && field->command("caret 6"));
    ASSERT_TRUE(xdotool("windowmove --sync " + field->window_id() + " 500 300"));
    ASSERT_TRUE(caret_seen(false)) << "the accessibility tree never showed the caret";
  }
  // The accessibility tree reports the entry's caret where GTK draws it.
  bool caret_seen(bool second) {
    auto caret = field->caret(second);
    if (!caret) return false;
    return soon([&] {
      auto f = facts();
      return f.rect && f.rect->kind == overlay::RectKind::caret && std::abs(f.rect->rect.y - caret->y) <= 2 &&
             std::abs(f.rect->rect.x - caret->x) <= 2;
    });
  }
  void show_recording(overlay::Overlay& overlay) {
    post([&overlay] { overlay.show_overlay_in_state("recording"); });
  }
  // The card's window once it stands where `where` wants it.
  std::optional<Geometry> card_where(const std::function<bool(const Geometry&)>& where, std::chrono::milliseconds limit = 3s) {
    std::optional<Geometry> g;
    if (!soon([&] {
          if (card_id.empty())
            if (auto id = find_window("Recording", ::getpid())) card_id = *id;
          return !card_id.empty() && (g = geometry_of(card_id)) && where(*g);
        }, limit))
      return std::nullopt;
    return g;
  }

  testing::TempDir root;
  Compositor compositor;
  std::optional<testing::FieldWindow> field;
  std::function<void(std::function<void()>)> post;
  std::function<overlay::FocusedElementFacts()> facts;
  std::string card_id;
};

TEST_F(OverlayWatchersDesktop, ClicksPassTheMarginTheCardIsDraggedAndFollowsTheCaret) {
  ASSERT_GT(compositor.pid, 0) << "xcompmgr is missing (scripts/bootstrap installs it)";
  testing::LogCapture logs;
  run([&](overlay::Overlay& overlay) {
    // The page reports its card as soon as it has loaded.
    ASSERT_TRUE(soon([&] { return overlay.state().card_rects.get().has_value(); }, 30s)) << "the card page never reported";
    bring_up_the_field();
    if (HasFatalFailure()) return;
    const auto caret = field->caret();
    ASSERT_TRUE(caret);
    const auto fields = geometry_of(field->window_id());
    ASSERT_TRUE(fields);

    show_recording(overlay);
    auto g = card_where([&](const Geometry& c) { return std::abs(c.y - (caret->y + caret->height)) <= 1; }, 10s);
    ASSERT_TRUE(g) << "no card below the caret";
    EXPECT_EQ(g->width, 620);
    EXPECT_EQ(g->height, 64);

    // The margin right of the card lies over the field window; the card itself over it too.
    const int margin_x = g->x + 470 + 40, card_x = g->x + 310, y = g->y + 32;
    ASSERT_TRUE(inside(*fields, margin_x, y) && inside(*fields, card_x, y)) << "the field window is not below the card";
    const std::string card_frame = framed(card_id), field_frame = framed(field->window_id());
    ASSERT_TRUE(testing::move_pointer_to(margin_x, y));
    EXPECT_TRUE(soon([&] { return window_under_pointer() == field_frame; })) << window_under_pointer();
    ASSERT_TRUE(testing::move_pointer_to(card_x, y));
    EXPECT_TRUE(soon([&] { return window_under_pointer() == card_frame; })) << window_under_pointer();
    ASSERT_TRUE(xdotool("keydown Alt_L"));
    EXPECT_TRUE(soon([&] { return window_under_pointer() == field_frame; })) << window_under_pointer();
    ASSERT_TRUE(xdotool("keyup Alt_L"));
    ASSERT_TRUE(soon([&] { return window_under_pointer() == card_frame; }));

    const std::filesystem::path screens = testing::build_dir() / "screenshots";
    std::filesystem::create_directories(screens);
    // A window shown for the first time takes WebKit a moment to draw.
    EXPECT_GT(wait_for_drawn(card_id, root.path() / "card.png", 10s), 8) << "the card's page was never drawn";
    EXPECT_TRUE(output_of("import -window root -crop 700x140+" + std::to_string(g->x - 40) + "+" +
                          std::to_string(g->y - 40) + " " + (screens / "overlay-card-watchers.png").string()));

    // A drag of 100 px by the card.
    const char* kMoved = "[overlay] recording_overlay, moved by hand: it stays there for this take";
    ASSERT_TRUE(xdotool("mousedown 1"));
    EXPECT_TRUE(soon([&] { return overlay.state().drag.get().has_value(); })) << "the press never began a drag";
    ASSERT_TRUE(move_by(100, 0));
    auto moved = card_where([&](const Geometry& m) { return m.x == g->x + 100; });
    EXPECT_TRUE(moved) << "the card did not follow the hand";
    ASSERT_TRUE(xdotool("mouseup 1"));
    EXPECT_TRUE(soon([&] { return logs.contains(kMoved); })) << "no moved-by-hand line";
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->y, g->y);

    // A press with 2 px of travel moves nothing.
    ASSERT_TRUE(xdotool("mousedown 1"));
    EXPECT_TRUE(soon([&] { return overlay.state().drag.get().has_value(); }));
    ASSERT_TRUE(move_by(2, 0));
    ASSERT_TRUE(xdotool("mouseup 1"));
    EXPECT_TRUE(soon([&] { return !overlay.state().drag.get().has_value(); }));
    const auto still = geometry_of(card_id);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->x, moved->x);
    EXPECT_EQ(count_of(logs.lines(), kMoved), 1u);

    // A new take places the card afresh; then the focus moves to the second field.
    ASSERT_TRUE(testing::move_pointer_to(5, 5));
    show_recording(overlay);
    ASSERT_TRUE(card_where([&](const Geometry& n) { return n.x == g->x && n.y == g->y; })) << "the new take kept the hand's place";
    // Focus first: an entry that takes the focus selects its text, and the text set after puts the
    // caret at its end.
    ASSERT_TRUE(field->command("focus second"));
    ASSERT_TRUE(field->command("set second hello there"));
    const auto started = std::chrono::steady_clock::now();
    const auto second = field->caret(true);
    ASSERT_TRUE(second);
    auto followed = card_where(
        [&](const Geometry& f) {
          return std::abs(f.y - (second->y + second->height)) <= 1 && std::abs(f.x + 310 - second->x) <= 1;
        },
        5s);
    EXPECT_TRUE(followed) << "the card did not follow the focus to the second field's caret at " << second->x << ","
                          << second->y;
    std::cout << "the card followed the second field after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
    EXPECT_TRUE(logs.contains("[overlay] followed the caret to ("));
  });
}

}  // namespace
}  // namespace shell_overlay_watchers_desktop_test
}  // namespace vorsaline::app
