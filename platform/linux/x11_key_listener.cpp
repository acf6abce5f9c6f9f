// The key library before Xlib, whose KeyPress and ButtonPress macros would break its names.
#include "keys/key_event.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_grabs.h"
#include "src/base/logging.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <atomic>
#include <set>
#include <thread>

// This file uses XI2 raw events only, never the core event types these name.
#undef KeyPress
#undef KeyRelease
#undef ButtonPress
#undef ButtonRelease

namespace vorsaline::platform {
namespace {

using keffa_keys::Error;
using keffa_keys::KeyEvent;
using keffa_keys::RawInput;

constexpr std::string_view kTarget = "keffa_keys::x11_listener";

// The server's clock: Xorg and Xvfb stamp events with CLOCK_MONOTONIC milliseconds.
std::uint32_t monotonic_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1'000'000);
}

class X11Listener final : public keffa_keys::KeyboardListener {
 public:
  static keffa_keys::Result<std::unique_ptr<keffa_keys::KeyboardListener>> start(
      std::shared_ptr<keffa_keys::BlockingSet> blocking) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return std::unexpected(Error::event_tap_creation_failed("cannot open the X display"));
    int opcode = 0, event = 0, error = 0;
    // 2.1 and later deliver raw events to the root window even while a grab is active.
    int major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display, &major, &minor) != Success) {
      XCloseDisplay(display);
      return std::unexpected(Error::event_tap_creation_failed("the X server has no XInput2"));
    }
    int xkb_event = 0, xkb_error = 0, xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, xkb_opcode = 0;
    if (!XkbQueryExtension(display, &xkb_opcode, &xkb_event, &xkb_error, &xkb_major, &xkb_minor)) {
      XCloseDisplay(display);
      return std::unexpected(Error::event_tap_creation_failed("the X server has no XKB"));
    }
    // Grabs go through a connection of their own: the server does not send the grabbing client
    // the raw events of a grabbed chord.
    Display* grabber = nullptr;
    if (blocking && !(grabber = XOpenDisplay(nullptr))) {
      XCloseDisplay(display);
      return std::unexpected(Error::event_tap_creation_failed("cannot open the X display"));
    }
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
      if (grabber) XCloseDisplay(grabber);
      XCloseDisplay(display);
      return std::unexpected(Error::event_tap_creation_failed("cannot create the listener's wake pipe"));
    }
    unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(mask_bits, XI_RawKeyPress);
    XISetMask(mask_bits, XI_RawKeyRelease);
    XISetMask(mask_bits, XI_RawButtonPress);
    XISetMask(mask_bits, XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
    XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
    XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                          XkbModifierStateMask | XkbModifierLockMask);
    XkbSelectEvents(display, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    auto listener = std::unique_ptr<X11Listener>(new X11Listener(display, grabber, opcode, xkb_event, wake, std::move(blocking)));
    XSync(display, False);
    listener->thread_ = std::thread([raw = listener.get()] { raw->run(); });
    return std::unique_ptr<keffa_keys::KeyboardListener>(std::move(listener));
  }

  ~X11Listener() override {
    running_ = false;
    const char byte = 1;
    [[maybe_unused]] const auto n = write(wake_[1], &byte, 1);
    if (thread_.joinable()) thread_.join();
    queue_->close();
    close(wake_[0]);
    close(wake_[1]);
  }

  std::shared_ptr<keffa_keys::EventQueue<KeyEvent>> events() override { return queue_; }

 private:
  X11Listener(Display* display, Display* grabber, int xi_opcode, int xkb_event, const int wake[2],
              std::shared_ptr<keffa_keys::BlockingSet> blocking)
      : display_(display), grabber_(grabber), xi_opcode_(xi_opcode), xkb_event_(xkb_event), blocking_(std::move(blocking)) {
    wake_[0] = wake[0];
    wake_[1] = wake[1];
    read_keyboard();
    find_xtest_device();
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) == Success) {
      mods_ = state.mods;
      locked_ = state.locked_mods;
    }
  }

  void read_keyboard() {
    masks_ = x11::read_modifier_masks(display_);
    codes_ = x11::read_key_codes(display_);
  }

  void run() {
    pollfd fds[3] = {{ConnectionNumber(display_), POLLIN, 0},
                     {wake_[0], POLLIN, 0},
                     {grabber_ ? ConnectionNumber(grabber_) : -1, POLLIN, 0}};
    while (running_) {
      if (blocking_) {
        reconcile_grabs();
        // The grabbed chords' core events: the raw events already told us.
        while (XPending(grabber_) > 0) {
          XEvent ignored;
          XNextEvent(grabber_, &ignored);
        }
      }
      while (running_ && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
      }
      XFlush(display_);
      // The timeout only bounds how soon a changed blocking set is grabbed.
      poll(fds, 3, blocking_ ? 20 : 200);
    }
    ungrab_all();
    if (grabber_) XCloseDisplay(grabber_);
    XCloseDisplay(display_);
  }

  void handle(XEvent& event) {
    if (event.type == xkb_event_) {
      const auto& xkb = reinterpret_cast<XkbEvent&>(event);
      if (xkb.any.xkb_type == XkbStateNotify) {
        mods_ = xkb.state.mods;
        locked_ = xkb.state.locked_mods;
      } else {
        ungrab_all();
        read_keyboard();
      }
      return;
    }
    if (event.type != GenericEvent || event.xcookie.extension != xi_opcode_) return;
    if (!XGetEventData(display_, &event.xcookie)) return;
    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
    RawInput input;
    input.state = masks_.state(mods_);
    input.caps_lock_on = (locked_ & LockMask) != 0;
    bool deliver = true;
    std::string name;
    switch (event.xcookie.evtype) {
      case XI_RawKeyPress:
      case XI_RawKeyRelease: {
        const bool press = event.xcookie.evtype == XI_RawKeyPress;
        const auto code = static_cast<::KeyCode>(raw->detail);
        // Auto-repeat sends presses of a key that is down already.
        if (press) deliver = down_.insert(code).second;
        else deliver = down_.erase(code) > 0;
        input.kind = press ? RawInput::Kind::KeyPress : RawInput::Kind::KeyRelease;
        const KeySym sym = XkbKeycodeToKeysym(display_, code, 0, 0);
        const char* text = sym == NoSymbol ? nullptr : XKeysymToString(sym);
        if (!text) deliver = false;
        else name = text;
        // Caps Lock's press reports the lock state it makes.
        if (press && name == "Caps_Lock") input.caps_lock_on = !input.caps_lock_on;
        input.key_name = name;
        if (deliver) keffa_keys::key_delay_stats().record(
            static_cast<std::uint64_t>(static_cast<std::uint32_t>(monotonic_ms() - static_cast<std::uint32_t>(raw->time))) * 1000);
        break;
      }
      case XI_RawButtonPress:
      case XI_RawButtonRelease:
        input.kind = event.xcookie.evtype == XI_RawButtonPress ? RawInput::Kind::ButtonPress : RawInput::Kind::ButtonRelease;
        input.button = static_cast<unsigned>(raw->detail);
        break;
      default:
        deliver = false;
    }
    std::optional<keffa_keys::KeyHookEvent> hook;
    if (deliver) {
      for (auto& built : builder_.build(input)) {
        if (input.kind == RawInput::Kind::KeyPress && built.is_key_down && built.key && !built.changed_modifier &&
            !(blocking_ && blocking_->swallows(built)))
          hook = hook_event(*raw, input.state);
        queue_->push(std::move(built));
      }
    }
    XFreeEventData(display_, &event.xcookie);
    if (hook) keffa_keys::call_key_hook(*hook);
  }

  // X does not say which client made an event; presses from the XTest device are synthetic, and
  // the ones that matter (the paste chord) are the program's own.
  keffa_keys::KeyHookEvent hook_event(const XIRawEvent& raw, const keffa_keys::ModifierState& state) const {
    keffa_keys::KeyHookEvent event;
    event.source_pid = raw.sourceid == xtest_device_ ? static_cast<std::int64_t>(getpid()) : 0;
    event.key_code = static_cast<std::uint16_t>(raw.detail);
    event.command = state.control;
    event.control = state.control;
    event.option = state.option;
    event.shift = state.shift;
    return event;
  }

  void find_xtest_device() {
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count);
    for (int i = 0; devices && i < count; ++i) {
      if (devices[i].use == XISlaveKeyboard && devices[i].name &&
          std::string_view(devices[i].name).find("XTEST") != std::string_view::npos)
        xtest_device_ = devices[i].deviceid;
    }
    if (devices) XIFreeDeviceInfo(devices);
  }

  void reconcile_grabs() {
    std::vector<x11::Grab> wanted;
    for (const auto& chord : blocking_->chords()) {
      if (auto grab = x11::grab_for(masks_, codes_, chord)) wanted.push_back(*grab);
    }
    for (auto it = grabs_.begin(); it != grabs_.end();) {
      if (std::find(wanted.begin(), wanted.end(), it->first) == wanted.end()) {
        if (it->second) x11::ungrab_key(grabber_, masks_, it->first);
        it = grabs_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& grab : wanted) {
      if (std::any_of(grabs_.begin(), grabs_.end(), [&](const auto& g) { return g.first == grab; })) continue;
      // A chord another client holds still matches; it just reaches that client too.
      const bool held = x11::grab_key(grabber_, masks_, grab) == 0;
      if (!held) vorsaline::log::debug(kTarget, "a blocked chord is grabbed by another client; it is not swallowed");
      grabs_.emplace_back(grab, held);
    }
  }

  void ungrab_all() {
    for (const auto& [grab, held] : grabs_) {
      if (held) x11::ungrab_key(grabber_, masks_, grab);
    }
    grabs_.clear();
  }

  Display* display_;
  Display* grabber_;
  int xi_opcode_;
  int xkb_event_;
  int wake_[2] = {-1, -1};
  std::shared_ptr<keffa_keys::BlockingSet> blocking_;
  std::shared_ptr<keffa_keys::EventQueue<KeyEvent>> queue_ = std::make_shared<keffa_keys::EventQueue<KeyEvent>>();
  std::atomic<bool> running_{true};
  std::thread thread_;
  x11::ModifierMasks masks_;
  std::map<keffa_keys::Key, ::KeyCode> codes_;
  std::vector<std::pair<x11::Grab, bool>> grabs_;
  std::set<::KeyCode> down_;
  int xtest_device_ = -1;
  unsigned mods_ = 0;
  unsigned locked_ = 0;
  keffa_keys::KeyEventBuilder builder_;
};

}  // namespace

keffa_keys::ListenerFactory x11_listener_factory() {
  return [](std::shared_ptr<keffa_keys::BlockingSet> blocking) { return X11Listener::start(std::move(blocking)); };
}

}  // namespace vorsaline::platform
