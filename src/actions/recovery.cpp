#include "src/actions/recovery.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "src/actions/dictation_host.h"
#include "src/actions/text_stage.h"
#include "src/audio_toolkit/audio/utils.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/dictation_journal.h"
#include "src/managers/transcription.h"

namespace vorsaline::recovery {

namespace {

namespace fs = std::filesystem;

// Moves the journal's WAV onto the reserved recording file (ours, created empty and exclusively,
// so replacing it takes nothing from anyone); across file systems it is copied, then removed.
Status move_audio(const fs::path& from, const fs::path& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0) return {};
  if (errno != EXDEV) return fail(std::error_code(errno, std::generic_category()).message());
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (ec) return fail(ec.message());
  fs::remove(from, ec);
  return {};
}

}  // namespace

Result<HistoryEntry> recover_dictation(actions::DictationHost& app, std::string_view id) {
  auto journal = app.journal();
  auto history = app.history_manager();
  if (!journal) return fail("there is no interrupted dictation with that id");
  // Finishing one makes it a history entry: without history it stays in the journal.
  if (!history) return fail("history is not available in this run, so the dictation stays in the journal");
  std::optional<dictation_journal::RecoveredDictation> entry;
  for (auto& d : journal->list_interrupted())
    if (d.id == id) entry = std::move(d);
  if (!entry) return fail("there is no interrupted dictation with that id");

  std::string words;
  if (entry->text) {
    words = *entry->text;
  } else {
    auto wav = journal->find_interrupted(id);
    if (!wav) return fail(wav.error());
    auto samples = audio_toolkit::audio::utils::read_wav_samples(*wav);
    if (!samples) return fail(fmt::format("that recording could not be read: {}", samples.error()));
    if (samples->empty()) return fail("that recording has no audio in it");
    auto tm = app.transcription_manager();
    if (!tm) return fail("the transcription task stopped: no transcription manager");
    tm->initiate_model_load();
    auto text = managers::transcribe_blocking_task(tm, std::move(*samples));
    if (!text) return fail(text.error());
    words = actions::post_process_take(app, std::nullopt, *text, {}, false, false).text;
  }
  if (trim_unicode_space(words).empty()) return fail("there are no words in that recording");

  std::string file_name = fmt::format("vorsaline-{}.wav", entry->started_at);
  bool audio_moved = false;
  if (auto wav = journal->find_interrupted(id)) {
    // An existing recording of the same second keeps its file: this one gets "-2", "-3", ...
    auto reserved = history->reserve_recording_file(entry->started_at, false);
    Status moved = reserved ? move_audio(*wav, history->recordings_dir() / *reserved) : Status(fail(reserved.error()));
    if (moved) {
      file_name = *reserved;
      audio_moved = true;
    } else {
      log::warn(kTarget, "[recovery] could not move the audio of {}: {}", id, moved.error());
      if (reserved) {
        std::error_code ec;
        fs::remove(history->recordings_dir() / *reserved, ec);
      }
    }
  }
  auto saved = history->save_entry(file_name, words, false, std::nullopt, std::nullopt, false, std::nullopt);
  if (!saved) {
    if (audio_moved) {
      // The journal entry is the take's only listing: its audio goes back there.
      std::error_code ec;
      if (auto wav_back = journal->dir() / (std::string(id) + ".wav"); !fs::exists(wav_back, ec))
        (void)move_audio(history->recordings_dir() / file_name, wav_back);
    }
    return fail(saved.error());
  }
  if (auto st = app.write_clipboard_text(words); !st)
    log::error(kTarget, "[recovery] could not copy the recovered text: {}", st.error());
  // The journal's copy is the only audio when the move failed, so the entry stays for another try.
  if (audio_moved || !journal->find_interrupted(id)) {
    if (auto st = journal->discard(id); !st)
      log::warn(kTarget, "[recovery] could not clear {} from the journal: {}", id, st.error());
  }
  return *saved;
}

}  // namespace vorsaline::recovery
