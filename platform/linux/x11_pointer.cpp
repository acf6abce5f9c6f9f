// The pointer on the X server named by DISPLAY: XQueryPointer on the root window for the position,
// the left button and Alt; XInput2 raw button presses on the root window for the count of presses
// (a connection and thread of their own, started by the first count); the window under the
// pointer's _NET_WM_PID for its application.
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_grabs.h"
#include "platform/placement.h"
// Xlib defines Status as a macro; ours must be seen first and the macro dropped after.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#undef Status
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

namespace vorsaline::platform {
namespace {

// Counts the left button's raw presses until it goes; blocks in poll between events.
class PressCounter {
 public:
  static std::unique_ptr<PressCounter> start() {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return nullptr;
    // 2.1 and later deliver raw events to the root window also while another client grabs the
    // pointer (an open menu, say).
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
    int wake[2];
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success || pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      XCloseDisplay(display);
      return nullptr;
    }
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XSync(display, False);
    auto counter = std::unique_ptr<PressCounter>(new PressCounter(display, opcode, wake));
    counter->thread_ = std::thread([raw = counter.get()] { raw->run(); });
    return counter;
  }
  ~PressCounter() {
    running_ = false;
    const char byte = 1;
    [[maybe_unused]] const auto n = write(wake_[1], &byte, 1);
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
    XCloseDisplay(display_);
  }
  std::uint64_t count() const { return count_.load(); }

 private:
  PressCounter(Display* display, int opcode, const int wake[2]) : display_(display), opcode_(opcode) {
    wake_[0] = wake[0];
    wake_[1] = wake[1];
  }

  void run() {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (running_) {
      while (running_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != GenericEvent || event.xcookie.extension != opcode_ || !XGetEventData(display_, &event.xcookie))
          continue;
        if (event.xcookie.evtype == XI_RawButtonPress && static_cast<const XIRawEvent*>(event.xcookie.data)->detail == 1)
          ++count_;
        XFreeEventData(display_, &event.xcookie);
      }
      poll(fds, 2, -1);
    }
  }

  Display* display_;
  int opcode_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> count_{0};
  std::thread thread_;
};

class X11Pointer final : public Pointer {
 public:
  explicit X11Pointer(Display* display)
      : display_(display),
        alt_mask_(x11::read_modifier_masks(display).option),
        wm_state_(XInternAtom(display, "WM_STATE", False)),
        wm_pid_(XInternAtom(display, "_NET_WM_PID", False)) {}
  ~X11Pointer() override {
    counter_.reset();
    XCloseDisplay(display_);
  }

  std::optional<PointerPosition> position() override { return state().position; }

  PointerState state() override {
    std::lock_guard lock(mutex_);
    Window root = None, child = None;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    PointerState state;
    // False: the pointer is on another screen of the server; the buttons still count.
    const bool here = XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x, &y, &mask);
    if (here) state.position = PointerPosition{static_cast<double>(root_x), static_cast<double>(root_y)};
    state.left_button = (mask & Button1Mask) != 0;
    state.alt = alt_mask_ != 0 && (mask & alt_mask_) != 0;
    return state;
  }

  std::uint64_t left_presses() override {
    std::lock_guard lock(counter_mutex_);
    if (!counter_ && !counter_failed_) counter_failed_ = !(counter_ = PressCounter::start());
    return counter_ ? counter_->count() : 0;
  }

  std::int32_t application_under_pointer() override {
    std::lock_guard lock(mutex_);
    // A window that goes away while it is looked at must not end the process.
    x11::begin_error_trap(display_);
    std::int32_t pid = 0;
    Window root = None, child = None;
    int root_x = 0, root_y = 0, x = 0, y = 0;
    unsigned int mask = 0;
    if (XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &x, &y, &mask) &&
        child != None)
      if (auto client = client_window(child)) pid = pid_of(*client);
    x11::end_error_trap(display_);
    return pid;
  }

 private:
  // The application's own window inside the window manager's frame: the first one, breadth first,
  // that carries WM_STATE.
  std::optional<Window> client_window(Window top) {
    std::deque<Window> queue{top};
    for (int seen = 0; !queue.empty() && seen < 64; ++seen) {
      const Window w = queue.front();
      queue.pop_front();
      Atom type = None;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, w, wm_state_, 0, 0, False, AnyPropertyType, &type, &format, &items, &after,
                             &data) == Success) {
        if (data) XFree(data);
        if (type != None) return w;
      }
      Window root = None, parent = None, *children = nullptr;
      unsigned int count = 0;
      if (XQueryTree(display_, w, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count; ++i) queue.push_back(children[i]);
        if (children) XFree(children);
      }
    }
    return std::nullopt;
  }

  std::int32_t pid_of(Window window) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::int32_t pid = 0;
    if (XGetWindowProperty(display_, window, wm_pid_, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data && type == XA_CARDINAL && format == 32 && items == 1)
      pid = static_cast<std::int32_t>(*reinterpret_cast<unsigned long*>(data));
    if (data) XFree(data);
    return pid;
  }

  std::mutex mutex_;  // one Xlib connection, used by one thread at a time
  Display* display_;
  unsigned alt_mask_;
  Atom wm_state_;
  Atom wm_pid_;
  std::mutex counter_mutex_;
  std::unique_ptr<PressCounter> counter_;
  bool counter_failed_ = false;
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
