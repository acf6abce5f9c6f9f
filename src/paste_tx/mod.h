#pragma once
// The paste: the one operation that puts a finished dictation into the focused application, by
// clipboard and paste chord, by typing, through the person's own script, or not at all.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "keys/listener.h"
#include "platform/clipboard.h"
#include "src/base/result.h"
#include "src/base/slot.h"
#include "src/clipboard.h"
#include "src/input.h"

namespace vorsaline::paste_tx {

enum class PasteMethod { ctrl_v, direct, none, shift_insert, ctrl_shift_v, external_script };
enum class ClipboardHandling { dont_modify, copy_to_clipboard };
using clipboard::AutoSubmitKey;

// "CtrlV", "Direct", "None", "ShiftInsert", "CtrlShiftV", "ExternalScript".
std::string_view log_name(PasteMethod method);

struct PasteSettings {
  PasteMethod paste_method = PasteMethod::ctrl_v;
  bool reliable_paste = true;
  std::uint64_t paste_delay_ms = 60;
  std::uint64_t paste_delay_after_ms = 60;
  bool append_trailing_space = false;
  ClipboardHandling clipboard_handling = ClipboardHandling::dont_modify;
  bool auto_submit = false;
  AutoSubmitKey auto_submit_key = AutoSubmitKey::enter;
  std::optional<std::string> external_script_path;
};

// A stuck script must not freeze the program: it and everything it started are killed after this.
inline constexpr std::chrono::milliseconds kExternalScriptLimit{20000};

// Every read of the published words, and what the clipboard told about them.
struct PasteReadTracker {
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> reads;
  std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> chord_at;
  bool chord_failed = false;
  bool ownership_lost = false;
  bool first_read_logged = false;

  // Under the lock: whether a read came at or after the chord.
  bool read_after_chord_locked() const;
};

struct PasteTransaction {
  std::mutex mutex;
  clipboard::PasteboardSnapshot snapshot;
  std::string text;
  std::shared_ptr<PasteReadTracker> tracker;
  std::int64_t change_count = 0;
  std::shared_ptr<platform::LazyText> provider;
  bool auto_submit = false;
  ClipboardHandling clipboard_handling = ClipboardHandling::dont_modify;
  bool holding = false;
  bool finished = false;
  AutoSubmitKey auto_submit_key = AutoSubmitKey::enter;
};

using keffa_keys::KeyHookEvent;

// What the pastes of one application remember from one paste to the next.
struct PasteMemory {
  // The latest reliable paste, for the key hook and the watcher.
  Slot<std::shared_ptr<PasteTransaction>> current;
  // The key code that types "v" as of the last reliable paste.
  std::atomic<platform::KeyCode> paste_key_code{input::kAnsiV};
  std::once_flag key_hook_installed;
  // The last paste that landed, for "scratch that"; every paste starts by forgetting it.
  Slot<clipboard::PreviousPaste> previous;
  // Moves on every recorded and every withdrawn previous paste; the learning of words stops
  // watching once it differs from the value it started with.
  std::atomic<std::uint64_t> generation{0};
};

// What the paste needs of the application.
class PasteHost {
 public:
  virtual ~PasteHost() = default;
  virtual PasteSettings paste_settings() = 0;
  virtual PasteMemory& paste_memory() = 0;
  virtual clipboard::KeyInjectorState& key_injector() = 0;
  virtual platform::Clipboard& clipboard() = 0;
  // Runs the job on the main thread later; false when it cannot be posted.
  virtual bool post_main(std::function<void()> job) = 0;
  // Starts the reliable-paste watcher for this transaction; false when it cannot start.
  virtual bool start_paste_watcher(std::shared_ptr<PasteTransaction> transaction) = 0;
  // Installs the key-down hook once; false when another hook was there already.
  virtual bool set_key_hook(std::function<void(const KeyHookEvent&)> hook) = 0;
};

// Control characters of outside text (model answers, command targets) must not act as keys in the
// target: everything below U+0020 and U+007F..U+009F goes, except line feed and tab.
std::string strip_control_characters(std::string_view text);

// Without may_submit the auto-submit key is left out whatever the settings say.
Status paste(const std::string& text, PasteHost& host, bool may_submit = true);

}  // namespace vorsaline::paste_tx
