// The focused-field probes against a real GTK window through the session's AT-SPI bus.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "platform/accessibility.h"
#include "platform/frontmost_app.h"
#include "platform/keyboard_grab.h"
#include "platform/linux/linux_platform.h"
#include "src/focused_text.h"
#include "tests/platform/field_window.h"

namespace vorsaline {
namespace platform_focused_field_desktop_test {
namespace {

using namespace std::chrono_literals;
using focused_text::PasteTarget;

// AT-SPI learns of a focus change a moment after GTK makes it.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 3s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

class FocusedFieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(window.ready()) << "the field window did not come up";
    ASSERT_NE(front, nullptr);
    ASSERT_NE(grab, nullptr);
    ASSERT_TRUE(eventually([&] { return accessibility->reachable(); })) << "no AT-SPI bus in the test session";
  }

  testing::FieldWindow window;
  std::unique_ptr<platform::FrontmostApp> front = platform::make_x11_frontmost_app();
  std::unique_ptr<platform::Accessibility> accessibility = platform::make_atspi_accessibility();
  std::unique_ptr<platform::KeyboardGrab> grab = platform::make_x11_keyboard_grab();
  focused_text::Probes probes{*front, *accessibility, grab.get()};
};

TEST_F(FocusedFieldTest, TextEntryGivesItsTextCaretAndPlace) {
  ASSERT_TRUE(window.command("set hello dictation world"));
  ASSERT_TRUE(window.command("caret 5"));
  ASSERT_TRUE(eventually([&] { return probes.field_context(2000) == std::optional<std::string>("hello"); }))
      << probes.field_context(2000).value_or("<nothing>");
  EXPECT_EQ(probes.field_context(3), "llo");

  auto snapshot = probes.focused_field_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->value, "hello dictation world");
  EXPECT_EQ(snapshot->role, "text");
  EXPECT_EQ(snapshot->pid, window.pid());
  ASSERT_TRUE(snapshot->frame);
  EXPECT_GT(snapshot->frame->width, 0);

  auto element = probes.focused_element();
  ASSERT_TRUE(element);
  auto caret = probes.caret_bounds(*element);
  EXPECT_EQ(caret.kind, focused_text::CaretBounds::Kind::Caret);
  // The caret stands inside the entry.
  EXPECT_GE(caret.rect.x, snapshot->frame->x);
  EXPECT_LE(caret.rect.x, snapshot->frame->x + snapshot->frame->width);

  // Asked in one go, the element tells what it tells question by question.
  const auto facts = element->facts(focused_text::plausible);
  EXPECT_EQ(facts.role, "text");
  EXPECT_EQ(facts.frame, element->frame());
  ASSERT_TRUE(facts.selection);
  EXPECT_EQ(facts.selection, element->selection());
  EXPECT_EQ(facts.at_caret, element->range_bounds(facts.selection->start, 0));

  EXPECT_EQ(probes.focus_facts().kind, PasteTarget::Kind::Text);
  EXPECT_FALSE(probes.secure_input_enabled());
  EXPECT_EQ(probes.field_context_for_prompt(true), "hello");
  EXPECT_EQ(probes.field_context_for_prompt(false), std::nullopt);

  auto app = probes.frontmost_app();
  ASSERT_TRUE(app);
  EXPECT_EQ(app->bundle_id, "Vorsaline-field-window");
}

TEST_F(FocusedFieldTest, PasswordEntryIsSecureInputAndNeverRead) {
  ASSERT_TRUE(window.command("secret hunter2"));
  ASSERT_TRUE(window.command("focus password"));
  ASSERT_TRUE(eventually([&] { return probes.password_field().password_field; }));
  auto facts = probes.secure_input();
  EXPECT_TRUE(facts.enabled());
  EXPECT_EQ(facts.field_pid, window.pid());
  EXPECT_EQ(probes.focused_element(), nullptr);
  EXPECT_EQ(probes.field_context(2000), std::nullopt);
  EXPECT_EQ(probes.field_context_for_prompt(true), std::nullopt);
  EXPECT_EQ(probes.focused_field_snapshot(), std::nullopt);
  EXPECT_EQ(probes.selected_text().kind, focused_text::SelectedText::Kind::None);

  // Back in the text entry the focus is no secret any more.
  ASSERT_TRUE(window.command("focus text"));
  EXPECT_TRUE(eventually([&] { return !probes.password_field().password_field; }));
}

TEST_F(FocusedFieldTest, ButtonTakesNoTextAndAMenuGrabsTheKeyboard) {
  ASSERT_TRUE(window.command("focus button"));
  ASSERT_TRUE(eventually([&] { return probes.focus_facts().kind == PasteTarget::Kind::NotText; }));
  EXPECT_EQ(probes.focus_facts().description, "push button");

  ASSERT_TRUE(window.command("menu"));
  EXPECT_TRUE(eventually([&] { return probes.secure_input().keyboard_grabbed; }));
  ASSERT_TRUE(window.command("unmenu"));
  EXPECT_TRUE(eventually([&] { return !probes.secure_input().enabled(); }));
}

TEST_F(FocusedFieldTest, AnApplicationThatStopsAnsweringCostsOnlyTheTimeLimit) {
  ASSERT_TRUE(window.command("set frozen words"));
  ASSERT_TRUE(eventually([&] { return probes.field_context(100) == std::optional<std::string>("frozen words"); }));
  ASSERT_EQ(kill(window.pid(), SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  auto context = probes.field_context(100);
  auto snapshot = probes.focused_field_snapshot();
  const auto spent = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(kill(window.pid(), SIGCONT), 0);
  EXPECT_EQ(context, std::nullopt);
  EXPECT_EQ(snapshot, std::nullopt);
  EXPECT_LT(spent, 3s);
  // Once it answers again, so do the probes.
  EXPECT_TRUE(eventually([&] { return probes.field_context(100) == std::optional<std::string>("frozen words"); }, 5s));
}

// A search starts in the application the focus was found in last: once that one has gone, the
// search for it finds nothing, and the next application is found as before.
TEST_F(FocusedFieldTest, TheApplicationFoundLastIsAskedFirstUntilItGoes) {
  std::optional<testing::FieldWindow> gone(std::in_place);
  ASSERT_TRUE(gone->ready());
  ASSERT_TRUE(gone->command("focus text"));
  const pid_t pid = gone->pid();
  ASSERT_TRUE(eventually([&] { return accessibility->focused_element(pid, 250ms) != nullptr; }));
  EXPECT_NE(accessibility->focused_element(pid, 250ms), nullptr);
  gone.reset();
  EXPECT_EQ(accessibility->focused_element(pid, 250ms), nullptr) << "found in an application that has gone";
  testing::FieldWindow next;
  ASSERT_TRUE(next.ready());
  ASSERT_TRUE(next.command("focus text"));
  EXPECT_TRUE(eventually([&] { return accessibility->focused_element(next.pid(), 250ms) != nullptr; }));
}

// Between jobs the accessibility worker sleeps until one comes: after a long idle spell it still
// answers, and it ends at once when the accessibility object goes.
TEST_F(FocusedFieldTest, AnIdleWorkerWakesForAJobAndForItsEnd) {
  ASSERT_TRUE(window.command("focus text"));
  ASSERT_TRUE(eventually([&] { return accessibility->focused_element(window.pid(), 250ms) != nullptr; }));
  std::this_thread::sleep_for(1s);
  auto element = accessibility->focused_element(window.pid(), 2s);
  ASSERT_TRUE(element) << "the worker slept through a job";
  EXPECT_EQ(element->role(), "text");
  element.reset();
  std::this_thread::sleep_for(500ms);
  auto ending = std::async(std::launch::async, [&] { accessibility.reset(); });
  ASSERT_EQ(ending.wait_for(5s), std::future_status::ready) << "the worker slept through its end";
}

}  // namespace
}  // namespace platform_focused_field_desktop_test
}  // namespace vorsaline
