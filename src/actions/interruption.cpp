/*
 * Ends a take whose microphone fails and gets the words of cut-off dictations to the clipboard.
 * While a take records, the capture stamps frame and signal times into the shared
 * InterruptionState, and a timed poll compares them with the clock. When the poll finds a fault it
 * stores the cause first and then sends the coordinator a press, so the later stages of the take
 * can read the cause and divert the words. Dictations left by an earlier run take another route:
 * after a short delay they are recovered from the journal and copied together. Both routes end in
 * copy_interrupted_text, which picks the notice.
 */
#include "src/actions/interruption.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "src/actions/dictation_host.h"
#include "src/actions/recovery.h"
#include "src/actions/transcribe_action.h"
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
  // Reached only for a value that is no enumerator. Without a default in the switch, the compiler
  // can warn when a new cause has no case.
  return "MicLost";
}

// This spelling goes into the event that copy_interrupted_text emits; the log lines use cause_name
// instead.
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

std::uint64_t InterruptionState::now_ms() const {
  const auto since = clock_.now().time_since_epoch();
  // A negative reading is raised to 0 before the cast, since as an unsigned number it would look
  // like a time far in the future.
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(since).count()));
}

void InterruptionState::set_cause(InterruptionCause value) { cause.store(stored(value)); }

void InterruptionState::clear_cause() { cause.store(0); }

std::optional<InterruptionCause> InterruptionState::take_cause() {
  // The exchange clears the slot even when the value is then rejected. The range test relies on
  // the causes being numbered without gaps from MicLost to MicSilent, so a new one outside that
  // span would be dropped here.
  const std::uint8_t value = cause.exchange(0);
  if (value < stored(InterruptionCause::MicLost) || value > stored(InterruptionCause::MicSilent)) return std::nullopt;
  return static_cast<InterruptionCause>(value);
}

// Relaxed order is enough because no other data is published through these stamps; a poll that
// reads a slightly old one just sees a slightly longer gap.
void InterruptionState::note_frame() { last_frame_at_ms.store(now_ms(), std::memory_order_relaxed); }

void InterruptionState::note_signal(float level) {
  // Exact zeros leave the old stamp in place, so the time since the last signal keeps growing
  // while frames still arrive.
  if (level > 0.0f) last_signal_at_ms.store(now_ms(), std::memory_order_relaxed);
}

namespace {

// The limits below are tested only at a poll, so a fault is noticed up to about 400 ms after its
// limit has passed.
constexpr std::chrono::milliseconds kPoll{400};
constexpr std::chrono::seconds kNoAudioFor{2};
constexpr std::chrono::seconds kZerosAfterSpeech{5};

// A Bluetooth headset or a device on a card: zeros after speech mean it went away.
bool known_physical(platform::MicKind kind) {
  return kind == platform::MicKind::Bluetooth || kind == platform::MicKind::Hardware;
}

// The device the open stream records from, found by its name among the inputs, or the default
// input when the stream names none; Unknown when it or its kind cannot be found.
platform::MicKind microphone_kind(platform::AudioHost& host, const std::optional<std::string>& name) {
  std::optional<platform::DeviceHandle> device;
  if (name) {
    auto all = host.devices();
    if (!all) return platform::MicKind::Unknown;
    for (const auto& d : *all) {
      // Outputs are skipped because one could carry the same name as the microphone.
      if (d.output) continue;
      if (auto n = host.device_name(d); n && *n == *name) {
        device = d;
        break;
      }
    }
  } else if (auto d = host.default_input_device()) {
    device = *d;
  }
  // A named device that is not among the inputs ends here as Unknown; the default input is not
  // tried in its place, as its kind could be that of another microphone.
  if (!device) return platform::MicKind::Unknown;
  auto kind = host.input_kind(*device);
  return kind ? *kind : platform::MicKind::Unknown;
}

std::string optional_duration(const std::optional<std::chrono::milliseconds>& d) {
  return d ? actions::duration_text(*d) : std::string("none");
}

// One take's watch; its polls run one after another on the host's timers.
struct Watch {
  WatchContext context;
  std::optional<std::string> microphone;
  platform::MicKind kind = platform::MicKind::Unknown;
  // Kept for the closing log line alone; no decision depends on it.
  std::chrono::milliseconds longest_zeros{0};
  std::atomic<std::uint64_t> timer{0};
  // Set once the watch is over, so a poll that still fires afterwards returns at once.
  std::atomic<bool> done{false};
};

void end_watch(actions::DictationHost& app, Watch& watch) {
  // The flag is set before the timer id is read, while check_take_end stores the id before it
  // reads the flag. Whichever side runs first, at least one of them cancels with the real id.
  watch.done.store(true);
  app.timers().cancel(watch.timer.load());
}

void poll(actions::DictationHost& app, Watch& watch) {
  if (watch.done.load()) return;
  auto rm = app.recording_manager();
  // A new take may have begun between two polls, and then is_recording is true again. The
  // differing epoch ends this watch before it judges the wrong take.
  if (!rm || !rm->is_recording() || rm->recording_epoch() != watch.context.generation) {
    log::debug(kTarget, "[interruption] take ended; longest exact-zero stretch after speech ~{}",
               actions::duration_text(watch.longest_zeros));
    end_watch(app, watch);
    return;
  }
  auto& state = app.interruption_state();
  const std::uint64_t now = state.now_ms();
  const std::uint64_t started = watch.context.take_started_at_ms;
  // Times from before this take's start belong to an earlier take.
  const auto since = [&](std::uint64_t at) -> std::optional<std::chrono::milliseconds> {
    if (at < started) return std::nullopt;
    // The capture can write a stamp after `now` was read. With now 5000 and a stamp of 5003 the
    // subtraction would wrap to a huge gap, so the result is 0 instead.
    return std::chrono::milliseconds(now > at ? now - at : 0);
  };
  const auto since_frame = since(state.last_frame_at_ms.load(std::memory_order_relaxed));
  const auto since_signal = since(state.last_signal_at_ms.load(std::memory_order_relaxed));
  if (since_signal) watch.longest_zeros = std::max(watch.longest_zeros, *since_signal);
  const std::chrono::milliseconds take_time(now > started ? now - started : 0);

  std::optional<InterruptionCause> cause;
  // Missing frames are judged before missing signal, as the second follows from the first. If a
  // wired microphone sends zeros for 1 s and then stops, at 3 s the frame gap is 2 s and the cause
  // is MicLost, although the 3 s grace for silence has also run out.
  if (rm->is_stream_dead()) {
    cause = InterruptionCause::MicLost;
  } else if (since_frame && *since_frame >= kNoAudioFor) {
    cause = InterruptionCause::MicLost;
  } else if (!since_frame) {
    // No audio yet: silence is not judged before the microphone sends anything.
  } else if (!since_signal) {
    // Counted from the start of the take, not from its first frame.
    if (take_time >= silent_grace(watch.kind)) cause = InterruptionCause::MicSilent;
  } else if (known_physical(watch.kind) && *since_signal >= kZerosAfterSpeech) {
    cause = InterruptionCause::MicLost;
  }
  if (!cause) return;

  log::error(kTarget,
             "[interruption] {} during a dictation (stream_failed={}, since_last_frame={}, heard_signal={}, "
             "since_last_signal={}, device={} {}, take={}); ending it",
             cause_name(*cause), rm->is_stream_dead(), optional_duration(since_frame), since_signal.has_value(),
             optional_duration(since_signal), watch.microphone.value_or("none"), platform::mic_kind_name(watch.kind),
             actions::duration_text(take_time));
  // Must come before the press: the press ends the take, and a paste stage that found no cause
  // would put the words into the focused field.
  state.set_cause(*cause);
  // Played on a spawned task so that the sound does not hold back the press.
  app.spawn([feedback = app.feedback()] { audio_feedback::play_interrupted_alert(feedback); });
  shortcut::ShortcutInput press;
  press.binding_id = watch.context.binding_id;
  press.shortcut = *cause == InterruptionCause::MicSilent ? "mic-silent" : "mic-lost";
  press.pressed = true;
  press.activation = settings::ShortcutActivation::toggle;
  press.programmatic = true;
  app.send_coordinator_input(std::move(press));
  // Without this the next poll could find the same fault, store the cause again and send a second
  // press, perhaps after the first cause had been taken.
  end_watch(app, watch);
}

}  // namespace

std::chrono::milliseconds silent_grace(platform::MicKind kind) {
  return kind == platform::MicKind::Bluetooth ? std::chrono::seconds(8) : std::chrono::seconds(3);
}

void check_take_end(actions::DictationHost& app, WatchContext context) {
  // Shared by the task and the repeating timer, whose callbacks keep it alive. The host is
  // captured by reference and so has to outlive both.
  auto watch = std::make_shared<Watch>();
  watch->context = std::move(context);
  // Asking the sound server about the device takes round trips, so it is not done on the start path.
  app.timers().spawn([&app, watch] {
    // Without a recording manager the kind stays Unknown and the timer still starts; if there is
    // still none, the first poll ends the watch.
    if (auto rm = app.recording_manager()) {
      watch->microphone = rm->recording_microphone();
      watch->kind = microphone_kind(rm->host(), watch->microphone);
    }
    log::debug(kTarget, "[interruption] watching {} ({}): silent after {}, zeros after speech {}",
               watch->microphone.value_or("none"), platform::mic_kind_name(watch->kind),
               actions::duration_text(silent_grace(watch->kind)),
               known_physical(watch->kind) ? "mean it went away" : "may be a gate");
    watch->timer.store(app.timers().run_every(kPoll, [&app, watch] { poll(app, *watch); }));
    // A poll that ended the watch before its timer was known could not cancel it.
    if (watch->done.load()) app.timers().cancel(watch->timer.load());
  });
}

void copy_interrupted_text(actions::DictationHost& app, const std::string& text, InterruptionCause cause) {
  // A silent microphone gives its notice whatever the text holds. Trimming serves the test alone:
  // the words are copied with their spaces as they were.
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

// The filter drops ages of 901 s and more, so 900 s, a full 15 minutes, still counts as recent.
constexpr std::uint64_t kRecentSeconds = 901;
constexpr std::chrono::milliseconds kStartupDelay{1500};

std::string entry_words(const HistoryEntry& entry) {
  // A formatted text wins whenever it is present, even if it is empty.
  return entry.post_processed_text ? *entry.post_processed_text : entry.transcription_text;
}

void play_alert_in_background(actions::DictationHost& app) {
  app.spawn([feedback = app.feedback()] { audio_feedback::play_interrupted_alert(feedback); });
}

}  // namespace

void finish_interrupted_take(actions::DictationHost& app, const std::string& entry, InterruptionCause cause) {
  // A recovery that succeeds without words still ends in the empty notice, by way of
  // copy_interrupted_text.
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
    // The unsigned subtraction also rejects future dates: with now 1000, a start of 100 gives 900
    // and stays, while 1010 wraps to a number near 2^64 and is removed.
    return now - static_cast<std::uint64_t>(d.started_at) >= kRecentSeconds;
  });
  if (entries.empty()) return;
  log::warn(kTarget, "[interruption] {} dictation(s) were cut off within the last {} min; finishing them",
            entries.size(), 15);
  // The callback holds a weak pointer, so a pending timer does not keep the host alive; if the
  // host is gone by then, nothing happens.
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
      // One failed entry does not cost the others their words. If all fail, the joined text stays
      // empty and the person gets the notice for an interrupted quit with nothing captured.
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
  // Tested after the recording check, so a quit request that arrives while idle does not use up
  // the single note.
  if (app.interruption_state().quit_noted.exchange(true)) return;
  log::warn(kTarget, "[interruption] quitting during a dictation; the journal keeps the audio");
  // The journal is flushed before the alert, so the audio is already written if the process dies
  // during the sound.
  if (auto journal = app.journal()) journal->flush_current();
  // Heard before the process ends.
  audio_feedback::play_interrupted_alert(app.feedback());
}

}  // namespace vorsaline::interruption
