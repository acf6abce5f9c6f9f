#pragma once
// Cancelling whatever dictation is under way: the recording is stopped and its audio dropped or
// set aside, the live preview ends, the per-take state is forgotten, tray and overlay go idle, the
// model is unloaded when the settings say so, and the coordinator learns of the cancel.
#include <string_view>

#include "src/transcription_coordinator.h"

namespace vorsaline::utils {

inline constexpr std::string_view kTarget = "keffa_app_lib::utils";

// The application's parts a cancel reaches, one call per step.
class CancelSteps {
 public:
  virtual ~CancelSteps() = default;
  virtual void reset_secure_input() = 0;
  // The recording manager's cancel: whether a take was active (false without a manager).
  virtual bool cancel_recording() = 0;
  // Clears the flip-stamp override of the take.
  virtual void clear_stamp_override() = 0;
  virtual void forget_front_app() = 0;
  virtual void stop_live_stream() = 0;
  virtual void clear_keyboard_language() = 0;
  virtual void set_tray_idle() = 0;
  virtual void hide_overlay() = 0;
  // Unloads the model when the unload setting says immediately.
  virtual void maybe_unload_immediately(std::string_view context) = 0;
  // The managed coordinator, or null.
  virtual transcription_coordinator::TranscriptionCoordinator* coordinator() = 0;
};

// Runs every step, in order, even when nothing was recording; never fails.
void cancel_current_operation(CancelSteps& app);

}  // namespace vorsaline::utils
