#pragma once
// Starts the GTK window of field_window_client.cpp (text entries, a password entry, a button),
// brings it to the front and sends it commands.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/fixtures.h"
#include "tests/support/xdotool.h"

extern char** environ;

namespace vorsaline::testing {

class FieldWindow {
 public:
  FieldWindow() {
    int to_child[2], from_child[2];
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&fa, from_child[1], 1);
    std::string program = (build_dir() / "bin" / "vorsaline-field-window").string();
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(to_child[0]);
    close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    std::string ready = read_line(std::chrono::seconds(10));
    if (ready.rfind("ready ", 0) == 0) window_ = ready.substr(6);
    if (!window_.empty()) {
      activated_ = activate_window(window_);
    }
  }

  ~FieldWindow() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ >= 0) close(in_);
    if (out_ >= 0) close(out_);
  }

  bool ready() const { return pid_ > 0 && !window_.empty() && activated_; }
  pid_t pid() const { return pid_; }

  const std::string& window_id() const { return window_; }

  struct Caret {
    int x = 0, y = 0, height = 0;
  };
  // Where the text entry (or the second one) draws its caret on the screen.
  std::optional<Caret> caret(bool second = false) {
    Caret c;
    const auto answer = ask(second ? "where second" : "where");
    if (!answer || std::sscanf(answer->c_str(), "caret %d %d %d", &c.x, &c.y, &c.height) != 3) return std::nullopt;
    return c;
  }
  struct Bounds {
    int x = 0, y = 0, width = 0, height = 0;
  };
  // The button on the screen.
  std::optional<Bounds> button() {
    Bounds b;
    const auto answer = ask("bounds button");
    if (!answer || std::sscanf(answer->c_str(), "bounds %d %d %d %d", &b.x, &b.y, &b.width, &b.height) != 4)
      return std::nullopt;
    return b;
  }

  // Sends one command and waits for its "ok".
  bool command(const std::string& line) {
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return false;
    return read_line(std::chrono::seconds(5)) == "ok";
  }

 private:
  // A command with one line of answer before its "ok".
  std::optional<std::string> ask(const std::string& line) {
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return std::nullopt;
    std::string answer = read_line(std::chrono::seconds(5));
    if (read_line(std::chrono::seconds(5)) != "ok") return std::nullopt;
    return answer;
  }

  std::string read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (buffer_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
    auto at = buffer_.find('\n');
    std::string line = buffer_.substr(0, at);
    buffer_.erase(0, at + 1);
    return line;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string window_;
  bool activated_ = false;
  std::string buffer_;
};

}  // namespace vorsaline::testing
