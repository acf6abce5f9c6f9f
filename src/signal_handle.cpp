/*
 * Carries signals out of handler context through a pipe, so that the real work runs on ordinary
 * threads. The handler writes the signal number as one byte, and a waiting thread reads it and
 * either toggles a dictation or starts the exit. Each set owns its pipe, and a table shared by the
 * process tells the handler which pipe a signal goes to. To stop, a set is closed first, then its
 * thread joined, and only then is the set destroyed.
 */
#include "src/signal_handle.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/base/runtime.h"

namespace vorsaline::signal_handle {
namespace {

constexpr std::string_view kTarget = "keffa_app_lib::signal_handle";

// The write end of the pipe of each signal's set; read by the handler.
std::atomic<int> pipe_of[NSIG];

// Runs in signal context, where only async-signal-safe calls are allowed: no logging, locking or
// allocation. write may change errno, so the interrupted code gets its own value back.
void record(int signal) {
  int saved = errno;
  int fd = (signal > 0 && signal < NSIG) ? pipe_of[signal].load() : -1;
  if (fd >= 0) {
    unsigned char n = static_cast<unsigned char>(signal);
    (void)!::write(fd, &n, 1);
  }
  errno = saved;
}

}  // namespace

// On failure the half-built set is destroyed, which closes the pipe and puts the signals already
// taken back to their default action.
Result<std::unique_ptr<SignalSet>> SignalSet::create(std::initializer_list<int> signals) {
  std::unique_ptr<SignalSet> set(new SignalSet());
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("cannot make a pipe: {}", std::strerror(errno)));
  set->read_fd_ = fds[0];
  set->write_fd_ = fds[1];
  // A full pipe drops the arrival rather than blocking the handler.
  ::fcntl(set->write_fd_, F_SETFL, O_NONBLOCK);
  for (int s : signals) {
    if (s <= 0 || s >= NSIG) return fail(fmt::format("signal {} is out of range", s));
    // Stored before the handler is installed, since a signal may arrive right after sigaction. A
    // later set naming the same signal takes over its arrivals.
    pipe_of[s].store(set->write_fd_);
    struct sigaction action {};
    action.sa_handler = record;
    sigemptyset(&action.sa_mask);
    // System calls interrupted on other threads are resumed where the system allows it, instead of
    // failing with EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(s, &action, nullptr) != 0) return fail(fmt::format("signal {}: {}", s, std::strerror(errno)));
    set->signals_.push_back(s);
  }
  return set;
}

SignalSet::~SignalSet() {
  // The handler is detached and the descriptor forgotten before the pipe closes, so later arrivals
  // are not written to a closed or reused number.
  for (int s : signals_) {
    ::signal(s, SIG_DFL);
    pipe_of[s].store(-1);
  }
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

std::optional<int> SignalSet::wait() {
  for (;;) {
    if (closed_.load()) return std::nullopt;
    unsigned char n = 0;
    ssize_t r = ::read(read_fd_, &n, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) return std::nullopt;
    // Checked again because close() may have come during the read. Arrivals still in the pipe are
    // then dropped.
    if (closed_.load()) return std::nullopt;
    // Signal numbers start at 1, which leaves 0 free as the wake byte.
    if (n == 0) continue;
    return static_cast<int>(n);
  }
}

void SignalSet::close() {
  // The flag goes up before the byte, so a reader woken by it sees the set closed. If the pipe is
  // full the byte is lost, but then the reader has something to read and wakes anyway.
  closed_.store(true);
  unsigned char wake = 0;
  (void)!::write(write_fd_, &wake, 1);
}

void send_toggle(const ipc::ManagedState& state, std::string_view binding_id, std::string_view source) {
  // Looked up on each call, so toggles begin to work as soon as the coordinator is managed. An
  // empty function is treated like a missing one, as calling it would throw.
  auto coordinator = state.get<ToggleSender>(coordinator_state);
  if (!coordinator || !*coordinator) {
    log::warn(kTarget, "TranscriptionCoordinator not initialized");
    return;
  }
  (*coordinator)(binding_id, source);
}

std::optional<DictationSignal> dictation_signal(int signal) {
  // By symbol: the numbers differ between systems.
  if (signal == SIGUSR1) return DictationSignal{"SIGUSR1", "transcribe_with_post_process"};
  if (signal == SIGUSR2) return DictationSignal{"SIGUSR2", "transcribe"};
  return std::nullopt;
}

void handle_signal(const ipc::ManagedState& state, SignalSet& set) {
  // Arrivals are handled one at a time; those that come during a toggle queue in the pipe.
  while (auto s = set.wait()) {
    auto which = dictation_signal(*s);
    if (!which) continue;
    log::debug(kTarget, "Received {}", which->name);
    send_toggle(state, which->binding, which->name);
  }
}

void handle_termination(SignalSet& set, const Quit& quit, Scheduler& scheduler) {
  // Waits only once: further termination signals are still caught, but no longer acted on.
  auto s = set.wait();
  if (!s) return;
  log::warn(kTarget, "Received termination signal {}; quitting the ordinary way", *s);
  if (quit.note_quit_during_dictation) quit.note_quit_during_dictation();
  // Armed before the exit is requested, because that request may itself hang. By default the
  // process ends 4 seconds later if it is still there. _exit skips destructors and exit handlers,
  // hence the explicit log flush.
  scheduler.run_after(quit.watchdog, [] {
    log::flush();
    ::_exit(0);
  });
  if (quit.request_exit) quit.request_exit(0);
}

SignalWatchers::SignalWatchers(std::unique_ptr<SignalSet> dictation, std::unique_ptr<SignalSet> termination,
                               const ipc::ManagedState& state, Quit quit, Scheduler& scheduler)
    : dictation_(std::move(dictation)), termination_(std::move(termination)) {
  // Started in the body, once both sets are in place, since the threads reach them through this.
  dictation_thread_ = spawn_named_thread("signals", std::string(kTarget),
                                         [this, &state] { handle_signal(state, *dictation_); });
  if (termination_) {
    termination_thread_ = spawn_named_thread("termination", std::string(kTarget),
                                             [this, quit = std::move(quit), &scheduler] {
                                               handle_termination(*termination_, quit, scheduler);
                                             });
  }
}

SignalWatchers::~SignalWatchers() {
  // Both sets close before either join; a thread blocked in its read would otherwise never end.
  // The pipes stay open until the members are destroyed, after the joins.
  dictation_->close();
  if (termination_) termination_->close();
  if (dictation_thread_.joinable()) dictation_thread_.join();
  if (termination_thread_.joinable()) termination_thread_.join();
}

Result<std::unique_ptr<SignalWatchers>> start_signal_watchers(const ipc::ManagedState& state, Quit quit,
                                                              Scheduler& scheduler) {
  auto dictation = SignalSet::create({SIGUSR1, SIGUSR2});
  if (!dictation) return fail(fmt::format("failed to register transcription signal handlers: {}", dictation.error()));
  log::debug(kTarget, "Signal handlers registered (SIGUSR1, SIGUSR2)");
  // A failure here costs only the orderly quit: the watchers get a null set and start no
  // termination thread.
  auto termination = SignalSet::create({SIGTERM, SIGINT, SIGHUP});
  std::unique_ptr<SignalSet> term;
  if (termination) term = std::move(*termination);
  else log::warn(kTarget, "Could not register termination signal handlers: {}", termination.error());
  return std::make_unique<SignalWatchers>(std::move(*dictation), std::move(term), state, std::move(quit), scheduler);
}

}  // namespace vorsaline::signal_handle
