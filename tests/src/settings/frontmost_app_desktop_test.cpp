// The frontmost application as the test desktop's window manager reports it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/frontmost_app.h"
#include "platform/linux/linux_platform.h"

namespace vorsaline::platform {
namespace {
using namespace std::chrono_literals;

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(FrontmostAppDesktop, ReadsTheActiveWindowsProcessAndClass) {
  auto frontmost = make_x11_frontmost_app();
  ASSERT_NE(frontmost, nullptr) << "no X server on the test desktop";

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execlp("xmessage", "xmessage", "-name", "vorsaline-front-probe", "probe", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string window;
  for (int i = 0; i < 100 && window.empty(); ++i) {
    window = run("timeout 2 xdotool search --classname vorsaline-front-probe 2>/dev/null | head -n1");
    if (window.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(window.empty()) << "xmessage did not map its window";
  // Xt programs do not set _NET_WM_PID; set it as a toolkit would.
  run("xprop -id " + window + " -f _NET_WM_PID 32c -set _NET_WM_PID " + std::to_string(child));
  run("timeout 5 xdotool windowactivate --sync " + window + " 2>/dev/null");

  std::optional<FrontmostProcess> front;
  for (int i = 0; i < 100; ++i) {
    front = frontmost->frontmost_process();
    if (front && front->pid == child) break;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(front);
  EXPECT_EQ(front->pid, child);
  EXPECT_EQ(front->bundle_id, "Xmessage");
  ASSERT_TRUE(front->bundle_path);
  EXPECT_EQ(std::filesystem::path(*front->bundle_path).filename(), "xmessage");
}

}  // namespace
}  // namespace vorsaline::platform
