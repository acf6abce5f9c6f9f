/*
 * Begins a dictation take on the start call and hands it to a worker on the stop call. The start
 * kicks off the model load, settles language, voice detection and streaming, then asks the
 * recorder to record; a thread spawned just before that learns the outcome through a shared
 * readiness record and a one-shot handover. The stop turns the press timeline into the take's
 * span, switches tray and overlay to transcribing and spawns transcription_task with its own
 * copies of what it needs. Both calls share that timeline under its mutex: the start writes
 * take_started_at and the stop consumes it, so a stop without a start has no span.
 */
#include "src/actions/transcribe_action.h"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "keys/hotkey.h"
#include "src/actions/action_table.h"
#include "src/actions/dictation_host.h"
#include "src/actions/interruption.h"
#include "src/actions/recording_start.h"
#include "src/actions/transcription_task.h"
#include "src/audio_feedback.h"
#include "src/audio_toolkit/audio/recorder.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/logging.h"
#include "src/dictation_journal.h"
#include "src/keyboard_language.h"
#include "src/managers/audio.h"
#include "src/managers/model/model_manager.h"
#include "src/managers/transcription.h"
#include "src/transcription_coordinator.h"

namespace vorsaline::actions {

namespace {

using Steady = std::chrono::steady_clock;

// Local date and time for the take's span; elapsed times in the log come from Steady, which a
// change of the system clock cannot move.
transcription_coordinator::LocalDateTime local_now() {
  return transcription_coordinator::local_time_of(system_clock(), system_clock().now());
}

// A shortcut counts when it parses, has at least one modifier bit and names no key. Text that does
// not parse gives false, so its take is shown like that of an ordinary chord.
bool is_modifier_only(std::string_view shortcut) {
  auto chord = keffa_keys::parse_hotkey(shortcut);
  return chord && chord->modifiers.bits != 0 && !chord->key;
}

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  return fmt::format("{:.3f}s", std::chrono::duration<double>(d).count());
}

void show_overlay(DictationHost& app, std::string_view state) {
  if (app.settings().overlay_style == settings::OverlayStyle::none) return;
  // The state is copied into a string because the caller's view may be gone by the time the main
  // thread runs the job.
  if (!app.post_to_main_thread([&app, state = std::string(state)] { app.show_overlay_in_state(state); }))
    log::error(kTarget, "Failed to show the overlay: the main thread is not available");
}

void hide_and_go_idle(DictationHost& app) {
  app.hide_overlay();
  app.set_tray_state(TrayState::idle);
}

// The pointer is taken by value so the manager outlives the spawned thread. A failure is only
// logged at debug level, as this is work done ahead and not the take's own start.
void preload_vad(std::shared_ptr<managers::AudioRecordingManager> recording_manager) {
  if (auto st = recording_manager->create_recorder(); !st) log::debug(kTarget, "VAD pre-load failed: {}", st.error());
}

std::string classify_recording_error(std::string_view error) {
  // The permission test comes first and sees the text in its original case; the other tests use
  // the lowercased copy. A failed fetch of the preferred config counts as a missing device only
  // when coreaudio is named as well, otherwise the result is "unknown".
  if (audio_toolkit::audio::is_permission_denied_error(error)) return "microphone_permission_denied";
  const std::string lower = text::to_lower(error);
  if (lower.find("no input device found") != std::string::npos ||
      (lower.find("failed to fetch preferred config") != std::string::npos &&
       lower.find("coreaudio") != std::string::npos))
    return "no_input_device";
  return "unknown";
}

void transcribe_start(DictationHost& app, std::string_view binding_id, std::string_view shortcut) {
  const auto t0 = Steady::now();
  {
    auto& shared = app.press_timeline();
    std::lock_guard lock(shared.mutex);
    // Taking the edge out of the timeline keeps it from dating a later take. Without an edge the
    // take starts at the current time, and a stop edge left from before is dropped so that it
    // cannot end this take.
    auto edge = std::exchange(shared.timeline.start_edge, std::nullopt);
    shared.timeline.take_started_at = edge ? *edge : local_now();
    shared.timeline.stop_edge.reset();
  }
  log::debug(kTarget, "TranscribeAction::start called for binding: {}", binding_id);
  // For a modifier-only shortcut the tray and overlay steps below are skipped; the flag goes to
  // recording_start_thread together with the chord counter.
  const bool modifier_only = is_modifier_only(shortcut);
  auto rm = app.recording_manager();
  auto tm = app.transcription_manager();

  // The model load and the voice detector are set going before the microphone is asked for, so
  // their work overlaps with the recording instead of following it.
  if (tm) tm->initiate_model_load();
  if (rm) app.spawn([rm] { preload_vad(rm); });
  const auto model_kickoff = Steady::now() - t0;

  if (!modifier_only) app.set_tray_state(TrayState::recording);
  const auto tray = Steady::now() - t0;

  const auto settings = app.effective_settings();
  // The previous take's language is cleared first. It is read anew only when the selected language
  // is "auto" or empty and the keyboard setting is on; in other cases it stays unset.
  app.keyboard_language().reset();
  if ((settings.selected_language == "auto" || settings.selected_language.empty()) &&
      settings.language_follows_keyboard) {
    // X11 reads the layout from any thread, so there is no main-thread hop to wait for.
    keyboard_language::set_keyboard_language(app.keyboard_language(), app.read_keyboard_language());
  }
  std::optional<models::ModelInfo> model;
  if (auto mm = app.model_manager()) model = mm->get_model_info(settings.selected_model);
  const bool streaming_model = model && model->supports_streaming;
  // Switched-off voice detection wins over the model: a streaming model gives 2 when it is enabled
  // but 0 when it is not. Other models, an unknown one included, give 1.
  const std::uint8_t vad_mode = !settings.vad_enabled ? 0 : (streaming_model ? 2 : 1);
  // Requested even when the manager refuses it: the take then goes to batch, as it does whenever
  // the stream cannot begin.
  const bool stream_requested = streaming_model;
  // The stream is begun before the recorder has accepted the take, so the failure branch below has
  // to stop it again.
  if (stream_requested && tm) tm->start_stream();
  const auto stream_plan = Steady::now() - t0;

  if (!modifier_only && settings.overlay_style != settings::OverlayStyle::none) {
    show_overlay(app, settings.overlay_style == settings::OverlayStyle::live && stream_requested ? "streaming"
                                                                                                  : "recording");
  }
  const auto overlay = Steady::now() - t0;
  log::debug(kTarget, "start-path pre-recording steps: model_kickoff={} tray={} settings+stream_plan={} overlay={}",
             duration_text(model_kickoff), duration_text(tray), duration_text(stream_plan), duration_text(overlay));
  log::debug(kTarget, "Microphone mode - always_on: {}", settings.always_on_microphone);

  const auto t_rec = Steady::now();
  // Shared with the spawned thread, so the record stays valid whichever side finishes first.
  auto readiness = std::make_shared<RecordingReadiness>();
  auto [handover_tx, handover_rx] = audio_toolkit::audio::make_one_shot<RecordingHandover>();
  if (rm) {
    RecordingStartArgs args;
    args.recording_manager = rm;
    args.readiness = readiness;
    args.handover = std::move(handover_rx);
    args.modifier_only = modifier_only;
    args.t0 = t0;
    args.chord_counter = app.chord_counter();
    args.stream_requested = stream_requested;
    args.overlay_style = settings.overlay_style;
    // The shared pointer keeps the closure copyable even if the arguments can only be moved. The
    // body moves them out, so it can run once only.
    app.spawn([&app, args = std::make_shared<RecordingStartArgs>(std::move(args))] {
      recording_start_thread(app, std::move(*args));
    });
  }

  // A missing recorder is turned into an ordinary error and takes the same failure branch as a
  // refused start.
  Result<audio_toolkit::audio::AckReceiver> started =
      rm ? rm->try_start_recording(std::string(binding_id), vad_mode) : fail("Recorder not available");
  if (started) {
    const std::uint64_t generation = rm->recording_epoch();
    log::debug(kTarget, "Recording request accepted in {}; waiting for first microphone samples",
               duration_text(Steady::now() - t_rec));
    if (auto journal = app.journal()) journal->begin(t0);
    auto& interrupted = app.interruption_state();
    // A cause left by an earlier take would otherwise be reported as the reason why this one came
    // back empty.
    interrupted.clear_cause();
    interrupted.mic_start_ms.store(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - t_rec).count()));
    const std::uint64_t take_started = interrupted.now_ms();
    // The reference point for diagnose_empty_take: a last frame or last signal older than this
    // belongs to an earlier take.
    interrupted.take_started_at_ms.store(take_started);
    interruption::check_take_end(app, {std::string(binding_id), generation, take_started});
    {
      std::lock_guard lock(readiness->mutex);
      readiness->status = RecordingReadiness::Status::Started;
      readiness->generation = generation;
    }
    // Sent after the readiness is set, so a thread woken by the handover already finds Started and
    // the matching generation.
    handover_tx.send(RecordingHandover{std::move(*started), generation});

    app.secure_input_take_started();
    app.cancel_guard().take_started(system_clock().now());
    // The cancel chord, a bare Escape too, is grabbed for this take only: X11 gives a grabbed key
    // to us alone, so other applications keep it while no take runs.
    app.register_cancel_shortcut(app.settings().keyboard_implementation);
  } else {
    const std::string& error = started.error();
    log::debug(kTarget, "Failed to start recording: {}", error);
    {
      std::lock_guard lock(readiness->mutex);
      // The status is set before the sender is destroyed unsent, so when the receiving side finds
      // that nothing will come, Failed is already there to read.
      readiness->status = RecordingReadiness::Status::Failed;
    }
    { auto dropped = std::move(handover_tx); }
    // Only an entry this take opened may be closed here, and it opens none before the recorder
    // accepted it: an earlier take's entry kept for recovery stays.
    if (tm) tm->stop_live_stream();
    hide_and_go_idle(app);
    app.emit_event("recording-error", Json{{"error_type", classify_recording_error(error)}, {"detail", error}});
  }
  log::debug(kTarget, "TranscribeAction::start completed in {}", duration_text(Steady::now() - t0));
}

void transcribe_stop(DictationHost& app, std::string_view binding_id, std::string_view /*shortcut*/,
                     bool post_process, bool command) {
  const auto t0 = Steady::now();
  auto rm = app.recording_manager();
  if (rm) rm->advance_stop_counter();
  app.secure_input_reset_after_take();
  std::optional<TakeSpan> timing;
  {
    auto& shared = app.press_timeline();
    std::lock_guard lock(shared.mutex);
    // Consuming the start means a second stop finds none. The span then stays empty, and the text
    // stage does not treat the take as a live one.
    if (auto started = std::exchange(shared.timeline.take_started_at, std::nullopt)) {
      auto edge = std::exchange(shared.timeline.stop_edge, std::nullopt);
      auto end = edge ? *edge : local_now();
      // Keeps the span from running backwards, for instance when the clock was set back: a start
      // at 10:00:05 with a stop at 10:00:04 becomes a span of zero length.
      if (end.utc < started->utc) end = *started;
      timing = TakeSpan{*started, end};
    }
  }
  log::debug(kTarget, "TranscribeAction::stop called for binding: {}", binding_id);
  app.set_tray_state(TrayState::transcribing);
  const auto settings = app.settings();
  // A take shown as a live stream keeps its card and switches it to the working spinner.
  auto tm = app.transcription_manager();
  // Read before the task is spawned, because the task takes the stream away from the manager.
  const bool streamed = settings.overlay_style == settings::OverlayStyle::live && tm && tm->live_stream_running();
  if (streamed) {
    emit_working_phase(app, false);
  } else {
    show_overlay(app, "transcribing");
  }
  // The mute is lifted before the stop sound is spawned, so the sound does not start under it.
  if (rm) rm->remove_mute();
  if (settings.audio_feedback) {
    auto feedback = app.feedback();
    if (auto path = audio_feedback::resolve_sound_path(feedback, settings.sound_theme, true))
      app.spawn([feedback, path = *path] { audio_feedback::play_feedback_sound(feedback, path); });
  }
  TranscriptionHandover handover;
  handover.binding_id = std::string(binding_id);
  handover.post_process = post_process;
  handover.command = command;
  handover.streamed = streamed;
  handover.timing = timing;
  // A snapshot for the task: once the recorder's generation differs from it, the take counts as
  // cancelled. The 0 used without a recorder is not compared with anything.
  handover.cancel_generation = rm ? rm->cancel_generation() : 0;
  app.spawn([&app, handover = std::move(handover)]() mutable { transcription_task(app, std::move(handover)); });
  log::debug(kTarget, "TranscribeAction::stop completed in {}", duration_text(Steady::now() - t0));
}

}  // namespace vorsaline::actions
