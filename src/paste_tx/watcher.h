#pragma once
// The reliable-paste watcher: one thread per reliable paste that reads the paste's read tracker and
// decides whether the words landed, when the person's clipboard goes back, when to say that nothing
// took the words, and whether the words stay on the clipboard or a paste rescue is raised.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/clock.h"
#include "src/focused_text.h"
#include "src/paste_rescue.h"
#include "src/paste_tx/mod.h"

namespace vorsaline::paste_tx {

// What one wait found out about the reads.
struct SettleFacts {
  bool read_after_chord = false;
  bool ownership_lost = false;
  bool chord_failed = false;
  bool read_promptly = false;  // a read after the chord within 500 ms of it
  bool operator==(const SettleFacts&) const = default;
};

enum class CaretVerdict { AtCaret, NotShown, Undecided };

// What the watcher needs of the application. It outlives every watcher.
class WatcherHost {
 public:
  virtual ~WatcherHost() = default;
  virtual PasteHost& paste_host() = 0;
  virtual paste_rescue::RescueHost& rescue_host() = 0;
  virtual focused_text::Probes& probes() = 0;
  virtual const Clock& clock() = 0;
  // Shows an overlay notice without text; false when the overlay is not set up.
  virtual bool show_notice(std::string_view code, std::chrono::milliseconds duration) = 0;
  // Main thread: hides the overlay when it still shows the last notice.
  virtual void take_notice_down() = 0;
  virtual bool learn_words_from_corrections() = 0;
  // Starts learning words from the person's corrections of this paste; the watcher does not wait.
  virtual void start_learned_words(std::string text, std::uint64_t generation) = 0;
};

// Waits (15 ms polls) until the reads have settled; absent when the transaction was closed
// meanwhile (a newer paste or the key hook put the clipboard back already).
std::optional<SettleFacts> wait_until_settled(const std::shared_ptr<PasteTransaction>& transaction,
                                              std::chrono::nanoseconds max_wait, const Clock& clock);

// The white-space-separated pieces joined by single spaces.
std::string normalize_spacing(std::string_view text);
// A late read: the transcript is somewhere in the field.
bool words_in_field(std::string_view transcript, std::string_view field);
// A prompt read: the transcript ends just before the caret.
bool words_at_caret(std::string_view transcript, std::string_view before_caret);
// The length in characters of the longest run of characters that both texts contain.
std::size_t longest_common_run(std::string_view a, std::string_view b);

// The body of the watcher thread of one reliable paste.
void run_paste_watcher(WatcherHost& host, std::shared_ptr<PasteTransaction> transaction);

}  // namespace vorsaline::paste_tx
