/*
 * Routes one press or release to its receiver. Dictation edges go to the coordinator with the
 * activation mode and hold threshold read from the settings at that moment, so a changed setting
 * applies from the next edge. Other bindings start their action on press and stop it on release,
 * and cancel must first pass CancelGuard.
 */
#include "src/shortcut/handler.h"

#include "src/base/logging.h"

namespace vorsaline::shortcut {

bool is_dictation_binding(std::string_view binding_id) {
  return binding_id == "transcribe" || binding_id == "transcribe_with_post_process" ||
         binding_id == "transcribe_command";
}

HoldThreshold hold_threshold_from_ms(std::uint64_t ms) {
  // For example, 1500 ms becomes 1 s and 500,000,000 ns; the remainder stays below one second, so
  // it fits 32 bits.
  return HoldThreshold{ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)};
}

void CancelGuard::take_started(Clock::Monotonic now) {
  std::lock_guard lock(mutex_);
  take_started_at_ = now;
  armed_at_.reset();
}

// Without a recorded take start, or before 10 s, a press passes at once. On a take started at 0 s,
// a press at 12 s arms and one at 14 s passes; had the second come at 16 s, it would have armed
// again. Exactly 3 s still counts.
bool CancelGuard::admit_press(Clock::Monotonic now) {
  std::lock_guard lock(mutex_);
  if (!take_started_at_ || now - *take_started_at_ < kLongTake) {
    armed_at_.reset();
    return true;
  }
  if (armed_at_ && now - *armed_at_ <= kConfirmWindow) {
    armed_at_.reset();
    return true;
  }
  // First press on a long take, or a second one too late: (re)arm from this press.
  armed_at_ = now;
  return false;
}

std::optional<Clock::Monotonic> CancelGuard::armed_at() const {
  std::lock_guard lock(mutex_);
  return armed_at_;
}

void handle_shortcut_event(ShortcutHost& app, std::string_view binding_id, std::string_view shortcut, bool pressed) {
  const settings::AppSettings settings = app.shortcut_settings();

  if (is_dictation_binding(binding_id)) {
    TranscriptionCoordinator* coordinator = app.coordinator();
    if (!coordinator) {
      log::warn(kHandlerTarget, "TranscriptionCoordinator is not initialized");
      return;
    }
    coordinator->send_input(ShortcutInput{std::string(binding_id), std::string(shortcut), pressed,
                                          settings.shortcut_activation,
                                          hold_threshold_from_ms(settings.hold_threshold_ms), false});
    return;
  }

  ShortcutAction* action = app.action(binding_id);
  if (!action) {
    log::warn(kHandlerTarget, "No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}",
              binding_id, shortcut, pressed);
    return;
  }

  if (binding_id != "cancel") {
    if (pressed) action->start(app, binding_id, shortcut);
    else action->stop(app, binding_id, shortcut);
    return;
  }

  // Cancel acts on the press alone, and outside a recording it must not arm the guard.
  if (!pressed || !app.is_recording()) return;
  const auto now = app.clock().now();
  if (app.cancel_guard().admit_press(now)) {
    action->start(app, "cancel", shortcut);
    return;
  }
  log::info(kHandlerTarget, "[cancel-guard] one press on a long take; asking for a second");
  if (!app.overlay_available()) return;
  const auto cancel = settings.bindings.find("cancel");
  std::string label = cancel == settings.bindings.end() ? std::string() : cancel->second.current_binding;
  // A job that cannot be queued is dropped; the press stays held back either way.
  app.post_to_main_thread([&app, label = std::move(label)] { app.emit_cancel_armed(label); });
}

}  // namespace vorsaline::shortcut
