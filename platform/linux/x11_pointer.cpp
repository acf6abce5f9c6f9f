// The pointer on the X server named by DISPLAY, from XQueryPointer on the root window.
#include "platform/linux/linux_platform.h"
#include "platform/placement.h"
// Xlib defines Status as a macro; ours must be seen first and the macro dropped after.
#include <X11/Xlib.h>
#undef Status

#include <cstdlib>
#include <mutex>
#include <string_view>

namespace vorsaline::platform {
namespace {

class X11Pointer final : public Pointer {
 public:
  explicit X11Pointer(Display* display) : display_(display) {}
  ~X11Pointer() override { XCloseDisplay(display_); }

  std::optional<PointerPosition> position() override {
    std::lock_guard lock(mutex_);
    Window root = None, child = None;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x, &y, &mask))
      return std::nullopt;  // the pointer is on another screen of the server
    return PointerPosition{static_cast<double>(root_x), static_cast<double>(root_y)};
  }

 private:
  std::mutex mutex_;
  Display* display_;
};

}  // namespace

bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (type && std::string_view(type) == "wayland") || (wayland && *wayland);
}

std::unique_ptr<Pointer> make_x11_pointer() {
  if (wayland_session()) return nullptr;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::make_unique<X11Pointer>(display);
}

}  // namespace vorsaline::platform
