#include "src/actions/interruption.h"

#include <chrono>
#include <string>

#include "src/actions/dictation_host.h"
#include "src/actions/recovery.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/logging.h"
#include "src/base/scheduler.h"
#include "src/base/text.h"
#include "src/dictation_journal.h"
#include "src/managers/audio.h"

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

namespace {

constexpr std::uint64_t kRecentSeconds = 901;
constexpr std::chrono::milliseconds kStartupDelay{1500};

std::string entry_words(const HistoryEntry& entry) {
  return entry.post_processed_text ? *entry.post_processed_text : entry.transcription_text;
}

void play_alert_in_background(actions::DictationHost& app) {
  app.spawn([feedback = app.feedback()] { audio_feedback::play_interrupted_alert(feedback); });
}

}  // namespace

void finish_interrupted_take(actions::DictationHost& app, const std::string& entry, InterruptionCause cause) {
  auto saved = recovery::recover_dictation(app, entry);
  if (saved) {
    copy_interrupted_text(app, entry_words(*saved), cause);
    return;
  }
  log::warn(kTarget, "[interruption] could not finish {}: {}", entry, saved.error());
  log::warn(kTarget, "[interruption] {}: nothing had been captured", cause_name(cause));
  app.show_notice(empty_notice(cause), std::nullopt, kNoticeFor);
}

void spawn_finish_interrupted(std::weak_ptr<actions::DictationHost> app, Scheduler& scheduler,
                              std::vector<dictation_journal::RecoveredDictation> entries) {
  auto host = app.lock();
  if (!host) return;
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(host->clock().wall_now().time_since_epoch()).count());
  std::erase_if(entries, [now](const dictation_journal::RecoveredDictation& d) {
    return now - static_cast<std::uint64_t>(d.started_at) >= kRecentSeconds;
  });
  if (entries.empty()) return;
  log::warn(kTarget, "[interruption] {} dictation(s) were cut off within the last {} min; finishing them",
            entries.size(), 15);
  scheduler.run_after(kStartupDelay, [app = std::move(app), entries = std::move(entries)] {
    if (auto host = app.lock()) finish_interrupted_from_last_run(*host, entries);
  });
}

void finish_interrupted_from_last_run(actions::DictationHost& app,
                                      const std::vector<dictation_journal::RecoveredDictation>& entries) {
  std::string joined;
  bool any = false;
  for (const auto& d : entries) {
    auto saved = recovery::recover_dictation(app, d.id);
    if (!saved) {
      log::warn(kTarget, "[interruption] could not finish {}: {}", d.id, saved.error());
      continue;
    }
    if (any) joined += "\n\n";
    joined += entry_words(*saved);
    any = true;
  }
  play_alert_in_background(app);
  copy_interrupted_text(app, joined, InterruptionCause::Relaunch);
}

void note_quit_during_dictation(actions::DictationHost& app) {
  auto rm = app.recording_manager();
  if (!rm || !rm->is_recording()) return;
  if (app.interruption_state().quit_noted.exchange(true)) return;
  log::warn(kTarget, "[interruption] quitting during a dictation; the journal keeps the audio");
  if (auto journal = app.journal()) journal->flush_current();
  // Heard before the process ends.
  audio_feedback::play_interrupted_alert(app.feedback());
}

}  // namespace vorsaline::interruption
