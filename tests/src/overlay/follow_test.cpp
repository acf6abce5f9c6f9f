// The follow decision over sequences of polls: each case starts from how the card was placed and
// feeds the facts of one poll after another, with the request each poll must give (or none).
#include "src/overlay/follow.h"

#include <gtest/gtest.h>

#include <vector>

namespace vorsaline::overlay {
namespace src_overlay_follow_test {
namespace {

using Kind = PlacementRequest::Kind;

// The two process numbers are what makes an element belong to "the same" or "another" application
// in these cases, so they must differ.
constexpr std::int32_t kEditor = 42, kBrowser = 77;
const Rect kField{100, 200, 400, 30};
// Stands inside kField: x 180 lies between 100 and 500, and y 205 to 225 lies between 200 and 230.
// Its width is zero, as a caret's may be.
const Rect kCaret{180, 205, 0, 20};
const ElementPart kEditorField{kField, "text", kEditor};
// Shares the process of kEditorField but is a different element. The cases need this to tell a
// change of element from a change of application.
const ElementPart kEditorList{Rect{600, 100, 200, 400}, "list", kEditor};
const ElementPart kBrowserPage{Rect{0, 0, 1280, 700}, "document web", kBrowser};

// A poll that sees a caret. Both click flags keep their defaults, so a click has to be added by
// wrapping the result in clicked().
FocusedElementFacts caret(Rect rect, ElementPart element = kEditorField) {
  FocusedElementFacts f;
  f.rect = FocusedElementFacts::Found{RectKind::caret, rect};
  f.element = std::move(element);
  return f;
}
// A poll that finds only the field's rectangle, which is how a caret that has vanished from its
// field looks to the decision.
FocusedElementFacts field(Rect rect, ElementPart element = kEditorField) {
  FocusedElementFacts f;
  f.rect = FocusedElementFacts::Found{RectKind::field, rect};
  f.element = std::move(element);
  return f;
}
// A poll without any rectangle. Passing std::nullopt as the element stands for nothing focused at
// all.
FocusedElementFacts element(std::optional<ElementPart> e) {
  FocusedElementFacts f;
  f.element = std::move(e);
  return f;
}
// Adds a click to the facts of any poll. With on_control left false the click counts as a
// dismissing one; with true it must change nothing in the card's standing.
FocusedElementFacts clicked(FocusedElementFacts f, bool on_control = false) {
  f.clicked_away = true;
  f.click_on_control = on_control;
  return f;
}

// Only the kind, the rectangle kind and the rectangle are filled in. The comparison covers the
// whole request, so a decision that also set an element would fail the case.
PlacementRequest by_rect(RectKind kind, Rect rect) {
  PlacementRequest r;
  r.kind = Kind::rect;
  r.rect_kind = kind;
  r.rect = rect;
  return r;
}
PlacementRequest by_element(ElementPart e) {
  PlacementRequest r;
  r.kind = Kind::element;
  r.element = std::move(e);
  return r;
}
// A request by nothing is still a request. It differs from std::nullopt, which as an expected
// value means that the card stays and as a baseline means that it sits at the screen edge.
const PlacementRequest kByNothing{};

// The baseline as it stands right after a placement: only the request and the element are set,
// while the candidate and the count keep their defaults.
FollowBaseline placed_by(std::optional<PlacementRequest> request, std::optional<ElementPart> e) {
  FollowBaseline b;
  b.request = std::move(request);
  b.element = std::move(e);
  return b;
}

struct Poll {
  FocusedElementFacts facts;
  // Empty when the poll must leave the card alone.
  std::optional<PlacementRequest> expected;
};

struct Case {
  const char* name;
  FollowBaseline baseline;
  // Order matters, because each poll is judged by the baseline that the polls before it left
  // behind.
  std::vector<Poll> polls;
};

// Lies inside kOtherField, far beyond the 2-point tolerance from kCaret, and in the same process.
const Rect kOtherCaret{700, 505, 0, 20};
const ElementPart kOtherField{Rect{650, 500, 300, 30}, "text", kEditor};

// Built from the constants above at start-up. Initialisation within one file runs from top to
// bottom, so the table must stay below them. In the tolerance case, (182, 203, 2, 18) differs from
// (180, 205, 0, 20) by exactly 2 in every number and so has not moved, while 182.5 is 2.5 away. In
// the case of the moving caret, 720 is 20 away from 700 and starts the count again; (721, 506) is
// within 1 of (720, 505), so it confirms the place, and the request carries the newest rectangle.
const std::vector<Case> kCases{
    {"the caret moves inside its field: followed at once",
     placed_by(by_rect(RectKind::caret, kCaret), kEditorField),
     {{caret(Rect{260, 205, 0, 20}), by_rect(RectKind::caret, Rect{260, 205, 0, 20})},
      {caret(Rect{260, 205, 0, 20}), std::nullopt}}},
    {"a caret within 2 points of the old one has not moved; 2.5 points is a new place",
     placed_by(by_rect(RectKind::caret, kCaret), kEditorField),
     {{caret(Rect{182, 203, 2, 18}), std::nullopt},
      {caret(Rect{182.5, 205, 0, 20}, kOtherField), std::nullopt},
      {caret(Rect{182.5, 205, 0, 20}, kOtherField), by_rect(RectKind::caret, Rect{182.5, 205, 0, 20})}}},
    {"another field is followed on the second poll that sees its caret",
     placed_by(by_rect(RectKind::caret, kCaret), kEditorField),
     {{caret(kOtherCaret, kOtherField), std::nullopt},
      {caret(kOtherCaret, kOtherField), by_rect(RectKind::caret, kOtherCaret)},
      {caret(kOtherCaret, kOtherField), std::nullopt}}},
    {"a caret that keeps moving in another field waits until two polls agree",
     placed_by(by_rect(RectKind::caret, kCaret), kEditorField),
     {{caret(kOtherCaret, kOtherField), std::nullopt},
      {caret(Rect{720, 505, 0, 20}, kOtherField), std::nullopt},
      {caret(Rect{721, 506, 0, 20}, kOtherField), by_rect(RectKind::caret, Rect{721, 506, 0, 20})}}},
    {"the field that held the caret takes over on the third poll",
     placed_by(by_rect(RectKind::caret, kCaret), kEditorField),
     {{field(kField), std::nullopt}, {field(kField), std::nullopt}, {field(kField), by_rect(RectKind::field, kField)}}},
    {"the caret coming back before the third poll starts the count again",
     placed_by(by_rect(RectKind::caret, kCaret), kEditorField),
     {{field(kField), std::nullopt},
      {field(kField), std::nullopt},
      {caret(kCaret), std::nullopt},
      {field(kField), std::nullopt},
      {field(kField), std::nullopt},
      {field(kField), by_rect(RectKind::field, kField)}}},
    {"another application without a caret: the pointer after two polls",
     placed_by(by_rect(RectKind::caret, kCaret), kEditorField),
     {{element(kBrowserPage), std::nullopt}, {element(kBrowserPage), by_element(kBrowserPage)}}},
    {"a dismissing click, then the caret gone: the new element on the third poll",
     placed_by(by_rect(RectKind::caret, kCaret), kEditorField),
     {{clicked(element(kEditorList)), std::nullopt},
      {element(kEditorList), std::nullopt},
      {element(kEditorList), by_element(kEditorList)}}},
    {"the caret gone without a click: the card stays",
     placed_by(by_rect(RectKind::caret, kCaret), kEditorField),
     {{element(kEditorList), std::nullopt}, {element(kEditorList), std::nullopt}, {element(kEditorList), std::nullopt}}},
    {"a click on a control dismisses nothing",
     placed_by(by_rect(RectKind::caret, kCaret), kEditorField),
     {{clicked(element(kEditorList), true), std::nullopt},
      {element(kEditorList), std::nullopt},
      {element(kEditorList), std::nullopt}}},
    {"the same caret after a dismissing click clears the dismissal",
     placed_by(by_rect(RectKind::caret, kCaret), kEditorField),
     {{clicked(caret(kCaret)), std::nullopt},
      {element(kEditorList), std::nullopt},
      {element(kEditorList), std::nullopt},
      {element(kEditorList), std::nullopt}}},
    {"beside the pointer: another application on the second poll",
     placed_by(by_element(kEditorField), kEditorField),
     {{element(kBrowserPage), std::nullopt}, {element(kBrowserPage), by_element(kBrowserPage)}}},
    {"beside the pointer: the same element never moves the card, a dismissing click at once",
     placed_by(by_element(kEditorField), kEditorField),
     {{element(kEditorField), std::nullopt},
      {element(kEditorField), std::nullopt},
      {clicked(element(kEditorField)), by_element(kEditorField)}}},
    {"beside the pointer: another element of the same application on the second poll",
     placed_by(by_element(kEditorField), kEditorField),
     {{element(kEditorList), std::nullopt}, {element(kEditorList), by_element(kEditorList)}}},
    {"beside the pointer with nothing focused: an element on the second poll, nothing focused stays",
     placed_by(kByNothing, std::nullopt),
     {{element(std::nullopt), std::nullopt},
      {element(ElementPart{std::nullopt, std::nullopt, kEditor}), std::nullopt},
      {element(kEditorList), std::nullopt},
      {element(kEditorList), by_element(kEditorList)}}},
    {"beside the pointer, then a caret: followed at once",
     placed_by(by_element(kEditorList), kEditorList), {{caret(kCaret), by_rect(RectKind::caret, kCaret)}}},
    {"at the screen edge: an element at once, nothing only after a click away",
     placed_by(std::nullopt, std::nullopt),
     {{element(std::nullopt), std::nullopt},
      {clicked(element(std::nullopt), true), kByNothing},
      {element(kEditorList), std::nullopt},
      {element(kBrowserPage), by_element(kBrowserPage)}}},
    {"at the screen edge, then a caret: followed at once", placed_by(std::nullopt, kEditorField),
     {{caret(kCaret), by_rect(RectKind::caret, kCaret)}}},
};

TEST(FollowDecision, FollowsTheTextAfterThePollsThatConfirmIt) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A copy, since follow_decision writes its count, candidate and new baseline into its
    // argument. It is made outside the poll loop so that this state carries over from poll to
    // poll.
    std::optional<FollowBaseline> baseline = c.baseline;
    for (std::size_t i = 0; i < c.polls.size(); ++i) {
      // Polls are numbered from 1 in a failure's output, as the case names count them.
      SCOPED_TRACE(::testing::Message() << "poll " << i + 1);
      EXPECT_EQ(follow_decision(baseline, c.polls[i].facts), c.polls[i].expected);
    }
  }
}

// Even a caret together with a dismissing click, which moves a placed card at once, gives no
// request here, and the empty baseline must not be filled in as a side effect.
TEST(FollowDecision, NothingFollowsBeforeTheFirstPlacement) {
  std::optional<FollowBaseline> none;
  EXPECT_EQ(follow_decision(none, clicked(caret(kCaret))), std::nullopt);
  EXPECT_EQ(none, std::nullopt);
}

// A followed request is the new baseline: the element of its facts, no candidate, no count.
TEST(FollowDecision, AFollowedRequestBecomesTheBaseline) {
  std::optional<FollowBaseline> b = placed_by(by_rect(RectKind::caret, kCaret), kEditorField);
  EXPECT_EQ(follow_decision(b, element(kBrowserPage)), std::nullopt);
  // The first sight of the other application is only counted. The second one reaches the two polls
  // that a change of application needs.
  EXPECT_EQ(b->count, 1);
  ASSERT_EQ(follow_decision(b, element(kBrowserPage)), by_element(kBrowserPage));
  // Comparing whole baselines shows that nothing of the confirmation is left over: a leftover
  // count or candidate would make it differ from a fresh placement.
  EXPECT_EQ(*b, placed_by(by_element(kBrowserPage), kBrowserPage));

  // A request without an element keeps the element the card was placed by.
  b = placed_by(std::nullopt, kEditorField);
  // From the screen edge, a click away with nothing focused asks for a placement by nothing on the
  // first poll.
  ASSERT_EQ(follow_decision(b, clicked(element(std::nullopt))), kByNothing);
  // The facts held no element, yet the baseline still has kEditorField instead of an empty
  // element.
  EXPECT_EQ(*b, placed_by(kByNothing, kEditorField));
}

// A count at its top does not wrap round to zero.
TEST(FollowDecision, TheCountStopsAt255) {
  std::optional<FollowBaseline> b = placed_by(by_rect(RectKind::caret, kCaret), kEditorField);
  // From zero, a field needs three polls to take over from its caret. A count held at 255 is
  // already past that, so one poll is enough; had it wrapped to 0, this poll would give no
  // request.
  b->count = 255;
  EXPECT_EQ(follow_decision(b, field(kField)), by_rect(RectKind::field, kField));
}

}  // namespace
}  // namespace src_overlay_follow_test
}  // namespace vorsaline::overlay
