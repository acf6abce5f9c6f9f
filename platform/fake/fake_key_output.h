#pragma once
// A scriptable key synthesiser for tests: records every key and every typed text, can fail on
// the n-th call, and reports the layout and held modifiers it was given.
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/key_output.h"

namespace vorsaline::platform {

class FakeKeyOutput final : public KeyOutput {
 public:
  FakeKeyOutput();
  Result<KeyCode> keycode_for_char(char c) override;
  KeyCode code_of(NamedKey key) override;
  Status key_down(KeyCode code) override;
  Status key_up(KeyCode code) override;
  std::vector<KeyCode> held_modifiers() override;
  Status type_text(std::string_view utf8) override;

  // Script.
  void set_layout(std::map<char, KeyCode> layout);
  void set_held_modifiers(std::vector<KeyCode> held);
  // The n-th key or typing call from now (0: the next) fails with this text.
  void fail_call(int n, std::string error);

  // Called after each recorded event, outside the fake's lock (to act "while the keys go out").
  void set_on_event(std::function<void(const std::string&)> fn);

  // Record: "down 37", "up 37", "type <text>".
  std::vector<std::string> events() const;
  void clear_events();

 private:
  Status step(std::string event);
  mutable std::mutex mutex_;
  std::map<char, KeyCode> layout_;
  std::vector<KeyCode> held_;
  std::vector<std::string> events_;
  std::optional<std::pair<int, std::string>> failure_;
  std::function<void(const std::string&)> on_event_;
};

}  // namespace vorsaline::platform
