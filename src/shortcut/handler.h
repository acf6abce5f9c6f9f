#pragma once
// The single entry point through which a press or release of a binding reaches the rest of the
// program: the three dictation bindings go to the transcription coordinator, every other binding
// to its action; the cancel binding is guarded against one stray press on a long take.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/settings/app_settings.h"

namespace vorsaline::shortcut {

inline constexpr std::string_view kHandlerTarget = "keffa_app_lib::shortcut::handler";

// "transcribe", "transcribe_with_post_process" or "transcribe_command", compared byte for byte.
bool is_dictation_binding(std::string_view binding_id);

// The settings record's types: one binding, the activation a dictation binding uses.
using ShortcutActivation = settings::ShortcutActivation;
using ShortcutBinding = settings::ShortcutBinding;

// A duration split as the coordinator takes it.
struct HoldThreshold {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend bool operator==(const HoldThreshold&, const HoldThreshold&) = default;
};
HoldThreshold hold_threshold_from_ms(std::uint64_t ms);

// One edge of a dictation binding for the coordinator.
struct ShortcutInput {
  std::string binding_id;
  std::string shortcut;
  bool pressed = false;
  ShortcutActivation activation = ShortcutActivation::hold_or_toggle;
  HoldThreshold hold_threshold;
  bool programmatic = false;  // true only for requests that do not come from a key
  friend bool operator==(const ShortcutInput&, const ShortcutInput&) = default;
};

// What dispatch and the key backends ask of the transcription coordinator.
class TranscriptionCoordinator {
 public:
  virtual ~TranscriptionCoordinator() = default;
  // Hands an edge to the coordinator's channel; the coordinator reports a closed channel itself.
  virtual void send_input(ShortcutInput input) = 0;
  // Throws away the take that a modifier trigger's press began; false when the channel is closed.
  virtual bool send_discard(std::string binding_id) = 0;
};

class ShortcutHost;

// An entry of the action table.
class ShortcutAction {
 public:
  virtual ~ShortcutAction() = default;
  virtual void start(ShortcutHost& app, std::string_view binding_id, std::string_view shortcut) = 0;
  virtual void stop(ShortcutHost& app, std::string_view binding_id, std::string_view shortcut) = 0;
};

// Guards the cancel binding: on a take of 10 s or more the first press only arms, and a second
// press within 3 s of it cancels. One record per application, shared by every key-delivery thread.
class CancelGuard {
 public:
  static constexpr std::chrono::seconds kLongTake{10};
  static constexpr std::chrono::seconds kConfirmWindow{3};

  // The start of every take; also forgets an armed press that was never confirmed.
  void take_started(Clock::Monotonic now);
  // Whether a cancel press during a recording goes through; a held-back press arms the guard.
  bool admit_press(Clock::Monotonic now);

  std::optional<Clock::Monotonic> armed_at() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Clock::Monotonic> take_started_at_;
  std::optional<Clock::Monotonic> armed_at_;
};

// The application as dispatch sees it.
class ShortcutHost {
 public:
  virtual ~ShortcutHost() = default;
  // The settings record, read afresh on every call.
  virtual settings::AppSettings shortcut_settings() = 0;
  // The managed coordinator, or null before the shell manages one.
  virtual TranscriptionCoordinator* coordinator() = 0;
  // The action table's entry for a binding id, or null.
  virtual ShortcutAction* action(std::string_view binding_id) = 0;
  virtual bool is_recording() = 0;
  virtual bool overlay_available() = 0;
  // Queues a job on the main thread without waiting; false when it could not be queued.
  virtual bool post_to_main_thread(std::function<void()> job) = 0;
  // Emits "overlay-cancel-armed" with the cancel key's label to the overlay windows; main thread.
  virtual void emit_cancel_armed(const std::string& label) = 0;
  virtual CancelGuard& cancel_guard() = 0;
  virtual const Clock& clock() = 0;
  // Dictation triggers that turned into ordinary chords. A take's start reads it before its start
  // feedback and stays quiet when it moved.
  virtual std::atomic<std::uint64_t>& modifier_chord_count() = 0;
};

void handle_shortcut_event(ShortcutHost& app, std::string_view binding_id, std::string_view shortcut, bool pressed);

}  // namespace vorsaline::shortcut
