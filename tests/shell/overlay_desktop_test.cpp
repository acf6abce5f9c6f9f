// The recording overlay on the desktop, as a person sees it: the real `vorsaline` with a GTK text
// field focused, a take started by SIGUSR2. The "Recording" card maps at 620 x 64 right below the
// caret and centred on it, the field keeps the keyboard focus, and the window manager sees a
// sticky notification above the others that takes no input. With the position set to top the card
// stands 36 points below the screen's top, centred. A compositing manager runs, so the card's
// transparent margin shows what lies beneath; the screenshot lands in the build's screenshots folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/field_window.h"
#include "tests/shell/desktop_window_kit.h"
#include "tests/shell/program.h"
#include "tests/src/audio_toolkit/pulse_test_util.h"
#include "tests/support/command_output.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vorsaline::testing {
namespace shell_overlay_desktop_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

template <typename F>
bool eventually(F&& holds, std::chrono::milliseconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms))
    if (holds()) return true;
  return holds();
}

using app::desktop_kit::Compositor;
using app::desktop_kit::geometry_of;
using app::desktop_kit::Geometry;

class OverlayDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mic.loaded());
    ASSERT_NE(program.invoke("set_active_model", R"({"modelId":"vorsaline-small-en"})").find(R"("status":"ok")"),
              std::string::npos);
    ASSERT_NE(program.invoke("set_selected_microphone", "{\"deviceName\":\"" + mic.description() + "\"}")
                  .find(R"("status":"ok")"),
              std::string::npos);
    ASSERT_GT(compositor.pid, 0) << "xcompmgr is missing (scripts/bootstrap installs it)";
  }

  // Starts the program, then brings the field to the front with the caret inside its text.
  void start() {
    pid = program.start({}, "vorsaline", root.path() / "program.out");
    ASSERT_GT(pid, 0);
    reap.pid = pid;
    ASSERT_TRUE(program.wait_for_log("keffa-keys shortcuts initialized", 30s)) << program.log();
    ASSERT_TRUE(eventually([] { return app::desktop_kit::find_window("Vorsaline").has_value(); }, 30s));
    std::this_thread::sleep_for(1s);
    field.emplace();
    ASSERT_TRUE(field->ready());
    ASSERT_TRUE(field->command("focus text"));
    ASSERT_TRUE(field->command("set hello dictation world"));
    ASSERT_TRUE(field->command("caret 6"));
    // Away from the screen's left edge, so the card can centre on the caret.
    ASSERT_EQ(std::system(("timeout 10 xdotool windowmove --sync " + field->window_id() + " 500 300").c_str()), 0);
    std::this_thread::sleep_for(300ms);
  }

  void stop() {
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(wait_exit(pid, 15s)) << program.log();
    reap.pid = -1;
    field.reset();
  }

  // The card once it is mapped and stands still.
  std::optional<std::pair<std::string, Geometry>> card() {
    std::optional<std::string> id;
    if (!eventually([&] { return (id = app::desktop_kit::find_window("Recording", pid)).has_value(); }, 10s)) return std::nullopt;
    std::optional<Geometry> last;
    for (int i = 0; i < 40; ++i, std::this_thread::sleep_for(100ms)) {
      auto g = geometry_of(*id);
      if (g && last && g->x == last->x && g->y == last->y && g->width == last->width) return std::pair{*id, *g};
      last = g;
    }
    return std::nullopt;
  }

  TempDir root;
  Program program{root.path()};
  PipeSource mic{"overlay", 16000, 1, "OverlayMic"};
  // Silence, so the microphone delivers while the take runs.
  std::optional<Feeder> feeder;
  Compositor compositor;
  pid_t pid = -1;
  Reap reap{-1};
  std::optional<FieldWindow> field;
};

TEST_F(OverlayDesktop, ATakeShowsTheCardBelowTheCaretWithoutTakingTheFocusAndAtTheTopWhenAskedTo) {
  start();
  auto caret = field->caret();
  ASSERT_TRUE(caret);
  ASSERT_GT(caret->height, 4);
  feeder.emplace(mic.fifo(), std::vector<std::int16_t>(16000 * 30, 0));
  ASSERT_EQ(::kill(pid, SIGUSR2), 0);

  auto shown = card();
  ASSERT_TRUE(shown) << program.log();
  const auto& [id, g] = *shown;
  EXPECT_EQ(g.width, 620);
  EXPECT_EQ(g.height, 64);
  EXPECT_LE(std::abs(g.y - (caret->y + caret->height)), 1) << "caret at " << caret->x << "," << caret->y;
  EXPECT_LE(std::abs(g.x + 310 - caret->x), 1) << "caret at " << caret->x << "," << caret->y;
  EXPECT_NE(program.log().find("[overlay] near the text: placed by the caret in "), std::string::npos) << program.log();
  // The details strip beside a near-text card keeps its own size, not its web view's natural one.
  std::optional<std::string> details;
  ASSERT_TRUE(eventually([&] { return (details = app::desktop_kit::find_window("Recording details", pid)).has_value(); }, 10s));
  const auto strip = geometry_of(*details);
  ASSERT_TRUE(strip);
  EXPECT_EQ(std::pair(strip->width, strip->height), std::pair(660, 56));

  // The field keeps the keyboard focus, and its window stays the active one.
  EXPECT_EQ(output_of("xdotool getwindowfocus 2>/dev/null").value_or(""), field->window_id() + "\n");
  EXPECT_EQ(output_of("xdotool getactivewindow 2>/dev/null").value_or(""), field->window_id() + "\n");

  const std::string props = output_of("xprop -id " + id + " _NET_WM_WINDOW_TYPE _NET_WM_STATE _NET_WM_DESKTOP WM_HINTS").value_or("");
  EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_NOTIFICATION"), std::string::npos) << props;
  for (const char* state : {"_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR"})
    EXPECT_NE(props.find(state), std::string::npos) << state << "\n" << props;
  // Sticky: in the state where the window manager keeps it there, else on every desktop (openbox).
  EXPECT_TRUE(props.find("_NET_WM_STATE_STICKY") != std::string::npos ||
              props.find("_NET_WM_DESKTOP(CARDINAL) = 4294967295") != std::string::npos)
      << props;
  EXPECT_NE(props.find("Client accepts input or input focus: False"), std::string::npos) << props;

  const fs::path screens = build_dir() / "screenshots";
  fs::create_directories(screens);
  std::this_thread::sleep_for(500ms);  // the page draws
  EXPECT_TRUE(output_of("import -window root -crop 700x120+" + std::to_string(g.x - 40) + "+" +
                        std::to_string(g.y - 28) + " " + (screens / "overlay-card-near-text.png").string()));

  ASSERT_EQ(::kill(pid, SIGUSR2), 0);  // the take ends
  stop();
  feeder.reset();

  ASSERT_NE(program.invoke("change_overlay_position_setting", R"({"position":"top"})").find(R"("status":"ok")"),
            std::string::npos);
  start();
  feeder.emplace(mic.fifo(), std::vector<std::int16_t>(16000 * 30, 0));
  ASSERT_EQ(::kill(pid, SIGUSR2), 0);
  auto top = card();
  ASSERT_TRUE(top) << program.log();
  EXPECT_EQ(top->second.y, 36);
  EXPECT_EQ(top->second.x, (1280 - 620) / 2);
  EXPECT_TRUE(output_of("import -window root -crop 1280x140+0+0 " + (screens / "overlay-card-top.png").string()));
  stop();
}

}  // namespace
}  // namespace shell_overlay_desktop_test
}  // namespace vorsaline::testing
