// The overlay's watchers on a fake shell, pointer and accessibility tree, timed by a manual clock:
// click-through that follows the pointer over the card, drags begun on the card and clamped by it,
// the click-away watcher's copy verdict, clicks and follow steps, the copies repeater, and the
// page's two commands through the dispatcher.
#include "src/overlay/watchers.h"

#include <gtest/gtest.h>

#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_placement.h"
#include "platform/fake/fake_shell.h"
#include "src/overlay/card_commands.h"
#include "src/overlay/overlay.h"
#include "tests/src/audio_toolkit/audio_test_util.h"

namespace vorsaline::overlay {
namespace src_overlay_watchers_test {
namespace {

using namespace std::chrono_literals;
using focused_text::PasteTarget;
using platform::PointerPosition;

// The work area ends at y = 760, 40 short of the display's 800, so a clamp at the wrong bottom
// edge would show in the numbers.
const platform::DisplayInfo kScreen{0, 0, 1280, 800, 0, 0, 1280, 760, 1};
// Below the caret at (600, 300): the card window stands at (291, 320), 620 x 64.
const std::pair<double, double> kCardAt{291, 320};
// The card inside its window, and so at (451, 328, 300, 48) on the screen.
const Rect kCard{160, 8, 300, 48};
constexpr std::int32_t kEditor = 42;

// The rectangle is half-open: with this card x runs from 451 up to but not including 751, and y
// from 328 up to 376. The order of the rules matters as well: a drag wins over Alt, Alt wins over
// a card not yet reported, and a missing pointer counts as off the card.
TEST(ClickThrough, AWindowTakesClicksOnlyWhereItsCardIs) {
  const Rect card{451, 328, 300, 48};
  struct Case {
    const char* name;
    bool dragged, alt;
    std::optional<Rect> card;
    std::optional<PointerPosition> pointer;
    bool takes;
  } cases[] = {
      {"on the card", false, false, card, PointerPosition{600, 350}, true},
      {"in the margin", false, false, card, PointerPosition{300, 350}, false},
      {"the left and top edges belong to the card", false, false, card, PointerPosition{451, 328}, true},
      {"the right edge does not", false, false, card, PointerPosition{751, 350}, false},
      {"the bottom edge does not", false, false, card, PointerPosition{600, 376}, false},
      {"just inside the bottom right", false, false, card, PointerPosition{750.5, 375.5}, true},
      {"Alt lets everything through", false, true, card, PointerPosition{600, 350}, false},
      {"the dragged window keeps the clicks, Alt or not", true, true, card, PointerPosition{300, 350}, true},
      {"the dragged window without a pointer", true, false, card, std::nullopt, true},
      {"no card reported: the whole window", false, false, std::nullopt, PointerPosition{300, 350}, true},
      {"no card reported but Alt", false, true, std::nullopt, PointerPosition{300, 350}, false},
      {"no pointer", false, false, card, std::nullopt, false},
      {"a card of no width", false, false, Rect{451, 328, 0, 48}, PointerPosition{451, 330}, false},
      {"a card of no height", false, false, Rect{451, 328, 300, 0}, PointerPosition{460, 328}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(takes_clicks(c.dragged, c.alt, c.card, c.pointer), c.takes) << c.name;
  // The card's rectangle is relative to its window, so the window's origin is added: 291 + 160 =
  // 451 and 320 + 8 = 328. A window not placed or a card not reported gives no rectangle at all,
  // which is different from an empty one.
  EXPECT_EQ(card_on_screen(WindowFrame{true, 291, 320, 620, 64}, kCard), card);
  EXPECT_EQ(card_on_screen(WindowFrame{false, 291, 320, 620, 64}, kCard), std::nullopt);
  EXPECT_EQ(card_on_screen(WindowFrame{true, 291, 320, 620, 64}, std::nullopt), std::nullopt);
}

TEST(ClickThrough, ControlsAreTheRolesOfButtonsMenusAndTheirKin) {
  for (auto role : {"push button", "toggle button", "menu item", "check box", "tool bar", "scroll bar", "link",
                    "page tab list", "combo box", "spin button", "progress bar", "color chooser", "slider"})
    EXPECT_TRUE(control_role(role)) << role;
  // The match is exact and case-sensitive: "Push Button" is no control though "push button" is,
  // and an empty role is none either.
  for (auto role : {"text", "entry", "frame", "panel", "label", "document web", "Push Button", ""})
    EXPECT_FALSE(control_role(role)) << role;
}

// Wires an overlay to fakes that the test changes by hand. Time passes only through advance(), so
// a test decides which polls come due and what they find when they run.
class WatchersTest : public ::testing::Test {
 protected:
  // The settings are written without the mutex here because no host is connected yet to read them.
  // With microphone and model both off the details strip stays away, so a test that needs the
  // strip must switch one on before its show.
  WatchersTest() {
    displays.set({kScreen});
    pointer.set(PointerPosition{640, 400});
    settings.overlay_show_microphone = false;
    settings.overlay_show_model = false;
    caret_at(600, 300);
    overlay.connect(host());
    overlay.set_enabled(true);
    overlay.create_overlay_panels();
  }
  // Members die in reverse order, so the facts, the mutex and the shell go before the scheduler
  // does. Stopping it here keeps a late timer from reaching them through the host's callbacks.
  ~WatchersTest() override { scheduler.shutdown(); }

  // The host holds plain pointers and lambdas that capture this, so it must not outlive the
  // fixture. The lambdas return copies made under the mutex, which lets a pass read them while the
  // test's thread changes the originals.
  OverlayHost host() {
    OverlayHost host;
    host.shell = &shell;
    host.events = &events;
    host.scheduler = &scheduler;
    host.settings = [this] {
      std::lock_guard lock(mutex);
      return settings;
    };
    host.placement.displays = &displays;
    host.placement.pointer = &pointer;
    host.placement.facts = [this] {
      std::lock_guard lock(mutex);
      return facts;
    };
    host.page_of = [](std::string_view) { return std::string("/src/overlay/index.html"); };
    host.accessibility = &accessibility;
    // The two ways to learn the paste target are counted apart, target_reads here and looks in
    // focus below, so a test can prove which one a watcher used.
    host.paste_target = [this] {
      std::lock_guard lock(mutex);
      ++target_reads;
      return target;
    };
    host.focus = [this] {
      std::lock_guard lock(mutex);
      ++looks;
      return FocusLook{facts, target};
    };
    return host;
  }

  // The caret in a field of the editor whose frame depends on where the caret is.
  void caret_at(double x, double y) {
    // The frame starts 100 left of the caret and 5 above it, so moving the caret from 600 to 900
    // also moves the frame from 500 to 800 and reads as another field. To move within one field a
    // test must put the old frame back.
    std::lock_guard lock(mutex);
    facts.rect = FocusedElementFacts::Found{RectKind::caret, Rect{x, y, 2, 20}};
    facts.element = ElementPart{Rect{x - 100, y - 5, 400, 30}, "text", kEditor};
    facts.found_by = "frontmost app";
  }
  void edit_settings(const std::function<void(settings::AppSettings&)>& change) {
    std::lock_guard lock(mutex);
    change(settings);
  }
  void paste_target(PasteTarget::Kind kind) {
    std::lock_guard lock(mutex);
    target.kind = kind;
  }
  // Moves the clock, lets the passes that came due run, then the main thread's jobs.
  void advance(std::chrono::milliseconds d) {
    // The order matters: the clock makes timers due, drain() waits for their passes, and only then
    // are the jobs those passes posted there to be run. Running the posted jobs earlier would
    // leave the shell one step behind.
    clock.advance(d);
    scheduler.drain();
    shell.run_posted();
  }
  void show(std::string_view state) {
    // The advance by 0 ms lets work that is due at once finish without using up any of the polling
    // interval, so the tests can count their milliseconds from the show.
    overlay.show_overlay_in_state(state);
    advance(0ms);
  }
  void hide() {
    overlay.hide_overlay();
    advance(300ms);
  }
  void point(double x, double y) { pointer.set(PointerPosition{x, y}); }
  // The window must exist and have a position, as both are dereferenced unchecked.
  std::pair<double, double> at(std::string_view label) { return *shell.window(label)->position; }
  // The click-through switches asked of the shell since the last call.
  std::vector<std::string> switches() {
    // Each call moves seen_requests to the end of the shell's list, so a request is reported once.
    // A call whose result is dropped serves to skip what came before.
    std::vector<std::string> out;
    const auto all = shell.requests();
    for (std::size_t i = seen_requests; i < all.size(); ++i)
      if (all[i].starts_with("ignore-mouse") || all[i].starts_with("take-mouse")) out.push_back(all[i]);
    seen_requests = all.size();
    return out;
  }
  std::size_t moves(std::string_view label) {
    // Counts from the start of the fixture, not since the last call, so a test compares two
    // readings or expects the total.
    std::size_t n = 0;
    for (const auto& r : shell.requests()) n += r == "move " + std::string(label);
    return n;
  }
  std::vector<Json> copies() {
    // take() empties the sink, so events of other names are lost here too. A test that wants one
    // of those must take the events itself first.
    std::vector<Json> out;
    for (const auto& e : events.take())
      if (e.name == "overlay-copies") {
        EXPECT_EQ(e.window_label, std::string(kCardLabel));
        out.push_back(e.payload);
      }
    return out;
  }
  Watchers& watchers() { return overlay.watchers(); }

  Overlay overlay;  // outlives the scheduler, whose timers reach it
  ManualClock clock;
  Scheduler scheduler{"watchers-test", clock};
  platform::FakeShell shell;
  ipc::RecordingEventSink events;
  platform::FakeDisplays displays;
  platform::FakePointer pointer;
  platform::FakeAccessibility accessibility;
  std::mutex mutex;
  FocusedElementFacts facts;
  settings::AppSettings settings;
  PasteTarget target;
  int target_reads = 0, looks = 0;  // under the mutex
  // Index into the shell's requests of the first one switches() has not looked at.
  std::size_t seen_requests = 0;
};

TEST_F(WatchersTest, ClickThroughFollowsThePointerEvery30MsAndIsSentOnlyWhenItChanges) {
  show("recording");
  ASSERT_EQ(at(kCardLabel), kCardAt);
  // Until the page reports its card, the whole window takes clicks.
  EXPECT_EQ(switches(), (std::vector<std::string>{"take-mouse recording_overlay"}));
  watchers().card_rect(kCardLabel, kCard);
  // x = 300 lies inside the window, which starts at 291, but left of the card, which starts at
  // 451.
  point(300, 340);
  advance(30ms);
  EXPECT_EQ(switches(), (std::vector<std::string>{"ignore-mouse recording_overlay"}));
  EXPECT_TRUE(shell.window(kCardLabel)->ignores_mouse);
  // Two more polls reach the same verdict, and a verdict equal to the last one sent is not sent
  // again.
  advance(30ms);
  advance(30ms);
  EXPECT_TRUE(switches().empty());

  point(600, 350);
  // Stopping 1 ms short of the interval shows that the change waits for the poll and is not pushed
  // by the pointer's move.
  advance(29ms);
  EXPECT_TRUE(switches().empty());
  advance(1ms);
  EXPECT_EQ(switches(), (std::vector<std::string>{"take-mouse recording_overlay"}));
  pointer.set_alt(true);
  advance(30ms);
  EXPECT_EQ(switches(), (std::vector<std::string>{"ignore-mouse recording_overlay"}));
  pointer.set_alt(false);
  advance(30ms);
  EXPECT_EQ(switches(), (std::vector<std::string>{"take-mouse recording_overlay"}));
  // The page hides its card: the whole window lets clicks through.
  watchers().card_rect(kCardLabel, Rect{160, 8, 0, 0});
  // An empty rectangle is still a report. Treating it as no report would make the whole window
  // take clicks again.
  advance(30ms);
  EXPECT_EQ(switches(), (std::vector<std::string>{"ignore-mouse recording_overlay"}));
  watchers().card_rect(kCardLabel, kCard);
  advance(30ms);
  EXPECT_EQ(switches(), (std::vector<std::string>{"take-mouse recording_overlay"}));
  pointer.set(std::nullopt);
  advance(30ms);
  EXPECT_EQ(switches(), (std::vector<std::string>{"ignore-mouse recording_overlay"}));
}

TEST_F(WatchersTest, NothingPollsWhileTheOverlayIsHiddenAndAShowStartsAfresh) {
  show("recording");
  watchers().card_rect(kCardLabel, kCard);
  point(300, 340);
  advance(30ms);
  // Drops the switches sent so far, so that the one expected after the second show must be a new
  // request.
  switches();
  hide();
  // Gives the timers that were still armed at the hide the time to come due and find that they
  // should not arm themselves again.
  advance(150ms);
  EXPECT_FALSE(overlay.state().drag_watcher_running);
  EXPECT_FALSE(overlay.state().click_away_watcher_running);
  EXPECT_EQ(scheduler.pending_timers(), 0u);
  // A report while hidden starts nothing.
  watchers().card_rect(kCardLabel, kCard);
  advance(30ms);
  EXPECT_EQ(scheduler.pending_timers(), 0u);

  show("recording");
  EXPECT_TRUE(overlay.state().drag_watcher_running);
  // The last switch sent before the hide was the same one, so this request appears only because a
  // show forgets the remembered verdict. It also comes without any wait, as the first pass runs
  // with the show.
  EXPECT_EQ(switches(), (std::vector<std::string>{"ignore-mouse recording_overlay"}));  // sent again
}

// Where no pointer can be read (Wayland) the windows keep their clicks, so the card's buttons work.
TEST_F(WatchersTest, WithoutAPointerNothingWatchesItAndTheWindowsKeepTheirClicks) {
  // The pointer is removed before the show, since it is the show that would start the watcher.
  auto without = host();
  without.placement.pointer = nullptr;
  overlay.connect(std::move(without));
  watchers().card_rect(kCardLabel, kCard);
  show("recording");
  advance(30ms);
  EXPECT_FALSE(overlay.state().drag_watcher_running);
  EXPECT_TRUE(switches().empty());
  watchers().drag_begin(kCardLabel);
  EXPECT_FALSE(overlay.state().drag.get());
}

TEST_F(WatchersTest, APressWithoutThreePointsOfTravelMovesNothing) {
  testing::LogCapture logs;
  show("recording");
  watchers().card_rect(kCardLabel, kCard);
  point(500, 350);
  watchers().drag_begin(kCardLabel);
  ASSERT_TRUE(overlay.state().drag.get());
  // The page announces the drag, but the polls read the button themselves: one that finds it
  // released ends the drag.
  pointer.set_left_button(true);
  point(502, 351.5);  // 2.5 points
  advance(30ms);
  pointer.set_left_button(false);
  advance(30ms);
  EXPECT_FALSE(overlay.state().drag.get());
  EXPECT_EQ(moves(kCardLabel), 1u);  // the show's
  // Travel below the threshold leaves the window exactly in place, and the release does not mark
  // it as moved by hand, so it can still follow the focus.
  EXPECT_EQ(at(kCardLabel), kCardAt);
  EXPECT_FALSE(moved_by_hand(overlay.state(), kCardLabel));
  EXPECT_FALSE(logs.contains("moved by hand"));
}

TEST_F(WatchersTest, ADragMovesTheWindowEvery8MsAndKeepsItThereForTheTake) {
  testing::LogCapture logs;
  show("recording");
  watchers().card_rect(kCardLabel, kCard);
  point(500, 350);
  watchers().drag_begin(kCardLabel);
  pointer.set_left_button(true);
  point(600, 350);
  // The poll armed by the show still runs at the 30 ms pace. Once a drag is under way 8 ms are
  // enough, as the steps below show.
  advance(30ms);
  // The pointer travelled 100 to the right since the press, so the window goes from 291 to 391.
  // The recorded frame must move along with it, because the card's place on the screen is worked
  // out from that frame.
  EXPECT_EQ(at(kCardLabel), (std::pair{391.0, 320.0}));
  EXPECT_EQ(overlay.state().card_frame.get(), (WindowFrame{true, 391, 320, 620, 64}));
  point(610, 360);
  advance(8ms);
  EXPECT_EQ(at(kCardLabel), (std::pair{401.0, 330.0}));
  const auto moved = moves(kCardLabel);
  advance(8ms);  // the pointer stood still: no move is due
  EXPECT_EQ(moves(kCardLabel), moved);
  // The dragged window keeps the clicks even with the pointer off its card.
  point(300, 700);
  pointer.set_alt(true);
  advance(8ms);
  // With Alt held and the pointer off the card, either alone would let clicks through. The drag
  // overrides both, or the window would lose the pointer in the middle of the move.
  EXPECT_EQ(shell.window(kCardLabel)->ignores_mouse, false);
  pointer.set_alt(false);

  pointer.set_left_button(false);
  advance(8ms);
  EXPECT_TRUE(logs.contains("info [overlay] recording_overlay, moved by hand: it stays there for this take"));
  EXPECT_TRUE(moved_by_hand(overlay.state(), kCardLabel));
  EXPECT_FALSE(overlay.state().drag.get());
  const auto dropped = at(kCardLabel);

  // The focus moves on: the card stays where the hand put it, until the next take.
  caret_at(900, 500);
  // Two polls are enough to follow the focus to another field, so three without a move show that
  // the hand's place holds.
  advance(150ms);
  advance(150ms);
  advance(150ms);
  EXPECT_EQ(at(kCardLabel), dropped);
  show("recording");
  EXPECT_FALSE(moved_by_hand(overlay.state(), kCardLabel));
  // The new show clears the mark and places the card by the caret again: 901 - 310 = 591 and 500 +
  // 20 = 520.
  EXPECT_EQ(at(kCardLabel), (std::pair{591.0, 520.0}));
}

// The card, not the window, stops at the work area's edges.
TEST_F(WatchersTest, ADragStopsWhereTheCardTouchesTheWorkArea) {
  show("recording");
  watchers().card_rect(kCardLabel, kCard);
  point(500, 350);
  watchers().drag_begin(kCardLabel);
  pointer.set_left_button(true);
  point(1, 759);
  advance(30ms);
  // The pointer's travel of (-499, 409) asks for (-208, 729). The card's left edge stops at 0, so
  // x = -160, and its bottom at 760, so y = 760 - 8 - 48 = 704. The transparent margin may hang
  // outside.
  EXPECT_EQ(at(kCardLabel), (std::pair{-160.0, 704.0}));
  point(1279, 0);
  advance(8ms);
  // Here the travel of (779, -350) asks for (1070, -30). The right edge gives 1280 - 160 - 300 =
  // 820, and the top edge gives 0 - 8 = -8.
  EXPECT_EQ(at(kCardLabel), (std::pair{820.0, -8.0}));
}

TEST_F(WatchersTest, TheDetailsStripIsDraggedByItsOwnCard) {
  edit_settings([](auto& s) { s.overlay_show_microphone = true; });
  show("recording");
  ASSERT_EQ(at(kDetailsLabel), (std::pair{310.0, 699.0}));
  watchers().card_rect(kCardLabel, kCard);
  watchers().card_rect(kDetailsLabel, Rect{30, 4, 600, 48});
  point(400, 720);
  watchers().drag_begin(kDetailsLabel);
  pointer.set_left_button(true);
  point(1279, 759);
  advance(30ms);
  // The travel of (879, 39) asks for (1189, 738). The strip's own card limits it to 1280 - 30 -
  // 600 = 650 and 760 - 4 - 48 = 708; the main card's rectangle would give other limits.
  EXPECT_EQ(at(kDetailsLabel), (std::pair{650.0, 708.0}));
  EXPECT_EQ(overlay.state().details_frame.get(), (WindowFrame{true, 650, 708, 660, 56}));
  EXPECT_EQ(at(kCardLabel), kCardAt);
  pointer.set_left_button(false);
  advance(8ms);
  EXPECT_TRUE(moved_by_hand(overlay.state(), kDetailsLabel));
  // The mark is kept per window, so dragging the strip leaves the card free to follow the text.
  EXPECT_FALSE(moved_by_hand(overlay.state(), kCardLabel));
}

TEST_F(WatchersTest, ADragBeginsOnlyOnAPlacedWindowWithACardAndAPointer) {
  show("recording");
  point(500, 350);
  watchers().drag_begin(kCardLabel);  // no card reported yet
  EXPECT_FALSE(overlay.state().drag.get());
  watchers().card_rect(kDetailsLabel, Rect{30, 4, 600, 48});
  watchers().drag_begin(kDetailsLabel);  // never placed: the strip is not shown
  EXPECT_FALSE(overlay.state().drag.get());
  watchers().card_rect(kCardLabel, kCard);
  // "main" is not one of the overlay's windows, so its report is dropped. The count of two
  // rectangles below confirms that only the card and the strip were stored.
  watchers().card_rect("main", kCard);
  watchers().drag_begin("main");
  EXPECT_FALSE(overlay.state().drag.get());
  pointer.set(std::nullopt);
  watchers().drag_begin(kCardLabel);
  EXPECT_FALSE(overlay.state().drag.get());
  point(500, 350);
  watchers().drag_begin(kCardLabel);
  const auto drag = overlay.state().drag.get();
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->label, kCardLabel);
  // The drag stores the window's place and its card as they were at the press, and later moves are
  // worked out from these.
  EXPECT_EQ(std::pair(drag->origin_x, drag->origin_y), kCardAt);
  EXPECT_EQ(drag->card, kCard);
  EXPECT_EQ(overlay.state().card_rects.get()->size(), 2u);

  // A take that starts forgets the drag.
  show("recording");
  EXPECT_FALSE(overlay.state().drag.get());
}

TEST_F(WatchersTest, NearTheTextTheCopyVerdictIsSentEvery150MsWhenItChanges) {
  paste_target(PasteTarget::Kind::NotText);
  show("recording");
  // Clears what the show itself sent, so the events below come from the polls.
  events.take();
  const int looked = looks;
  advance(149ms);
  EXPECT_TRUE(copies().empty());
  advance(1ms);
  EXPECT_EQ(copies(), (std::vector<Json>{Json(true)}));
  advance(150ms);
  EXPECT_TRUE(copies().empty());
  paste_target(PasteTarget::Kind::Unknown);
  advance(150ms);
  // Only a target known not to be text means copying. Unknown counts as a place to paste, so the
  // verdict turns false.
  EXPECT_EQ(copies(), (std::vector<Json>{Json(false)}));
  paste_target(PasteTarget::Kind::NotText);
  advance(150ms);
  EXPECT_EQ(copies(), (std::vector<Json>{Json(true)}));
  // Pasting nothing, or leaving it to a script, never copies only.
  edit_settings([](auto& s) { s.paste_method = settings::PasteMethod::none; });
  advance(150ms);
  EXPECT_EQ(copies(), (std::vector<Json>{Json(false)}));
  edit_settings([](auto& s) { s.paste_method = settings::PasteMethod::external_script; });
  advance(150ms);
  advance(150ms);
  // The target is still NotText, but both paste methods give false, so the change from one to the
  // other sends nothing.
  EXPECT_TRUE(copies().empty());
  // Each of the seven passes looked at the focus once, for the verdict and the facts alike.
  std::lock_guard lock(mutex);
  EXPECT_EQ(looks - looked, 7);
  // The separate paste_target callback stays unused near the text. Verdict and facts come from a
  // single look, so they describe the same moment.
  EXPECT_EQ(target_reads, 0);
}

TEST_F(WatchersTest, AClickThatMissesTheCardIsAClickAwayAndOneOnAControlKeepsThePlace) {
  show("recording");
  // Each click gets its own log capture, so an earlier message cannot count for a later click. The
  // first text is also the beginning of the second, so a click on a control gives true for both.
  auto click_at = [&](double x, double y) {
    testing::LogCapture logs;
    point(x, y);
    pointer.click();
    advance(150ms);
    return std::pair{logs.contains("debug [overlay] a click away from the overlay"),
                     logs.contains("debug [overlay] a click away from the overlay, on a control: staying")};
  };
  // Before the page reports its card the whole window counts, edges included.
  EXPECT_EQ(click_at(911, 384), (std::pair{false, false}));
  EXPECT_EQ(click_at(912, 384), (std::pair{true, false}));
  watchers().card_rect(kCardLabel, kCard);
  EXPECT_EQ(click_at(500, 350), (std::pair{false, false}));
  EXPECT_EQ(click_at(300, 340), (std::pair{true, false}));  // the transparent margin
  accessibility.set_role_at("push button", 77);
  pointer.set_application_under_pointer(77);
  EXPECT_EQ(click_at(100, 100), (std::pair{true, true}));
  accessibility.set_role_at("text", 77);
  EXPECT_EQ(click_at(100, 100), (std::pair{true, false}));
  // The role for application 0 is set to a control below, so the result can stay false only if an
  // unknown application is not taken as one.
  pointer.set_application_under_pointer(0);  // no application told: not a control
  accessibility.set_role_at("push button", 0);
  EXPECT_EQ(click_at(100, 100), (std::pair{true, false}));
  // No click since the last poll: nothing is asked.
  const int asked = accessibility.role_reads();
  {
    testing::LogCapture logs;
    advance(150ms);
    EXPECT_FALSE(logs.contains("click away"));
  }
  EXPECT_EQ(accessibility.role_reads(), asked);
  // A card the page hides takes no clicks.
  watchers().card_rect(kCardLabel, Rect{160, 8, 0, 0});
  EXPECT_EQ(click_at(500, 350), (std::pair{true, false}));
}

TEST_F(WatchersTest, TheCardFollowsTheFocusToAnotherFieldOnTheSecondPoll) {
  testing::LogCapture logs;
  show("recording");
  events.take();
  caret_at(900, 500);
  advance(150ms);
  // The first poll only notes the new field. The card moves when the second finds it again, so a
  // focus that just passes through does not drag the card along.
  EXPECT_EQ(at(kCardLabel), kCardAt);
  advance(150ms);
  EXPECT_EQ(at(kCardLabel), (std::pair{591.0, 520.0}));
  EXPECT_TRUE(logs.contains("debug [overlay] followed the caret to (591.0, 520.0)"));
  bool anchored = false;
  for (const auto& e : events.take())
    if (e.name == "overlay-anchor") anchored = !e.window_label && e.payload == Json("top");
  EXPECT_TRUE(anchored);
  EXPECT_EQ(overlay.state().card_frame.get(), (WindowFrame{true, 591, 520, 620, 64}));
  // The caret moving on in the same field is followed at once.
  caret_at(950, 500);
  {
    std::lock_guard lock(mutex);
    // Puts back the frame that the caret at 900 had, 900 - 100 = 800, before any poll can run.
    // Without this the move would count as a change of field and need two polls.
    facts.element->frame = Rect{800, 495, 400, 30};
  }
  advance(150ms);
  EXPECT_EQ(at(kCardLabel), (std::pair{641.0, 520.0}));
}

TEST_F(WatchersTest, TheClickAwayWatcherEndsWhenTheCardLeavesTheText) {
  show("recording");
  ASSERT_TRUE(overlay.state().click_away_watcher_running);
  // The position changes while the card is showing. The next poll reads the settings, leaves
  // near-text mode and ends its own watcher; the card is not moved by this.
  edit_settings([](auto& s) { s.overlay_position = settings::OverlayPosition::bottom; });
  advance(150ms);
  EXPECT_FALSE(overlay.state().near_text_mode);
  EXPECT_FALSE(overlay.state().click_away_watcher_running);
  caret_at(900, 500);
  advance(150ms);
  advance(150ms);
  EXPECT_EQ(at(kCardLabel), kCardAt);
}

TEST_F(WatchersTest, AwayFromTheTextTheCopiesRepeaterSendsTheVerdictForItsSession) {
  edit_settings([](auto& s) { s.overlay_position = settings::OverlayPosition::top; });
  paste_target(PasteTarget::Kind::NotText);
  show("recording");
  EXPECT_FALSE(overlay.state().near_text_mode);
  EXPECT_FALSE(overlay.state().click_away_watcher_running);
  // Away from the text the first verdict goes out with the show, and later ones follow only when
  // it changes.
  EXPECT_EQ(copies(), (std::vector<Json>{Json(true)}));
  advance(150ms);
  EXPECT_TRUE(copies().empty());
  paste_target(PasteTarget::Kind::Text);
  advance(150ms);
  EXPECT_EQ(copies(), (std::vector<Json>{Json(false)}));
  // A newer show ends it; "transcribing" starts none.
  show("transcribing");
  // The last verdict sent was false, so a repeater still running would send true now. Silence
  // shows that the old session's repeater has ended.
  paste_target(PasteTarget::Kind::NotText);
  advance(150ms);
  advance(150ms);
  EXPECT_TRUE(copies().empty());
}

// Keeps the last reply with a tag telling resolve from reject, so a test can compare both at once.
class Answer final : public ipc::ReplyChannel {
 public:
  void resolve(Json value) override { answer = {"ok", value}; }
  void reject(std::string error) override { answer = {"error", Json(error)}; }
  std::pair<std::string, Json> answer;
};

TEST_F(WatchersTest, ThePagesCommandsKeepOneCardPerWindowAndRejectWrongArguments) {
  // Tasks run inline, so the reply is already filled in when dispatch_command returns. With a
  // queue, call() would read an empty answer.
  ipc::Dispatcher dispatcher([](std::function<void()> task) { task(); });
  ASSERT_TRUE(register_card_commands(dispatcher, overlay));
  auto call = [&](std::string name, Json args) {
    auto reply = std::make_shared<Answer>();
    // Wrong arguments still count as dispatched: the result is true as the command exists, and the
    // error comes through the reply.
    EXPECT_TRUE(dispatcher.dispatch_command(ipc::CommandRequest{std::move(name), std::move(args),
                                                                ipc::Origin{std::string(kCardLabel)}, reply}));
    return reply->answer;
  };
  const std::pair<std::string, Json> ok{"ok", Json(nullptr)};
  const std::string card(kCardLabel);
  EXPECT_EQ(call("overlay_card_rect", {{"label", "main"}, {"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}), ok);
  // An unknown label is answered with ok and stores nothing, so the page gets no error for it.
  EXPECT_FALSE(overlay.state().card_rects.get());
  EXPECT_EQ(call("overlay_card_rect", {{"label", card}, {"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}), ok);
  EXPECT_EQ(call("overlay_card_rect", {{"label", card}, {"x", 160}, {"y", 8}, {"width", 300}, {"height", 48}}),
            ok);
  const auto rects = overlay.state().card_rects.get();
  ASSERT_TRUE(rects);
  // The second report for a window replaces the first instead of adding to it.
  ASSERT_EQ(rects->size(), 1u);
  EXPECT_EQ(rects->front().rect, kCard);

  EXPECT_EQ(call("overlay_card_rect", {{"label", card}, {"x", "1"}, {"y", 2}, {"width", 3}, {"height", 4}}).first,
            "error");
  EXPECT_EQ(call("overlay_card_rect", {{"label", card}, {"x", 1}, {"y", 2}, {"width", 3}}).first, "error");
  // A rejected report, with x as a string or the height missing, leaves the last good rectangle as
  // it was.
  EXPECT_EQ(overlay.state().card_rects.get()->front().rect, kCard);
  EXPECT_EQ(call("overlay_drag_begin", {{"label", 5}}).first, "error");
  // No show is needed first: the panels the fixture created, a reported card and a readable
  // pointer are enough for a drag to begin.
  EXPECT_EQ(call("overlay_drag_begin", {{"label", card}}), ok);
  const auto drag = overlay.state().drag.get();
  ASSERT_TRUE(drag);
  EXPECT_EQ(drag->card, kCard);
  EXPECT_EQ(std::pair(drag->pointer_x, drag->pointer_y), (std::pair{640.0, 400.0}));
}

}  // namespace
}  // namespace src_overlay_watchers_test
}  // namespace vorsaline::overlay
