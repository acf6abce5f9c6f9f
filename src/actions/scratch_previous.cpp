/*
 * Takes the last paste back by selecting it in the focused field and sending a Backspace.
 * take_back() runs attempt(), logs its outcome, puts the overlay and tray to rest and shows a
 * notice. attempt() works from the shared paste memory and tests the record before it touches the
 * field. A record that is too old or too long is dropped, while a miss that the person can mend
 * keeps it.
 */
#include "src/actions/scratch_previous.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/actions/dictation_host.h"
#include "src/actions/transcribe_action.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/logging.h"
#include "src/clipboard.h"
#include "src/paste_tx/watcher.h"

namespace vorsaline::scratch_previous {

namespace {

constexpr std::chrono::seconds kNoticeFor{5};

// Code points above U+FFFF need a surrogate pair in UTF-16, hence 2.
std::size_t units_of(char32_t c) { return c > 0xFFFF ? 2 : 1; }

// The UTF-16 length of the first `chars` characters of the text: the field counts characters, the
// outcome reports UTF-16 code units.
std::size_t utf16_length_of_prefix(std::string_view utf8, std::size_t chars) {
  std::size_t units = 0;
  // Stops at the end of the text even when chars is larger. For "a😀b" and 2 characters the sum is
  // 1 + 2 = 3 units.
  for (std::size_t i = 0; i < utf8.size() && chars > 0; --chars) units += units_of(text::next_code_point(utf8, i));
  return units;
}

ScratchMiss miss_of(focused_text::InsertionSelect::Kind kind) {
  using Kind = focused_text::InsertionSelect::Kind;
  switch (kind) {
    case Kind::Unavailable: return ScratchMiss::Unreadable;
    case Kind::SelectionPresent: return ScratchMiss::HasSelection;
    case Kind::NotFound: return ScratchMiss::NotAtCaret;
    case Kind::SelectFailed: return ScratchMiss::NotSelectable;
    case Kind::Selected: break;
  }
  // Selected ends here only to complete the switch; attempt() asks for a miss only for the other
  // kinds.
  return ScratchMiss::Unsupported;
}

ScratchOutcome attempt(actions::DictationHost& host) {
  paste_tx::PasteMemory& memory = host.paste_memory();
  const std::optional<clipboard::PreviousPaste> recorded = memory.previous.get();
  if (!recorded) return ScratchOutcome::nothing(ScratchMiss::NoPaste);
  const clipboard::PreviousPaste& previous = *recorded;
  const std::string& words = previous.text;

  // Strictly greater, so a paste exactly 300 seconds old still passes. Dropping the record makes
  // the next try report NoPaste.
  if (host.clock().now() - previous.pasted_at > kMaxAge) {
    memory.previous.reset();
    return ScratchOutcome::nothing(ScratchMiss::TooOld);
  }
  const std::size_t length = utf16_length(words);
  if (length > kMaxLength) {
    memory.previous.reset();
    return ScratchOutcome::nothing(ScratchMiss::TooLong);
  }
  // The record stays for the misses below: back in the right field, a second try can succeed.
  const auto front = host.frontmost_process();
  // A record without a known process cannot be tied to the application in front, so it counts as
  // another application.
  if (previous.pid_known == 0 || !front || front->pid != previous.pid)
    return ScratchOutcome::nothing(ScratchMiss::OtherApp);
  if (host.secure_input_enabled()) return ScratchOutcome::nothing(ScratchMiss::Unreadable);

  // A window of the UTF-16 length holds at least as many characters as the words have.
  const focused_text::InsertionSelect selected = host.select_previous_insertion(length, words);
  if (selected.kind != focused_text::InsertionSelect::Kind::Selected)
    return ScratchOutcome::nothing(miss_of(selected.kind));

  // The Backspace deletes whatever is selected, so it may only follow a successful selection. If
  // it cannot be sent, the record stays for another try.
  if (auto sent = clipboard::send_backspace(host.key_injector()); !sent) {
    log::warn(kTarget, "[scratch-previous] the Backspace was not sent: {}", sent.error());
    return ScratchOutcome::nothing(ScratchMiss::KeyFailed);
  }
  // The selection is the words, or the words less their trailing blanks: a prefix of them.
  const std::size_t removed = utf16_length_of_prefix(words, static_cast<std::size_t>(std::max(selected.count, 0L)));
  // Once the words are deleted the caret stands where the selection began, so reaching that place
  // confirms the removal.
  const bool confirmed = host.wait_for_caret_at(selected.location);
  // Cleared even when unconfirmed: the Backspace has gone out, and a second one for the same
  // record could delete other text.
  memory.previous.reset();
  memory.generation.fetch_add(1);
  return confirmed ? ScratchOutcome::taken_back(removed) : ScratchOutcome::unconfirmed(removed);
}

}  // namespace

std::string_view miss_name(ScratchMiss miss) {
  switch (miss) {
    case ScratchMiss::NoPaste: return "NoPaste";
    case ScratchMiss::TooOld: return "TooOld";
    case ScratchMiss::TooLong: return "TooLong";
    case ScratchMiss::OtherApp: return "OtherApp";
    case ScratchMiss::Unreadable: return "Unreadable";
    case ScratchMiss::HasSelection: return "HasSelection";
    case ScratchMiss::NotAtCaret: return "NotAtCaret";
    case ScratchMiss::NotSelectable: return "NotSelectable";
    case ScratchMiss::KeyFailed: return "KeyFailed";
    case ScratchMiss::Unsupported: return "Unsupported";
  }
  return "Unsupported";
}

std::string ScratchOutcome::debug() const {
  switch (kind) {
    case Kind::TakenBack: return fmt::format("TakenBack({})", removed);
    case Kind::Unconfirmed: return fmt::format("Unconfirmed({})", removed);
    case Kind::Nothing: break;
  }
  // Both Nothing and a value outside the enum end here, with the reason by name.
  return fmt::format("Nothing({})", miss_name(miss));
}

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) units += units_of(text::next_code_point(utf8, i));
  return units;
}

ScratchOutcome take_back(actions::DictationHost& host) {
  const ScratchOutcome outcome = attempt(host);
  log::info(kTarget, "[scratch-previous] {}", outcome.debug());
  // Done for every outcome, before any notice is shown.
  actions::hide_and_go_idle(host);
  if (outcome.kind == ScratchOutcome::Kind::TakenBack)
    host.show_notice("taken_back", std::nullopt, kNoticeFor);
  else if (outcome.kind == ScratchOutcome::Kind::Nothing)
    host.show_notice("nothing_taken_back", std::nullopt, kNoticeFor);
  return outcome;
}

}  // namespace vorsaline::scratch_previous
