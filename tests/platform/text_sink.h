/*
 * Runs the vorsaline-text-sink program as a child and talks to it over two pipes, one into its
 * stdin and one from its stdout. The constructor waits for the "ready" line, takes the window id
 * from it and activates the window, so a test checks ready() before it types. After that each
 * request is one line and its reply ends with <END>; bytes read beyond a reply stay in buffer_ for
 * the next call.
 */
#pragma once
// Starts the GTK text-sink window, focuses it and reads back what arrived in it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/fixtures.h"
#include "tests/support/xdotool.h"

extern char** environ;

namespace vorsaline::testing {

class TextSink {
 public:
  TextSink() {
    int to_child[2], from_child[2];
    // O_CLOEXEC keeps the original pipe descriptors out of the child. The copies that adddup2
    // makes as 0 and 1 do not carry the flag, so those two stay open there.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::string program = (build_dir() / "bin" / "vorsaline-text-sink").string();
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // With the child's ends closed here, reading out_ reports end of file when the child exits,
    // instead of waiting until the time is up.
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    std::string ready = read_until("\n", std::chrono::seconds(10));
    // The 7 stands for "ready " and the final newline: "ready 123\n" has 10 characters, so
    // substr(6, 3) gives "123".
    if (ready.rfind("ready ", 0) == 0) window_ = ready.substr(6, ready.size() - 7);
    activate();
  }

  // Gives the window the keyboard focus again (after another window took it).
  bool activate() {
    if (window_.empty()) return false;
    activated_ = activate_window(window_);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return activated_;
  }

  ~TextSink() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  bool ready() const { return pid_ > 0 && !window_.empty() && activated_; }

  std::string text() {
    send("dump\n");
    // The child puts a newline of its own before <END>, so the whole 7-character mark is cut and a
    // newline that ends the text survives: "a\n\n<END>\n" gives "a\n".
    std::string s = read_until("\n<END>\n", std::chrono::seconds(5));
    return s.size() >= 7 ? s.substr(0, s.size() - 7) : s;
  }

  // Waits until the text equals `expected` (or the time is up) and answers what arrived last.
  std::string wait_for(const std::string& expected, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
      got = text();
      if (got == expected) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }

  void clear() {
    send("clear\n");
    // Takes the reply out of the pipe, so that the next dump does not begin with this end mark.
    read_until("<END>\n", std::chrono::seconds(5));
  }

 private:
  void send(const std::string& line) { [[maybe_unused]] auto n = write(in_, line.data(), line.size()); }

  std::string read_until(const std::string& end, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (buffer_.find(end) == std::string::npos) {
      // Worked out anew on each pass, so the limit covers the whole wait and not each chunk.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    auto at = buffer_.find(end);
    if (at == std::string::npos) return std::exchange(buffer_, {});
    std::string got = buffer_.substr(0, at + end.size());
    buffer_.erase(0, at + end.size());
    return got;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string window_;
  bool activated_ = false;
  std::string buffer_;
};

// Runs a shell command and answers its standard output.
inline std::string command_output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace vorsaline::testing
