/*
 * Follows one reliable paste from the chord until the old clipboard may go back. run_paste_watcher
 * waits on the read times in the tracker, then weighs them and the text before the caret to tell
 * whether the words landed, came late, were never read or never showed. The waits sleep on the
 * host's clock, while the submit key, the restore and the rescue run as jobs on the main thread.
 * Where both locks are needed, the transaction's is taken before the tracker's, and the watcher
 * holds neither while it sleeps. A transaction marked finished ends the waits.
 */
#include "src/paste_tx/watcher.h"

#include <algorithm>
#include <array>
#include <vector>

#include "src/audio_toolkit/text/code_apps.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/clipboard.h"
#include "src/paste_tx/x11.h"

namespace vorsaline::paste_tx {
namespace {

using namespace std::chrono_literals;
using Instant = Clock::Monotonic;

constexpr auto kPoll = 15ms;
constexpr auto kFirstWait = 1500ms;
constexpr auto kSecondWait = 8s;
constexpr auto kNoticeDuration = 6750ms;
constexpr auto kPrompt = 500ms;
constexpr auto kQuiet = 200ms;
constexpr auto kFailedChordLimit = 500ms;
constexpr auto kLateReadSpacing = 150ms;
constexpr std::size_t kLateWindowExtra = 64;
constexpr std::size_t kCaretWindowCap = 160;
constexpr std::size_t kCaretWindowExtra = 8;
constexpr auto kCaretPoll = 100ms;
constexpr auto kHoldUntil = 2s;
constexpr auto kHoldSleep = 50ms;
constexpr std::size_t kTooShort = 12;
constexpr std::size_t kTail = 40;
constexpr std::size_t kLearnLimit = 4000;
constexpr auto kCopiedDuration = 5s;

// Terminals show pasted words on their own screen, not in a field Accessibility can read.
constexpr std::array<std::string_view, 6> kTerminals = {"Terminal", "Warp", "iTerm2", "Ghostty", "WezTerm", "kitty"};

bool is_terminal(const std::optional<std::string>& bundle_id) {
  if (!bundle_id) return false;
  const auto* app = spoken_syntax::find_code_app(*bundle_id);
  return app && std::find(kTerminals.begin(), kTerminals.end(), app->editor) != kTerminals.end();
}

std::u32string tail_of(const std::u32string& s, std::size_t n) { return s.size() <= n ? s : s.substr(s.size() - n); }

bool ends_with(const std::u32string& s, const std::u32string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

std::string copy_text(PasteTransaction& tx) {
  std::lock_guard lock(tx.mutex);
  return tx.text;
}

// Time left until 2 s after the chord; none when the transaction closed or another writer took
// the clipboard (the hold and the caret check end then).
std::optional<Clock::Monotonic::duration> hold_time_left(PasteTransaction& tx, const Clock& clock) {
  std::lock_guard lock(tx.mutex);
  if (tx.finished) return std::nullopt;
  std::lock_guard tracker_lock(tx.tracker->mutex);
  if (tx.tracker->ownership_lost) return std::nullopt;
  // Zero, not none: without a chord time the hold ends at once, but caret_check still judges the
  // one read it made.
  if (!tx.tracker->chord_at) return Clock::Monotonic::duration::zero();
  const auto left = *tx.tracker->chord_at + kHoldUntil - clock.now();
  return std::max(left, Clock::Monotonic::duration::zero());
}

std::string caret_facts(focused_text::Probes& probes) {
  auto element = probes.focused_element();
  if (!element) return "no caret facts";
  auto selection = element->selection();
  auto count = element->character_count();
  auto role = element->role();
  std::string past;
  if (selection && count && selection->start > *count) past = fmt::format(", caret {} past the end", selection->start - *count);
  return fmt::format("caret at {} of {} characters{}, role {}{}", selection ? std::to_string(selection->start) : "?",
                     count ? std::to_string(*count) : "?", past, role.value_or("?"),
                     element->inside_web_content() ? ", in web content" : "");
}

// Reads before the caret every 100 ms until the words show there or the 2 s hold is nearly over,
// then judges the last read. NotShown can make the caller keep the words and report a failed
// paste, so it needs a read that clearly lacks them; every doubt gives Undecided.
CaretVerdict caret_check(WatcherHost& host, PasteTransaction& tx, const std::string& text) {
  const Clock& clock = host.clock();
  auto& probes = host.probes();
  const std::size_t m = std::min(text::count_code_points(text), kCaretWindowCap);
  std::optional<std::string> last;
  while (true) {
    last = probes.field_context(m + kCaretWindowExtra);
    if (last && words_at_caret(text, *last)) return CaretVerdict::AtCaret;
    auto left = hold_time_left(tx, clock);
    if (!left) return CaretVerdict::Undecided;
    if (*left < kCaretPoll) break;
    clock.sleep_for(kCaretPoll);
  }

  const std::u32string norm = text::to_u32(normalize_spacing(text));
  const std::u32string tail = tail_of(norm, kTail);
  const std::u32string field = last ? text::to_u32(normalize_spacing(*last)) : std::u32string();
  const bool in_field = !tail.empty() && field.find(tail) != std::u32string::npos;
  const std::size_t run = last ? longest_common_run(text::to_utf8(field), text::to_utf8(tail)) : 0;

  std::string what;
  if (norm.size() < kTooShort) what = fmt::format("{} characters is too short to count", norm.size());
  else if (!last) what = "Accessibility gave no text before the caret";
  else
    what = fmt::format("read {} characters before the caret for a {}-character take; its end {}; longest run of it in the read {} of {}",
                       field.size(), norm.size(), in_field ? "is in the field but not at the caret" : "is not in what was read",
                       run, tail.size());
  log::info(kX11Target, "[reliable-paste] words not seen at the caret: {}; {}", what, caret_facts(probes));

  // None of these proves a miss: no read or an empty one, a take too short to tell, or words in
  // the field with the caret elsewhere.
  if (!last || norm.size() < kTooShort || field.empty() || in_field) return CaretVerdict::Undecided;
  // A long shared run means the field may have altered the words while taking them. A 40-character
  // tail needs max(12, 20) = 20 in a row, a 16-character one max(12, 8) = 12.
  if (run >= std::max(kTooShort, tail.size() / 2)) return CaretVerdict::Undecided;
  if (auto snapshot = probes.focused_field_snapshot()) {
    if (text::to_u32(normalize_spacing(snapshot->value)).find(tail) != std::u32string::npos) {
      log::info(kX11Target, "[reliable-paste] the whole field holds the words; the ranged read missed them");
      return CaretVerdict::Undecided;
    }
  }
  return CaretVerdict::NotShown;
}

// Ends within about 50 ms of the transaction closing or the clipboard changing hands; the last
// sleep is cut to the time left.
void hold(PasteTransaction& tx, const Clock& clock) {
  while (true) {
    auto left = hold_time_left(tx, clock);
    if (!left || *left <= Clock::Monotonic::duration::zero()) return;
    clock.sleep_for(std::min<Clock::Monotonic::duration>(kHoldSleep, *left));
  }
}

}  // namespace

// Polls every 15 ms. A lost clipboard settles at once, a read after the chord once 200 ms pass
// without another, and otherwise the limit decides. The limit counts from the tracker's creation,
// not from this call, so a second call goes on with the same wait. None means that the transaction
// was closed elsewhere and the caller has nothing left to do.
std::optional<SettleFacts> wait_until_settled(const std::shared_ptr<PasteTransaction>& transaction,
                                              std::chrono::nanoseconds max_wait, const Clock& clock) {
  while (true) {
    clock.sleep_for(kPoll);
    std::lock_guard lock(transaction->mutex);
    if (transaction->finished) return std::nullopt;
    PasteReadTracker& tracker = *transaction->tracker;
    std::lock_guard tracker_lock(tracker.mutex);
    const Instant now = clock.now();
    SettleFacts facts;
    facts.ownership_lost = tracker.ownership_lost;
    facts.chord_failed = tracker.chord_failed;
    if (tracker.chord_at) {
      for (Instant read : tracker.reads) {
        if (read < *tracker.chord_at) continue;
        facts.read_after_chord = true;
        if (read - *tracker.chord_at <= kPrompt) facts.read_promptly = true;
      }
    }
    const auto since_created = now - tracker.created_at;
    bool settled = false;
    if (facts.ownership_lost) {
      settled = true;
    } else if (!tracker.chord_at) {
      settled = since_created >= (facts.chord_failed ? std::chrono::nanoseconds(kFailedChordLimit) : max_wait);
    } else if (!tracker.reads.empty() && tracker.reads.back() >= *tracker.chord_at && now - tracker.reads.back() >= kQuiet) {
      // Reads at 40 and 120 ms settle from 320 ms on; a further one at 300 ms moves that to 500
      // ms.
      settled = true;  // the reads went quiet
    } else {
      const std::chrono::nanoseconds limit = facts.chord_failed      ? std::chrono::nanoseconds(kFailedChordLimit)
                                             : facts.read_after_chord ? std::chrono::nanoseconds(kSecondWait)
                                                                      : max_wait;
      settled = since_created >= limit;
    }
    if (settled) return facts;
  }
}

// Runs of white space become one space and those at the ends vanish, because a space is written
// only when a character follows it: "  a   b " gives "a b". Both sides of a comparison go through
// this, so re-wrapped lines still match.
std::string normalize_spacing(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  bool pending_space = false;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t c = text::next_code_point(text, i);
    if (text::is_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out += ' ';
    pending_space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

// Under 12 characters a match in mid-field could be chance, so such a take must end the field. A
// longer one needs only its last 40 characters somewhere in it, which still holds when other text
// follows.
bool words_in_field(std::string_view transcript, std::string_view field_text) {
  const std::u32string norm = text::to_u32(normalize_spacing(transcript));
  const std::u32string field = text::to_u32(normalize_spacing(field_text));
  // An empty take would otherwise match every field.
  if (norm.empty()) return false;
  if (norm.size() < kTooShort) return ends_with(field, norm);
  return field.find(tail_of(norm, kTail)) != std::u32string::npos;
}

// Short takes always fail here, since "ok" may have stood before the caret already; caret_check
// then runs out its time and stays Undecided.
bool words_at_caret(std::string_view transcript, std::string_view before_caret) {
  const std::u32string norm = text::to_u32(normalize_spacing(transcript));
  if (norm.size() < kTooShort) return false;
  return ends_with(text::to_u32(normalize_spacing(before_caret)), tail_of(norm, kTail));
}

// Counts in code points: "abcd" and "xbcy" share "bc", so 2. row[j] is the length of the match
// that ends at a[i-1] and b[j-1], one more than the diagonal cell of the row before, and 0 on a
// mismatch. The work grows with the product of both lengths.
std::size_t longest_common_run(std::string_view a_text, std::string_view b_text) {
  const std::u32string a = text::to_u32(a_text), b = text::to_u32(b_text);
  std::vector<std::size_t> row(b.size() + 1, 0), previous(b.size() + 1, 0);
  std::size_t best = 0;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      row[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : 0;
      best = std::max(best, row[j]);
    }
    std::swap(row, previous);
  }
  return best;
}

// Blocks for seconds, so it must not run on the main thread, and the host has to outlive the
// posted jobs, which hold references to it.
void run_paste_watcher(WatcherHost& host, std::shared_ptr<PasteTransaction> transaction) {
  const Clock& clock = host.clock();
  auto& probes = host.probes();
  PasteTransaction& tx = *transaction;

  auto facts = wait_until_settled(transaction, kFirstWait, clock);
  if (!facts) return;
  if (!facts->read_after_chord && !facts->ownership_lost && !facts->chord_failed) {
    log::info(kX11Target, "[reliable-paste] nobody has read it yet; saying so while the promise stands");
    host.show_notice("nowhere_to_paste", kNoticeDuration);
    // The limit still counts from the tracker's creation: this call adds about 6.5 s at most to
    // the first 1.5 s, and the 6750 ms notice outlasts it.
    facts = wait_until_settled(transaction, kSecondWait, clock);
    if (!facts) return;
    if (facts->read_after_chord || facts->ownership_lost) {
      log::info(kX11Target, "[reliable-paste] it landed late; taking the notice back down");
      host.paste_host().post_main([&host] { host.take_notice_down(); });
    }
  }

  bool late_unconfirmed = false;
  // A late read may come from something other than the target, so it is believed only if the field
  // shows the words, in up to three tries 150 ms apart.
  if (facts->read_after_chord && !facts->ownership_lost && !facts->chord_failed && !facts->read_promptly) {
    const std::string text = copy_text(tx);
    const std::size_t window = text::count_code_points(text) + kLateWindowExtra;
    bool matched = false, any_text = false;
    for (int attempt = 0; attempt < 3 && !matched; ++attempt) {
      if (attempt > 0) clock.sleep_for(kLateReadSpacing);
      auto context = probes.field_context(window);
      if (!context) continue;
      any_text = true;
      if (words_in_field(text, *context)) {
        log::info(kX11Target, "[reliable-paste] late read, and the words are in the field; restoring as usual");
        matched = true;
      }
    }
    if (!matched) {
      if (any_text) log::info(kX11Target, "[reliable-paste] late read, and the field does not show the words");
      else log::info(kX11Target, "[reliable-paste] late read, and Accessibility could not say where the words went");
      late_unconfirmed = true;
    }
  }

  std::optional<std::string> unread;
  if (!facts->read_after_chord && !facts->ownership_lost && !facts->chord_failed) unread = copy_text(tx);
  if (facts->ownership_lost) log::info(kX11Target, "[reliable-paste] settling: clipboard ownership lost");
  else if (facts->read_after_chord) log::info(kX11Target, "[reliable-paste] settling: reads went quiet");
  else if (facts->chord_failed) log::info(kX11Target, "[reliable-paste] settling: chord injection failed, restoring quickly");
  else log::info(kX11Target, "[reliable-paste] settling: nobody read it; keeping the transcript on the clipboard");

  std::optional<std::string> not_shown;
  if (late_unconfirmed) {
    log::info(kX11Target, "[reliable-paste] only a late read; keeping the transcript on the clipboard");
    std::lock_guard lock(tx.mutex);
    // Keeps the words on the clipboard. This branch also skips the record for "scratch that", the
    // learning, the submit key and the hold.
    tx.clipboard_handling = ClipboardHandling::copy_to_clipboard;
  } else {
    const bool landed = facts->read_after_chord && !facts->ownership_lost && !facts->chord_failed;
    if (landed) {
      const std::string text = copy_text(tx);
      clipboard::PreviousPaste previous;
      previous.text = text;
      if (auto front = probes.frontmost_process()) {
        previous.pid_known = 1;
        previous.pid = front->pid;
      }
      previous.pasted_at = clock.now();
      PasteMemory& memory = host.paste_host().paste_memory();
      // Recorded before the caret is checked; a NotShown verdict below can take it back. The
      // learning gets the new generation, so a later recorded paste stops it.
      memory.previous.set(std::move(previous));
      const std::uint64_t generation = memory.generation.fetch_add(1) + 1;
      if (host.learn_words_from_corrections() && !is_unicode_blank(text) && text::count_code_points(text) <= kLearnLimit &&
          !probes.secure_input_enabled())
        host.start_learned_words(text, generation);
    }
    ClipboardHandling handling;
    {
      std::lock_guard lock(tx.mutex);
      if (unread) tx.clipboard_handling = ClipboardHandling::copy_to_clipboard;
      handling = tx.clipboard_handling;
    }
    if (facts->read_after_chord && !facts->ownership_lost && handling == ClipboardHandling::dont_modify) {
      PasteHost& paste_host = host.paste_host();
      // Posted before the hold, so the submit key need not wait out the 2 s. The flag is cleared
      // under the lock before the key goes out, so nobody who takes the lock afterwards finds it
      // still set.
      paste_host.post_main([transaction, &paste_host] {
        std::lock_guard lock(transaction->mutex);
        if (transaction->finished || !transaction->auto_submit) return;
        transaction->auto_submit = false;
        if (auto lease = paste_host.key_injector().take())
          (void)clipboard::send_auto_submit_key(lease->keys(), transaction->auto_submit_key);
      });
      const Instant t0 = clock.now();
      {
        std::lock_guard lock(tx.mutex);
        tx.holding = true;
      }
      const std::string text = copy_text(tx);
      // A late read was already confirmed in the field above, so it skips the check and only waits
      // out what is left of the 2 s.
      const CaretVerdict verdict = facts->read_promptly ? caret_check(host, tx, text) : CaretVerdict::Undecided;
      if (verdict == CaretVerdict::AtCaret) {
        log::info(kX11Target, "[reliable-paste] the words are at the caret {}ms on; the old clipboard goes back now",
                  whole_ms(clock.now() - t0));
      } else {
        hold(tx, clock);
        auto front = probes.frontmost_process();
        // An unseen take in a terminal proves nothing. Requiring front here also makes its use in
        // the log line below valid, as not_shown is set only in this block.
        if (verdict == CaretVerdict::NotShown && front && !is_terminal(front->bundle_id)) {
          std::lock_guard lock(tx.mutex);
          if (!tx.finished) {
            tx.clipboard_handling = ClipboardHandling::copy_to_clipboard;
            tx.holding = false;
            not_shown = tx.text;
          }
        }
        if (not_shown) {
          log::info(kX11Target, "[reliable-paste] read, but the field never showed the words in {}ms ({}); keeping them on the clipboard",
                    whole_ms(clock.now() - t0), front->bundle_id.value_or("?"));
          PasteMemory& memory = host.paste_host().paste_memory();
          // Moving the generation on along with the withdrawal ends the learning started above.
          memory.previous.reset();
          memory.generation.fetch_add(1);
        } else {
          log::info(kX11Target, "[reliable-paste] held the words {}ms more before restoring", whole_ms(clock.now() - t0));
        }
      }
    }
  }

  // At most one outcome applies: unread needs no read, the others need one, and late_unconfirmed
  // skips the branch that sets not_shown. The rescue follows the restore so that its copy is the
  // last write to the clipboard.
  host.paste_host().post_main([&host, transaction, unread = std::move(unread), not_shown = std::move(not_shown),
                               late_unconfirmed] {
    restore_previous_clipboard(transaction, host.paste_host(), nullptr);
    if (unread) paste_rescue::rescue_paste(host.rescue_host(), *unread, paste_rescue::RescueReason::unread);
    else if (not_shown) paste_rescue::rescue_paste(host.rescue_host(), *not_shown, paste_rescue::RescueReason::not_at_caret);
    else if (late_unconfirmed) host.show_notice("copied", kCopiedDuration);
    host.paste_host().paste_memory().current.reset_if(transaction);
  });
}

}  // namespace vorsaline::paste_tx
