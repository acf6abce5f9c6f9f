/*
 * Turns scripted key and button inputs into the key events that listeners read from their queues.
 * An input is built from the held keysyms and the Caps Lock state, then handed to every running
 * listener, whose own builder makes the events and whose blocking set decides about swallowing.
 * One mutex guards the held keys, the start error and the listener list. It stays locked during
 * delivery, so inputs sent from several threads reach the listeners one after another.
 */
#include "keys/fake_keyboard.h"

#include <algorithm>

#include "keys/linux_keys.h"

namespace keffa_keys {

class FakeKeyboard::Listener final : public KeyboardListener {
 public:
  Listener(FakeKeyboard& keyboard, std::shared_ptr<BlockingSet> blocking)
      : keyboard_(keyboard), blocking_(std::move(blocking)) {}
  // Leaves the keyboard's list first, under its mutex, so no input can reach this object
  // afterwards. A reader that still holds the queue can drain it before it sees the close.
  ~Listener() override {
    {
      std::lock_guard lock(keyboard_.mutex_);
      std::erase(keyboard_.listeners_, this);
    }
    queue_->close();
  }
  std::shared_ptr<EventQueue<KeyEvent>> events() override { return queue_; }

  // Builds and queues the events of one input; answers whether the input is swallowed.
  bool feed(const RawInput& input) {
    bool blocked = false;
    for (const KeyEvent& e : builder_.build(input)) {
      if (blocking_ && blocking_->swallows(e)) blocked = true;
      // A swallowed event is queued as well, so the reader of this listener still sees it.
      queue_->push(e);
    }
    return blocked;
  }
  void resync(const ModifierState& real) {
    for (const KeyEvent& e : builder_.resync(real)) queue_->push(e);
  }

 private:
  FakeKeyboard& keyboard_;
  // May be null; this listener then swallows nothing.
  std::shared_ptr<BlockingSet> blocking_;
  KeyEventBuilder builder_;
  std::shared_ptr<EventQueue<KeyEvent>> queue_ = std::make_shared<EventQueue<KeyEvent>>();
};

FakeKeyboard::FakeKeyboard() = default;

FakeKeyboard::~FakeKeyboard() = default;

ListenerFactory FakeKeyboard::listener_factory() {
  return [this](std::shared_ptr<BlockingSet> blocking) -> Result<std::unique_ptr<KeyboardListener>> {
    std::lock_guard lock(mutex_);
    if (start_error_) return std::unexpected(*start_error_);
    auto listener = std::make_unique<Listener>(*this, std::move(blocking));
    // The list only borrows the pointer: the caller owns the listener, whose destructor removes
    // the entry.
    listeners_.push_back(listener.get());
    return listener;
  };
}

void FakeKeyboard::fail_starts(std::optional<Error> error) {
  std::lock_guard lock(mutex_);
  start_error_ = std::move(error);
}

std::size_t FakeKeyboard::running_listeners() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

ModifierState FakeKeyboard::state() const {
  std::lock_guard lock(mutex_);
  return state_locked();
}

ModifierState FakeKeyboard::state_locked() const {
  ModifierState s;
  s.fn = false;
  for (const auto& name : down_) {
    const auto key = linux_key(name);
    // Unknown names and keys that are not modifiers leave the state unchanged.
    if (!key) continue;
    const auto* flag = std::get_if<Modifiers>(&*key);
    if (!flag) continue;
    if (flag->intersects(Modifiers::CTRL)) s.control = true;
    if (flag->intersects(Modifiers::SHIFT)) s.shift = true;
    if (flag->intersects(Modifiers::CMD)) s.command = true;
    if (flag->intersects(Modifiers::OPT)) s.option = true;
    if (flag->intersects(Modifiers::FN)) s.fn = true;
  }
  return s;
}

bool FakeKeyboard::deliver(const RawInput& input) {
  bool blocked = false;
  // feed stands to the left of ||, so a listener gets the input even after an earlier one
  // swallowed it.
  for (Listener* l : listeners_) blocked = l->feed(input) || blocked;
  return blocked;
}

bool FakeKeyboard::press(std::string_view keysym) {
  std::lock_guard lock(mutex_);
  // The state is read before down_ changes, so the press of a modifier does not yet show its own
  // flag.
  RawInput in{RawInput::Kind::KeyPress, keysym, 0, state_locked(), caps_lock_on_};
  // Only the first press flips the lock; a repeat while the key is held does not.
  if (keysym == "Caps_Lock" && !down_.contains(keysym)) in.caps_lock_on = caps_lock_on_ = !caps_lock_on_;
  down_.emplace(keysym);
  return deliver(in);
}

bool FakeKeyboard::release(std::string_view keysym) {
  std::lock_guard lock(mutex_);
  RawInput in{RawInput::Kind::KeyRelease, keysym, 0, state_locked(), caps_lock_on_};
  if (auto it = down_.find(keysym); it != down_.end()) down_.erase(it);
  return deliver(in);
}

void FakeKeyboard::click(unsigned button, bool down) {
  std::lock_guard lock(mutex_);
  deliver(RawInput{down ? RawInput::Kind::ButtonPress : RawInput::Kind::ButtonRelease, {}, button, state_locked(),
                   caps_lock_on_});
}

void FakeKeyboard::lose_release(std::string_view keysym) {
  std::lock_guard lock(mutex_);
  if (auto it = down_.find(keysym); it != down_.end()) down_.erase(it);
}

void FakeKeyboard::interrupt() {
  std::lock_guard lock(mutex_);
  const ModifierState real = state_locked();
  for (Listener* l : listeners_) l->resync(real);
}

}  // namespace keffa_keys
