#pragma once
// Living with secret focus: a password field with the focus, or another client's keyboard grab,
// is this desktop's counterpart of a secure event input. A monitor thread watches it once a
// second; once it has lasted 3 s while the own key backend runs, the key-chord bindings get
// shadow copies in the desktop's global-shortcut facility, and lose them when it ends. The state
// goes to the page as `secure-input-changed` and `get_secure_input_status`. The keyboard
// diagnostic lives here too.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keys/listener.h"
#include "src/base/clock.h"
#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/base/scheduler.h"
#include "src/focused_text.h"
#include "src/settings/records.h"

namespace vorsaline::shortcut {
class ShortcutApp;
}

namespace vorsaline::ipc {
class Dispatcher;
}

namespace vorsaline::secure_input {

inline constexpr std::chrono::seconds kSustainedAfter{3};

struct SecureInputHolder {
  std::string name;
  std::int32_t pid = 0;
  bool operator==(const SecureInputHolder&) const = default;
};

struct SecureInputFallback {
  std::vector<settings::ShortcutBinding> shadows;  // as registered, current_binding the chord used
  std::vector<std::string> covered;
  std::vector<std::string> degraded;
  std::vector<std::string> uncovered;
};

struct SecureInputState {
  std::atomic<bool> enabled{false};
  std::atomic<bool> sustained{false};
  std::atomic<bool> recorder_blocked{false};
  std::atomic<bool> take_active{false};
  std::mutex enabled_since_mutex;
  std::optional<Clock::Monotonic> enabled_since;
  std::mutex holder_mutex;
  std::optional<SecureInputHolder> holder;
  std::mutex fallback_mutex;
  SecureInputFallback fallback;
  std::mutex reconcile_lock;
};

struct SecureInputStatus {
  bool enabled = false;
  bool sustained = false;
  std::optional<std::int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  bool fallback_active = false;
  std::vector<std::string> covered_bindings;
  std::vector<std::string> degraded_bindings;
  std::vector<std::string> uncovered_bindings;
  bool recorder_blocked = false;
  OrderedJson to_json() const;
};

// The application process's name: /proc/<pid>/comm (no tool is run for it).
std::optional<std::string> process_name(std::int32_t pid);

class SecureInput {
 public:
  // `refresh_tray` brings the tray's warning up to date; `probes` answer what is secret. The
  // monitor and the re-registrations run on the scheduler, on its clock; its owner ends them before
  // this goes.
  SecureInput(shortcut::ShortcutApp& app, focused_text::Probes& probes, std::function<void()> refresh_tray,
              Scheduler& scheduler);
  ~SecureInput();

  SecureInputState& state() { return state_; }

  // One pass of the monitor (it runs once a second).
  void poll();
  // Starts the monitor once.
  void start_monitor();
  Scheduler& scheduler() { return scheduler_; }

  // Who makes the focus secret: the application of the focused password field. A grab does not
  // say whose it is.
  std::optional<SecureInputHolder> find_secure_input_holder();
  void reconcile_fallback();
  // The dictation flow, at a take's start and end: the cancel binding's shadow follows the take.
  void take_started();
  void reset_after_take();
  SecureInputStatus status_snapshot();
  void emit_secure_input_changed();

 private:
  shortcut::ShortcutApp& app_;
  focused_text::Probes& probes_;
  std::function<void()> refresh_tray_;
  Scheduler& scheduler_;
  SecureInputState state_;
  std::once_flag monitor_once_;
  std::atomic<Scheduler::TimerId> monitor_{0};
};

// The keyboard diagnostic: how many key events reached the program while it listened, never
// which keys.
struct KeyboardDiagnosticReport {
  bool secure_input_enabled = false;
  std::optional<std::int32_t> culprit_pid;
  std::optional<std::string> culprit_name;
  std::uint32_t key_down = 0;
  std::uint32_t key_up = 0;
  std::uint32_t flags_changed = 0;
  std::uint32_t mouse = 0;
  std::uint32_t duration_ms = 0;
  OrderedJson to_json() const;
};

// 3 to 30 seconds; 10 when not given.
std::chrono::seconds diagnostic_duration(std::optional<std::uint32_t> duration_secs);

// Listens with a raw listener of its own for the given time. Fails with "Failed to create keyboard
// listener: {}".
Result<KeyboardDiagnosticReport> keyboard_diagnostic_listener(const keffa_keys::ListenerFactory& listeners,
                                                              SecureInput& secure_input, std::chrono::seconds listen,
                                                              const Clock& clock = system_clock());

// Registers `get_secure_input_status` and `run_keyboard_diagnostic`.
Status register_secure_input_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<SecureInput> secure_input,
                                      keffa_keys::ListenerFactory listeners);

}  // namespace vorsaline::secure_input
