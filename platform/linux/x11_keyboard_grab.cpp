// Another client's keyboard grab on X11: a grab of our own is refused with AlreadyGrabbed (or
// GrabFrozen) exactly while one is active. A grab we get is let go at once. The test makes the
// focused window see a short focus change of grab mode, so it is asked only before text is read
// for somewhere outside the field, never in a polling loop.
#include "platform/keyboard_grab.h"
#include "platform/linux/linux_platform.h"
// Xlib defines Status as a macro; ours must be seen first and the macro dropped after.
#include <X11/Xlib.h>
#undef Status

#include <mutex>

namespace vorsaline::platform {
namespace {

class X11KeyboardGrab final : public KeyboardGrab {
 public:
  explicit X11KeyboardGrab(Display* display) : display_(display) {}
  ~X11KeyboardGrab() override { XCloseDisplay(display_); }

  bool held_by_other_client() override {
    std::lock_guard lock(mutex_);
    const int status =
        XGrabKeyboard(display_, DefaultRootWindow(display_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    if (status == GrabSuccess) XUngrabKeyboard(display_, CurrentTime);
    XSync(display_, False);
    return status == AlreadyGrabbed || status == GrabFrozen;
  }

 private:
  std::mutex mutex_;
  Display* display_;
};

}  // namespace

std::unique_ptr<KeyboardGrab> make_x11_keyboard_grab() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::make_unique<X11KeyboardGrab>(display);
}

}  // namespace vorsaline::platform
