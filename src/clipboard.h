#pragma once
// Text delivery's use of the clipboard and the keyboard: the key injector, the paste chords and
// submit keys, the clipboard snapshot and its write-back, the record of the previous paste and the
// Backspace that takes it back.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clipboard.h"
#include "platform/key_output.h"
#include "src/base/result.h"

namespace vorsaline::clipboard {

// How long the modifier of a paste chord stays down after the letter.
inline constexpr std::chrono::milliseconds kModifierHold{100};

enum class AutoSubmitKey { enter, ctrl_enter, cmd_enter };

// The one keyboard event synthesiser, created once the program may send keys. Every sender holds
// the lease for the duration of its keys, so keys of two senders never interleave.
class KeyInjectorState {
 public:
  class Lease {
   public:
    platform::KeyOutput& keys() { return *keys_; }

   private:
    friend class KeyInjectorState;
    Lease(std::unique_lock<std::mutex> lock, platform::KeyOutput* keys) : lock_(std::move(lock)), keys_(keys) {}
    std::unique_lock<std::mutex> lock_;
    platform::KeyOutput* keys_;
  };

  void initialize(std::unique_ptr<platform::KeyOutput> keys);
  bool initialized();
  // Fails with "Key injector state is not initialized" before initialize().
  Result<Lease> take();

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::KeyOutput> keys_;
};

// The chords. On failure the modifiers already pressed are still released, so none stays stuck;
// the error is that of the first failing step.
Status send_cmd_v(platform::KeyOutput& keys);
Status send_shift_insert(platform::KeyOutput& keys);
Status send_ctrl_shift_v(platform::KeyOutput& keys);
Status send_auto_submit_key(platform::KeyOutput& keys, AutoSubmitKey key);

struct PasteboardSnapshot {
  using Item = std::vector<std::pair<std::string, std::string>>;  // (target, data) in offered order
  std::vector<Item> items;
  bool trimmed = false;
  std::string summary() const;
};

inline constexpr std::size_t kSnapshotCap = 134217728;

PasteboardSnapshot snapshot_pasteboard(platform::Clipboard& clipboard);
// True when the clipboard took the items (also when there was nothing to write: it is left empty).
bool write_pasteboard_items(const std::vector<PasteboardSnapshot::Item>& items, platform::Clipboard& clipboard);

// A paste that landed, for "scratch that" to take back.
struct PreviousPaste {
  std::string text;
  std::uint32_t pid_known = 0;
  std::int32_t pid = 0;
  std::chrono::steady_clock::time_point pasted_at{};
};

Status send_backspace(KeyInjectorState& injector);

}  // namespace vorsaline::clipboard
