#pragma once
// Whether another client holds the keyboard, as a test sets it.
#include "platform/keyboard_grab.h"

namespace vorsaline::platform {

class FakeKeyboardGrab final : public KeyboardGrab {
 public:
  bool held_by_other_client() override { return held; }
  bool held = false;
};

}  // namespace vorsaline::platform
