// The X pointer and the element under it, on the test session's X server and AT-SPI bus: the
// position, the left button and Alt as xdotool sets them, the count of left-button presses, the
// application whose window is under the pointer, and the role of what is there.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/linux/linux_platform.h"
#include "tests/platform/field_window.h"
#include "tests/support/xdotool.h"

namespace vorsaline {
namespace platform_x11_pointer_desktop_test {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 3s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(20ms))
    if (check()) return true;
  return check();
}

using testing::xdotool;

class X11PointerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(pointer, nullptr) << "no X server";
    ASSERT_TRUE(window.ready()) << "the field window did not come up";
    ASSERT_TRUE(xdotool("windowmove --sync " + window.window_id() + " 300 200"));
  }
  void TearDown() override {
    xdotool("keyup Alt_L");
    xdotool("mouseup 1");
  }

  std::unique_ptr<platform::Pointer> pointer = platform::make_x11_pointer();
  testing::FieldWindow window;
};

TEST_F(X11PointerTest, ThePositionTheLeftButtonAndAltAreReadAtOnce) {
  ASSERT_TRUE(testing::move_pointer_to(123, 45));
  auto state = pointer->state();
  ASSERT_TRUE(state.position);
  EXPECT_EQ(state.position->x, 123);
  EXPECT_EQ(state.position->y, 45);
  EXPECT_FALSE(state.left_button);
  EXPECT_FALSE(state.alt);
  ASSERT_TRUE(xdotool("keydown Alt_L"));
  EXPECT_TRUE(eventually([&] { return pointer->state().alt; }));
  ASSERT_TRUE(xdotool("keyup Alt_L"));
  EXPECT_TRUE(eventually([&] { return !pointer->state().alt; }));
  ASSERT_TRUE(xdotool("mousedown 1"));
  EXPECT_TRUE(eventually([&] { return pointer->state().left_button; }));
  ASSERT_TRUE(xdotool("mouseup 1"));
  EXPECT_TRUE(eventually([&] { return !pointer->state().left_button; }));
  EXPECT_EQ(pointer->position()->x, 123);
}

TEST_F(X11PointerTest, LeftPressesAreCountedFromTheFirstCount) {
  ASSERT_TRUE(testing::move_pointer_to(5, 5));
  ASSERT_TRUE(xdotool("click 1"));  // before the count starts
  ASSERT_EQ(pointer->left_presses(), 0u);
  ASSERT_TRUE(xdotool("click 1"));
  ASSERT_TRUE(xdotool("click 3"));
  ASSERT_TRUE(xdotool("click 1"));
  EXPECT_TRUE(eventually([&] { return pointer->left_presses() == 2; })) << pointer->left_presses();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pointer->left_presses(), 2u);  // the right button's press does not count
}

TEST_F(X11PointerTest, TheApplicationUnderThePointerAndTheRoleThere) {
  auto button = window.button();
  ASSERT_TRUE(button);
  const int bx = button->x + button->width / 2, by = button->y + button->height / 2;
  ASSERT_TRUE(testing::move_pointer_to(bx, by));
  EXPECT_EQ(pointer->application_under_pointer(), window.pid());

  auto accessibility = platform::make_atspi_accessibility();
  ASSERT_TRUE(eventually([&] { return accessibility->reachable(); })) << "no AT-SPI bus in the test session";
  EXPECT_TRUE(eventually([&] { return accessibility->role_at(window.pid(), bx, by, 50ms) == "push button"; }))
      << accessibility->role_at(window.pid(), bx, by, 50ms).value_or("<nothing>");
  auto caret = window.caret();
  ASSERT_TRUE(caret);
  const int cy = caret->y + caret->height / 2;
  // Each query has 50 ms; a loaded session can miss one, as for the button above.
  EXPECT_TRUE(eventually([&] { return accessibility->role_at(window.pid(), caret->x, cy, 50ms) == "text"; }))
      << accessibility->role_at(window.pid(), caret->x, cy, 50ms).value_or("<nothing>");
  // Outside every window of the application, and in an application that is not there.
  EXPECT_EQ(accessibility->role_at(window.pid(), 5, 5, 50ms), std::nullopt);
  EXPECT_EQ(accessibility->role_at(0, bx, by, 50ms), std::nullopt);

  ASSERT_TRUE(testing::move_pointer_to(5, 5));  // the bare root window
  EXPECT_EQ(pointer->application_under_pointer(), 0);
}

}  // namespace
}  // namespace platform_x11_pointer_desktop_test
}  // namespace vorsaline
