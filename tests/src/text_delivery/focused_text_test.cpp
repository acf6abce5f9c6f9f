// The focused-field probes over a scripted accessibility tree.
#include <gtest/gtest.h>

#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_frontmost_app.h"
#include "platform/fake/fake_keyboard_grab.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/focused_text.h"
#include "tests/src/audio_toolkit/audio_test_util.h"

namespace vorsaline::focused_text {
namespace src_text_delivery_focused_text_test {
namespace {

using platform::FakeField;
using platform::Rect;

class ProbesTest : public ::testing::Test {
 protected:
  ProbesTest() { front.front = platform::FrontmostProcess{"gedit", "/usr/bin/gedit", 4242}; }

  void focus_text(const std::string& utf8, long caret) {
    FakeField f;
    f.text = text::to_u32(utf8);
    f.selection = {caret, caret};
    f.frame = Rect{10, 20, 300, 24};
    accessibility.focus(f, 4242);
  }

  platform::FakeFrontmostApp front;
  platform::FakeAccessibility accessibility;
  platform::FakeKeyboardGrab grab;
  Probes probes{front, accessibility, &grab};
};

TEST_F(ProbesTest, FieldContextIsTheTextBeforeTheCaretOrElseTheWholeField) {
  const std::string before(100, 'a');
  focus_text(before + "after", 100);
  EXPECT_EQ(probes.field_context(2000), before);
  EXPECT_EQ(probes.field_context(3), "aaa");

  // Characters, not bytes: the window counts what AT-SPI counts.
  focus_text("Grüße ✓ done", 7);
  EXPECT_EQ(probes.field_context(3), "e ✓");

  // No caret to read: the whole value instead.
  focus_text("whole field", 5);
  accessibility.edit([](FakeField& f) { f.has_caret = false; });
  EXPECT_EQ(probes.field_context(3), "whole field");
}

TEST_F(ProbesTest, HugeFieldGivesNoSnapshotButItsTextBeforeTheCaret) {
  focus_text(std::string(kMaxFieldValue + 1, 'x'), 50);
  EXPECT_EQ(probes.focused_field_snapshot(), std::nullopt);
  EXPECT_EQ(probes.field_context(10), std::string(10, 'x'));
  accessibility.edit([](FakeField& f) { f.has_caret = false; });
  EXPECT_EQ(probes.field_context(10), std::nullopt);
}

TEST_F(ProbesTest, SnapshotCarriesValueRoleFrameAndPid) {
  focus_text("hello", 5);
  auto snapshot = probes.focused_field_snapshot();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->value, "hello");
  EXPECT_EQ(snapshot->role, "text");
  EXPECT_EQ(snapshot->frame, (Rect{10, 20, 300, 24}));
  EXPECT_EQ(snapshot->pid, 4242);
  accessibility.edit([](FakeField& f) { f.frame = Rect{0, 0, 0, 0}; });
  EXPECT_EQ(probes.focused_field_snapshot()->frame, std::nullopt);
}

TEST_F(ProbesTest, PromptContextKeepsTheLastThousandCharactersTrimmed) {
  // 499 letters, a space at the cut, 1000 more characters.
  const std::string tail = " " + std::string(999, 'b');
  focus_text("  " + std::string(499, 'a') + " " + tail + "  ", 1503);
  auto context = probes.field_context_for_prompt(true);
  ASSERT_TRUE(context);
  EXPECT_EQ(*context, std::string(999, 'b'));
  EXPECT_EQ(probes.field_context_for_prompt(false), std::nullopt);

  focus_text("   ", 3);
  EXPECT_EQ(probes.field_context_for_prompt(true), std::nullopt);
}

TEST_F(ProbesTest, NothingIsReadWhileTheFocusIsSecret) {
  struct Case {
    const char* name;
    std::function<void()> make_secret;
  };
  std::vector<Case> cases = {
      {"password field", [&] { accessibility.edit([](FakeField& f) { f.password = true; f.role = "password text"; }); }},
      {"keyboard grab", [&] { grab.held = true; }},
      {"password manager in front", [&] { front.front->bundle_id = "KeePassXC"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grab.held = false;
    front.front->bundle_id = "gedit";
    focus_text("my secret words", 15);
    c.make_secret();
    const int reads = accessibility.text_reads();
    EXPECT_EQ(probes.field_context_for_prompt(true), std::nullopt);
    if (std::string(c.name) != "keyboard grab") {
      EXPECT_EQ(probes.field_context(2000), std::nullopt);
      EXPECT_EQ(probes.focused_field_snapshot(), std::nullopt);
      EXPECT_EQ(probes.selected_text().kind, SelectedText::Kind::None);
      EXPECT_EQ(accessibility.text_reads(), reads);
    }
  }
  focus_text("x", 1);
  accessibility.edit([](FakeField& f) { f.password = true; });
  EXPECT_TRUE(probes.password_field().password_field);
  EXPECT_EQ(probes.password_field().field_pid, 4242);
  grab.held = false;
  EXPECT_TRUE(probes.secure_input_enabled());
}

TEST_F(ProbesTest, UnreachableBusAnswersNothing) {
  focus_text("text", 4);
  accessibility.set_reachable(false);
  EXPECT_EQ(probes.focused_element(), nullptr);
  EXPECT_EQ(probes.field_context(10), std::nullopt);
  EXPECT_EQ(probes.focus_facts().kind, PasteTarget::Kind::Unknown);
  EXPECT_FALSE(probes.secure_input_enabled());
  // The frontmost application does not need the accessibility bus.
  EXPECT_EQ(probes.frontmost_app(), (FrontmostApp{"gedit", "gedit"}));
}

TEST_F(ProbesTest, SelectedTextLimits) {
  struct Case {
    std::size_t length;
    SelectedText::Kind kind;
  };
  for (auto [length, kind] : {Case{0, SelectedText::Kind::None}, Case{kMaxSelection, SelectedText::Kind::Text},
                              Case{kMaxSelection + 1, SelectedText::Kind::TooLong}}) {
    SCOPED_TRACE(length);
    focus_text(std::string(length, 's') + "tail", 0);
    accessibility.edit([length](FakeField& f) { f.selection = {0, static_cast<long>(length)}; });
    auto got = probes.selected_text();
    EXPECT_EQ(got.kind, kind);
    if (kind == SelectedText::Kind::Text) {
      EXPECT_EQ(got.text.size(), length);
    }
  }
  focus_text("a   b", 0);
  accessibility.edit([](FakeField& f) { f.selection = {1, 4}; });
  EXPECT_EQ(probes.selected_text().kind, SelectedText::Kind::None);
}

TEST_F(ProbesTest, CaretBoundsTryThreeRangesThenTheFrame) {
  const Rect good{100, 200, 2, 18};
  struct Case {
    const char* name;
    std::map<std::pair<long, long>, Rect> bounds;
    std::optional<Rect> frame;
    CaretBounds::Kind kind;
    Rect rect;
  };
  std::vector<Case> cases = {
      {"at the caret", {{{5, 0}, good}}, Rect{1, 1, 50, 20}, CaretBounds::Kind::Caret, good},
      {"too flat, next range", {{{5, 0}, Rect{1, 1, 1, 3}}, {{5, 1}, good}}, std::nullopt, CaretBounds::Kind::Caret, good},
      {"too tall and too far, character before",
       {{{5, 0}, Rect{1, 1, 1, 10001}}, {{5, 1}, Rect{100000, 1, 1, 10}}, {{4, 1}, good}},
       std::nullopt,
       CaretBounds::Kind::Caret,
       good},
      {"none plausible, the field", {{{5, 0}, Rect{0, 0, 0, 0}}}, Rect{1, 1, 50, 20}, CaretBounds::Kind::Field, Rect{1, 1, 50, 20}},
      {"nothing at all", {}, std::nullopt, CaretBounds::Kind::None, Rect{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    focus_text("hello world", 5);
    accessibility.edit([&](FakeField& f) {
      f.bounds = c.bounds;
      f.frame = c.frame;
    });
    auto element = probes.focused_element();
    ASSERT_TRUE(element);
    auto got = probes.caret_bounds(*element);
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind != CaretBounds::Kind::None) {
      EXPECT_EQ(got.rect, c.rect);
    }
  }
}

// Whether the field sits in a web page is a walk up the tree: it is asked only where it changes
// the verdict, a "not text", unless the debug line tells it.
TEST_F(ProbesTest, PasteTargetFromTheFocusFacts) {
  struct Case {
    std::optional<std::string> role;
    bool caret;
    bool web;
    std::string front_class;
    std::string expected;
    int web_asked;
  };
  std::vector<Case> cases = {
      {"terminal", true, false, "gedit", "Text", 0},
      {"entry", false, true, "firefox", "Text", 0},
      {"combo box", false, false, "gedit", "Text", 0},
      {"section", false, true, "firefox", "Unknown", 0},
      {"document web", false, false, "firefox", "Unknown", 0},
      {"push button", false, true, "firefox", "Unknown", 1},
      {"table", false, false, "org.gnome.Nautilus", "NotText(file manager, focus on table)", 1},
      {std::nullopt, false, false, "Thunar", "NotText(file manager, focus on nothing)", 1},
      {"push button", false, false, "gedit", "NotText(push button)", 1},
      {"panel", false, false, "gedit", "Unknown", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    front.front->bundle_id = c.front_class;
    FakeField f;
    f.role = c.role;
    f.has_caret = c.caret;
    f.inside_web_content = c.web;
    accessibility.focus(f, 4242);
    const int asked = accessibility.web_reads();
    EXPECT_EQ(probes.focus_facts().debug(), c.expected);
    EXPECT_EQ(accessibility.web_reads() - asked, c.web_asked);
  }
  accessibility.focus(std::nullopt);
  front.front->bundle_id = "Thunar";
  EXPECT_EQ(probes.focus_facts().debug(), "NotText(file manager, focus on nothing)");
  front.front->bundle_id = "gedit";
  EXPECT_EQ(probes.focus_facts().debug(), "Unknown");
}

TEST_F(ProbesTest, TheDebugLineTellsTheWholeFocus) {
  testing::LogCapture logs;
  front.front->bundle_id = "firefox";
  FakeField f;
  f.role = "entry";
  f.inside_web_content = true;
  accessibility.focus(f, 4242);
  EXPECT_EQ(probes.focus_facts().kind, PasteTarget::Kind::Text);
  EXPECT_TRUE(logs.contains("debug [paste-target] Text from FocusFacts { role: Some(\"entry\"), has_caret: true, "
                            "inside_web_content: true, frontmost_bundle: Some(\"firefox\") }"));
  accessibility.focus(std::nullopt);
  front.front->bundle_id = "gedit";
  probes.focus_facts();
  EXPECT_TRUE(logs.contains("debug [paste-target] Unknown from FocusFacts { role: None, has_caret: false, "
                            "inside_web_content: false, frontmost_bundle: Some(\"gedit\") }"));
}

TEST(PlausibleRect, Table) {
  struct Case {
    Rect rect;
    bool plausible;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (auto [rect, expected] : {Case{{1, 2, 3, 4}, true}, Case{{0, 0, 0, 0}, false}, Case{{0, 0, 0, 4}, true},
                                Case{{99999, -99999, 0, 10000}, true}, Case{{100000, 0, 1, 10}, false},
                                Case{{0, -100000, 1, 10}, false}, Case{{0, 0, -1, 10}, false}, Case{{0, 0, 1, 3}, false},
                                Case{{0, 0, 1, 10001}, false}, Case{{inf, 0, 1, 10}, false}}) {
    EXPECT_EQ(plausible(rect), expected) << rect.x << "," << rect.y << "," << rect.width << "," << rect.height;
  }
}

}  // namespace
}  // namespace src_text_delivery_focused_text_test
}  // namespace vorsaline::focused_text

namespace vorsaline::focused_text {
namespace src_text_delivery_focused_text_test {
namespace {

TEST_F(ProbesTest, SelectingThePreviousInsertion) {
  using Kind = InsertionSelect::Kind;
  struct Case {
    const char* name;
    std::string field;
    std::string previous;
    Kind kind;
    long count = 0;
    long location = 0;
  };
  std::vector<Case> cases = {
      {"the words end the text before the caret", "Hello. Sent the report.", "Sent the report.", Kind::Selected, 16, 7},
      {"a trailing space the field does not have", "Hello. Sent it.", "Sent it. ", Kind::Selected, 8, 7},
      {"the space is there too", "Hello. Sent it. ", "Sent it. ", Kind::Selected, 9, 7},
      {"characters, not bytes", "Grüße ✓", "ße ✓", Kind::Selected, 4, 3},
      {"something else before the caret", "Hello. Typed more.", "Sent it.", Kind::NotFound},
      {"only spaces", "Hello.   ", "   ", Kind::NotFound},
      {"nothing before the caret", "", "Sent it.", Kind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    focus_text(c.field, static_cast<long>(text::to_u32(c.field).size()));
    auto got = probes.select_previous_insertion(text::to_u32(c.previous).size(), c.previous);
    EXPECT_EQ(got.kind, c.kind);
    if (c.kind == Kind::Selected) {
      EXPECT_EQ(got.count, c.count);
      EXPECT_EQ(got.location, c.location);
      EXPECT_EQ(accessibility.field().selection, (platform::TextSelection{c.location, c.location + c.count}));
    }
  }

  focus_text("Hello. Sent it.", 15);
  accessibility.edit([](FakeField& f) { f.selection = {0, 5}; });
  EXPECT_EQ(probes.select_previous_insertion(8, "Sent it.").kind, Kind::SelectionPresent);
  accessibility.edit([](FakeField& f) {
    f.selection = {15, 15};
    f.refuse_selection = true;
  });
  EXPECT_EQ(probes.select_previous_insertion(8, "Sent it.").kind, Kind::SelectFailed);
  accessibility.focus(std::nullopt);
  EXPECT_EQ(probes.select_previous_insertion(8, "Sent it.").kind, Kind::Unavailable);
}

TEST_F(ProbesTest, WaitingForTheCaret) {
  focus_text("abc", 3);
  EXPECT_TRUE(probes.wait_for_caret_at(3));
  EXPECT_FALSE(probes.wait_for_caret_at(1));
  accessibility.focus(std::nullopt);
  EXPECT_FALSE(probes.wait_for_caret_at(3));
}

}  // namespace
}  // namespace src_text_delivery_focused_text_test
}  // namespace vorsaline::focused_text
