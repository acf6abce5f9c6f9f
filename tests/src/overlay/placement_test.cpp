// Where the card goes: beside the caret or field, beside the pointer, at a screen edge, on fake
// displays, a fake pointer and scripted accessibility facts.
#include "src/overlay/placement.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_frontmost_app.h"
#include "platform/fake/fake_placement.h"
#include "src/focused_text.h"
#include "tests/src/audio_toolkit/audio_test_util.h"

namespace vorsaline::overlay {
namespace src_overlay_placement_test {
namespace {

using platform::DisplayInfo;
using settings::OverlayPosition;

// A laptop screen with a 40-point panel at the bottom, and a larger one to its right whose work
// area starts below a 30-point bar.
const DisplayInfo kLeft{0, 0, 1280, 800, 0, 0, 1280, 760, 1};
// Covers x 1280 to 3200 and y 0 to 1080; the work area has the same width and ends at the same
// bottom.
const DisplayInfo kRight{1280, 0, 1920, 1080, 1280, 30, 1920, 1050, 1};

// Placement is tested without a window or a scheduler: its results are the returned place and what
// it writes into the shared state.
class PlacementTest : public ::testing::Test {
 protected:
  PlacementTest() {
    displays.set({kLeft, kRight});
    sources.displays = &displays;
    sources.pointer = &pointer;
    sources.facts = [this] { return facts; };
  }
  // A new Placement for each call. What has to last between calls, such as the anchor, the text's
  // rectangle and the baseline, is kept in state, and a test may change sources up to the moment
  // it calls this.
  Placement placement() { return Placement(state, sources); }
  static settings::AppSettings at(OverlayPosition position) {
    settings::AppSettings s;
    s.overlay_position = position;
    return s;
  }
  // Puts the same rectangle into the element's frame, so that the facts look like those of a text
  // element in process 42.
  void caret(Rect rect, RectKind kind = RectKind::caret) {
    facts.rect = FocusedElementFacts::Found{kind, rect};
    facts.element = ElementPart{rect, "text", 42};
    facts.found_by = "frontmost app";
  }

  OverlayState state;
  platform::FakeDisplays displays;
  platform::FakePointer pointer;
  FocusedElementFacts facts;
  PlacementSources sources;
};

TEST_F(PlacementTest, BesideARectangleBelowThenAboveCentredAndInsideTheWorkArea) {
  struct Case {
    const char* name;
    Rect rect;
    RectKind kind;
    double width;
    OverlayPlacement want;
  };
  // The card is 64 high and is centred on the rectangle: 601 - 310 = 291. Below a caret at 700 it
  // would end at 718 + 64 = 782, past 760, so it goes above, at 700 - 64 = 636. At 676 it ends at
  // exactly 760 and stays below. The left limit is applied before the right one, so a 1400-wide
  // card ends at the right edge and starts at 1280 - 1400 = -120. In the last case the centre, y
  // 780, is on the display but under the work area's end.
  const Case cases[] = {
      {"below the caret, no gap", {600, 300, 2, 20}, RectKind::caret, 620, {291, 320, Edge::top}},
      {"above a caret near the panel", {600, 700, 2, 18}, RectKind::caret, 620, {291, 636, Edge::bottom}},
      {"exactly fits below", {600, 676, 2, 20}, RectKind::caret, 620, {291, 696, Edge::top}},
      {"pushed right at the left edge", {10, 300, 2, 20}, RectKind::caret, 620, {0, 320, Edge::top}},
      {"pushed left at the right edge", {1270, 300, 2, 20}, RectKind::caret, 620, {660, 320, Edge::top}},
      {"wider than the work area: right edge wins", {600, 300, 2, 20}, RectKind::caret, 1400, {-120, 320, Edge::top}},
      {"a field of 160 points is used", {100, 100, 400, 160}, RectKind::field, 620, {0, 260, Edge::top}},
      {"a field over 160 points is not", {100, 100, 400, 161}, RectKind::field, 620, {}},
      {"a tall caret has no limit", {600, 100, 2, 300}, RectKind::caret, 620, {291, 400, Edge::top}},
      {"on the second display, below its bar", {2000, 40, 2, 20}, RectKind::caret, 620, {1691, 60, Edge::top}},
      {"centre on no display", {5000, 300, 2, 20}, RectKind::caret, 620, {}},
      {"centre on the display but the rect in no work area", {600, 770, 2, 20}, RectKind::caret, 620, {}},
  };
  for (const auto& c : cases) {
    // Cleared each time, so that a rectangle left by an earlier case cannot make a later one pass.
    state.text_rect.reset();
    const auto got = placement().place_beside_rect(c.rect, c.kind, c.width, 64);
    EXPECT_EQ(got.edge, c.want.edge) << c.name;
    // Without a place the coordinates mean nothing and are not compared. What matters then is that
    // the rectangle was not remembered, because the details strip would go by it.
    if (c.want.edge != Edge::none) {
      EXPECT_DOUBLE_EQ(got.x, c.want.x) << c.name;
      EXPECT_DOUBLE_EQ(got.y, c.want.y) << c.name;
      EXPECT_EQ(state.text_rect.get(), c.rect) << c.name;
    } else {
      EXPECT_FALSE(state.text_rect.get()) << c.name;
    }
  }
}

TEST_F(PlacementTest, ADisplayTooShortForTheCardEitherWayFindsNoPlace) {
  // Below the caret the card would end at 60 + 64 = 124 on a display 100 high, and above it the
  // card would start at 40 - 64 = -24.
  displays.set({{0, 0, 800, 100, 0, 0, 800, 100, 1}});
  EXPECT_EQ(placement().place_beside_rect({300, 40, 2, 20}, RectKind::caret, 620, 64).edge, Edge::none);
}

TEST_F(PlacementTest, WorkAreaLookUpTakesLeftAndTopEdgesAndLeavesRightAndBottomOnes) {
  struct Case {
    double x, y;
    std::optional<WorkArea> want;
  };
  const WorkArea left{0, 0, 1280, 760}, right{1280, 30, 1920, 1050};
  // The point is looked up in the display's whole frame, but the answer is its work area. So
  // (1279.9, 799.9) finds the left one although it is below y 760, and (1280, 0) finds the right
  // one although it is above y 30. The shared edge at 1280 belongs to the right display alone.
  const Case cases[] = {
      {0, 0, left},        {1279.9, 799.9, left}, {1280, 0, right}, {1280, 799, right},
      {100, 800, std::nullopt}, {3200, 10, std::nullopt}, {-1, 10, std::nullopt}, {3199, 1079, right},
  };
  for (const auto& c : cases) EXPECT_EQ(placement().display_work_area_at(c.x, c.y), c.want) << c.x << "," << c.y;
}

TEST_F(PlacementTest, ScreenEdgesSitOnTheDisplayUnderThePointer) {
  struct Case {
    const char* name;
    OverlayPosition position;
    std::optional<platform::PointerPosition> pointer;
    OverlayPlacement want;
  };
  // The bottom place is measured from the work area, 760 - 64 - 5 = 691 and 1080 - 64 - 5 = 1011,
  // while the top one is measured from the frame, which is why the right display's bar makes no
  // difference. Centred there, the card starts at 1280 + (1920 - 620) / 2 = 1930.
  const Case cases[] = {
      {"top: 36 points below the frame's top", OverlayPosition::top, platform::PointerPosition{10, 10}, {330, 36, Edge::top}},
      {"bottom: 5 points above the work area", OverlayPosition::bottom, platform::PointerPosition{10, 10},
       {330, 691, Edge::bottom}},
      {"top of the right display, whatever its bar", OverlayPosition::top, platform::PointerPosition{1280, 500},
       {1930, 36, Edge::top}},
      {"bottom of the right display", OverlayPosition::bottom, platform::PointerPosition{2000, 500},
       {1930, 1011, Edge::bottom}},
      {"no pointer: the main display", OverlayPosition::top, std::nullopt, {330, 36, Edge::top}},
      {"pointer off every display: the main display", OverlayPosition::bottom, platform::PointerPosition{-50, -50},
       {330, 691, Edge::bottom}},
  };
  for (const auto& c : cases) {
    pointer.set(c.pointer);
    const auto got = placement().place_near_text(at(c.position), 620, 64);
    EXPECT_EQ(got, c.want) << c.name;
    // Set only when the card was meant to go near the text, not when an edge was chosen.
    EXPECT_FALSE(state.near_text_mode) << c.name;
  }
}

TEST_F(PlacementTest, DisplaysInScreenPixelsAreDividedByTheirScale) {
  // At scale 2 this is the left display again in points, 1280 by 800 with a work area 760 high, so
  // the expected places are the same as without scaling.
  displays.set({{0, 0, 2560, 1600, 0, 0, 2560, 1520, 2}});
  pointer.set(platform::PointerPosition{1000, 1000});  // screen pixels: (500, 500) in points
  EXPECT_EQ(placement().place_near_text(at(OverlayPosition::bottom), 620, 64), (OverlayPlacement{330, 691, Edge::bottom}));
  caret({1200, 600, 4, 40});  // (600, 300, 2, 20) in points
  EXPECT_EQ(placement().place_near_text(at(OverlayPosition::near_text), 620, 64), (OverlayPlacement{291, 320, Edge::top}));
}

TEST_F(PlacementTest, NearTextFallsBackFromTheRectangleToThePointerToTheBottomEdge) {
  testing::LogCapture logs;
  // The pointer is treated as a caret 2 wide and 24 high whose middle is at x 500: 500 - 310 = 190
  // and 200 + 24 = 224, which two of the cases expect.
  pointer.set(platform::PointerPosition{500, 200});
  struct Case {
    const char* name;
    std::function<void()> arrange;
    OverlayPlacement want;
    const char* line;
  };
  // The cases run in order on one fixture, and the last one takes the pointer away for good, so a
  // case that needs it has to come before. A field too tall to stand beside is placed by the
  // pointer, but the log still names the field as what was found.
  const Case cases[] = {
      {"the caret", [&] { caret({600, 300, 2, 20}); }, {291, 320, Edge::top},
       "[overlay] near the text: the caret (read frontmost app) -> (291.0, 320.0)"},
      {"a field 200 tall goes to the pointer, named the text field", [&] { caret({100, 100, 400, 200}, RectKind::field); },
       {190, 224, Edge::top}, "[overlay] near the text: the text field (read frontmost app) -> (190.0, 224.0)"},
      {"an element without a rectangle: the pointer",
       [&] {
         facts = {};
         facts.element = ElementPart{std::nullopt, "push button", 7};
         facts.found_by = "system-wide";
       },
       {190, 224, Edge::top}, "[overlay] near the text: the pointer (read system-wide) -> (190.0, 224.0)"},
      {"nothing focused and no pointer: the bottom edge",
       [&] {
         facts = {};
         pointer.set(std::nullopt);
       },
       {330, 691, Edge::bottom}, "[overlay] near the text: the pointer (read none) -> the screen edge"},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto got = placement().place_near_text(at(OverlayPosition::near_text), 620, 64);
    EXPECT_EQ(got, c.want) << c.name;
    // Stays true even when the search ends at the screen edge: it records that the text was tried,
    // not that a place beside it was found.
    EXPECT_TRUE(state.near_text_mode) << c.name;
    EXPECT_TRUE(logs.contains(std::string("debug ") + c.line)) << c.name;
    EXPECT_EQ(state.card_frame.get(), (WindowFrame{true, c.want.x, c.want.y, 620, 64})) << c.name;
  }
  // The last one found no place near the text: its baseline holds no request.
  auto baseline = state.follow_baseline.get();
  ASSERT_TRUE(baseline);
  EXPECT_FALSE(baseline->request);
}

TEST_F(PlacementTest, APointerOnTheSeamBetweenDisplaysBelongsToTheRightOne) {
  facts = {};
  pointer.set(platform::PointerPosition{1280, 300});
  // The pseudo-caret (1279, 300, 2, 24) has its centre on the right display.
  EXPECT_EQ(placement().place_near_text(at(OverlayPosition::near_text), 620, 64), (OverlayPlacement{1280, 324, Edge::top}));
}

TEST_F(PlacementTest, WithoutAnyDisplayNothingIsPlacedAndTheFrameIsNotPlaced) {
  displays.set({});
  pointer.set(platform::PointerPosition{10, 10});
  caret({600, 300, 2, 20});
  // The edges need a display as much as the text does, so every position has to fail in the same
  // way.
  for (auto position : {OverlayPosition::top, OverlayPosition::bottom, OverlayPosition::near_text}) {
    EXPECT_EQ(placement().place_near_text(at(position), 620, 64).edge, Edge::none);
    auto frame = state.card_frame.get();
    ASSERT_TRUE(frame);
    // A frame is still recorded, marked as not placed, so a reader of the state must look at this
    // flag before using the coordinates.
    EXPECT_FALSE(frame->placed);
  }
  EXPECT_FALSE(state.anchor_point.get());
}

TEST_F(PlacementTest, ScreenEdgesOnlyIgnoresTheCaret) {
  // Overrides the setting: near_text is asked for, but the bottom edge is used and the mode is not
  // set, although a usable caret is there.
  sources.screen_edges_only = true;
  caret({600, 300, 2, 20});
  EXPECT_EQ(placement().place_near_text(at(OverlayPosition::near_text), 620, 64), (OverlayPlacement{330, 691, Edge::bottom}));
  EXPECT_FALSE(state.near_text_mode);
}

TEST_F(PlacementTest, TheAnchorIsTheCentreOfTheAnchoredEdge) {
  auto p = placement();
  p.record_placement({100, 200, Edge::top}, 620, 64);
  // The middle of the card, 100 + 310 = 410, at its top edge.
  EXPECT_EQ(state.anchor_point.get(), (AnchorPoint{410, 200, Edge::top}));
  p.record_placement({100, 200, Edge::bottom}, 440, 64);
  // For a bottom anchor the y is the card's lower edge, 200 + 64 = 264, and the narrower card's
  // middle is 100 + 220 = 320. A later state of another size can then grow upwards from the same
  // point.
  EXPECT_EQ(state.anchor_point.get(), (AnchorPoint{320, 264, Edge::bottom}));
}

TEST_F(PlacementTest, TheDetailsStripSitsAtTheBottomCentreOfTheTextsWorkArea) {
  // The text is on the right display: 1280 + (1920 - 660) / 2 = 1910 and 1080 - 56 - 5 = 1019.
  state.text_rect.set(Rect{2000, 500, 2, 20});
  EXPECT_EQ(placement().details_strip_place(), (OverlayPlacement{1910, 1019, Edge::bottom}));
  // With no text remembered, the display of the placed card decides.
  state.text_rect.reset();
  state.card_frame.set(WindowFrame{true, 100, 100, 620, 64});
  EXPECT_EQ(placement().details_strip_place(), (OverlayPlacement{310, 699, Edge::bottom}));
  // Neither a text nor a placed card: the display under the pointer.
  state.card_frame.set(WindowFrame{});
  pointer.set(platform::PointerPosition{1500, 10});
  EXPECT_EQ(placement().details_strip_place(), (OverlayPlacement{1910, 1019, Edge::bottom}));
}

// The facts as AT-SPI gives them: the caret's extents, else the field's; nothing implausible.
TEST(FocusedElementFacts, TheCaretElseTheFieldOnlyWhenPlausible) {
  platform::FakeAccessibility accessibility;
  platform::FakeFrontmostApp front;
  front.front = platform::FrontmostProcess{"Gedit", std::nullopt, 42};
  platform::FakeField field;
  field.text = U"hello";
  // An empty selection at offset 3 is the caret's position.
  field.selection = {3, 3};
  field.frame = Rect{100, 100, 400, 30};
  // Keyed by offset and length: an empty range at the caret, which the reader asks for first.
  field.bounds[{3, 0}] = Rect{140, 105, 0, 20};
  accessibility.focus(field, 42);

  auto facts = read_focused_element_facts(front, accessibility);
  ASSERT_TRUE(facts.rect);
  EXPECT_EQ(facts.rect->kind, RectKind::caret);
  EXPECT_EQ(facts.rect->rect, (Rect{140, 105, 0, 20}));
  EXPECT_EQ(facts.found_by, "frontmost app");
  ASSERT_TRUE(facts.element);
  EXPECT_EQ(facts.element->role, "text");
  EXPECT_EQ(facts.element->pid, 42);
  EXPECT_EQ(request_from(facts).kind, PlacementRequest::Kind::rect);

  // At the end of the text the caret stands at the trailing edge of the last character.
  accessibility.edit([](platform::FakeField& f) {
    // With the extents at the caret gone, the character before it is left, at offset 2. Its right
    // edge is 130 + 8 = 138, and the caret found there has no width.
    f.bounds.clear();
    f.bounds[{2, 1}] = Rect{130, 105, 8, 20};
  });
  facts = read_focused_element_facts(front, accessibility);
  ASSERT_TRUE(facts.rect);
  EXPECT_EQ(facts.rect->kind, RectKind::caret);
  EXPECT_EQ(facts.rect->rect, (Rect{138, 105, 0, 20}));

  // A rectangle only 2 high is not believed to be a caret, and the reader goes on to the field's
  // frame.
  accessibility.edit([](platform::FakeField& f) { f.bounds[{2, 1}] = Rect{140, 105, 0, 2}; });  // too flat
  facts = read_focused_element_facts(front, accessibility);
  ASSERT_TRUE(facts.rect);
  EXPECT_EQ(facts.rect->kind, RectKind::field);
  EXPECT_EQ(facts.rect->rect, (Rect{100, 100, 400, 30}));

  // The edits add up: the flat character is still in place, so now neither rectangle is usable.
  // The element itself survives without a frame, and the request turns from a rectangle to the
  // element.
  accessibility.edit([](platform::FakeField& f) { f.frame = Rect{NAN, 0, 10, 10}; });
  facts = read_focused_element_facts(front, accessibility);
  EXPECT_FALSE(facts.rect);
  ASSERT_TRUE(facts.element);
  EXPECT_FALSE(facts.element->frame);
  EXPECT_EQ(request_from(facts).kind, PlacementRequest::Kind::element);

  // The element belongs to another application than the one in front: found through the active window.
  accessibility.focus(field, 7);
  EXPECT_EQ(read_focused_element_facts(front, accessibility).found_by, "system-wide");
  accessibility.focus(std::nullopt);
  facts = read_focused_element_facts(front, accessibility);
  // With no element either, the request is by nothing, which is still a valid way to place the
  // card.
  EXPECT_EQ(facts.found_by, "none");
  EXPECT_EQ(request_from(facts).kind, PlacementRequest::Kind::nothing);
}

// The click-away watcher's look, poll after poll: the same facts and verdict as the two readers
// give apart, from one read of the application in front and one search (twice when the focus is
// not in the application in front), with the web question only where it decides.
TEST(FocusLook, OneLookGivesTheFactsAndTheVerdictOfTheTwoReaders) {
  platform::FakeAccessibility accessibility;
  platform::FakeFrontmostApp front;
  focused_text::Probes probes{front, accessibility, nullptr};
  platform::FakeField text;
  text.text = U"hello";
  text.selection = {3, 3};
  text.frame = Rect{100, 100, 400, 30};
  text.bounds[{3, 0}] = Rect{140, 105, 0, 20};
  platform::FakeField button;
  button.role = "push button";
  button.has_text = false;
  button.frame = Rect{600, 100, 80, 30};
  struct Poll {
    // finds and web_asked are the numbers of calls that a single look may make, not running
    // totals.
    const char* name;
    std::function<void()> scene;
    std::string verdict;
    int finds, web_asked;
  } polls[] = {
      {"the caret in the editor", [&] { accessibility.focus(text, 42); }, "Text", 1, 0},
      {"the caret moved on", [&] { accessibility.edit([](auto& f) { f.bounds[{3, 0}] = Rect{150, 105, 0, 20}; }); },
       "Text", 1, 0},
      {"a button of the editor", [&] { accessibility.focus(button, 42); }, "NotText(push button)", 1, 1},
      {"a button in a web page",
       [&] {
         front.front = platform::FrontmostProcess{"firefox", std::nullopt, 7};
         auto b = button;
         // The same button that gives NotText in the editor is left undecided inside web content,
         // which is why the web question is asked for buttons and not for text.
         b.inside_web_content = true;
         accessibility.focus(b, 7);
       },
       "Unknown", 1, 1},
      {"the focus in another application than the one in front", [&] { accessibility.focus(text, 9); }, "Text", 2, 0},
      {"a file manager with nothing focused",
       [&] {
         front.front = platform::FrontmostProcess{"Thunar", std::nullopt, 11};
         accessibility.focus(std::nullopt);
       },
       "NotText(file manager, focus on nothing)", 2, 0},
      {"nothing in front", [&] { front.front.reset(); }, "Unknown", 1, 0},
      {"no accessibility bus", [&] { accessibility.set_reachable(false); }, "Unknown", 0, 0},
  };
  front.front = platform::FrontmostProcess{"Gedit", std::nullopt, 42};
  for (const auto& poll : polls) {
    SCOPED_TRACE(poll.name);
    poll.scene();
    // The counters are noted before the look and compared right after it. The two separate readers
    // further down use the same fakes and would add to the counts, so they have to come after
    // these checks.
    const int reads = front.reads, finds = accessibility.finds(), web = accessibility.web_reads();
    const FocusLook look = look_at_focus(front, accessibility);
    // Without a reachable bus the look gives up before it even reads the application in front.
    EXPECT_EQ(front.reads - reads, accessibility.reachable() ? 1 : 0);
    EXPECT_EQ(accessibility.finds() - finds, poll.finds);
    EXPECT_EQ(accessibility.web_reads() - web, poll.web_asked);
    EXPECT_EQ(look.paste_target.debug(), poll.verdict);
    EXPECT_EQ(probes.focus_facts().debug(), poll.verdict);
    const FocusedElementFacts apart = read_focused_element_facts(front, accessibility);
    EXPECT_EQ(look.facts.found_by, apart.found_by);
    EXPECT_EQ(look.facts.rect.has_value(), apart.rect.has_value());
    // The check above does not stop the test when it fails, so this guard keeps an empty rectangle
    // from being dereferenced.
    if (look.facts.rect && apart.rect) {
      EXPECT_EQ(look.facts.rect->kind, apart.rect->kind);
      EXPECT_EQ(look.facts.rect->rect, apart.rect->rect);
    }
    EXPECT_EQ(look.facts.element, apart.element);
  }
}

}  // namespace
}  // namespace src_overlay_placement_test
}  // namespace vorsaline::overlay
