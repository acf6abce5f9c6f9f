/*
 * Delivers a finished take on the main thread and lets the undo key take the last delivery back.
 * The paste stage tests its exits in order (cancelled, interrupted, scratched, nowhere to paste)
 * and pastes only when none applies. A successful paste is recorded in the host's last_paste,
 * which is what the undo path works from. Undo checks the age, the application and the terminal
 * first, then posts the key chord to the main thread, which empties the record once the keys went
 * out.
 */
#include "src/actions/paste_stage.h"

#include <vector>

#include <fmt/format.h>

#include "src/actions/action_table.h"
#include "src/actions/interruption.h"
#include "src/actions/scratch_previous.h"
#include "src/actions/transcribe_action.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/logging.h"
#include "src/clipboard.h"
#include "src/input.h"

namespace vorsaline::actions {

namespace {

using platform::KeyCode;
using platform::KeyOutput;

constexpr std::chrono::seconds kFormattingNoticeFor{5};

std::string millis_text(std::chrono::nanoseconds d) {
  // Keeps fractions of a millisecond: 1,234,567 ns becomes "1.235ms".
  return fmt::format("{:.3f}ms", std::chrono::duration<double, std::milli>(d).count());
}

std::size_t scalar_count(std::string_view utf8) {
  std::size_t count = 0;
  // next_code_point moves i past a whole character, so a two-byte "é" counts once.
  for (std::size_t i = 0; i < utf8.size(); ++count) text::next_code_point(utf8, i);
  return count;
}

// A key left down by a failed release gets one more try, so it does not stay stuck.
Status release(KeyOutput& keys, KeyCode code) {
  auto up = keys.key_up(code);
  if (!up) (void)keys.key_up(code);
  // Returns the first attempt's result, so a failure is reported even when the second try worked.
  return up;
}

Status press_ctrl_z(KeyOutput& keys) {
  const KeyCode z = input::resolve_command_key(keys, 'z', input::kAnsiZ);
  const KeyCode ctrl = keys.code_of(platform::NamedKey::Control);
  // The synthetic keys join whatever the person still holds of the undo key's own chord: a held
  // Shift would make the chord redo. Those modifiers are lifted for the chord and pressed again.
  std::vector<KeyCode> lifted;
  for (KeyCode held : keys.held_modifiers())
    if (held != ctrl && keys.key_up(held)) lifted.push_back(held);

  Status result;
  // Z is not pressed without Ctrl, as it would type a letter into the person's text.
  if (auto down = keys.key_down(ctrl); !down) {
    result = fail(fmt::format("Failed to press modifier key: {}", down.error()));
  } else {
    if (auto z_down = keys.key_down(z); !z_down)
      result = fail(fmt::format("Failed to click Z key: {}", z_down.error()));
    else if (auto z_up = release(keys, z); !z_up)
      result = fail(fmt::format("Failed to click Z key: {}", z_up.error()));
    // Ctrl is released even when Z failed. Its own error is reported only if Z went through, so
    // the first failure is the one returned.
    if (auto up = release(keys, ctrl); !up && result)
      result = fail(fmt::format("Failed to release modifier key: {}", up.error()));
  }
  // Runs after a failed chord too, so the person's held keys work as before.
  for (KeyCode held : lifted) (void)keys.key_down(held);
  return result;
}

}  // namespace

void paste_stage(DictationHost& host, PasteStageInput input) {
  // Comes first, so a cancelled take is dropped without reaching the clipboard, even if it was
  // also interrupted.
  if (input.current_cancel_generation && input.current_cancel_generation() != input.cancel_generation) {
    log::debug(kTarget, "Transcription operation cancelled before paste");
    hide_and_go_idle(host);
    return;
  }
  // Taken before the scratch test: an interrupted "scratch that" is copied as text and leaves the
  // previous dictation alone.
  if (auto cause = host.interruption_state().take_cause()) {
    hide_and_go_idle(host);
    interruption::copy_interrupted_text(host, input.text, *cause);
    return;
  }
  if (input.scratched) {
    scratch_previous::take_back(host);
    return;
  }

  const settings::PasteMethod method = host.settings().paste_method;
  // The focused field is not examined for these two methods, which go straight on to host.paste.
  if (method != settings::PasteMethod::none && method != settings::PasteMethod::external_script) {
    const focused_text::PasteTarget target = host.focus_facts();
    // Only a definite NotText diverts the words; any other kind of target still gets the paste.
    if (target.kind == focused_text::PasteTarget::Kind::NotText) {
      log::info(kTarget, "Nowhere to paste ({}); copying instead", target.description);
      hide_and_go_idle(host);
      host.rescue_paste(input.text, paste_rescue::RescueReason::no_target);
      return;
    }
  }

  // Another program's answer may hold a line a shell would run: into a terminal it goes without the
  // auto-submit key, so the person reads it before it runs.
  bool may_submit = true;
  if (input.text_source != TextSource::Dictation && host.settings().auto_submit && host.focus_is_terminal()) {
    log::info(kTarget, "Auto-submit left out: the text came from another program and the focus is in a terminal");
    may_submit = false;
  }
  if (auto pasted = host.paste(input.text, may_submit); !pasted) {
    log::error(kTarget, "Failed to paste transcription: {}", pasted.error());
    hide_and_go_idle(host);
    host.rescue_paste(input.text, paste_rescue::RescueReason::failed);
    // Returning here leaves the earlier last_paste in place, so undo never refers to text that did
    // not arrive.
    return;
  }
  const Clock::Monotonic now = host.clock().now();
  log::debug(kTarget, "Text pasted successfully in {}", millis_text(now - input.posted_at));
  const auto front = host.frontmost_process();
  // Without a process in front the pid stays empty, and undo_last_insertion then refuses.
  host.last_paste().set(LastPaste{input.text, front ? std::optional<pid_t>(front->pid) : std::nullopt, now});
  hide_and_go_idle(host);
  // The exits above return before this point, so a formatting notice is shown only after a
  // successful paste.
  if (input.formatting_notice == FormattingNotice::NotSetUp)
    host.show_notice("formatting_not_set_up", std::nullopt, kFormattingNoticeFor);
  else if (input.formatting_notice == FormattingNotice::Failed)
    host.show_notice("formatting_failed", std::nullopt, kFormattingNoticeFor);
}

void undo_last_insertion(DictationHost& host) {
  const std::optional<LastPaste> paste = host.last_paste().get();
  if (!paste) {
    log::debug(kTarget, "Undo pressed but no paste recorded in this session");
    return;
  }
  const std::size_t chars = scalar_count(paste->text);

  const auto age = host.clock().now() - paste->pasted_at;
  // Compared in the clock's own units: exactly 300 s is still accepted, while 300.5 s is refused
  // although the log prints it as 300.
  if (age > kUndoMaxAge) {
    log::debug(kTarget, "Undo refused: the last paste is {} s old, more than {} s",
               std::chrono::duration_cast<std::chrono::seconds>(age).count(), kUndoMaxAge.count());
    return;
  }
  const auto front = host.frontmost_process();
  if (!paste->pid || !front || front->pid != *paste->pid) {
    log::debug(kTarget, "Undo refused: the application in front is not the one the last paste went to");
    return;
  }
  if (host.focus_is_terminal()) {
    log::debug(kTarget, "Undo refused: the focus is in a terminal, where Ctrl+Z would suspend the running job");
    return;
  }

  // The count is passed along for the log line; the chord itself is a single Ctrl+Z whatever the
  // length.
  if (!host.post_to_main_thread([&host, chars] { send_undo_chord(host, chars); }))
    log::error(kTarget, "Undo could not reach the main thread: {}", "the main loop took no job");
}

void send_undo_chord(DictationHost& host, std::size_t chars) {
  Status sent;
  {
    // The inner block gives the key lease back before the result is handled. A refused lease ends
    // in the same failure branch as a failed key.
    auto lease = host.key_injector().take();
    sent = lease ? press_ctrl_z(lease->keys()) : Status(fail(lease.error()));
  }
  if (!sent) {
    log::error(kTarget, "Undo failed: {}", sent.error());
    return;
  }
  log::info(kTarget, "Undo chord sent for last paste ({} chars)", chars);
  // Cleared so that a second press cannot undo the person's own later edits. After a failure the
  // record stays, and the key can be tried again.
  host.last_paste().reset();
}

}  // namespace vorsaline::actions
