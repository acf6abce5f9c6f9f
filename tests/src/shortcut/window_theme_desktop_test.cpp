// The theme setter on a real GTK window with a web view: dark, then the desktop's own appearance
// again, as the shell reports it and as a screenshot shows it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "platform/linux/linux_platform.h"
#include "src/shortcut/setters.h"
#include "tests/src/shortcut/shortcut_fixture.h"
#include "tests/support/command_output.h"
#include "tests/support/command_reply.h"

namespace vorsaline::shortcut::testing {
namespace src_shortcut_window_theme_desktop_test {
namespace {

using namespace std::chrono_literals;

using vorsaline::testing::output_of;

// The mean brightness (0 black to 1 white) of a screenshot of the window, once it is drawn and,
// within 10 s, looks dark or light as expected (the page repaints a moment after the change).
std::optional<double> brightness(const std::string& title, const std::filesystem::path& png, bool dark) {
  // Holds the newest measurement, so a window that never reaches the expected look still yields
  // its last value and the caller's comparison decides. It stays empty only if no round got as far
  // as a measurement.
  std::optional<double> last;
  // The pause sits in the loop's step, so every continue below waits 200 ms as well; 50 rounds
  // make up the 10 s, plus the time the tools take.
  for (int i = 0; i < 50; ++i, std::this_thread::sleep_for(200ms)) {
    // The process id and the anchored title together keep windows of other tests on the same
    // display out of the search.
    auto id = output_of("xdotool search --all --onlyvisible --pid " + std::to_string(::getpid()) + " --name '^" + title +
                        "$' 2>/dev/null");
    if (!id || id->empty()) continue;
    // xdotool prints one id per line; only the first is captured.
    if (!output_of("import -window " + id->substr(0, id->find('\n')) + " " + png.string() + " 2>/dev/null")) continue;
    auto colours = output_of("identify -format '%k' " + png.string() + " 2>/dev/null");
    // %k is the number of distinct colours. Fewer than three means the text is not drawn yet, and
    // a blank window must not be measured.
    if (!colours || std::atoi(colours->c_str()) < 3) continue;
    auto mean = output_of("convert " + png.string() + " -colorspace Gray -format '%[fx:mean]' info: 2>/dev/null");
    if (!mean) continue;
    last = std::atof(mean->c_str());
    // With dark true, a mean of 0.9 gives false == true and another round, while 0.1 gives true ==
    // true and ends the wait.
    if ((*last < 0.5) == dark) break;
  }
  return last;
}

// Sets no colours of its own and declares both schemes, so the web view's default colours follow
// the theme and the screenshots can show the change.
constexpr std::string_view kPage =
    "<!doctype html><meta name=color-scheme content='light dark'>"
    "<body style='font: 32px sans-serif'><h1>Theme</h1><p>The settings window follows this choice.</p>";

TEST_F(ShortcutFixture, TheThemeSetterTurnsTheMainWindowDarkAndBack) {
  platform::ShellConfig config;
  config.program_name = "vorsaline-theme-test";
  config.app_scheme = "vorsaline-theme-test";
  config.serve = [](std::string_view) {
    platform::SchemeReply reply;
    reply.content_type = "text/html";
    reply.body = std::string(kPage);
    return reply;
  };
  auto shell = platform::make_gtk_shell(std::move(config));
  ASSERT_TRUE(shell) << shell.error();
  platform::Shell& desktop = **shell;
  platform::WindowOptions main;
  main.label = "main";
  main.title = "Theme test";
  main.page = "/index.html";
  main.width = 480;
  main.height = 240;
  main.visible = true;
  ASSERT_TRUE(desktop.create_window(main));

  ipc::Dispatcher dispatcher([](std::function<void()> task) { task(); });
  SetterServices services;
  // The empty deleter lends the app to the services, because the fixture's unique_ptr still owns
  // it.
  services.app = std::shared_ptr<ShortcutApp>(app.get(), [](ShortcutApp*) {});
  services.shell = &desktop;
  ASSERT_TRUE(register_setting_commands(dispatcher, std::move(services)));

  // Answers on the main thread, after the jobs posted before it.
  const auto dark_now = [&] {
    // Shared with the posted job, so the promise lives until both sides are done with it.
    auto answer = std::make_shared<std::promise<Result<bool>>>();
    auto future = answer->get_future();
    EXPECT_TRUE(desktop.post([&, answer] { answer->set_value(desktop.is_dark("main")); }));
    // Blocks until the main loop has run the job, so this may only be called from another thread
    // while run() is active.
    return future.get();
  };
  const auto choose = [&](const char* theme) {
    auto reply = std::make_shared<vorsaline::testing::CommandReply>();
    dispatcher.dispatch_command({"change_theme_setting", Json{{"theme", theme}}, {"main"}, reply});
    return reply->wait().second;
  };

  // They start as failures, so a step that never assigns its result is caught by the assertion
  // after the join.
  Result<bool> at_start = fail(""), dark = fail(""), system = fail("");
  std::optional<double> light_shot, dark_shot, system_shot;
  // The main thread is taken up by run() below, so the steps, which wait for answers from it, need
  // a thread of their own.
  std::thread driver([&] {
    at_start = dark_now();
    light_shot = brightness(main.title, dir / "light.png", false);
    EXPECT_EQ(choose("dark"), "");
    dark = dark_now();
    dark_shot = brightness(main.title, dir / "dark.png", true);
    EXPECT_EQ(choose("system"), "");
    system = dark_now();
    system_shot = brightness(main.title, dir / "system.png", false);
    desktop.request_exit(0);
  });
  EXPECT_EQ(desktop.run(), 0);
  // Only after the join may the results and screenshots be read here without a race.
  driver.join();

  ASSERT_TRUE(at_start && dark && system);
  // Takes for granted that the desktop's own appearance is light, which also gives "system" a
  // result different from "dark".
  EXPECT_FALSE(*at_start);
  EXPECT_TRUE(*dark);
  EXPECT_FALSE(*system);
  EXPECT_EQ(store.get().theme, settings::Theme::system);
  ASSERT_TRUE(light_shot && dark_shot && system_shot) << "no screenshot of the window";
  // Compares screenshots with each other instead of with fixed levels: if the light one measures
  // 0.9, the dark one must be below 0.6.
  EXPECT_LT(*dark_shot, *light_shot - 0.3);
  EXPECT_GT(*system_shot, *dark_shot + 0.3);
}

}  // namespace
}  // namespace src_shortcut_window_theme_desktop_test
}  // namespace vorsaline::shortcut::testing
