// The frontmost application as the test desktop's window manager reports it, and one brought back
// to the front by a _NET_ACTIVE_WINDOW request.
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
namespace src_settings_frontmost_app_desktop_test {
namespace {
using namespace std::chrono_literals;

// Runs a shell command and returns its standard output without trailing newlines and spaces, so a
// window id can be put straight into the next command. The exit status is ignored: a command that
// fails silently, or a pipe that cannot be opened, gives an empty string.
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

  // The pid stays the same across exec, so child is also the pid of xmessage. If exec fails, _exit
  // ends the copy at once without running the test program's exit handlers.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execlp("xmessage", "xmessage", "-name", "vorsaline-front-probe", "probe", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string window;
  // The window appears some time after the fork, so it is polled for: up to 100 tries with 50 ms
  // between them, about 5 s plus the searches themselves.
  for (int i = 0; i < 100 && window.empty(); ++i) {
    window = run("timeout 2 xdotool search --classname vorsaline-front-probe 2>/dev/null | head -n1");
    if (window.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(window.empty()) << "xmessage did not map its window";
  // Xt programs do not set _NET_WM_PID; set it as a toolkit would.
  run("xprop -id " + window + " -f _NET_WM_PID 32c -set _NET_WM_PID " + std::to_string(child));
  // The pid property is set before this, so the window can already be tied to its process when it
  // becomes active.
  run("timeout 5 xdotool windowactivate --sync " + window + " 2>/dev/null");

  std::optional<FrontmostProcess> front;
  for (int i = 0; i < 100; ++i) {
    front = frontmost->frontmost_process();
    if (front && front->pid == child) break;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  // Checked only after the child is killed and reaped, so a failure here leaves no process behind.
  ASSERT_TRUE(front);
  EXPECT_EQ(front->pid, child);
  // This is the class half of WM_CLASS; the -name option changes only the instance half, which the
  // search uses.
  EXPECT_EQ(front->bundle_id, "Xmessage");
  ASSERT_TRUE(front->bundle_path);
  // Only the file name is compared, since the install directory differs between systems.
  EXPECT_EQ(std::filesystem::path(*front->bundle_path).filename(), "xmessage");
}

// An xmessage window with the process id on it as a toolkit would set it; its window id, or empty.
std::string start_probe(const std::string& name, pid_t& child) {
  // The pid is handed out even when no window turns up, so the caller can still stop the process.
  child = ::fork();
  if (child == 0) {
    ::execlp("xmessage", "xmessage", "-name", name.c_str(), name.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string window;
  for (int i = 0; i < 100 && window.empty(); ++i) {
    window = run("timeout 2 xdotool search --classname " + name + " 2>/dev/null | head -n1");
    if (window.empty()) std::this_thread::sleep_for(50ms);
  }
  if (!window.empty()) run("xprop -id " + window + " -f _NET_WM_PID 32c -set _NET_WM_PID " + std::to_string(child));
  return window;
}

TEST(FrontmostAppDesktop, BringsAnApplicationBackToTheFront) {
  auto frontmost = make_x11_frontmost_app();
  ASSERT_NE(frontmost, nullptr) << "no X server on the test desktop";
  pid_t left = 0, other = 0;
  const std::string left_window = start_probe("vorsaline-left-behind", left);
  const std::string other_window = start_probe("vorsaline-in-front", other);
  // The application the person went to is in front; the one they left is behind it.
  if (!other_window.empty()) run("timeout 5 xdotool windowactivate --sync " + other_window + " 2>/dev/null");
  // Read once without polling, because --sync has already waited for the activation.
  const auto before = frontmost->frontmost_process();

  const bool asked = frontmost->activate(left);
  std::optional<FrontmostProcess> front;
  // Activation is only a request to the window manager, so the change is polled for. If the
  // request was refused, the loop is skipped and front stays empty.
  for (int i = 0; asked && i < 100; ++i) {
    front = frontmost->frontmost_process();
    if (front && front->pid == left) break;
    std::this_thread::sleep_for(50ms);
  }
  // The test process has no window of its own, which makes its pid the case that must be refused.
  const bool windowless = frontmost->activate(::getpid());
  // Both probes are stopped before the first assertion, since a failed one returns from the test.
  for (pid_t child : {left, other}) {
    ::kill(child, SIGTERM);
    ::waitpid(child, nullptr, 0);
  }
  ASSERT_FALSE(left_window.empty());
  ASSERT_FALSE(other_window.empty());
  ASSERT_TRUE(before);
  // Shows that the other probe really was in front, so the later change can be put down to
  // activate.
  EXPECT_EQ(before->pid, other);
  EXPECT_TRUE(asked);
  ASSERT_TRUE(front);
  EXPECT_EQ(front->pid, left) << "_NET_ACTIVE_WINDOW did not move to the window left behind";
  EXPECT_FALSE(windowless) << "a process without a window cannot be brought to the front";
}

}  // namespace
}  // namespace src_settings_frontmost_app_desktop_test
}  // namespace vorsaline::platform
