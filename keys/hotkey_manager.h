#pragma once
// Registered chords and the matching that turns a listener's key events into chord presses and
// releases. HotkeyManager runs the matching on a thread of its own over a listener that swallows
// the registered chords.
#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "keys/error.h"
#include "keys/hotkey.h"
#include "keys/key_event.h"
#include "keys/listener.h"

namespace keffa_keys {

struct HotkeyId {
  std::uint32_t value = 0;
  // "HotkeyId(3)".
  std::string debug() const;
  friend auto operator<=>(const HotkeyId&, const HotkeyId&) = default;
};

enum class HotkeyState { Pressed, Released };

struct HotkeyEvent {
  HotkeyId id;
  HotkeyState state = HotkeyState::Pressed;
  friend bool operator==(const HotkeyEvent&, const HotkeyEvent&) = default;
};

// The registry and the matching rules, without threads or locks.
class ChordMatcher {
 public:
  // Fails with the hotkey-already-registered error for a chord that is registered bit for bit.
  Result<HotkeyId> register_hotkey(const Hotkey& hotkey);
  // Returns the chord that was registered under the id, or the hotkey-not-found error. A chord
  // that is pressed stays active: it never reports its release.
  Result<Hotkey> unregister(HotkeyId id);

  // The chord presses and releases one key event causes, in id order. A press reports every
  // registered chord that now matches and is not active yet; a key release reports the active
  // chords on that key; a modifier release reports the active chords whose modifiers no longer
  // match.
  std::vector<HotkeyEvent> on_event(const KeyEvent& event);

 private:
  std::map<HotkeyId, Hotkey> registered_;
  std::set<HotkeyId> active_;
  std::uint32_t next_id_ = 0;
};

class HotkeyManager {
 public:
  // Starts a listener with the manager's blocking set and the matcher thread; a listener error
  // comes back unchanged.
  static Result<std::unique_ptr<HotkeyManager>> create(const ListenerFactory& start_listener);
  // Stops the listener and joins the matcher thread.
  ~HotkeyManager();
  HotkeyManager(const HotkeyManager&) = delete;
  HotkeyManager& operator=(const HotkeyManager&) = delete;

  Result<HotkeyId> register_hotkey(const Hotkey& hotkey);
  Result<void> unregister(HotkeyId id);
  // The next chord event, without waiting.
  std::optional<HotkeyEvent> try_recv();

  const std::shared_ptr<BlockingSet>& blocking_set() const { return blocking_; }

 private:
  HotkeyManager() = default;
  void run_matcher(std::shared_ptr<EventQueue<KeyEvent>> input);
  void match_events(EventQueue<KeyEvent>& input);

  std::shared_ptr<BlockingSet> blocking_ = std::make_shared<BlockingSet>();
  std::unique_ptr<KeyboardListener> listener_;
  std::mutex registry_mutex_;
  ChordMatcher registry_;
  std::atomic<bool> running_{true};
  std::shared_ptr<EventQueue<HotkeyEvent>> output_ = std::make_shared<EventQueue<HotkeyEvent>>();
  std::thread matcher_;
};

}  // namespace keffa_keys
