#pragma once
// Key events as the listener delivers them, and the rules that build them from the desktop's raw
// key and button input while keeping track of which modifier keys are down on which side.
#include <optional>
#include <string_view>
#include <vector>

#include "keys/hotkey.h"

namespace keffa_keys {

struct KeyEvent {
  // For a modifier key going down or up: that key's single flag (FN for fn); none otherwise.
  std::optional<Modifiers> changed_modifier;
  // The modifiers held after the event, side-specific.
  Modifiers modifiers;
  // Press or release; for Caps Lock, whether Caps Lock is now on.
  bool is_key_down = false;
  // The key or mouse button; none for a modifier key.
  std::optional<Key> key;

  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// The modifier state that the desktop reports with an event or on request: which pairs have a key
// down (without the side), and fn when the source can tell.
struct ModifierState {
  bool control = false;
  bool shift = false;
  bool command = false;
  bool option = false;
  std::optional<bool> fn;

  friend bool operator==(const ModifierState&, const ModifierState&) = default;
};

// One input from the desktop.
struct RawInput {
  enum class Kind { KeyPress, KeyRelease, ButtonPress, ButtonRelease };
  Kind kind = Kind::KeyPress;
  std::string_view key_name;  // the keysym name, for key input
  unsigned button = 0;        // the X button number, for button input
  ModifierState state;        // the state reported with the input
  bool caps_lock_on = false;  // the Caps Lock state after the input
};

// The held modifiers after applying a reported state: a pair whose state is clear loses both
// bits; a pair whose state is set while neither bit is held gains its left bit. FN follows the
// state only when the state knows it.
Modifiers resync_held(Modifiers held, const ModifierState& state);

// Turns raw input into key events. Not thread-safe: one builder per listener, used on its thread.
class KeyEventBuilder {
 public:
  // The events for one input, in order; empty for keys the library does not know. When the
  // reported state shows that a held modifier went up unseen, its release comes first, so that no
  // chord or trigger stays pressed on a key that is no longer down.
  std::vector<KeyEvent> build(const RawInput& input);

  // After the listener lost track of the keyboard (another client grabbed it, the listener was
  // switched off): takes the real state, and delivers the releases that were missed.
  std::vector<KeyEvent> resync(const ModifierState& real);

  Modifiers held() const { return held_; }

 private:
  Modifiers reported(const std::optional<bool>& fn) const;
  std::vector<KeyEvent> apply_state(const ModifierState& state);

  Modifiers held_;
};

}  // namespace keffa_keys
