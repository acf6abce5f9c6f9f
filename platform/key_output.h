#pragma once
// Synthetic keyboard input: key presses by key code, the key that types a character in the active
// layout, and typing of arbitrary Unicode text into the focused window.
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "src/base/result.h"

namespace vorsaline::platform {

using KeyCode = std::uint16_t;

enum class NamedKey { Control, Shift, Super, Return, BackSpace, Insert };

class KeyOutput {
 public:
  virtual ~KeyOutput() = default;
  // The key that types this character, unmodified, in the layout group active right now.
  virtual Result<KeyCode> keycode_for_char(char c) = 0;
  virtual KeyCode code_of(NamedKey key) = 0;
  virtual Status key_down(KeyCode code) = 0;
  virtual Status key_up(KeyCode code) = 0;
  // Modifier keys that are down right now (the person may still hold the dictation chord).
  virtual std::vector<KeyCode> held_modifiers() = 0;
  // Types the text as characters, whatever the layout; characters the layout lacks are typed through
  // a spare key whose mapping is put back afterwards. Held modifiers are lifted while typing and
  // pressed again afterwards, so the text never turns into shortcuts.
  virtual Status type_text(std::string_view utf8) = 0;
};

}  // namespace vorsaline::platform
