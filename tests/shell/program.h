#pragma once
// The program under test as a person starts it: the real `vorsaline` (and the invoke tool) with
// fresh XDG folders and runtime directory of its own, its log read back from its logs folder.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/file_util.h"
#include "tests/support/fixtures.h"

extern char** environ;

namespace vorsaline::testing {

class Program {
 public:
  explicit Program(const std::filesystem::path& root) : root_(root) {
    std::filesystem::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (v.starts_with("XDG_") || v.starts_with("SPDLOG_")) continue;
      env_.emplace_back(v);
    }
    // The session's sound server stays reachable from the program's own runtime folder.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && !std::getenv("PULSE_SERVER"))
      env_.push_back(std::string("PULSE_SERVER=unix:") + runtime + "/pulse/native");
    for (auto [name, sub] : {std::pair{"XDG_DATA_HOME", "data"}, {"XDG_CONFIG_HOME", "config"},
                             {"XDG_CACHE_HOME", "cache"}, {"XDG_STATE_HOME", "state"}, {"XDG_RUNTIME_DIR", "run"}}) {
      std::filesystem::create_directories(root / sub);
      env_.push_back(std::string(name) + "=" + (root / sub).string());
    }
  }
  // Starts bin/<executable> with the arguments; standard output and error go to out_file when one
  // is named.
  pid_t start(std::vector<std::string> args, const std::string& executable = "vorsaline",
              const std::optional<std::filesystem::path>& out_file = std::nullopt) {
    std::string exe = (build_dir() / "bin" / executable).string();
    args.insert(args.begin(), exe);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_file) {
      posix_spawn_file_actions_addopen(&actions, 1, out_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
  }
  // Runs the invoke tool on the same folders: one command, its JSON answer line.
  std::string invoke(const std::string& command, const std::string& json_args = "{}") {
    const auto out = root_ / "invoke.out";
    pid_t pid = start({command, json_args}, "vorsaline-invoke", out);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return read_file(out).value_or("");
  }
  std::filesystem::path data() const { return root_ / "data" / "com.tollmere.vorsaline"; }
  std::string log() const {
    std::string all;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ / "state"))
      if (entry.path().filename() == "keffa.log") all += read_file(entry.path()).value_or("");
    return all;
  }
  bool wait_for_log(std::string_view text, std::chrono::seconds limit) const {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(100)))
      if (log().find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::filesystem::path root_;
  std::vector<std::string> env_;
};

// The exit status of a child within the limit; none if it is still running.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return std::nullopt;
}

// Whether the condition comes to hold within the limit, asked every 100 ms.
template <typename F>
bool eventually(F&& holds, std::chrono::seconds limit) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    if (holds()) return true;
  return holds();
}

// Ends a child still running when the test leaves (also on a failed assertion).
struct Reap {
  pid_t pid;
  ~Reap() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace vorsaline::testing
