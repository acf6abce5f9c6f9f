/*
 * Keeps cancelled takes as history rows and, if the setting asks for it, has their words
 * transcribed in the background. One entry point gets the raw samples and writes the recording
 * itself; the other gets a file name and whatever words exist already. In both, the journal's
 * discard or finish_current is reached only after save_entry has succeeded. Both then publish the
 * new row's id, and the background task works from that id alone.
 */
#include "src/actions/cancelled_take.h"

#include <chrono>
#include <filesystem>

#include "src/actions/dictation_host.h"
#include "src/actions/retranscription.h"
#include "src/actions/text_stage.h"
#include "src/audio_toolkit/audio/utils.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/dictation_journal.h"
#include "src/managers/history.h"
#include "src/managers/transcription.h"

namespace vorsaline::cancelled_take {

// The steps run from reserving a name to writing the file to saving the row, so no row is saved
// for a recording that failed to write. Each failure returns before the journal step.
void keep_cancelled_take(actions::DictationHost& app, std::vector<float> samples,
                         std::optional<std::string> journal_entry) {
  auto history = app.history_manager();
  if (!history) {
    log::warn(kTarget, "[cancelled-take] no history manager; the journal keeps the take");
    return;
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(history->clock().wall_now().time_since_epoch());
  auto name = history->reserve_recording_file(now.count(), true);
  if (!name) {
    log::error(kTarget, "[cancelled-take] could not write {}: {}; the journal keeps the take",
               history->recordings_dir().string(), name.error());
    return;
  }
  const auto path = history->recordings_dir() / *name;
  if (auto st = audio_toolkit::audio::utils::save_wav_file(path, samples); !st) {
    log::error(kTarget, "[cancelled-take] could not write {}: {}; the journal keeps the take", path.string(),
               st.error());
    // A failed write can leave part of a file behind. The error_code overload keeps a failed
    // removal from throwing.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return;
  }
  auto entry = history->save_entry(*name, "", false, std::nullopt, std::nullopt, true, std::nullopt);
  if (!entry) {
    log::error(kTarget, "[cancelled-take] could not save to history: {}; the journal keeps the take", entry.error());
    // The recording has no row to belong to now, so it is removed as well.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return;
  }
  // The integer division cuts to whole milliseconds first: 40000 samples give 2500, logged as
  // 2.5s.
  const double seconds = static_cast<double>(samples.size() * 1000 / 16000) / 1000.0;
  log::info(kTarget, "[cancelled-take] kept a cancelled take of {:.1f}s as history {}", seconds, entry->id);
  app.last_kept_cancelled_take().store(entry->id, std::memory_order_release);
  // Read once, so the notice below agrees with whether a transcription was started, even if the
  // setting changes in between.
  const bool transcribe = app.settings().transcribe_cancelled_takes;
  if (transcribe) spawn_transcribe_kept_take(app, entry->id);
  // By now history holds both row and recording. A failed discard is only logged, since the take
  // itself is kept.
  if (journal_entry) {
    if (auto journal = app.journal()) {
      if (auto st = journal->discard(*journal_entry); !st)
        log::warn(kTarget, "[cancelled-take] journal copy {} stays: {}", *journal_entry, st.error());
    }
  }
  // At 16000 samples a second this is two seconds; a shorter take is kept without a notice.
  if (samples.size() >= 32000)
    app.show_notice(transcribe ? "cancelled_kept_words" : "cancelled_kept", std::nullopt, std::chrono::seconds(8));
}

void keep_after_capture(actions::DictationHost& app, dictation_journal::Journal& journal, const std::string& file_name,
                        std::optional<std::string> words, bool recording_written) {
  // Nothing chosen for this take carries over to the next one.
  app.stamp_override().reset();
  actions::forget_front_app(app);
  // Blank words count as none, so such a take is saved only for its recording and can still be
  // transcribed.
  if (words && trim_unicode_space(*words).empty()) words.reset();
  if (!words && !recording_written) {
    journal.take_current();
    return;
  }
  auto history = app.history_manager();
  if (!history) {
    journal.take_current();
    return;
  }
  // A recording that was not written would leave the row naming a missing file: the journal's
  // copy of the audio stays for recovery then.
  auto entry = history->save_entry(file_name, words.value_or(""), false, std::nullopt, std::nullopt, true, std::nullopt);
  if (!entry) {
    log::error(kTarget, "[cancelled-take] could not save to history: {}", entry.error());
    journal.take_current();
    return;
  }
  log::info(kTarget, "[cancelled-take] kept a take cancelled after capture as history {}", entry->id);
  app.last_kept_cancelled_take().store(entry->id, std::memory_order_release);
  // Without words the recording must exist, as the early return above has dealt with the case
  // where both are missing.
  if (!words && app.settings().transcribe_cancelled_takes)
    spawn_transcribe_kept_take(app, entry->id);
  if (recording_written) {
    journal.finish_current();
  } else {
    journal.take_current();
  }
}

// The task holds app by reference, so app must outlive it; the id is copied.
void spawn_transcribe_kept_take(actions::DictationHost& app, std::int64_t id) {
  app.spawn([&app, id] { transcribe_kept_take(app, id); });
}

void transcribe_kept_take(actions::DictationHost& app, std::int64_t id) {
  auto history = app.history_manager();
  auto transcription = app.transcription_manager();
  if (!history || !transcription) {
    log::warn(kTarget, "[cancelled-take] history {}: no managers, left for the retry button", id);
    return;
  }
  // The returned text is used here only for the length in the log.
  auto text = actions::retranscribe_history_entry(app, *history, std::move(transcription), id);
  if (!text) {
    log::warn(kTarget, "[cancelled-take] history {} not transcribed: {}; left for the retry button", id, text.error());
    return;
  }
  log::info(kTarget, "[cancelled-take] history {} transcribed on its own ({} chars), not pasted", id,
            text::to_u32(*text).size());
}

}  // namespace vorsaline::cancelled_take
