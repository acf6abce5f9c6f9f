#pragma once
// A history entry transcribed again from its recording: the retry button of an entry, the
// overlay's Transcribe button on a take just cancelled and kept, and the background run that
// gives a kept cancelled take its words. It lives beside the take's text stage, which it runs on
// the new text, so that the cancelled-take flow and the history commands share it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/result.h"

namespace vorsaline {
class HistoryManager;
}
namespace vorsaline::managers {
class TranscriptionManager;
}

namespace vorsaline::actions {

class DictationHost;

inline constexpr std::string_view kHistoryTarget = "keffa_app_lib::commands::history";

// Reads the entry's recording, transcribes it, runs the text stage and writes the three text
// columns with `cancelled` cleared; emits `Updated` with the row as stored. Returns the
// post-processed text when there is one, else the new transcription. Every failure before the
// write leaves the row as it was.
Result<std::string> retranscribe_history_entry(DictationHost& app, const HistoryManager& history,
                                               std::shared_ptr<managers::TranscriptionManager> transcription,
                                               std::int64_t id);

}  // namespace vorsaline::actions
