#pragma once
// How a take was cut off (a lost or silent microphone, the program closed mid-take), and what
// happens to the words of such a take: they go to the clipboard, never into the focused field.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorsaline::actions {
class DictationHost;
}

namespace vorsaline::interruption {

inline constexpr std::string_view kTarget = "keffa_app_lib::interruption";

enum class InterruptionCause : std::uint8_t { MicLost = 1, Relaunch = 2, MicSilent = 3 };

std::string_view cause_name(InterruptionCause cause);    // "MicLost", "Relaunch", "MicSilent"
std::string_view cause_value(InterruptionCause cause);   // "mic_lost", "relaunch", "mic_silent"
// The notice when nothing was captured: "interrupted_empty", "interrupted_empty_quit", "mic_silent".
std::string_view empty_notice(InterruptionCause cause);

// Monotonic milliseconds, the clock of every time below.
std::uint64_t now_ms();

// The current take's interruption, lock-free; one per dictation flow. The times are milliseconds
// of the monotonic clock, so a wall-clock step during a take cannot look like a silent microphone.
struct InterruptionState {
  std::atomic<std::uint8_t> cause{0};  // 0 none, else the cause's value
  std::atomic<std::uint64_t> take_started_at_ms{0};
  std::atomic<std::uint64_t> mic_start_ms{0};
  std::atomic<std::uint64_t> last_frame_at_ms{0};
  std::atomic<std::uint64_t> last_signal_at_ms{0};

  void set_cause(InterruptionCause value);
  void clear_cause();
  // Reads and clears the cause in one exchange, so only one of the take's task and its paste stage
  // acts on it.
  std::optional<InterruptionCause> take_cause();

  // The capture's hooks: every frame's levels, and its signal level (0 for exact zeros).
  void note_frame();
  void note_signal(float level);
};

// The words of an interrupted take: to the clipboard with the "interrupted" notice and the
// `dictation-interrupted` event; nothing captured gives the cause's own notice.
void copy_interrupted_text(actions::DictationHost& app, const std::string& text, InterruptionCause cause);

}  // namespace vorsaline::interruption
