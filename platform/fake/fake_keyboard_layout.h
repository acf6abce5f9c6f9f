#pragma once
// Layouts given by the test.
#include <optional>

#include "platform/keyboard_layout.h"

namespace vorsaline::platform {

class FakeKeyboardLayout final : public KeyboardLayout {
 public:
  std::optional<KeyboardLayouts> layouts;  // none: reading fails
  Result<KeyboardLayouts> read() override {
    if (!layouts) return fail("no keyboard rules");
    return *layouts;
  }
};

}  // namespace vorsaline::platform
