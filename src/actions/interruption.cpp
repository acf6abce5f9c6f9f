#include "src/actions/interruption.h"

#include <chrono>

#include "src/actions/dictation_host.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/logging.h"
#include "src/base/text.h"

namespace vorsaline::interruption {

namespace {

constexpr std::chrono::seconds kNoticeFor{9};

std::uint8_t stored(InterruptionCause cause) { return static_cast<std::uint8_t>(cause); }

}  // namespace

std::string_view cause_name(InterruptionCause cause) {
  switch (cause) {
    case InterruptionCause::MicLost: return "MicLost";
    case InterruptionCause::Relaunch: return "Relaunch";
    case InterruptionCause::MicSilent: return "MicSilent";
  }
  return "MicLost";
}

std::string_view cause_value(InterruptionCause cause) {
  switch (cause) {
    case InterruptionCause::MicLost: return "mic_lost";
    case InterruptionCause::Relaunch: return "relaunch";
    case InterruptionCause::MicSilent: return "mic_silent";
  }
  return "mic_lost";
}

std::string_view empty_notice(InterruptionCause cause) {
  switch (cause) {
    case InterruptionCause::MicLost: return "interrupted_empty";
    case InterruptionCause::Relaunch: return "interrupted_empty_quit";
    case InterruptionCause::MicSilent: return "mic_silent";
  }
  return "interrupted_empty";
}

std::uint64_t now_ms() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

void InterruptionState::set_cause(InterruptionCause value) { cause.store(stored(value)); }

void InterruptionState::clear_cause() { cause.store(0); }

std::optional<InterruptionCause> InterruptionState::take_cause() {
  const std::uint8_t value = cause.exchange(0);
  if (value < stored(InterruptionCause::MicLost) || value > stored(InterruptionCause::MicSilent)) return std::nullopt;
  return static_cast<InterruptionCause>(value);
}

void InterruptionState::note_frame() { last_frame_at_ms.store(now_ms(), std::memory_order_relaxed); }

void InterruptionState::note_signal(float level) {
  if (level > 0.0f) last_signal_at_ms.store(now_ms(), std::memory_order_relaxed);
}

void copy_interrupted_text(actions::DictationHost& app, const std::string& text, InterruptionCause cause) {
  if (cause == InterruptionCause::MicSilent || trim_unicode_space(text).empty()) {
    log::warn(kTarget, "[interruption] {}: nothing had been captured", cause_name(cause));
    app.show_notice(empty_notice(cause), std::nullopt, kNoticeFor);
    return;
  }
  log::warn(kTarget, "[interruption] {}: copied the captured words and said so", cause_name(cause));
  if (auto copied = app.write_clipboard_text(text); !copied)
    log::error(kTarget, "[interruption] could not copy the text: {}", copied.error());
  // Without the overlay the settings page is the only place left to tell the person.
  if (!app.show_notice("interrupted", std::nullopt, kNoticeFor)) app.show_main_window();
  app.emit_event("dictation-interrupted", Json{{"text", text}, {"cause", std::string(cause_value(cause))}});
}

}  // namespace vorsaline::interruption
