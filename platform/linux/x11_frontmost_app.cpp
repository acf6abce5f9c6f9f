// The frontmost application on X11: _NET_ACTIVE_WINDOW of the root window, then that window's
// _NET_WM_PID and WM_CLASS. Bringing an application back is a _NET_ACTIVE_WINDOW request to the
// window manager for the process's topmost window.
#include "platform/frontmost_app.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_grabs.h"
// Xlib defines Status as a macro; ours must be seen first and the macro dropped after.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vorsaline::platform {
namespace {

// One 32-bit-format property item (window ids and pids come as long in Xlib).
std::optional<unsigned long> cardinal_property(Display* display, Window window, Atom property, Atom type) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type, &actual_format, &items, &after,
                         &data) != Success)
    return std::nullopt;
  std::optional<unsigned long> value;
  if (data && actual_type == type && actual_format == 32 && items == 1) value = *reinterpret_cast<unsigned long*>(data);
  if (data) XFree(data);
  return value;
}

// The windows of a root window property that lists them (the window manager's client lists).
std::vector<Window> window_list(Display* display, Atom property) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<Window> windows;
  if (XGetWindowProperty(display, DefaultRootWindow(display), property, 0, 16384, False, XA_WINDOW, &actual_type,
                         &actual_format, &items, &after, &data) != Success)
    return windows;
  if (data && actual_type == XA_WINDOW && actual_format == 32) {
    const auto* ids = reinterpret_cast<const unsigned long*>(data);
    windows.assign(ids, ids + items);
  }
  if (data) XFree(data);
  return windows;
}

class X11FrontmostApp final : public FrontmostApp {
 public:
  explicit X11FrontmostApp(Display* display) : display_(display) {
    active_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    pid_ = XInternAtom(display_, "_NET_WM_PID", False);
    stacking_ = XInternAtom(display_, "_NET_CLIENT_LIST_STACKING", False);
    clients_ = XInternAtom(display_, "_NET_CLIENT_LIST", False);
  }
  ~X11FrontmostApp() override { XCloseDisplay(display_); }

  // A failed request on a window that went away must not end the process. Each request here
  // waits for its reply, so no sync is needed to collect the errors: the watchers ask several
  // times a second.
  std::optional<FrontmostProcess> frontmost_process() override {
    std::lock_guard lock(mutex_);
    x11::begin_error_trap(display_);
    auto result = read();
    (void)x11::end_error_trap_after_replies(display_);
    return result;
  }

  std::uint32_t pressed_mouse_buttons() override {
    std::lock_guard lock(mutex_);
    Window root = None, child = None;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x, &y, &mask)) return 0;
    std::uint32_t buttons = 0;
    if (mask & Button1Mask) buttons |= 1u << 0;
    if (mask & Button3Mask) buttons |= 1u << 1;
    if (mask & Button2Mask) buttons |= 1u << 2;
    return buttons;
  }

  bool activate(pid_t pid) override {
    std::lock_guard lock(mutex_);
    x11::begin_error_trap(display_);
    bool sent = false;
    if (auto window = window_of(pid)) {
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.send_event = True;
      event.xclient.display = display_;
      event.xclient.window = *window;
      event.xclient.message_type = active_;
      event.xclient.format = 32;
      // Source 2, a pager: the person asked for it, so focus-stealing prevention does not apply.
      event.xclient.data.l[0] = 2;
      event.xclient.data.l[1] = CurrentTime;
      event.xclient.data.l[2] = None;
      sent = XSendEvent(display_, DefaultRootWindow(display_), False, SubstructureRedirectMask | SubstructureNotifyMask,
                        &event) != 0;
    }
    (void)x11::end_error_trap(display_);
    return sent;
  }

 private:
  // A window's process and class are set before it is mapped and stay, so the watchers' polls of
  // an unchanged active window cost one request.
  std::optional<FrontmostProcess> read() {
    auto window = cardinal_property(display_, DefaultRootWindow(display_), active_, XA_WINDOW);
    if (!window || *window == None) return std::nullopt;
    if (last_ && last_->first == *window) return last_->second;
    auto front = read_window(static_cast<Window>(*window));
    if (front) last_.emplace(*window, *front);
    return front;
  }

  std::optional<FrontmostProcess> read_window(Window window) {
    auto pid = cardinal_property(display_, window, pid_, XA_CARDINAL);
    if (!pid || *pid == 0) return std::nullopt;
    FrontmostProcess front;
    front.pid = static_cast<pid_t>(*pid);
    XClassHint hint{};
    if (XGetClassHint(display_, window, &hint)) {
      if (hint.res_class && *hint.res_class) front.bundle_id = hint.res_class;
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(front.pid) + "/exe", ec);
    if (!ec) front.bundle_path = exe.string();
    return front;
  }

  // The process's topmost managed window: the stacking list runs from the bottom to the top; a
  // window manager without it has the plain client list.
  std::optional<Window> window_of(pid_t pid) {
    auto windows = window_list(display_, stacking_);
    if (windows.empty()) windows = window_list(display_, clients_);
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
      auto owner = cardinal_property(display_, *it, pid_, XA_CARDINAL);
      if (owner && static_cast<pid_t>(*owner) == pid) return *it;
    }
    return std::nullopt;
  }

  std::mutex mutex_;  // one Xlib connection, used by one thread at a time
  Display* display_;
  Atom active_;
  Atom pid_;
  Atom stacking_;
  Atom clients_;
  std::optional<std::pair<unsigned long, FrontmostProcess>> last_;
};

}  // namespace

std::unique_ptr<FrontmostApp> make_x11_frontmost_app() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return nullptr;
  return std::make_unique<X11FrontmostApp>(display);
}

}  // namespace vorsaline::platform
