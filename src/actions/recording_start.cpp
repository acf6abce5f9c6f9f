/*
 * Gives one take its feedback in two stages, on a thread of its own. A take begun by modifiers
 * alone first waits out the delay and shows the tray state and overlay under the readiness lock.
 * Every take that gets past this waits for the handover and then for the first samples, and only
 * then announces readiness, plays the start sound and asks for the mute. The recording epoch,
 * compared with the take's generation, shows whether a stop came in between.
 */
#include "src/actions/recording_start.h"

#include <thread>

#include "src/actions/action_table.h"
#include "src/actions/dictation_host.h"
#include "src/actions/transcribe_action.h"
#include "src/base/logging.h"
#include "src/managers/audio.h"

namespace vorsaline::actions {

void recording_start_thread(DictationHost& app, RecordingStartArgs args) {
  auto& rm = *args.recording_manager;
  if (args.modifier_only) {
    // The deadline counts from t0, not from this thread's start: if 40 ms have already passed, the
    // sleep lasts 110 ms.
    const auto until = args.t0 + kModifierFeedbackDelay;
    // sleep_until resumes after a signal by itself.
    std::this_thread::sleep_until(until);
    // Held to the end of the block, so the status cannot change under this mutex between the check
    // and the overlay.
    std::lock_guard lock(args.readiness->mutex);
    const auto status = args.readiness->status;
    // The epoch is compared only when Started, because a Pending take has no generation yet.
    const bool stale = app.chord_counter() != args.chord_counter || status == RecordingReadiness::Status::Failed ||
                       (status == RecordingReadiness::Status::Started &&
                        rm.recording_epoch() != args.readiness->generation);
    if (stale) {
      log::debug(kTarget, "Recording ended, failed or was chorded within the feedback delay; no feedback shown");
      return;
    }
    if (status == RecordingReadiness::Status::Pending)
      log::debug(kTarget, "Microphone still opening after the feedback delay; showing the overlay now");
    app.set_tray_state(TrayState::recording);
    if (args.overlay_style != settings::OverlayStyle::none)
      show_overlay(app, args.overlay_style == settings::OverlayStyle::live && args.stream_requested ? "streaming"
                                                                                                     : "recording");
  }
  auto handover = args.handover.wait();
  // Empty when the start dropped its sender because the recorder refused the take.
  if (!handover) return;
  if (!handover->ready.wait()) {
    log::debug(kTarget, "Microphone readiness wait ended without receiving samples");
    return;
  }
  const std::uint64_t generation = handover->generation;
  if (rm.recording_epoch() != generation) {
    log::debug(kTarget, "Microphone became ready for an inactive recording");
    return;
  }
  log::debug(kTarget, "Microphone is receiving samples; recording is ready");
  if (app.overlay_enabled()) {
    if (!app.post_to_main_thread([&app] { app.emit_recording_ready(); }))
      log::error(kTarget, "Failed to post recording-ready to the main thread");
  }
  if (rm.recording_epoch() == generation) {
    auto settings = app.settings();
    if (settings.audio_feedback) {
      auto feedback = app.feedback();
      if (auto path = audio_feedback::resolve_sound_path(feedback, settings.sound_theme, false))
        audio_feedback::play_feedback_sound(feedback, *path);
    }
  }
  // The manager checks the generation again under its mute lock, which a stop takes after moving
  // the counter, so a stop racing this step never leaves the output muted.
  rm.apply_mute(generation);
}

}  // namespace vorsaline::actions
