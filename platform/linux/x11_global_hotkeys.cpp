// The key library before Xlib, whose KeyPress macro would break its names.
#include "platform/global_hotkeys.h"
#include "platform/linux/linux_platform.h"
#include "platform/linux/x11_grabs.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

// Xlib's Status macro would hide the result type.
#undef Status


namespace vorsaline::platform {
namespace {

// A stuck X server must not hold a command thread for good.
constexpr auto kAnswerTimeout = std::chrono::seconds(2);

class X11GlobalHotkeys final : public GlobalHotkeys {
 public:
  explicit X11GlobalHotkeys(Display* display, const int wake[2]) : display_(display) {
    wake_[0] = wake[0];
    wake_[1] = wake[1];
    masks_ = x11::read_modifier_masks(display_);
    codes_ = x11::read_key_codes(display_);
    XSelectInput(display_, DefaultRootWindow(display_), KeyPressMask | KeyReleaseMask);
    thread_ = std::thread([this] { run(); });
  }

  ~X11GlobalHotkeys() override {
    running_ = false;
    wake();
    thread_.join();
    close(wake_[0]);
    close(wake_[1]);
  }

  Status register_hotkey(const keffa_keys::Hotkey& chord, Handler handler) override {
    return call([this, chord, handler = std::move(handler)]() mutable -> Status {
      const auto grab = x11::grab_for(masks_, codes_, chord);
      if (!grab) return fail("this keyboard has no key for " + chord.display() + " that a global shortcut can grab");
      for (const auto& entry : entries_) {
        if (entry.grab == *grab) return fail("the chord is registered already");
      }
      const int code = x11::grab_key(display_, masks_, *grab);
      if (code == BadAccess) return fail("the chord is grabbed by another application");
      if (code != 0) return fail("the X server refused the grab (error " + std::to_string(code) + ")");
      entries_.push_back(Entry{chord, *grab, std::move(handler), false});
      return {};
    });
  }

  Status unregister_hotkey(const keffa_keys::Hotkey& chord) override {
    return call([this, chord]() -> Status {
      const auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.chord == chord; });
      if (it == entries_.end()) return fail("the chord is not registered");
      x11::ungrab_key(display_, masks_, it->grab);
      entries_.erase(it);
      return {};
    });
  }

  bool is_registered(const keffa_keys::Hotkey& chord) override {
    const auto answer = call([this, chord]() -> Status {
      const bool found = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.chord == chord; });
      if (!found) return fail("");
      return {};
    });
    return answer.has_value();
  }

 private:
  struct Entry {
    keffa_keys::Hotkey chord;
    x11::Grab grab;
    Handler handler;
    bool pressed = false;
  };

  // Runs the job on the facility's thread (directly when already on it, so a handler may call in).
  Status call(std::function<Status()> job) {
    if (std::this_thread::get_id() == thread_.get_id()) return job();
    auto task = std::make_shared<std::packaged_task<Status()>>(std::move(job));
    auto answer = task->get_future();
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back([task] { (*task)(); });
    }
    wake();
    if (answer.wait_for(kAnswerTimeout) != std::future_status::ready) {
      return fail("the X server did not answer in time");
    }
    return answer.get();
  }

  void wake() {
    const char byte = 1;
    [[maybe_unused]] const auto n = write(wake_[1], &byte, 1);
  }

  void run() {
    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (running_) {
      char drain[64];
      while (read(wake_[0], drain, sizeof drain) > 0) {
      }
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard lock(jobs_mutex_);
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == KeyPress || event.type == KeyRelease) deliver(event.xkey);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      }
      XFlush(display_);
      poll(fds, 2, 200);
    }
    for (const auto& entry : entries_) x11::ungrab_key(display_, masks_, entry.grab);
    XCloseDisplay(display_);
  }

  void deliver(const XKeyEvent& key) {
    const unsigned state = key.state & masks_.significant();
    for (auto& entry : entries_) {
      if (entry.grab.keycode != key.keycode || entry.grab.mask != state) continue;
      const bool press = key.type == KeyPress;
      // Auto-repeat presses of a chord that is down already are not new presses.
      if (press == entry.pressed) return;
      entry.pressed = press;
      const Handler handler = entry.handler;
      const keffa_keys::Hotkey chord = entry.chord;
      handler(chord, press ? keffa_keys::HotkeyState::Pressed : keffa_keys::HotkeyState::Released);
      return;
    }
    // A release comes with the modifiers held at that moment: the chord's own key ends it.
    if (key.type == KeyRelease) {
      for (auto& entry : entries_) {
        if (entry.grab.keycode != key.keycode || !entry.pressed) continue;
        entry.pressed = false;
        const Handler handler = entry.handler;
        const keffa_keys::Hotkey chord = entry.chord;
        handler(chord, keffa_keys::HotkeyState::Released);
        return;
      }
    }
  }

  Display* display_;
  int wake_[2] = {-1, -1};
  x11::ModifierMasks masks_;
  std::map<keffa_keys::Key, ::KeyCode> codes_;
  std::vector<Entry> entries_;  // the facility thread's alone
  std::mutex jobs_mutex_;
  std::deque<std::function<void()>> jobs_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<GlobalHotkeys>> make_x11_global_hotkeys() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return fail("cannot open the X display");
  int wake[2];
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    XCloseDisplay(display);
    return fail("cannot create the hot-key thread's wake pipe");
  }
  return std::unique_ptr<GlobalHotkeys>(std::make_unique<X11GlobalHotkeys>(display, wake));
}

}  // namespace vorsaline::platform
