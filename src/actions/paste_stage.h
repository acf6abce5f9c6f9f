#pragma once
// The last step of a take on the main thread: paste its words into the focused application (or
// rescue them to the clipboard, or take the previous dictation back for "scratch that"), and the
// undo key that takes the last paste back with Ctrl+Z.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>

#include "src/actions/dictation_host.h"
#include "src/actions/text_stage.h"
#include "src/base/clock.h"

namespace vorsaline::actions {

struct PasteStageInput {
  std::string text;  // the take's final text, never empty
  bool scratched = false;  // the whole take was "scratch that"
  FormattingNotice formatting_notice = FormattingNotice::Nothing;
  TextSource text_source = TextSource::Dictation;
  Clock::Monotonic posted_at{};  // when the take's task posted the stage, on the host's clock
  // The recording manager's cancel generation as the take's stop saw it, and a reading of the
  // current one; a difference means the take was cancelled meanwhile. No reader: not cancelled.
  std::uint64_t cancel_generation = 0;
  std::function<std::uint64_t()> current_cancel_generation;
};

// Main thread: delivers the take's text, or takes the previous dictation back.
void paste_stage(DictationHost& host, PasteStageInput input);

// The last paste that succeeded in this run, with the application it went to and when.
struct LastPaste {
  std::string text;
  std::optional<pid_t> pid;  // absent when no application could be told in front
  Clock::Monotonic pasted_at{};
};

// An undo older than this is refused, as the take-back refuses an old paste.
inline constexpr std::chrono::seconds kUndoMaxAge{300};

// The undo key's press: posts Ctrl+Z to the main thread when the last paste may still be taken
// back that way (it went to the application in front, at most 300 s ago, and that is no terminal,
// where Ctrl+Z would suspend the person's job).
void undo_last_insertion(DictationHost& host);

// Main thread: presses Ctrl+Z once; empties the last paste when the keys went out.
void send_undo_chord(DictationHost& host, std::size_t chars);

}  // namespace vorsaline::actions
