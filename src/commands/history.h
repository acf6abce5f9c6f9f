#pragma once
// The history commands of the front end, as plain functions over the managed history manager. The
// command dispatcher registers them under these names with their arguments by name
// (get_audio_file_path takes "fileName"; save_transcript takes "path", "title", "text",
// "segments") and answers the error text of a failure.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/managers/history.h"
#include "src/transcript_export.h"

namespace vorsaline::commands {

// Newest first; a limit is capped at 100, and a cursor (an id) only applies together with a limit.
Result<PaginatedHistory> get_history_entries(const HistoryManager& history, std::optional<std::int64_t> cursor,
                                             std::optional<std::uint64_t> limit);

Status toggle_history_entry_saved(const HistoryManager& history, std::int64_t id);

// Removes the row, then its recording unless another row still names it. An unknown id succeeds.
Status delete_history_entry(const HistoryManager& history, std::int64_t id);

// The recording's full path; "Invalid file path" unless file_name is a plain file name.
Result<std::string> get_audio_file_path(const HistoryManager& history, std::string_view file_name);

// Stores the period in the settings and runs the cleanup; only the cleanup's failure is reported.
Status update_recording_retention_period(const HistoryManager& history, std::string_view period);
Status update_history_limit(const HistoryManager& history, std::uint64_t limit);

// Writes a transcript in the format of the path's extension.
Status save_transcript(std::string_view path, std::string_view title, std::string_view text,
                       const std::vector<TimedSegment>& segments);

}  // namespace vorsaline::commands

namespace vorsaline::ipc {
class Dispatcher;
class EventSink;
}  // namespace vorsaline::ipc
namespace vorsaline::actions {
class DictationHost;
}

namespace vorsaline::commands {

// Opens the history in app_data_dir over the settings store, hands it to the dispatcher as the
// managed state "historyManager" (its changes go to events as history-update-payload) and
// registers the history commands. A history that cannot be opened (damaged, of a newer version,
// locked, on a full disk) is logged and left untouched: "historyManager" is then managed empty,
// and the commands are registered all the same and answer why history is not available. Only a
// failed registration is an error.
Status register_history_commands(ipc::Dispatcher& dispatcher, ipc::EventSink& events,
                                 const std::filesystem::path& app_data_dir);

// Transcribes the entry's recording again; the new texts arrive through the `Updated` event.
Status retry_history_entry_transcription(actions::DictationHost& app, std::int64_t id);

// The take last cancelled and kept in this run, transcribed with the overlay showing
// "transcribing"; the words go to the clipboard (the person may be anywhere by now) with the
// notice "copied".
Status transcribe_cancelled_take(actions::DictationHost& app);

// `retry_history_entry_transcription` and `transcribe_cancelled_take`, over the dictation flow's
// managers, which the history commands registered above do not reach.
Status register_retranscription_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<actions::DictationHost> app);

}  // namespace vorsaline::commands
