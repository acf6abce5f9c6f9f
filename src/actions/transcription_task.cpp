/*
 * Carries a stopped take from the recorder to the paste stage, or to the notice that explains why
 * there is nothing to paste. run_task stops the recording, writes the audio on one thread while it
 * gets the text from the live stream or from batch, may listen a second time, runs the text stage,
 * saves to history and then posts the paste to the main thread. Cancellation is a changed
 * generation number, tested again after each long step. The journal entry stays open until history
 * or a recovery path has the take, so each early return must settle the journal, the live stream
 * if still open, and the overlay.
 */
#include "src/actions/transcription_task.h"

#include <chrono>
#include <future>
#include <thread>

#include "src/actions/action_table.h"
#include "src/actions/cancelled_take.h"
#include "src/actions/dictation_host.h"
#include "src/actions/interruption.h"
#include "src/actions/paste_stage.h"
#include "src/actions/text_stage.h"
#include "src/actions/transcribe_action.h"
#include "src/audio_toolkit/audio/utils.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/dictation_journal.h"
#include "src/keyboard_language.h"
#include "src/managers/audio.h"
#include "src/managers/history.h"
#include "src/managers/transcription.h"
#include "src/qos.h"
#include "src/second_look.h"

namespace vorsaline::actions {

namespace {

using Steady = std::chrono::steady_clock;
// Counted in samples: at the 16000 per second used further down, this is half a second. A
// cancelled take of 7999 samples is dropped, one of 8000 is kept.
constexpr std::size_t kKeepCancelledMin = 8000;
constexpr auto kStreamFinishWait = std::chrono::seconds(30);
// Takes up to this many seconds are kept for the second look.
constexpr double kSecondLookLongest = 10.0;

// Runs at the end of every path, also when something threw: the coordinator must never stay busy.
class TaskEnd {
 public:
  explicit TaskEnd(DictationHost& app) : app_(app) {}
  ~TaskEnd() {
    // The language is cleared before the coordinator is told. The other way round, a next take
    // could start and set its language, only for this reset to wipe it.
    app_.keyboard_language().reset();
    app_.notify_pipeline_drained();
  }
  TaskEnd(const TaskEnd&) = delete;
  TaskEnd& operator=(const TaskEnd&) = delete;

 private:
  DictationHost& app_;
};

// Why an empty take came back empty, as far as the microphone's timeline tells.
void diagnose_empty_take(DictationHost& app) {
  constexpr auto kLong = std::chrono::seconds(9);
  auto& s = app.interruption_state();
  // A recorded cause settles the matter; the frame and signal times below are looked at only when
  // there is none.
  if (auto cause = s.take_cause()) {
    log::warn(interruption::kTarget, "[interruption] {}: nothing had been captured", interruption::cause_name(*cause));
    app.show_notice(interruption::empty_notice(*cause), std::nullopt, kLong);
    return;
  }
  const std::uint64_t started = s.take_started_at_ms.load();
  const std::uint64_t now = s.now_ms();
  // The times are unsigned, so a start later than now would wrap to a huge value; it counts as
  // zero instead.
  const auto elapsed = std::chrono::milliseconds(now > started ? now - started : 0);
  // No frame since the start of this take. With a microphone start of 400 ms nothing is shown, as
  // the take was merely short; from one second on the slow start is named.
  if (s.last_frame_at_ms.load() < started) {
    const auto mic_start = std::chrono::milliseconds(s.mic_start_ms.load());
    if (mic_start >= std::chrono::seconds(1)) {
      log::warn(interruption::kTarget, "[interruption] the take ended before the microphone sent anything; its start took {}",
                duration_text(mic_start));
      app.show_notice("mic_slow", std::nullopt, std::chrono::seconds(5));
    }
  } else if (s.last_signal_at_ms.load() >= started) {
    // Some signal came in, so the microphone works and the take held no speech. Under 1.5 seconds
    // that passes without a notice.
    if (elapsed >= std::chrono::milliseconds(1500)) {
      log::info(interruption::kTarget, "[interruption] {} of live audio held no speech; nothing was captured",
                duration_text(elapsed));
      app.show_notice("no_speech", std::nullopt, std::chrono::seconds(5));
    }
  } else if (elapsed >= std::chrono::seconds(1)) {
    // Frames arrived but none with a signal since the start. This is the one branch that also
    // plays an alert sound.
    log::warn(interruption::kTarget, "[interruption] the microphone sent only exact zeros for {}; nothing was captured",
              duration_text(elapsed));
    app.spawn([feedback = app.feedback()] { audio_feedback::play_interrupted_alert(feedback); });
    app.show_notice("mic_silent", std::nullopt, kLong);
  }
}

// The take's transcript from its live stream, if one ran and gave text; none sends the take to
// batch. A stream that does not answer in time fails the take.
std::optional<Result<TakeTranscript>> finish_live_stream(DictationHost& app, managers::TranscriptionManager& tm) {
  // Takes the sender out of the manager. Having none means that no stream ran, and the empty
  // result sends the take to batch.
  auto sender = tm.take_live_stream();
  if (!sender) return std::nullopt;
  auto [reply_to, reply] = managers::make_live_stream_reply(app.clock());
  if (!sender->send(managers::LiveStreamMessage{managers::LiveStreamMessage::Finish{std::move(reply_to)}}))
    return std::nullopt;
  sender.reset();
  switch (reply.wait_until(app.clock().now() + kStreamFinishWait)) {
    case managers::LiveStreamReplyReceiver::Outcome::timed_out:
      // The flag is cleared here because the stream did not answer in time. The error is returned
      // as a result, not as an empty optional, so the caller does not fall back to batch.
      tm.clear_live_stream_running();
      return Result<TakeTranscript>(fail(fmt::format("Timed out waiting {}s for live transcription to finalize",
                                                     std::chrono::seconds(kStreamFinishWait).count())));
    // The stream went away without answering, which is no failure of the take: batch still has all
    // the samples.
    case managers::LiveStreamReplyReceiver::Outcome::closed: return std::nullopt;
    case managers::LiveStreamReplyReceiver::Outcome::received: break;
  }
  managers::LiveStreamReply answer = reply.take();
  auto* streamed = std::get_if<managers::LiveStreamReply::Transcript>(&answer.reply);
  if (!streamed) return std::nullopt;
  // The bundle id of the application in front goes into the clean-up of the text, so it is read
  // now, when the text is ready, and not at the start of the take.
  const auto front = app.frontmost_app();
  std::string text = managers::post_process_text_safely(streamed->text, app.effective_settings(), false,
                                                        streamed->language_source, streamed->model_languages,
                                                        front ? std::optional<std::string>(front->bundle_id) : std::nullopt);
  tm.maybe_unload_immediately("streaming transcription");
  // Blank text counts as no text, so batch hears the samples before the take is called empty.
  if (is_unicode_blank(text)) return std::nullopt;
  return Result<TakeTranscript>(TakeTranscript{std::move(text), {}});
}

// A short take that came back empty or in a script the person does not write is heard again; a
// kept second text replaces the first, whose segments then describe another text and go.
void give_second_look(DictationHost& app, managers::TranscriptionManager& tm, const HistoryManager* history,
                      const std::vector<float>& samples, bool speech_possible, TakeTranscript& transcript) {
  second_look::Sources sources;
  sources.keyboard_languages = [&app] {
    // The languages are read through a job on the main thread, since this code runs on the task's
    // own thread.
    return second_look::read_on_main_thread([&app](std::function<void()> job) { return app.post_to_main_thread(std::move(job)); },
                                            [&app] { return app.enabled_keyboard_languages(); });
  };
  auto look = second_look::try_second_look(sources, tm, *tm.model_manager(), history, samples, transcript.text,
                                           speech_possible);
  // Both conditions must hold before anything is touched; in every other case the first text and
  // its segments stay as they were.
  if (look.outcome != second_look::Outcome::second_kept || !look.second_text) return;
  transcript.text = std::move(*look.second_text);
  transcript.segments.clear();
}

// The recording's check: written, and holding exactly the take's samples.
bool recording_saved(std::future<Status>& write, const std::filesystem::path& path, std::size_t count) {
  Status written = fail("no recording was written");
  try {
    // An exception thrown inside the writing thread comes out of get() here, and it counts as a
    // failed save instead of ending the task.
    written = write.get();
  } catch (const std::exception& e) {
    log::error(kTarget, "WAV save task panicked: {}", e.what());
    return false;
  }
  if (!written) {
    log::error(kTarget, "Failed to save WAV file: {}", written.error());
    return false;
  }
  auto samples = audio_toolkit::audio::utils::read_wav_samples(path);
  Status check = samples ? Status{} : fail(samples.error());
  // The file is read back and counted: with 48000 samples expected and 47999 found, the save
  // counts as failed and the journal keeps its copy of the audio.
  if (samples && samples->size() != count)
    check = fail(fmt::format("WAV sample count mismatch: expected {}, got {}", count, samples->size()));
  if (!check) {
    log::error(kTarget, "WAV verification failed: {}", check.error());
    return false;
  }
  return true;
}

// History holds the take: its journal entry goes, unless the recordings folder lacks the audio,
// in which case the journal's copy stays for recovery.
void close_journal_after_save(dictation_journal::Journal* journal, bool recording_is_saved) {
  if (!journal) return;
  if (recording_is_saved) {
    // finish_current closes the entry for good, while take_current below only takes it out of the
    // journal's hands and leaves it for recovery.
    journal->finish_current();
  } else {
    journal->take_current();
  }
}

void run_task(DictationHost& app, TranscriptionHandover& handover) {
  log::debug(kTarget, "Starting async transcription task for binding: {}", handover.binding_id);
  const auto started = Steady::now();
  auto rm = app.recording_manager();
  auto journal = app.journal();
  auto tm = app.transcription_manager();
  auto history = app.history_manager();
  // Compares the recorder's present generation with the one noted at the stop. Without a recorder
  // it is false throughout.
  const auto cancelled = [&] { return rm && rm->cancel_generation() != handover.cancel_generation; };

  std::optional<audio_toolkit::audio::TakeAudio> take;
  if (rm) take = rm->stop_recording(handover.binding_id, handover.cancel_generation);
  // Flushed after the recorder has stopped, so the entry holds the end of the take before any
  // branch below decides what happens to it.
  if (journal) journal->flush_current();

  if (!take) {
    log::debug(kTarget, "No samples retrieved from recording stop");
    auto cause = app.interruption_state().take_cause();
    std::optional<std::string> entry;
    if (journal) {
      // Of the causes, just these two leave an entry worth finishing. With another cause, or when
      // no entry could be taken, the current one is closed.
      if (cause == interruption::InterruptionCause::MicLost || cause == interruption::InterruptionCause::Relaunch)
        entry = journal->take_current();
      if (!entry) journal->finish_current();
    }
    if (tm) tm->stop_live_stream();
    hide_and_go_idle(app);
    if (entry) {
      // The cause can be read without a test, as an entry is taken only when the cause was one of
      // the two above.
      app.spawn([&app, entry = *entry, cause = *cause] { interruption::finish_interrupted_take(app, entry, cause); });
    } else if (cause) {
      log::warn(interruption::kTarget, "[interruption] {}: nothing had been captured", interruption::cause_name(*cause));
      app.show_notice(interruption::empty_notice(*cause), std::nullopt, std::chrono::seconds(9));
    }
    return;
  }

  std::vector<float> samples = std::move(take->samples);
  const std::size_t count = samples.size();
  log::debug(kTarget, "Recording stopped and samples retrieved in {}, sample count: {}",
             duration_text(Steady::now() - started), count);

  // The recorder's own flag covers a cancel it noticed while stopping; the generation covers one
  // that came just after.
  if (take->cancelled || cancelled()) {
    log::debug(kTarget, "Transcription operation cancelled after recording stop");
    if (count < kKeepCancelledMin) {
      if (journal) journal->finish_current();
    } else {
      // The entry is taken out before the thread is spawned, so a next take's journal calls cannot
      // reach it while the samples are being kept.
      std::optional<std::string> entry = journal ? journal->take_current() : std::nullopt;
      app.spawn([&app, samples = std::move(samples), entry]() mutable {
        cancelled_take::keep_cancelled_take(app, std::move(samples), entry);
      });
    }
    if (tm) tm->stop_live_stream();
    hide_and_go_idle(app);
    return;
  }
  // Tested after the cancel, so a person who cancelled an empty take is not told why it was empty.
  if (count == 0) {
    log::debug(kTarget, "Recording produced no audio samples; skipping persistence");
    if (journal) journal->finish_current();
    if (tm) tm->stop_live_stream();
    hide_and_go_idle(app);
    diagnose_empty_take(app);
    return;
  }

  // D: the recording is written beside the transcription.
  const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(system_clock().wall_now().time_since_epoch());
  std::string file_name = fmt::format("vorsaline-{}.wav", unix_now.count());
  std::filesystem::path wav_path;
  std::future<Status> wav_write;
  // Without history or a reserved name the future stays invalid. The recording then counts as not
  // saved, and the journal's audio is not given up.
  if (history) {
    if (auto reserved = history->reserve_recording_file(unix_now.count(), false)) {
      file_name = *reserved;
      wav_path = history->recordings_dir() / file_name;
      // The thread gets its own copy because batch moves the samples away below. A future from
      // std::async waits in its destructor, so even a throw cannot leave the write running after
      // the task.
      wav_write = std::async(std::launch::async, [wav_path, copy = samples] {
        return audio_toolkit::audio::utils::save_wav_file(wav_path, copy);
      });
    } else {
      log::error(kTarget, "Failed to save WAV file: {}", reserved.error());
    }
  }
  const auto transcription_started = Steady::now();
  std::optional<std::vector<float>> second_look_copy;
  // Copied now, as the samples may be moved before the second look needs them. The limit is 160000
  // samples, with exactly ten seconds still included.
  if (static_cast<double>(count) / 16000.0 <= kSecondLookLongest) second_look_copy = samples;
  const bool speech_possible = !take->raw_fallback;
  platform::ThreadPriority* thread_priority = tm ? tm->thread_priority() : nullptr;
  auto priority = qos::raise_to_user_initiated(thread_priority);
  std::optional<Result<TakeTranscript>> from_stream = tm ? finish_live_stream(app, *tm) : std::nullopt;
  // Batch runs only when the stream gave no result at all. A stream that timed out gave an error,
  // and that error is kept as the take's outcome.
  Result<TakeTranscript> transcript = from_stream ? std::move(*from_stream)
                                      : tm    ? tm->transcribe(std::move(samples))
                                              : fail("Transcription manager not available");
  if (transcript && second_look_copy && tm)
    give_second_look(app, *tm, history.get(), *second_look_copy, speech_possible, *transcript);
  qos::restore(priority, thread_priority);

  // Waited for before the cancel test, because every way out below needs to know whether the audio
  // is on disk.
  const bool saved = wav_write.valid() && recording_saved(wav_write, wav_path, count);

  // Tested before the error branch, so a cancelled take whose transcription failed emits no error
  // event and makes no failed history entry.
  if (cancelled()) {
    std::optional<std::string> words;
    if (transcript) {
      log::debug(kTarget, "Transcription operation cancelled before output handling");
      words = transcript->text;
    } else {
      log::debug(kTarget, "Transcription operation cancelled after transcription error");
    }
    if (journal) cancelled_take::keep_after_capture(app, *journal, file_name, words, saved);
    hide_and_go_idle(app);
    return;
  }
  if (!transcript) {
    log::error(kTarget, "Transcription failed: {}", transcript.error());
    app.emit_event("transcription-error", Json(transcript.error()));
    // A failed take still goes into history with empty text, which keeps its recording reachable.
    // If that fails too, the journal entry is taken out for recovery.
    Result<HistoryEntry> entry = history ? history->save_entry(file_name, "", handover.post_process, std::nullopt,
                                                               std::nullopt, false, std::nullopt)
                                         : fail("History manager not available");
    if (entry) {
      close_journal_after_save(journal.get(), saved);
    } else {
      log::error(kTarget, "Failed to save failed history entry: {}", entry.error());
      if (journal) journal->take_current();
    }
    hide_and_go_idle(app);
    return;
  }
  log::debug(kTarget, "Transcription completed in {}: '{}'", duration_text(Steady::now() - transcription_started),
             "[REDACTED]");
  if (journal) {
    // From here on the journal has the words as well, so they do not depend on the text stage
    // coming to an end.
    if (auto id = journal->current_id()) journal->set_stage(*id, dictation_journal::Stage::finishing, transcript->text);
  }
  if (handover.post_process) {
    if (handover.streamed) {
      emit_working_phase(app, true);
    } else {
      show_overlay(app, "processing");
    }
  }
  std::vector<std::string> segment_texts;
  for (const auto& segment : transcript->segments) segment_texts.push_back(segment.text);
  // The last test before the text stage, which may send the words to a command target or a
  // language model. The same test is handed to that stage, so a request already running can be
  // given up.
  if (cancelled()) {
    log::debug(kTarget, "Transcription operation cancelled during output handling");
    if (journal) cancelled_take::keep_after_capture(app, *journal, file_name, transcript->text, saved);
    hide_and_go_idle(app);
    return;
  }
  TextStageResult result = post_process_take(app, handover.timing, transcript->text, segment_texts,
                                             handover.post_process, handover.command, cancelled);
  if (cancelled()) {
    log::debug(kTarget, "Transcription operation cancelled before paste");
    if (journal)
      cancelled_take::keep_after_capture(app, *journal, file_name, result.post_processed_text.value_or(transcript->text),
                                         saved);
    hide_and_go_idle(app);
    return;
  }
  // Saved before the paste is posted, so the words are kept whatever becomes of the paste.
  // Transcript and formatted text are stored side by side.
  Result<HistoryEntry> entry =
      history ? history->save_entry(file_name, transcript->text, handover.post_process, result.post_processed_text,
                                    result.post_process_prompt, false, result.target_app)
              : fail("History manager not available");
  if (entry) {
    close_journal_after_save(journal.get(), saved);
  } else {
    log::error(kTarget, "Failed to save history entry: {}", entry.error());
    // Taken out, the entry is offered for recovery and no later take's failure can delete it.
    if (journal) journal->take_current();
  }

  if (!result.text.empty()) {
    PasteStageInput input;
    // A copy, because result.text is needed again below if the main thread refuses the job.
    input.text = result.text;
    input.scratched = result.scratched;
    input.formatting_notice = result.formatting_notice;
    input.text_source = result.text_source;
    input.posted_at = app.clock().now();
    input.cancel_generation = handover.cancel_generation;
    // Lets the paste stage ask for the generation when it runs and compare it with the one noted
    // at the stop, so a cancel made after posting can still be seen. Without a recorder the
    // function stays empty.
    if (rm) input.current_cancel_generation = [rm] { return rm->cancel_generation(); };
    if (!app.post_to_main_thread([&app, input = std::move(input)]() mutable { paste_stage(app, std::move(input)); })) {
      log::error(kTarget, "Failed to run paste on main thread: {}", "the main thread is not available");
      hide_and_go_idle(app);
      // The words are in history; the clipboard holds them too, so they are one paste away.
      app.rescue_paste(result.text, paste_rescue::RescueReason::failed);
    }
    // Once the job is accepted, overlay and tray are left as they are; what happens to them next
    // is up to the paste stage.
    return;
  }
  hide_and_go_idle(app);
  // Reached only with no text to paste. A command shows its outcome, and only an answer puts its
  // text into the notice. Plain means that no command ran, so the empty text is reported as a take
  // without speech.
  switch (result.command_outcome.kind) {
    case CommandKind::Answer:
      app.show_notice("command_answer", result.command_outcome.text, std::chrono::seconds(8));
      break;
    case CommandKind::Done: app.show_notice("command_done", std::nullopt, std::chrono::seconds(5)); break;
    case CommandKind::Failed: app.show_notice("command_failed", std::nullopt, std::chrono::seconds(5)); break;
    case CommandKind::Plain:
      log::info(kTarget, "Take of {:.1f}s came back with no text; showing the no-speech notice",
                static_cast<double>(count) / 16000.0);
      app.show_notice("no_speech", std::nullopt, std::chrono::seconds(5));
      break;
  }
}

}  // namespace

void emit_working_phase(DictationHost& app, bool polishing) {
  app.emit_event("stream-phase-event", Json{{"phase", "working"}, {"kind", polishing ? "polishing" : "transcribing"}});
}

void transcription_task(DictationHost& app, TranscriptionHandover handover) {
  // Built before the try block, so it is destroyed last: after an exception the shell is put back
  // to idle first, and the coordinator hears that the task has ended after that.
  TaskEnd end(app);
  try {
    run_task(app, handover);
  } catch (const std::exception& e) {
    log::error(kTarget, "Transcription task failed: {}", e.what());
    hide_and_go_idle(app);
  }
}

}  // namespace vorsaline::actions
