/*
 * Runs the steps of a cancel in a fixed order through the CancelSteps interface.
 */
#include "src/utils.h"

#include "src/base/logging.h"

namespace vorsaline::utils {

void cancel_current_operation(CancelSteps& app) {
  log::info(kTarget, "Initiating operation cancellation...");
  app.reset_secure_input();
  const bool was_recording = app.cancel_recording();
  // These two are cleared only if a take was really stopped; the other steps run regardless, and
  // the coordinator is told which case it was.
  if (was_recording) {
    app.clear_stamp_override();
    app.forget_front_app();
  }
  app.stop_live_stream();
  app.clear_keyboard_language();
  app.set_tray_idle();
  app.hide_overlay();
  app.maybe_unload_immediately("cancellation");
  if (auto* coordinator = app.coordinator(); coordinator && !coordinator->send_cancel(was_recording))
    log::warn(kTarget, "Transcription coordinator channel closed");
  log::info(kTarget, "Operation cancellation completed - returned to idle state");
}

}  // namespace vorsaline::utils
