#pragma once
// Whether another client holds the keyboard grabbed (a password prompt, a screen locker, an open
// menu): while it does, the focus is somewhere the program must not read.
#include <memory>

namespace vorsaline::platform {

class KeyboardGrab {
 public:
  virtual ~KeyboardGrab() = default;
  virtual bool held_by_other_client() = 0;
};

// Asks the X server named by DISPLAY; absent when there is no X server.
std::unique_ptr<KeyboardGrab> make_x11_keyboard_grab();

class FakeKeyboardGrab final : public KeyboardGrab {
 public:
  bool held_by_other_client() override { return held; }
  bool held = false;
};

}  // namespace vorsaline::platform
