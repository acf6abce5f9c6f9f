#pragma once
// The application in front: the one whose window has the input focus. On X11 it is read from the
// window manager's _NET_ACTIVE_WINDOW; the window's WM_CLASS class stands for the bundle identifier.
// An application can also be asked to come to the front.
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
  // Asks the window manager to bring the topmost window of the process to the front (on X11 a
  // _NET_ACTIVE_WINDOW request); false when the process has no window or the request could not be
  // sent. The window comes to the front later, if at all.
  virtual bool activate(pid_t pid) = 0;
};

}  // namespace vorsaline::platform
