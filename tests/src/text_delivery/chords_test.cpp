#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fake/fake_key_output.h"
#include "src/clipboard.h"
#include "src/input.h"

namespace vorsaline::clipboard {
namespace src_text_delivery_chords_test {
namespace {

using platform::FakeKeyOutput;
using Events = std::vector<std::string>;

// Fake key codes: Control 37, Shift 50, Super 133, Return 36, BackSpace 22, Insert 118, v 55.
TEST(Chords, SendTheirKeysInOrder) {
  struct Case {
    const char* name;
    std::function<Status(FakeKeyOutput&)> send;
    Events events;
  } cases[] = {
      {"ctrl_v", send_cmd_v, {"down 37", "down 55", "up 55", "up 37"}},
      {"shift_insert", send_shift_insert, {"down 50", "down 118", "up 118", "up 50"}},
      {"ctrl_shift_v", send_ctrl_shift_v, {"down 37", "down 50", "down 55", "up 55", "up 50", "up 37"}},
      {"enter", [](FakeKeyOutput& k) { return send_auto_submit_key(k, AutoSubmitKey::enter); }, {"down 36", "up 36"}},
      {"ctrl_enter", [](FakeKeyOutput& k) { return send_auto_submit_key(k, AutoSubmitKey::ctrl_enter); },
       {"down 37", "down 36", "up 36", "up 37"}},
      {"cmd_enter", [](FakeKeyOutput& k) { return send_auto_submit_key(k, AutoSubmitKey::cmd_enter); },
       {"down 133", "down 36", "up 36", "up 133"}},
  };
  for (auto& c : cases) {
    FakeKeyOutput keys;
    ASSERT_TRUE(c.send(keys)) << c.name;
    EXPECT_EQ(keys.events(), c.events) << c.name;
  }
}

TEST(Chords, TheVKeyFollowsTheLayoutAndFallsBack) {
  FakeKeyOutput keys;
  keys.set_layout({{'v', 60}});
  ASSERT_TRUE(send_cmd_v(keys));
  EXPECT_EQ(keys.events(), (Events{"down 37", "down 60", "up 60", "up 37"}));
  // A layout without a "v": the US key.
  keys.set_layout({});
  keys.clear_events();
  ASSERT_TRUE(send_cmd_v(keys));
  EXPECT_EQ(keys.events()[1], fmt::format("down {}", input::kAnsiV));
  EXPECT_FALSE(input::keycode_for_char(keys, 'v'));
  EXPECT_EQ(input::keycode_for_char(keys, 'v').error(), "could not map Ctrl+V in the current keyboard layout");
}

TEST(Chords, AFailureNamesItsStepAndLeavesNoKeyDown) {
  struct Case {
    int failing_call;
    const char* error;
    Events sent;
  } cases[] = {
      {0, "Failed to press modifier key: boom", {}},
      {1, "Failed to click V key: boom", {"down 37", "up 37"}},
      {2, "Failed to click V key: boom", {"down 37", "down 55", "up 55", "up 37"}},
      {3, "Failed to release modifier key: boom", {"down 37", "down 55", "up 55", "up 37"}},
  };
  for (const auto& c : cases) {
    FakeKeyOutput keys;
    keys.fail_call(c.failing_call, "boom");
    auto s = send_cmd_v(keys);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), c.error) << c.failing_call;
    // Whatever went down also came up, the failed release tried once more.
    EXPECT_EQ(keys.events(), c.sent) << c.failing_call;
  }
  FakeKeyOutput keys;
  keys.fail_call(0, "boom");
  EXPECT_EQ(send_auto_submit_key(keys, AutoSubmitKey::ctrl_enter).error(), "Failed to press Control key: boom");
  keys.fail_call(1, "boom");
  EXPECT_EQ(send_auto_submit_key(keys, AutoSubmitKey::cmd_enter).error(), "Failed to press Return key: boom");
  keys.fail_call(0, "boom");
  EXPECT_EQ(send_shift_insert(keys).error(), "Failed to press Shift key: boom");
}

TEST(Chords, HeldModifiersAreLiftedForTheChordAndPressedAgain) {
  FakeKeyOutput keys;
  keys.set_held_modifiers({133, 37});  // Super and Control of a dictation chord
  ASSERT_TRUE(send_cmd_v(keys));
  EXPECT_EQ(keys.events(), (Events{"up 133", "down 37", "down 55", "up 55", "up 37", "down 133"}));
}

TEST(KeyInjector, BackspaceNeedsTheInjector) {
  KeyInjectorState state;
  EXPECT_EQ(send_backspace(state).error(), "Key injector state is not initialized");
  auto keys = std::make_unique<FakeKeyOutput>();
  auto* raw = keys.get();
  state.initialize(std::move(keys));
  ASSERT_TRUE(send_backspace(state));
  EXPECT_EQ(raw->events(), (Events{"down 22", "up 22"}));
  raw->fail_call(0, "gone");
  EXPECT_EQ(send_backspace(state).error(), "Failed to press Backspace: gone");
}

}  // namespace
}  // namespace src_text_delivery_chords_test
}  // namespace vorsaline::clipboard
