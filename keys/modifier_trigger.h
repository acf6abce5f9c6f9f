#pragma once
// Modifier triggers: bindings made of modifier keys only (such as option_right or fn). A trigger
// fires on the press of its modifiers alone; when another key or modifier joins within 300 ms the
// press was the start of an ordinary shortcut, and the caller is told so it can undo what the
// press began.
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keys/hotkey.h"
#include "keys/key_event.h"
#include "src/base/clock.h"

namespace keffa_keys {

enum class TriggerPhase { Idle, Pressed, Chord };

struct TriggerOutcome {
  enum class Kind {
    Pressed,   // the trigger fired: hand the press on
    Released,  // its modifiers went up after a press: hand the release on
    Chord,     // the press turned into an ordinary chord within the window: no release follows
  };
  Kind kind = Kind::Pressed;
  std::string binding_id;
  std::string hotkey;
  friend bool operator==(const TriggerOutcome&, const TriggerOutcome&) = default;
};

// A key delay that was never measured.
inline constexpr std::uint64_t kNoKeyDelay = std::numeric_limits<std::uint64_t>::max();

// How late the latest key reached the program, for the trigger's press line.
std::string delivery_text(std::uint64_t last_key_delay_us);

class ModifierTriggers {
 public:
  static constexpr std::chrono::milliseconds kChordWindow{300};

  explicit ModifierTriggers(const vorsaline::Clock& clock) : clock_(clock) {}

  // A new trigger starts idle, even when its modifiers are already down: it fires on the next
  // down edge. Adding a binding id again replaces its trigger.
  void add(std::string binding_id, std::string hotkey, Modifiers modifiers);
  bool remove(std::string_view binding_id);
  bool empty() const { return triggers_.empty(); }
  std::optional<TriggerPhase> phase(std::string_view binding_id) const;

  // Runs every trigger, in binding-id order, through one event of the trigger listener.
  std::vector<TriggerOutcome> on_event(const KeyEvent& event, std::uint64_t last_key_delay_us = kNoKeyDelay);

 private:
  struct Trigger {
    std::string hotkey;
    Modifiers modifiers;
    TriggerPhase phase = TriggerPhase::Idle;
    vorsaline::Clock::Monotonic pressed_at{};
  };

  const vorsaline::Clock& clock_;
  std::map<std::string, Trigger, std::less<>> triggers_;
};

}  // namespace keffa_keys
