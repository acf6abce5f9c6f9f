#pragma once
// Unix signals: SIGUSR1 and SIGUSR2 toggle a dictation, SIGTERM, SIGINT and SIGHUP quit the
// ordinary way. Signal handlers only record the arrival in a pipe; threads of their own read the
// numbers and act on them.
#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "src/base/result.h"
#include "src/base/scheduler.h"
#include "src/ipc/dispatcher.h"

namespace vorsaline::signal_handle {

// Signals whose arrivals a thread can wait for, in order.
class SignalSet {
 public:
  static Result<std::unique_ptr<SignalSet>> create(std::initializer_list<int> signals);
  ~SignalSet();
  SignalSet(const SignalSet&) = delete;
  SignalSet& operator=(const SignalSet&) = delete;
  // The next signal number; none once the set is closed.
  std::optional<int> wait();
  // Ends the waiting: wait() answers none from now on.
  void close();

 private:
  SignalSet() = default;
  int read_fd_ = -1;
  int write_fd_ = -1;
  std::atomic<bool> closed_{false};
  std::vector<int> signals_;
};

// The transcription coordinator's entry for a press from outside, kept in the managed state
// under "TranscriptionCoordinator": a single press of the binding, with the source text in place
// of a key chord ("CLI", "SIGUSR1", "SIGUSR2").
using ToggleSender = std::function<void(std::string_view binding_id, std::string_view source)>;
inline constexpr std::string_view coordinator_state = "TranscriptionCoordinator";

// Sends the toggle when the coordinator is there; otherwise the warning, and the toggle is dropped.
void send_toggle(const ipc::ManagedState& state, std::string_view binding_id, std::string_view source);

// The binding and source of a dictation signal; none for any other number.
struct DictationSignal {
  std::string_view name;
  std::string_view binding;
};
std::optional<DictationSignal> dictation_signal(int signal);

// The dictation-signal thread's body.
void handle_signal(const ipc::ManagedState& state, SignalSet& set);

// What the termination-signal thread does with the first termination signal, besides the log line:
// note a dictation in progress, then ask the shell to exit with code 0.
struct Quit {
  std::function<void()> note_quit_during_dictation;
  std::function<void(int code)> request_exit;
  // Ends the process when the ordinary exit hangs; the timer runs on the scheduler.
  std::chrono::milliseconds watchdog = std::chrono::seconds(4);
};
void handle_termination(SignalSet& set, const Quit& quit, Scheduler& scheduler);

// Both sets with the threads that wait on them. Going away closes the sets and joins the threads.
class SignalWatchers {
 public:
  SignalWatchers(std::unique_ptr<SignalSet> dictation, std::unique_ptr<SignalSet> termination,
                 const ipc::ManagedState& state, Quit quit, Scheduler& scheduler);
  ~SignalWatchers();
  SignalWatchers(const SignalWatchers&) = delete;
  SignalWatchers& operator=(const SignalWatchers&) = delete;

 private:
  std::unique_ptr<SignalSet> dictation_;
  std::unique_ptr<SignalSet> termination_;
  std::thread dictation_thread_;
  std::thread termination_thread_;
};

// Registers both sets and starts both threads. An error only when the dictation signals cannot be
// registered: "failed to register transcription signal handlers"; without the termination set the
// dictation signals still work. The state and the scheduler outlive the watchers.
Result<std::unique_ptr<SignalWatchers>> start_signal_watchers(const ipc::ManagedState& state, Quit quit,
                                                              Scheduler& scheduler);

}  // namespace vorsaline::signal_handle
