// The program's own windows under a person's hands while the accessibility reader polls the desktop
// (the secure-input watch asks for the focused element every second): Tab presses and clicks in
// the settings window for about twenty seconds leave the program running. With GTK's
// accessibility bridge in the process, the reader's worker ran the bridge's handlers beside the
// main loop, and the program died within seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/shell/program.h"
#include "tests/support/command_output.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::testing {
namespace shell_own_windows_desktop_test {
namespace {

using namespace std::chrono_literals;

TEST(OwnWindowsDesktop, TabsAndClicksInTheSettingsWindowWhileTheDesktopIsReadLeaveTheProgramRunning) {
  TempDir temp;
  Program program(temp.path());
  const pid_t pid = program.start({}, "vorsaline", temp.path() / "program.out");
  ASSERT_GT(pid, 0);
  Reap reap{pid};
  ASSERT_TRUE(program.wait_for_log("secure-input monitor started", 60s)) << program.log();
  std::string window;
  ASSERT_TRUE(eventually(
      [&] {
        window = output_of("xdotool search --name '^Vorsaline$' | head -1").value_or("");
        return !window.empty();
      },
      30s));
  window.erase(window.find_last_not_of("\n") + 1);

  for (int round = 0; round < 25; ++round) {
    (void)std::system(("xdotool windowactivate " + window + " >/dev/null 2>&1").c_str());
    (void)std::system("xdotool key Tab Tab >/dev/null 2>&1");
    (void)std::system(("xdotool mousemove --window " + window + " 300 " + std::to_string(150 + (round % 10) * 30) +
                       " click 1 >/dev/null 2>&1")
                          .c_str());
    ASSERT_FALSE(wait_exit(pid, 0s)) << "the program ended in round " << round << "\n" << program.log();
    std::this_thread::sleep_for(600ms);
  }
  EXPECT_FALSE(wait_exit(pid, 1s)) << program.log();
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(wait_exit(pid, 30s)) << program.log();
}

}  // namespace
}  // namespace shell_own_windows_desktop_test
}  // namespace vorsaline::testing
