/*
 * Runs a stored recording through transcription and the text stage again and rewrites its history
 * row. The work goes strictly forward: load the row, read the WAV, transcribe, process the text,
 * write, read the row back and announce it. Each step that fails returns its error at once, and
 * since the single UPDATE comes after all the slow work, the old texts survive any earlier
 * failure.
 */
#include "src/actions/retranscription.h"

#include <exception>

#include <fmt/format.h>

#include "src/actions/text_stage.h"
#include "src/audio_toolkit/audio/utils.h"
#include "src/base/logging.h"
#include "src/managers/history.h"
#include "src/managers/transcription.h"

namespace vorsaline::actions {

namespace {

Result<std::string> transcribe_samples(std::shared_ptr<managers::TranscriptionManager> transcription,
                                       std::vector<float> samples) {
  // An exception from the transcription becomes an ordinary error, so the caller has one failure
  // path.
  try {
    return managers::transcribe_blocking_task(std::move(transcription), std::move(samples));
  } catch (const std::exception& e) {
    return fail(fmt::format("Transcription task panicked: {}", e.what()));
  }
}

// The three text columns and the flag; a cancelled take becomes an ordinary entry. False when no
// row has the id any more.
Result<bool> write_texts(const HistoryManager& history, std::int64_t id, const std::string& transcription,
                         const TextStageResult& stage) {
  auto db = history.get_connection();
  if (!db) return fail(db.error());
  auto stmt = db->prepare(
      "UPDATE transcription_history SET transcription_text = ?1, post_processed_text = ?2, "
      "post_process_prompt = ?3, cancelled = 0 WHERE id = ?4");
  if (!stmt) return fail(stmt.error());
  Status st = stmt->bind(1, std::string_view(transcription));
  if (st) st = stmt->bind(2, stage.post_processed_text);
  if (st) st = stmt->bind(3, stage.post_process_prompt);
  if (st) st = stmt->bind(4, id);
  if (st) st = stmt->run();
  if (!st) return fail(st.error());
  // Zero changed rows means the entry was deleted while the transcription ran; the caller reports
  // it as not found.
  return db->changes() > 0;
}

}  // namespace

Result<std::string> retranscribe_history_entry(DictationHost& app, const HistoryManager& history,
                                               std::shared_ptr<managers::TranscriptionManager> transcription,
                                               std::int64_t id) {
  auto found = history.get_entry_by_id(id);
  if (!found) return fail(found.error());
  if (!*found) return fail(fmt::format("History entry {} not found", id));
  const HistoryEntry entry = std::move(**found);

  // The row's name is joined to the recordings folder only when it stays inside it.
  if (!is_bare_file_name(entry.file_name))
    return fail(fmt::format("Failed to load audio: {} is not a plain file name", entry.file_name));
  auto samples = audio_toolkit::audio::utils::read_wav_samples(history.recordings_dir() / entry.file_name);
  if (!samples) return fail(fmt::format("Failed to load audio: {}", samples.error()));
  if (samples->empty()) return fail("Recording has no audio samples");

  // Must come before the next line, which moves the manager pointer away.
  transcription->initiate_model_load();
  auto text = transcribe_samples(std::move(transcription), std::move(*samples));
  if (!text) return fail(text.error());
  // Stops before the write, so a silent result does not replace the words the row already has.
  if (text->empty()) return fail("Recording contains no speech");

  // Without a take span the text stage treats this as not live: no command is sent, no wrap is
  // added, and the pending override and remembered application are left for the next dictation.
  const TextStageResult stage =
      post_process_take(app, std::nullopt, *text, {}, entry.post_process_requested, false);
  auto written = write_texts(history, id, *text, stage);
  if (!written) return fail(written.error());
  if (!*written) return fail(fmt::format("History entry {} not found", id));

  // Read again so that the event carries the row as stored, including the columns not written
  // here.
  auto updated = history.get_entry_by_id(id);
  if (!updated) return fail(updated.error());
  if (!*updated) return fail(fmt::format("History entry {} not found", id));
  log::debug(kHistoryTarget, "Updated transcription for history entry {}", id);
  if (auto st = history.emit_history_update(HistoryUpdatePayload{HistoryUpdatePayload::Updated{**updated}}); !st)
    log::error(kHistoryTarget, "Failed to emit history-updated event: {}", st.error());
  return stage.post_processed_text ? *stage.post_processed_text : *text;
}

}  // namespace vorsaline::actions
