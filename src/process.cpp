/*
 * Starts a program without a shell, feeds its input and collects its output in one poll loop, and
 * kills it on cancellation or at the deadline. The child leads its own process group, so a kill
 * also reaches descendants that stayed in that group. The loop normally ends once the child is
 * reaped and both output pipes are closed; only then is the wait status turned into an exit code
 * or signal. The path checks and the PATH search stand apart: run_process() calls none of them.
 */
#include "src/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace vorsaline {
namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Owns both descriptors, with -1 for none. Code that closes an end early must set it to -1, or the
// destructor would close that number again after it may have been reused.
struct Pipe {
  int read = -1, write = -1;
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  bool open() {
    int fds[2];
    // Close-on-exec keeps a program started by another thread from inheriting these ends, which
    // would hold off the end of file.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

// How long the pipes of a program without a time limit are drained after it ended.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

// Keeps the beginning. With a cap of 10, 8 bytes held and 5 arriving, room is 2: two bytes go in
// and truncated is set. The caller goes on reading past the cap, so the child does not stall on a
// full pipe.
void append_capped(std::string& into, bool& truncated, const char* data, std::size_t n, std::size_t cap) {
  std::size_t room = cap > into.size() ? cap - into.size() : 0;
  if (n > room) truncated = true;
  into.append(data, std::min(n, room));
}

// Keeps the end. With a cap of 10, 8 bytes held and 5 arriving, the text grows to 13 and its first
// 3 bytes are erased.
void append_tail(std::string& into, bool& truncated, const char* data, std::size_t n, std::size_t cap) {
  into.append(data, n);
  if (into.size() > cap) {
    truncated = true;
    into.erase(0, into.size() - cap);
  }
}

// Affects the calling thread only. The returned mask must go to drop_pending_sigpipe() on the same
// thread.
sigset_t block_sigpipe() {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  return old;
}

// When SIGPIPE was blocked beforehand, a pending one may belong to the caller and stays. Otherwise
// it is consumed first, since restoring the mask would deliver it.
void drop_pending_sigpipe(const sigset_t& old) {
  if (!sigismember(&old, SIGPIPE)) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    timespec zero{};
    while (sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

// The prefix is required and the words match anywhere after it, in capitals only:
// VORSALINE_API_KEY is held back, API_KEY is not.
bool is_secret_variable(std::string_view name) {
  if (!name.starts_with("VORSALINE_")) return false;
  for (std::string_view word : {"KEY", "TOKEN", "SECRET", "PASSWORD"})
    if (name.find(word) != std::string_view::npos) return true;
  return false;
}

std::vector<std::string> scrubbed_environment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (is_secret_variable(entry.substr(0, eq))) continue;
    out.emplace_back(entry);
  }
  return out;
}

// stat() follows symbolic links, so a link to an executable regular file passes.
Status check_executable(const std::string& path) {
  if (path.empty() || path.front() != '/') return fail(fmt::format("'{}' is not an absolute path", path));
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("'{}' is not a regular file", path));
  if (access(path.c_str(), X_OK) != 0) return fail(errno_text(errno));
  return {};
}

Status check_trusted_executable(const std::string& path) {
  if (auto st = check_executable(path); !st) return st;
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) return fail(errno_text(errno));
  if (st.st_uid != geteuid() && st.st_uid != 0) return fail(fmt::format("'{}' belongs to another user", path));
  // Mode 0755 passes; 0775 fails because the group may write.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail(fmt::format("'{}' may be changed by others than its owner", path));
  return {};
}

Result<std::string> find_in_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view entries = path ? path : "";
  while (!entries.empty()) {
    const auto colon = entries.find(':');
    const std::string_view dir = entries.substr(0, colon);
    entries = colon == std::string_view::npos ? std::string_view() : entries.substr(colon + 1);
    // Empty and relative entries are skipped, so the result does not depend on the current
    // directory: "/usr/bin::bin" searches /usr/bin alone.
    if (!dir.starts_with('/')) continue;
    std::string candidate = fmt::format("{}/{}", dir, name);
    struct stat st{};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return fail(errno_text(ENOENT));
}

// Fails only when a pipe or the start fails. A time-out, a cancellation or a non-zero exit is
// reported in the outcome.
Result<ProcessOutcome> run_process(const ProcessRequest& request) {
  const bool capture_errors = request.capture_output && !request.discard_errors;
  Pipe in, out, err;
  if ((request.stdin_data && !in.open()) || (request.capture_output && !out.open()) || (capture_errors && !err.open()))
    return fail(errno_text(errno));

  posix_spawn_file_actions_t actions;
  // Actions run in the order they are added: the pipe ends must be on 0 to 2 before everything
  // from 3 up is closed.
  posix_spawn_file_actions_init(&actions);
  if (request.stdin_data)
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (request.capture_output)
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  else
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (capture_errors)
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
  else
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Everything else closes in the child, whether or not it was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  // Blocked and ignored signals survive an exec, so the child gets an empty mask and default
  // handling of these four.
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Zero makes the child's pid its group id, which the killpg() calls rely on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env = scrubbed_environment();
  // Inherited entries that extra_env sets again are removed, so the child does not see two values
  // for one name. extra_env itself is not scrubbed.
  std::erase_if(env, [&](const std::string& entry) {
    return std::any_of(request.extra_env.begin(), request.extra_env.end(),
                       [&](const std::string& extra) { return name_of(extra) == name_of(entry); });
  });
  env.insert(env.end(), request.extra_env.begin(), request.extra_env.end());
  // These pointers lead into env's strings, so env must stay unchanged until the spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{request.program};
  args.insert(args.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn() returns the error number instead of setting errno.
  if (rc != 0) return fail(errno_text(rc));

  // The parent's copies of the child's ends must go, or no end of file ever arrives.
  for (int* fd : {&in.read, &out.write, &err.write}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  // A blocking write of a large input could hang while the child itself waits for its output to be
  // read.
  if (in.write >= 0) fcntl(in.write, F_SETFL, O_NONBLOCK);

  // A child that closes its input early must not end this process with SIGPIPE.
  sigset_t old_mask = block_sigpipe();
  ProcessOutcome outcome;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (request.timeout) deadline = std::chrono::steady_clock::now() + *request.timeout;
  std::size_t written = 0;
  const std::string empty;
  const std::string& input = request.stdin_data ? *request.stdin_data : empty;
  // The loop closes this end only after a write attempt or an error; empty input needs its end of
  // file at once.
  if (in.write >= 0 && input.empty()) {
    close(in.write);
    in.write = -1;
  }
  int status = 0;
  bool reaped = false;
  std::array<char, 65536> buf;

  while (true) {
    if (!reaped) {
      pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid) reaped = true;
    }
    // After the child ends, its pipes are drained until end of file, but never past the deadline
    // (a grandchild may hold them open).
    if (reaped && out.read < 0 && err.read < 0) break;
    if (request.cancelled && request.cancelled()) {
      killpg(pid, SIGKILL);
      if (!reaped) waitpid(pid, &status, 0);
      outcome.cancelled = true;
      break;
    }
    auto now = std::chrono::steady_clock::now();
    // Without a time limit, the drain period starts in the first round that finds the child
    // reaped.
    if (reaped && !deadline) deadline = now + kDrainAfterExit;
    if (deadline && now >= *deadline) {
      killpg(pid, SIGKILL);
      // A child that had already ended is not timed out: if it exited with 0 while a grandchild
      // held a pipe, the outcome keeps exit code 0 and the output so far.
      if (!reaped) {
        outcome.timed_out = true;
        waitpid(pid, &status, 0);
      }
      break;
    }
    std::vector<pollfd> fds;
    if (out.read >= 0) fds.push_back({out.read, POLLIN, 0});
    if (err.read >= 0) fds.push_back({err.read, POLLIN, 0});
    if (in.write >= 0) fds.push_back({in.write, POLLOUT, 0});
    // The short wait bounds how late an exit or a cancellation is noticed, as neither wakes
    // poll().
    long long wait_ms = reaped || !fds.empty() ? 25 : 10;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now).count();
      // The cast rounds down: 0.4 ms left would become 0 and make the loop spin, so one is added.
      wait_ms = std::min<long long>(wait_ms, left + 1);
    }
    if (fds.empty()) {
      poll(nullptr, 0, static_cast<int>(wait_ms));
      continue;
    }
    // After EINTR all revents are still zero, so the round does nothing. Other errors leave the
    // loop with the child possibly running.
    if (poll(fds.data(), fds.size(), static_cast<int>(wait_ms)) < 0 && errno != EINTR) break;
    for (auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in.write) {
        ssize_t n = write(in.write, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // A child that closes its input early just stops the writing.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size() || (p.revents & POLLERR)) {
          close(in.write);
          in.write = -1;
        }
        continue;
      }
      // A hang-up also leads here; read() then returns what is left and finally 0.
      ssize_t n = read(p.fd, buf.data(), buf.size());
      if (n > 0) {
        if (p.fd == out.read)
          append_capped(outcome.out, outcome.out_truncated, buf.data(), static_cast<std::size_t>(n), request.output_cap);
        else if (request.err_keeps_tail)
          append_tail(outcome.err, outcome.err_truncated, buf.data(), static_cast<std::size_t>(n), request.output_cap);
        else
          append_capped(outcome.err, outcome.err_truncated, buf.data(), static_cast<std::size_t>(n), request.output_cap);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        // The reference reaches the Pipe's own field, so the next round no longer polls this
        // descriptor.
        int& fd = p.fd == out.read ? out.read : err.read;
        close(fd);
        fd = -1;
      }
    }
  }
  // Reached with a running child only after poll() failed; it is killed and reaped so that no
  // zombie remains.
  if (!reaped && !outcome.timed_out && !outcome.cancelled) {
    killpg(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  drop_pending_sigpipe(old_mask);
  if (outcome.timed_out || outcome.cancelled) return outcome;
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace vorsaline
