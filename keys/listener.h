#pragma once
// The seam to the desktop's keyboard: a running listener delivers key events in order through a
// queue; a listener started with a blocking set keeps the chords in it from other applications.
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "keys/error.h"
#include "keys/event_queue.h"
#include "keys/key_event.h"

namespace keffa_keys {

// The chords whose key events a listener swallows; shared between the hotkey manager, which
// keeps it equal to its registrations, and its listener.
class BlockingSet {
 public:
  void add(const Hotkey& hotkey);
  void remove(const Hotkey& hotkey);
  // Whether an event with these reported modifiers and this key belongs to a blocked chord.
  bool blocks(Modifiers reported, std::optional<Key> key) const;
  // Whether the input behind a delivered event is kept from other applications: key presses and
  // releases and modifier presses of a blocked chord; modifier releases and mouse buttons never.
  bool swallows(const KeyEvent& event) const;
  std::vector<Hotkey> chords() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Hotkey> chords_;
};

class KeyboardListener {
 public:
  virtual ~KeyboardListener() = default;
  // The delivered events. The queue is closed when the listener stops.
  virtual std::shared_ptr<EventQueue<KeyEvent>> events() = 0;

  std::optional<KeyEvent> try_recv() { return events()->try_pop(); }
};

// Starts a listener; the blocking set is null for plain listeners. Fails with the
// accessibility-not-granted or event-tap-creation-failed error.
using ListenerFactory =
    std::function<Result<std::unique_ptr<KeyboardListener>>(std::shared_ptr<BlockingSet> blocking)>;

// A key press as the process-wide key-down hook sees it: every press that a listener lets through
// to the applications.
struct KeyHookEvent {
  std::int64_t source_pid = 0;  // the process that made the event; 0 when the desktop cannot tell
  std::uint16_t key_code = 0;   // the desktop's key code
  bool command = false;         // the paste modifier: Control on this desktop
  bool control = false;
  bool option = false;
  bool shift = false;
};
using KeyHook = std::function<void(const KeyHookEvent&)>;

// Sets the process-wide key-down hook once; a second call fails and hands its hook back. Hooks
// are never removed.
std::optional<KeyHook> set_key_hook(KeyHook hook);
// Listeners call this for each press they let through, on their own thread and outside their locks.
void call_key_hook(const KeyHookEvent& event);

// How late key events reach the program, written by every running listener: the latest delay
// (the maximum value while none was measured) and the largest since a reader last took it.
struct KeyDelayStats {
  std::atomic<std::uint64_t> last_key_delay_us{std::numeric_limits<std::uint64_t>::max()};
  std::atomic<std::uint64_t> max_key_delay_us{0};
  // Delays of a minute or more are clock trouble, not lateness, and are not recorded.
  void record(std::uint64_t delay_us);
  // The largest delay since the last call, reset to 0.
  std::uint64_t take_max() { return max_key_delay_us.exchange(0); }
};
KeyDelayStats& key_delay_stats();

}  // namespace keffa_keys
