#pragma once
// The application in front and the mouse buttons, as a test sets them; each activation is recorded
// and, while `activation_works`, answered true. `reads` counts the reads of the application.
#include <atomic>
#include <vector>

#include "platform/frontmost_app.h"

namespace vorsaline::platform {

class FakeFrontmostApp final : public FrontmostApp {
 public:
  std::optional<FrontmostProcess> frontmost_process() override {
    ++reads;
    return front;
  }
  std::uint32_t pressed_mouse_buttons() override { return buttons; }
  bool activate(pid_t pid) override {
    activated.push_back(pid);
    return activation_works;
  }
  std::optional<FrontmostProcess> front;
  std::uint32_t buttons = 0;
  bool activation_works = true;
  std::atomic<int> reads{0};
  std::vector<pid_t> activated;
};

}  // namespace vorsaline::platform
