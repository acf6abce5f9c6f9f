#pragma once
// The application in front and the mouse buttons, as a test sets them.
#include "platform/frontmost_app.h"

namespace vorsaline::platform {

class FakeFrontmostApp final : public FrontmostApp {
 public:
  std::optional<FrontmostProcess> frontmost_process() override { return front; }
  std::uint32_t pressed_mouse_buttons() override { return buttons; }
  std::optional<FrontmostProcess> front;
  std::uint32_t buttons = 0;
};

}  // namespace vorsaline::platform
