/*
 * The words are published lazily: the provider hands them over on demand and notes the time of
 * each such read in the shared tracker. Closing a transaction reads those facts to decide about
 * the submit key and about what the clipboard holds afterwards. The finished flag makes the first
 * close win, so the key hook may request one without knowing whether another is under way.
 */
#include "src/paste_tx/x11.h"

#include <unistd.h>

#include "src/base/logging.h"
#include "src/base/runtime.h"

namespace vorsaline::paste_tx {
namespace {

// Bounds how long the person's own key press can be held up by a busy main thread.
constexpr auto kHookWait = std::chrono::milliseconds(150);

}  // namespace

KeffaPasteProvider::KeffaPasteProvider(std::string words, std::shared_ptr<PasteReadTracker> tracker)
    : words_(std::move(words)), tracker_(std::move(tracker)) {}

std::string KeffaPasteProvider::provide() {
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(tracker_->mutex);
  tracker_->reads.push_back(now);
  // A read before the chord, or while no chord time is set, is recorded but leaves the flag down,
  // so the first read after the chord still gets its message.
  if (!tracker_->first_read_logged && tracker_->chord_at && now >= *tracker_->chord_at) {
    tracker_->first_read_logged = true;
    log::info(kX11Target, "[reliable-paste] clipboard read {}ms after the chord began (it holds the modifier {}ms first)",
              whole_ms(now - *tracker_->chord_at), clipboard::kModifierHold.count());
  }
  return words_;
}

// Bypasses the tracker, so a look through here never counts as a read.
std::string KeffaPasteProvider::peek() { return words_; }

void KeffaPasteProvider::ownership_lost() {
  std::lock_guard lock(tracker_->mutex);
  tracker_->ownership_lost = true;
}

void restore_previous_clipboard(const std::shared_ptr<PasteTransaction>& transaction, PasteHost& host,
                                platform::KeyOutput* keys) {
  // Held until the close is complete: a second caller waits here and then finds the transaction
  // finished. The tracker's mutex is taken inside this one, so no code may nest them the other way
  // round.
  std::lock_guard lock(transaction->mutex);
  if (transaction->finished) return;
  transaction->finished = true;

  bool read_after_chord, ownership_lost;
  {
    std::lock_guard tracker_lock(transaction->tracker->mutex);
    read_after_chord = transaction->tracker->read_after_chord_locked();
    ownership_lost = transaction->tracker->ownership_lost;
  }

  // Without a read after the chord no submit key is sent. If the injector cannot be taken, the key
  // is skipped but the clipboard is still dealt with.
  if (transaction->auto_submit && read_after_chord) {
    if (keys) {
      (void)clipboard::send_auto_submit_key(*keys, transaction->auto_submit_key);
    } else if (auto lease = host.key_injector().take()) {
      (void)clipboard::send_auto_submit_key(lease->keys(), transaction->auto_submit_key);
    }
  }

  platform::Clipboard& board = host.clipboard();
  // A different change count means the clipboard has new content, which a restore would overwrite.
  if (ownership_lost || board.change_count() != transaction->change_count) {
    log::info(kX11Target, "[reliable-paste] clipboard changed externally; leaving it untouched");
  } else if (transaction->clipboard_handling == ClipboardHandling::copy_to_clipboard) {
    (void)board.write_text(transaction->text);
    log::info(kX11Target, "[reliable-paste] left transcript on clipboard as plain text");
  } else if (clipboard::write_pasteboard_items(transaction->snapshot.items, board)) {
    log::info(kX11Target, "[reliable-paste] restored previous clipboard ({})", transaction->snapshot.summary());
  } else {
    log::error(kX11Target, "[reliable-paste] the clipboard refused the restore of the previous clipboard ({})",
               transaction->snapshot.summary());
  }
  transaction->provider.reset();
}

void install_paste_key_hook(PasteHost& host) {
  if (!host.set_key_hook([&host](const KeyHookEvent& event) { on_user_paste_while_held(host, event); }))
    log::error(kX11Target, "[reliable-paste] a key hook was already set; a paste during the hold keeps the words");
}

void on_user_paste_while_held(PasteHost& host, const KeyHookEvent& event) {
  PasteMemory& memory = host.paste_memory();
  // Key events from this process are passed over, so a paste chord it sends itself does not close
  // the transaction.
  if (event.key_code != memory.paste_key_code || !event.command || event.source_pid == getpid()) return;
  std::shared_ptr<PasteTransaction> transaction = memory.current.get().value_or(nullptr);
  if (!transaction) return;
  {
    // The lock must be released before the wait below, because the close on the main thread takes
    // the same mutex.
    std::lock_guard lock(transaction->mutex);
    if (!transaction->holding || transaction->finished) return;
  }
  // Shared with the posted task, which may run after this function has stopped waiting.
  auto done = std::make_shared<Channel<bool>>();
  auto start = std::chrono::steady_clock::now();
  bool posted = host.post_main([transaction, &host, done] {
    restore_previous_clipboard(transaction, host, nullptr);
    done->send(true);
  });
  if (!posted) return;
  if (done->receive_for(kHookWait))
    log::info(kX11Target,
              "[reliable-paste] the person pressed paste while the words were held; their clipboard went back first "
              "({}ms)",
              whole_ms(std::chrono::steady_clock::now() - start));
  else
    log::info(kX11Target,
              "[reliable-paste] the person pressed paste while the words were held; the main thread was busy, so the "
              "press went on without waiting");
}

}  // namespace vorsaline::paste_tx
