// Layout names from the root window's _XKB_RULES_NAMES (rules, model, layouts, variants, options)
// and the active group from the XKB state.
#include "platform/keyboard_layout.h"
#include "platform/linux/linux_platform.h"
// Xlib defines Status as a macro; ours must be seen first and the macro dropped after.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

#include <mutex>


namespace vorsaline::platform {
namespace {

class X11KeyboardLayout final : public KeyboardLayout {
 public:
  explicit X11KeyboardLayout(Display* d) : d_(d) {}
  ~X11KeyboardLayout() override { XCloseDisplay(d_); }

  Result<KeyboardLayouts> read() override {
    std::lock_guard lock(mutex_);
    Atom rules = XInternAtom(d_, "_XKB_RULES_NAMES", True);
    if (rules == None) return fail("the X server publishes no keyboard rules");
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), rules, 0, 4096, False, XA_STRING, &type, &format, &count,
                           &after, &data) != Success || !data)
      return fail("the X server publishes no keyboard rules");
    // Five NUL-separated fields; the third lists the layouts.
    std::vector<std::string> fields;
    std::string field;
    for (unsigned long i = 0; i < count; ++i) {
      if (data[i] == 0) {
        fields.push_back(field);
        field.clear();
      } else {
        field.push_back(static_cast<char>(data[i]));
      }
    }
    fields.push_back(field);
    XFree(data);
    KeyboardLayouts out;
    if (fields.size() > 2) {
      std::string layout;
      for (char c : fields[2] + ",") {
        if (c != ',') {
          layout.push_back(c);
          continue;
        }
        out.layouts.push_back(layout);
        layout.clear();
      }
    }
    XkbStateRec state{};
    if (XkbGetState(d_, XkbUseCoreKbd, &state) == Success) out.active = state.group;
    return out;
  }

 private:
  Display* d_;
  std::mutex mutex_;
};

}  // namespace

Result<std::unique_ptr<KeyboardLayout>> open_x11_keyboard_layout() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return fail("cannot open the X display");
  return std::unique_ptr<KeyboardLayout>(std::make_unique<X11KeyboardLayout>(d));
}

}  // namespace vorsaline::platform
