/*
 * Sends text and key presses through KeyOutput and compares what reaches a real GTK window, across
 * layouts, layout groups, held modifiers and Caps Lock. The fixture opens a new key output for
 * each test and sets the us layout afterwards, because layout and key state belong to the X server
 * and outlast a test. A test that types creates its TextSink first, since that takes the focus.
 */
#include <algorithm>
#include <cstdlib>

#include <thread>

#include <gtest/gtest.h>

#include "platform/key_output.h"
#include "platform/keyboard_layout.h"
#include "platform/linux/linux_platform.h"
#include "tests/platform/text_sink.h"

namespace vorsaline::platform {
namespace platform_x11_key_output_desktop_test {
namespace {

using vorsaline::testing::command_output;

void set_layout(const std::string& layouts) {
  ASSERT_EQ(std::system(("setxkbmap -layout " + layouts).c_str()), 0) << layouts;
}

class KeyOutputDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    auto out = open_x11_key_output();
    ASSERT_TRUE(out) << out.error();
    keys = std::move(*out);
  }
  // The bare -option clears the option list, so grp:caps_toggle from FollowsTheActiveGroup does
  // not reach later tests.
  void TearDown() override { set_layout("us -option"); }
  std::unique_ptr<KeyOutput> keys;
};

TEST_F(KeyOutputDesktop, TypesAnyTextInEveryLayout) {
  vorsaline::testing::TextSink sink;
  ASSERT_TRUE(sink.ready());
  // Mixes characters the layouts have keys for with ones such as 日 that none of the three has, and
  // adds a newline and a tab.
  const std::string texts[] = {
      "Hello, World! 42 (ok)?",
      "Grüße aus Köln: Straße, Äpfel; déjà vu, où, garçon, naïve",
      "日本語のテキスト 中文输入",
      "emoji 🎉👍🏽 and ✓ € ½",
      "two\nlines\tand a tab",
  };
  for (const char* layout : {"us", "de", "fr"}) {
    set_layout(layout);
    for (const auto& text : texts) {
      sink.clear();
      ASSERT_TRUE(keys->type_text(text));
      EXPECT_EQ(sink.wait_for(text), text) << "layout " << layout;
    }
  }
}

TEST_F(KeyOutputDesktop, SpareKeysAreEmptyAgainAfterTyping) {
  std::string before = command_output("xkbcomp -xkb \"$DISPLAY\" - 2>/dev/null");
  vorsaline::testing::TextSink sink;
  ASSERT_TRUE(sink.ready());
  ASSERT_TRUE(keys->type_text("ß→✓日"));
  // Waits for the text to arrive, so the second keymap dump is taken when the typing is through.
  sink.wait_for("ß→✓日");
  EXPECT_EQ(command_output("xkbcomp -xkb \"$DISPLAY\" - 2>/dev/null"), before);
}

// Key codes stand for places on the keyboard, not letters: de swaps y and z, so z moves from 52 to
// 29, and fr has a at 24 and q at 38, where us has a.
TEST_F(KeyOutputDesktop, FindsTheKeyOfALetterInTheActiveLayout) {
  struct Case {
    const char* layout;
    char c;
    KeyCode code;
  } cases[] = {
      {"us", 'v', 55}, {"us", 'z', 52}, {"us", 'y', 29}, {"us", 'a', 38},
      {"de", 'v', 55}, {"de", 'z', 29}, {"de", 'y', 52},
      {"fr", 'v', 55}, {"fr", 'a', 24}, {"fr", 'q', 38}, {"fr", 'z', 25},
  };
  std::string current;
  for (const auto& c : cases) {
    // Stores the new layout and passes it on in one step. The rows are grouped by layout, so
    // setxkbmap runs three times for eleven rows.
    if (current != c.layout) set_layout(current = c.layout);
    auto code = keys->keycode_for_char(c.c);
    ASSERT_TRUE(code) << code.error();
    EXPECT_EQ(*code, c.code) << c.layout << " " << c.c;
  }
}

TEST_F(KeyOutputDesktop, FollowsTheActiveGroup) {
  set_layout("us,de -option grp:caps_toggle");
  auto layouts = open_x11_keyboard_layout();
  ASSERT_TRUE(layouts);
  auto before = (*layouts)->read();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->layouts, (std::vector<std::string>{"us", "de"}));
  EXPECT_EQ(before->active, 0u);
  EXPECT_EQ(*keys->keycode_for_char('z'), 52);

  // With grp:caps_toggle the Caps Lock key (code 66) moves to the next group, as a person would.
  ASSERT_TRUE(keys->key_down(66));
  ASSERT_TRUE(keys->key_up(66));
  // The server applies the group change as it processes the key; a loaded machine may need a moment.
  auto after = (*layouts)->read();
  // Up to 100 tries 20 ms apart, about two seconds; a failed read ends the loop at once and is
  // reported below.
  for (int i = 0; i < 100 && after && after->active != 1u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = (*layouts)->read();
  }
  ASSERT_TRUE(after);
  EXPECT_EQ(after->active, 1u);
  EXPECT_EQ(*keys->keycode_for_char('z'), 29);
  vorsaline::testing::TextSink sink;
  ASSERT_TRUE(sink.ready());
  // With de active, the us key codes would give "yzx", so this text shows whether typing follows
  // the group.
  ASSERT_TRUE(keys->type_text("zyx Ü"));
  EXPECT_EQ(sink.wait_for("zyx Ü"), "zyx Ü");
}

TEST_F(KeyOutputDesktop, HeldModifiersDoNotChangeTheTextAndStayHeld) {
  vorsaline::testing::TextSink sink;
  ASSERT_TRUE(sink.ready());
  // Another client holds Shift, as a person would. The text must still arrive as "abc" and not
  // "ABC", and Shift must be reported as held afterwards.
  ASSERT_EQ(std::system("xdotool keydown Shift_L"), 0);
  auto held = keys->held_modifiers();
  KeyCode shift = keys->code_of(NamedKey::Shift);
  EXPECT_NE(std::find(held.begin(), held.end(), shift), held.end());
  ASSERT_TRUE(keys->type_text("abc"));
  EXPECT_EQ(sink.wait_for("abc"), "abc");
  held = keys->held_modifiers();
  EXPECT_NE(std::find(held.begin(), held.end(), shift), held.end());
  ASSERT_EQ(std::system("xdotool keyup Shift_L"), 0);
  EXPECT_TRUE(keys->held_modifiers().empty());
}

TEST_F(KeyOutputDesktop, CapsLockDoesNotChangeTheText) {
  vorsaline::testing::TextSink sink;
  ASSERT_TRUE(sink.ready());
  ASSERT_EQ(std::system("xdotool key Caps_Lock"), 0);
  ASSERT_TRUE(keys->type_text("Mixed Case"));
  EXPECT_EQ(sink.wait_for("Mixed Case"), "Mixed Case");
  // Pressing the key again turns the lock off, because the server would otherwise keep it on for
  // the next test.
  ASSERT_EQ(std::system("xdotool key Caps_Lock"), 0);
}

TEST_F(KeyOutputDesktop, KeyChordsReachTheFocusedWindow) {
  vorsaline::testing::TextSink sink;
  ASSERT_TRUE(sink.ready());
  ASSERT_TRUE(keys->type_text("abc"));
  // Lets the letters arrive before BackSpace is sent, so that the next wait looks only for its
  // effect.
  sink.wait_for("abc");
  KeyCode backspace = keys->code_of(NamedKey::BackSpace);
  ASSERT_TRUE(keys->key_down(backspace));
  ASSERT_TRUE(keys->key_up(backspace));
  EXPECT_EQ(sink.wait_for("ab"), "ab");
}

}  // namespace
}  // namespace platform_x11_key_output_desktop_test
}  // namespace vorsaline::platform
