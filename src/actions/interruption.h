#pragma once
// How a take was cut off (a lost or silent microphone, the program closed mid-take), and what
// happens to the words of such a take: they go to the clipboard, never into the focused field.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio_host.h"
#include "src/base/clock.h"

namespace vorsaline {
class Scheduler;
}
namespace vorsaline::actions {
class DictationHost;
}
namespace vorsaline::dictation_journal {
struct RecoveredDictation;
}

namespace vorsaline::interruption {

inline constexpr std::string_view kTarget = "keffa_app_lib::interruption";

enum class InterruptionCause : std::uint8_t { MicLost = 1, Relaunch = 2, MicSilent = 3 };

std::string_view cause_name(InterruptionCause cause);    // "MicLost", "Relaunch", "MicSilent"
std::string_view cause_value(InterruptionCause cause);   // "mic_lost", "relaunch", "mic_silent"
// The notice when nothing was captured: "interrupted_empty", "interrupted_empty_quit", "mic_silent".
std::string_view empty_notice(InterruptionCause cause);

// The current take's interruption, lock-free; one per dictation flow. The times are milliseconds
// of the state's monotonic clock, so a wall-clock step during a take cannot look like a silent
// microphone.
struct InterruptionState {
  explicit InterruptionState(const Clock& clock = system_clock()) : clock_(clock) {}

  std::atomic<std::uint8_t> cause{0};  // 0 none, else the cause's value
  std::atomic<std::uint64_t> take_started_at_ms{0};
  std::atomic<std::uint64_t> mic_start_ms{0};
  std::atomic<std::uint64_t> last_frame_at_ms{0};
  std::atomic<std::uint64_t> last_signal_at_ms{0};
  // A quit during a take is noted once, however many ways the quit arrives.
  std::atomic<bool> quit_noted{false};

  void set_cause(InterruptionCause value);
  void clear_cause();
  // Reads and clears the cause in one exchange, so only one of the take's task and its paste stage
  // acts on it.
  std::optional<InterruptionCause> take_cause();

  // The capture's hooks: every frame's levels, and its signal level (0 for exact zeros).
  void note_frame();
  void note_signal(float level);

  // The clock's reading in whole milliseconds, the unit of every time above.
  std::uint64_t now_ms() const;

 private:
  const Clock& clock_;
};

// The microphone watch of one take: its binding, its generation (the recording manager's stop
// counter right after the take's recording began) and its start on the state's clock.
struct WatchContext {
  std::string binding_id;
  std::uint64_t generation = 0;
  std::uint64_t take_started_at_ms = 0;
};

// How long a take may hear only exact zeros from its start before the microphone counts as silent:
// 8 s for a Bluetooth headset, which can take that long to send sound, 3 s for the rest.
std::chrono::milliseconds silent_grace(platform::MicKind kind);

// Started with the take's recording: finds out what kind of microphone records, then looks every
// 400 ms (on the host's timers) until the take ends. A failed stream, no audio for 2 s, only exact
// zeros from the start for the kind's grace, or exact zeros for 5 s after speech on a physical
// microphone (elsewhere they may be a noise gate) end the take: the cause is stored, the alert
// plays and the coordinator gets the programmatic press "mic-lost" or "mic-silent".
void check_take_end(actions::DictationHost& app, WatchContext context);

// The words of an interrupted take: to the clipboard with the "interrupted" notice and the
// `dictation-interrupted` event; nothing captured gives the cause's own notice.
void copy_interrupted_text(actions::DictationHost& app, const std::string& text, InterruptionCause cause);

// A take cut off in this run whose stop brought no samples, its journal entry already taken:
// finished from the journal, its words to the clipboard; a failure says nothing was captured.
void finish_interrupted_take(actions::DictationHost& app, const std::string& entry, InterruptionCause cause);

// Start-up: of the dictations the last run left behind, those started less than 901 s ago (by the
// host's wall clock; one dated in the future is left alone) are finished 1.5 s from now on the
// scheduler. Older ones stay listed for the settings window.
void spawn_finish_interrupted(std::weak_ptr<actions::DictationHost> app, Scheduler& scheduler,
                              std::vector<dictation_journal::RecoveredDictation> entries);
// Finishes each in order, plays the alert and copies their words together, a blank line between
// them, as a dictation the quit interrupted.
void finish_interrupted_from_last_run(actions::DictationHost& app,
                                      const std::vector<dictation_journal::RecoveredDictation>& entries);

// A quit while a take records, from the exit request or a termination signal, once per process:
// the journal's WAV is made complete and the alert is heard before the process ends; the next
// start finishes the take.
void note_quit_during_dictation(actions::DictationHost& app);

}  // namespace vorsaline::interruption
