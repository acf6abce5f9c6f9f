#pragma once
// The body that turns one finished take into delivered text: it stops the recording, completes the
// journal's audio, saves the take's recording, transcribes it, runs the text stage, stores the take
// in history and hands the text to the paste stage on the main thread. Cancelled, empty and failed
// takes each end their own way; every way ends by telling the coordinator that the pipeline drained.
#include <cstdint>
#include <optional>
#include <string>

#include "src/transcription_coordinator.h"

namespace vorsaline::actions {

class DictationHost;

struct TakeSpan {
  transcription_coordinator::LocalDateTime started;
  transcription_coordinator::LocalDateTime stopped;
};

// What the stop hands to the task, moved into it.
struct TranscriptionHandover {
  std::string binding_id;
  bool post_process = false;
  bool command = false;
  bool streamed = false;
  std::uint64_t cancel_generation = 0;
  std::optional<TakeSpan> timing;
};

// Emits `stream-phase-event` {"phase":"working","kind":"transcribing"|"polishing"}.
void emit_working_phase(DictationHost& app, bool polishing);

void transcription_task(DictationHost& app, TranscriptionHandover handover);

}  // namespace vorsaline::actions
