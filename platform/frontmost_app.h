#pragma once
// The application in front: the one whose window has the input focus. On X11 it is read from the
// window manager's _NET_ACTIVE_WINDOW; the window's WM_CLASS class stands for the bundle identifier.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace vorsaline::platform {

struct FrontmostProcess {
  std::optional<std::string> bundle_id;    // WM_CLASS class
  std::optional<std::string> bundle_path;  // the process's executable
  pid_t pid = 0;
  bool operator==(const FrontmostProcess&) const = default;
};

class FrontmostApp {
 public:
  virtual ~FrontmostApp() = default;
  // Absent when no application is in front (or it cannot be told); never fails.
  virtual std::optional<FrontmostProcess> frontmost_process() = 0;
  // The mouse buttons held now: bit 0 the left, bit 1 the right, bit 2 the middle button.
  virtual std::uint32_t pressed_mouse_buttons() = 0;
};

// Reads the X server named by DISPLAY; absent when there is no X server.
std::unique_ptr<FrontmostApp> make_x11_frontmost_app();

// Answers whatever it was told.
class FakeFrontmostApp final : public FrontmostApp {
 public:
  std::optional<FrontmostProcess> frontmost_process() override { return front; }
  std::uint32_t pressed_mouse_buttons() override { return buttons; }
  std::optional<FrontmostProcess> front;
  std::uint32_t buttons = 0;
};

}  // namespace vorsaline::platform
