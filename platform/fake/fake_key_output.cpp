/*
 * Key presses, releases and typed text all go through step, which either fails as scripted or
 * appends a line to an in-memory record and then calls the test's callback. Character lookups and
 * held modifiers are answered from data the test supplies. One mutex guards the layout, the held
 * keys, the record, the scripted failure and the callback.
 */
#include "platform/fake/fake_key_output.h"

#include <fmt/format.h>

namespace vorsaline::platform {

// X key codes of a US keyboard, so records read like the real thing.
FakeKeyOutput::FakeKeyOutput() : layout_{{'v', 55}, {'z', 52}, {'a', 38}, {'q', 24}} {}

Result<KeyCode> FakeKeyOutput::keycode_for_char(char c) {
  std::lock_guard lock(mutex_);
  // Lookups bypass step, so they neither appear in the record nor use up a scripted failure.
  auto it = layout_.find(c);
  if (it == layout_.end())
    return fail(fmt::format("could not map Ctrl+{} in the current keyboard layout",
                            static_cast<char>(std::toupper(static_cast<unsigned char>(c)))));
  return it->second;
}

KeyCode FakeKeyOutput::code_of(NamedKey key) {
  switch (key) {
    case NamedKey::Control: return 37;
    case NamedKey::Shift: return 50;
    case NamedKey::Super: return 133;
    case NamedKey::Return: return 36;
    case NamedKey::BackSpace: return 22;
    case NamedKey::Insert: return 118;
  }
  return 0;
}

Status FakeKeyOutput::step(std::string event) {
  // The callback is copied under the lock and called after its release: std::mutex is not
  // recursive, and the callback may use this object again, for example through events().
  std::function<void(const std::string&)> on_event;
  {
    std::lock_guard lock(mutex_);
    if (failure_) {
      // After fail_call(2, ...) two calls pass while the count goes 2, 1, 0; the third fails
      // unrecorded and clears the failure, so the fourth passes.
      if (failure_->first == 0) {
        std::string error = failure_->second;
        failure_.reset();
        return fail(error);
      }
      --failure_->first;
    }
    events_.push_back(event);
    on_event = on_event_;
  }
  if (on_event) on_event(event);
  return {};
}

void FakeKeyOutput::set_on_event(std::function<void(const std::string&)> fn) {
  std::lock_guard lock(mutex_);
  on_event_ = std::move(fn);
}

Status FakeKeyOutput::key_down(KeyCode code) { return step(fmt::format("down {}", code)); }
Status FakeKeyOutput::key_up(KeyCode code) { return step(fmt::format("up {}", code)); }
Status FakeKeyOutput::type_text(std::string_view utf8) { return step(fmt::format("type {}", utf8)); }

std::vector<KeyCode> FakeKeyOutput::held_modifiers() {
  std::lock_guard lock(mutex_);
  return held_;
}

void FakeKeyOutput::set_layout(std::map<char, KeyCode> layout) {
  std::lock_guard lock(mutex_);
  layout_ = std::move(layout);
}
void FakeKeyOutput::set_held_modifiers(std::vector<KeyCode> held) {
  std::lock_guard lock(mutex_);
  held_ = std::move(held);
}
void FakeKeyOutput::fail_call(int n, std::string error) {
  std::lock_guard lock(mutex_);
  failure_ = std::pair{n, std::move(error)};
}
std::vector<std::string> FakeKeyOutput::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}
void FakeKeyOutput::clear_events() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace vorsaline::platform
