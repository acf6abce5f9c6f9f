#pragma once
// A scriptable keyboard for tests of everything that listens to keys. It keeps the real state of
// every key the way the desktop does, reports the state from before each input as X does, and
// every listener started from it sees every input through its own event builder.
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "keys/listener.h"

namespace keffa_keys {

class FakeKeyboard {
 public:
  FakeKeyboard();
  ~FakeKeyboard();
  FakeKeyboard(const FakeKeyboard&) = delete;
  FakeKeyboard& operator=(const FakeKeyboard&) = delete;

  // Starts listeners on this keyboard; the keyboard must outlive them.
  ListenerFactory listener_factory();
  // Makes the next listener starts fail with this error (none: start again).
  void fail_starts(std::optional<Error> error);
  std::size_t running_listeners() const;

  // Key input by keysym name ("Super_L", "space", "a"). Each answers whether a listener with a
  // blocking set swallowed it.
  bool press(std::string_view keysym);
  bool release(std::string_view keysym);
  void click(unsigned button, bool down);
  // The key goes up without any listener seeing it (a release lost while another client held the
  // keyboard).
  void lose_release(std::string_view keysym);
  // Every listener loses track of the keyboard and resyncs with the real state.
  void interrupt();

  ModifierState state() const;

 private:
  class Listener;
  bool deliver(const RawInput& input);
  ModifierState state_locked() const;

  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> down_;
  bool caps_lock_on_ = false;
  std::optional<Error> start_error_;
  std::vector<Listener*> listeners_;
};

}  // namespace keffa_keys
