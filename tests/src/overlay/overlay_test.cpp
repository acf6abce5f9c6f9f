// The overlay's sessions with a fake shell and a manual clock: shows, stale hides, notices that
// replace notices, the 5.3 s of a notice, the level throttle, the switched-off overlay, where the
// card stays between the states of a take, the details strip and the re-placement.
#include "src/overlay/overlay.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/fake/fake_placement.h"
#include "platform/fake/fake_shell.h"
#include "tests/src/audio_toolkit/audio_test_util.h"

namespace vorsaline::overlay {
namespace src_overlay_test {
namespace {

using namespace std::chrono_literals;
using settings::OverlayPosition;

// Frame first, then work area, then scale. The work area is 760 of the 800 points high, so the
// lowest 40 points are not available to the card.
const platform::DisplayInfo kLeft{0, 0, 1280, 800, 0, 0, 1280, 760, 1};
// Starts where the left display ends, at x 1280. Its work area begins 30 points down and reaches y
// 1080.
const platform::DisplayInfo kRight{1280, 0, 1920, 1080, 1280, 30, 1920, 1050, 1};

class OverlayTest : public ::testing::Test {
 protected:
  // Wires the overlay to the fakes, enables it and puts a caret on the left display. No panels
  // exist yet; a test creates them itself or uses CreatedOverlayTest.
  OverlayTest() {
    displays.set({kLeft, kRight});
    pointer.set(platform::PointerPosition{640, 400});
    OverlayHost host;
    host.shell = &shell;
    host.events = &events;
    host.scheduler = &scheduler;
    // Settings and facts are fetched through callbacks that read the fixture's members, so a test
    // can change either one after connect() and the next show sees the change.
    host.settings = [this] { return settings; };
    host.placement.displays = &displays;
    host.placement.pointer = &pointer;
    host.placement.facts = [this] { return facts; };
    host.page_of = [](std::string_view) { return std::string("/src/overlay/index.html"); };
    host.frontmost_class = [] { return std::optional<std::string>("Gedit"); };
    overlay.connect(std::move(host));
    overlay.set_enabled(true);
    caret_at(600, 300);
  }
  // The shell, the event sink and the other fakes are declared after the scheduler and so are
  // destroyed before it. Shutting it down in the destructor's body comes before any member goes,
  // so no timer can reach a fake that is gone.
  ~OverlayTest() override { scheduler.shutdown(); }

  // A caret 2 wide and 20 tall. For (600, 300) the 620-wide card is centred on x 601, which gives
  // 601 - 310 = 291, and its top is at 300 + 20 = 320; these numbers recur in the tests below.
  void caret_at(double x, double y) {
    facts.rect = FocusedElementFacts::Found{RectKind::caret, Rect{x, y, 2, 20}};
    facts.element = ElementPart{std::nullopt, "text", 42};
    facts.found_by = "frontmost app";
  }
  // Moves the clock, lets the timers that came due run, then the main thread's jobs.
  void advance(std::chrono::milliseconds d) {
    // The order counts: the timers come due only once the clock has moved, and a hide's timer does
    // not touch the window itself but posts the work, which run_posted then carries out.
    clock.advance(d);
    scheduler.drain();
    shell.run_posted();
  }
  void show(std::string_view state) { overlay.show_overlay_in_state(state); }
  bool card_visible() { return shell.window(kCardLabel)->visible; }
  // Dereferences both the window and its position, so the panels must exist and the card must have
  // been placed at least once.
  std::pair<double, double> card_at() { return *shell.window(kCardLabel)->position; }
  double card_width() { return shell.window(kCardLabel)->options.width; }
  std::pair<double, double> card_size() {
    const auto& o = shell.window(kCardLabel)->options;
    return {o.width, o.height};
  }
  // Takes the events out of the sink, so a second call returns only what was sent since the first.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : events.take()) out.push_back(e.name);
    return out;
  }

  Overlay overlay;  // outlives the scheduler, whose timers reach it
  // Must stay above the scheduler, whose initialiser uses it.
  ManualClock clock;
  Scheduler scheduler{"overlay-test", clock};
  platform::FakeShell shell;
  ipc::RecordingEventSink events;
  platform::FakeDisplays displays;
  platform::FakePointer pointer;
  FocusedElementFacts facts;
  // With the default settings the card goes near the text; tests of another position or of the
  // details strip change single fields.
  settings::AppSettings settings;
};

// Starts with both panels built and hidden. The events of their creation are thrown away, so each
// test sees only those it causes itself.
class CreatedOverlayTest : public OverlayTest {
 protected:
  CreatedOverlayTest() {
    overlay.create_overlay_panels();
    events.take();
  }
};

TEST_F(OverlayTest, PanelsAreCreatedHiddenAtTheFirstPlacementWithTheirSizesAndTitles) {
  overlay.create_overlay_panels();
  auto* card = shell.window(kCardLabel);
  auto* details = shell.window(kDetailsLabel);
  ASSERT_TRUE(card && details);
  EXPECT_EQ(card->options.title, "Recording");
  EXPECT_EQ(details->options.title, "Recording details");
  // Initial sizes. The card is resized by the state it shows, and the strip's 660 by 56 decide
  // where it is centred at the bottom of the screen.
  EXPECT_EQ(std::pair(card->options.width, card->options.height), std::pair(620.0, 64.0));
  EXPECT_EQ(std::pair(details->options.width, details->options.height), std::pair(660.0, 56.0));
  EXPECT_EQ(card->options.position, (std::pair{291, 320}));  // below the caret
  // The strip has no place of its own yet and is created where the card is; the first show moves
  // it.
  EXPECT_EQ(details->options.position, card->options.position);
  for (auto* w : {card, details}) {
    EXPECT_TRUE(w->options.panel);
    EXPECT_FALSE(w->visible);
    EXPECT_EQ(w->options.page, "/src/overlay/index.html");
  }
  EXPECT_TRUE(overlay.available());
}

// Every entry point is called once without panels. None may create a window, start a session or
// fail, and a notice must report false so that its caller knows it was not shown.
TEST_F(OverlayTest, WithoutADisplayThereAreNoPanelsAndNothingElseFails) {
  displays.set({});
  overlay.create_overlay_panels();
  EXPECT_TRUE(shell.window_labels().empty());
  EXPECT_FALSE(overlay.available());
  show("recording");
  overlay.hide_overlay();
  EXPECT_FALSE(overlay.show_notice("not_pasted", std::nullopt, 5s));
  overlay.emit_mic_level({0.5f});
  overlay.reposition_on_main_thread();
  advance(10s);
  EXPECT_TRUE(shell.window_labels().empty());
  // The session number stays at zero because a show without a card does not count as one.
  EXPECT_EQ(overlay.state().session.load(), 0u);
  EXPECT_EQ(names(), (std::vector<std::string>{"mic-level"}));  // the page may still listen
}

TEST_F(OverlayTest, APanelThatFailsToBuildIsLoggedAndNoCardIsShown) {
  testing::LogCapture logs;
  // One call makes both creations fail, which shows that the strip is still attempted after the
  // card has failed.
  shell.fail_window_creation("no web view");
  overlay.create_overlay_panels();
  EXPECT_TRUE(logs.contains("error Failed to create recording overlay panel: no web view"));
  EXPECT_TRUE(logs.contains("error Failed to create recording details panel: no web view"));
  show("recording");
  EXPECT_EQ(overlay.state().session.load(), 0u);
}

TEST_F(CreatedOverlayTest, ARecordingShowPlacesSizesAnchorsAndShowsTheCard) {
  show("recording");
  EXPECT_TRUE(card_visible());
  EXPECT_EQ(card_at(), (std::pair{291.0, 320.0}));
  EXPECT_EQ(card_width(), 620);
  const auto all = events.take();
  std::vector<std::string> got;
  // Events sent to a single window carry its label after an @, while those sent to all have none.
  for (const auto& e : all) got.push_back(e.name + (e.window_label ? "@" + *e.window_label : "") + " " + e.payload.dump());
  // The order is part of what is checked: the page learns the anchor and whether there are details
  // before it is told to show the state.
  EXPECT_EQ(got, (std::vector<std::string>{"overlay-anchor \"top\"", "overlay-details@recording_overlay true",
                                           "details-anchor@recording_details \"bottom\"",
                                           "show-overlay \"recording\""}));
  EXPECT_TRUE(shell.window(kDetailsLabel)->visible);
  // Centred in the left work area, (1280 - 660) / 2 = 310, and 5 points above its bottom: 760 - 56
  // - 5 = 699.
  EXPECT_EQ(shell.window(kDetailsLabel)->position, (std::pair{310.0, 699.0}));
  EXPECT_TRUE(overlay.state().near_text_mode);
}

TEST_F(CreatedOverlayTest, ANearTextShowNamesHowItWasPlacedAndTheApplicationsClass) {
  testing::LogCapture logs;
  show("recording");
  EXPECT_TRUE(logs.contains("info [overlay] near the text: placed by the caret in Gedit"));
  // Without a rectangle, an element or a pointer only the screen edge is left. The card is still
  // visible here, yet a new "recording" is placed afresh instead of staying.
  facts = {};
  pointer.set(std::nullopt);
  show("recording");
  EXPECT_TRUE(logs.contains("info [overlay] near the text: placed by the screen edge in Gedit"));
}

TEST_F(CreatedOverlayTest, AHideThatANewerShowOvertookChangesNothing) {
  testing::LogCapture logs;
  show("recording");
  overlay.hide_overlay();
  EXPECT_EQ(names().back(), "hide-overlay");
  advance(100ms);
  show("recording");
  // Together with the 100 ms above this reaches the 300 ms of the first hide. Its timer does run,
  // but it finds a newer session and leaves the card alone.
  advance(200ms);
  EXPECT_TRUE(card_visible());
  EXPECT_TRUE(overlay.state().visible);
  EXPECT_TRUE(logs.contains("debug Skipping stale overlay hide: a newer session is showing the overlay"));

  overlay.hide_overlay();
  // One millisecond short of the grace the card must still be there, so that the page has the full
  // 300 ms after "hide-overlay".
  advance(299ms);
  EXPECT_TRUE(card_visible());
  advance(1ms);
  EXPECT_FALSE(card_visible());
  EXPECT_FALSE(shell.window(kDetailsLabel)->visible);
  EXPECT_FALSE(overlay.state().visible);
  // The remembered frame of the strip goes with the hide, not only the window's visibility.
  EXPECT_FALSE(overlay.state().details_frame.get());
}

// The grace ran out, but a show reached the main thread before the hide did: the show wins.
TEST_F(CreatedOverlayTest, AShowBetweenTheGraceAndTheHideKeepsTheCard) {
  show("recording");
  overlay.hide_overlay();
  // The steps of advance() are done by hand here, so that a show can be put between the timer and
  // the job it posted.
  clock.advance(300ms);
  scheduler.drain();  // the hide is posted, not yet run
  show("transcribing");
  shell.run_posted();
  EXPECT_TRUE(card_visible());
}

TEST_F(CreatedOverlayTest, ANoticeShowsItsTextAndCodeThenHidesAfterItsDurationAndTheGrace) {
  testing::LogCapture logs;
  ASSERT_TRUE(overlay.show_notice("command_answer", std::string("It is 4 pm"), 6750ms));
  EXPECT_TRUE(logs.contains("info [overlay] notice 'command_answer' for 6.75s"));
  // show_notice only posts the work and returns; the events and the window change come when the
  // main thread's jobs run.
  shell.run_posted();
  const auto all = events.take();
  // Guards the indexing below: with fewer events the test stops here instead of reading past the
  // end.
  ASSERT_GE(all.size(), 3u);
  // The text is sent before the code, so the page already has the words when it learns which
  // notice to show.
  EXPECT_EQ(all[0].name, "overlay-notice-text");
  EXPECT_EQ(all[0].payload, Json("It is 4 pm"));
  EXPECT_EQ(all[1].name, "overlay-notice");
  EXPECT_EQ(all[1].payload, Json("command_answer"));
  EXPECT_EQ(all.back().payload, Json("notice"));
  EXPECT_EQ(card_width(), 440);
  EXPECT_TRUE(card_visible());
  // The equal numbers record that the card's current session is the notice's own. Any later show
  // raises the session and ends the match.
  EXPECT_EQ(overlay.state().notice_session.load(), overlay.state().session.load());

  // The duration is exact: nothing is sent after 6749 ms, and the hide starts on the next
  // millisecond.
  advance(6749ms);
  EXPECT_TRUE(names().empty());
  advance(1ms);
  EXPECT_EQ(names(), (std::vector<std::string>{"hide-overlay"}));
  advance(299ms);
  EXPECT_TRUE(card_visible());
  advance(1ms);
  EXPECT_FALSE(card_visible());
}

TEST_F(CreatedOverlayTest, ANewerNoticeReplacesTheOlderOnesTimer) {
  ASSERT_TRUE(overlay.show_notice("not_pasted", std::nullopt, 5s));
  shell.run_posted();
  advance(2s);
  ASSERT_TRUE(overlay.show_notice("copied", std::nullopt, 5s));
  shell.run_posted();
  events.take();
  // Five seconds have passed since the first notice but only three since the second, which runs
  // until second seven.
  advance(3s);  // the first notice's 5 s: its timer finds a newer session
  EXPECT_TRUE(names().empty());
  advance(2s);
  // A step of its own, because the grace begins only when the notice's timer has started the hide.
  advance(300ms);
  EXPECT_FALSE(card_visible());
}

// The card goes from 620 to 440 for the notice and back to 620 for the take. The ten seconds
// outlast the notice's five, and its timer must not hide the card that now belongs to the take.
TEST_F(CreatedOverlayTest, ANoticeDuringATakeIsEndedByTheTakesNextShow) {
  show("recording");
  ASSERT_TRUE(overlay.show_notice("switched_to", std::nullopt, 5s));
  shell.run_posted();
  EXPECT_EQ(card_width(), 440);
  show("transcribing");
  EXPECT_EQ(card_width(), 620);
  advance(10s);
  EXPECT_TRUE(card_visible());
}

TEST_F(CreatedOverlayTest, ANoticeIsTakenDownOnlyWhileTheCardStillShowsIt) {
  overlay.take_notice_down();  // no notice yet
  EXPECT_TRUE(names().empty());
  ASSERT_TRUE(overlay.show_notice("nowhere_to_paste", std::nullopt, kWatcherNowhereToPaste));
  shell.run_posted();
  // The recording takes over the card, so the notice is no longer what it shows and taking it down
  // must send nothing.
  show("recording");
  events.take();
  overlay.take_notice_down();
  EXPECT_TRUE(names().empty());
  ASSERT_TRUE(overlay.show_notice("nowhere_to_paste", std::nullopt, kWatcherNowhereToPaste));
  shell.run_posted();
  events.take();
  overlay.take_notice_down();
  EXPECT_EQ(names(), (std::vector<std::string>{"hide-overlay"}));
  advance(300ms);
  EXPECT_FALSE(card_visible());
}

// "transcribing" and "processing" continue a take and keep the card's place while it is visible or
// was hidden less than three seconds ago. After that they are placed like a new card.
TEST_F(CreatedOverlayTest, TheCardStaysWhereTheTakeWasWithinThreeSecondsOfAHide) {
  show("recording");
  ASSERT_EQ(card_at(), (std::pair{291.0, 320.0}));
  caret_at(2000, 500);  // the focus moved to another application on the other display
  show("transcribing");
  EXPECT_EQ(card_at(), (std::pair{291.0, 320.0}));
  // A card that stays put is not considered placed near the text, even though that is the setting,
  // and its strip is hidden.
  EXPECT_FALSE(overlay.state().near_text_mode);
  EXPECT_FALSE(shell.window(kDetailsLabel)->visible);

  overlay.hide_overlay();
  advance(300ms);
  // Two seconds after the card went, still within the three.
  advance(2s);
  show("processing");
  EXPECT_EQ(card_at(), (std::pair{291.0, 320.0}));

  overlay.hide_overlay();
  advance(300ms);
  // Four seconds is past the limit whether or not the 300 ms of grace are counted. The new place
  // follows from the second caret: 2001 - 310 = 1691 and 500 + 20 = 520.
  advance(4s);
  show("processing");
  EXPECT_EQ(card_at(), (std::pair{1691.0, 520.0}));  // afresh, by the new caret
}

TEST_F(CreatedOverlayTest, ACardThatStaysIsClampedIntoItsDisplay) {
  // The state is set by hand to reach a corner. Centred on 1270 the card would start at 960, so it
  // is pushed back to 1280 - 620 = 660; its top at 700 is pushed up to 760 - 64 = 696. At 140 high
  // the limit is 760 - 140 = 620.
  overlay.state().anchor_point.set(AnchorPoint{1270, 700, Edge::top});
  overlay.state().visible = true;
  show("transcribing");
  EXPECT_EQ(card_at(), (std::pair{660.0, 696.0}));
  show("streaming");  // the taller window is clamped by its own height
  EXPECT_EQ(card_at(), (std::pair{660.0, 620.0}));
}

TEST_F(CreatedOverlayTest, EachStateSizesTheCardAndIsPlacedByThatSize) {
  // The live words get their 64 px only in a window taller than the card's row. Above a bottom
  // anchor the card's top is the anchor less its height.
  struct Case {
    std::string_view state;
    std::pair<double, double> size, at;
  };
  // With the anchor at (640, 700), a 620-wide card starts at 640 - 310 = 330 and a 440-wide one at
  // 640 - 220 = 420. The tops are 700 - 140 = 560 and 700 - 64 = 636. "streaming" comes first and
  // last, so the card has to shrink and also grow again.
  for (const Case& c : {Case{"streaming", {620, 140}, {330, 560}}, Case{"transcribing", {620, 64}, {330, 636}},
                        Case{"processing", {620, 64}, {330, 636}}, Case{"notice", {440, 64}, {420, 636}},
                        Case{"streaming", {620, 140}, {330, 560}}}) {
    SCOPED_TRACE(c.state);
    // Set anew for each case, so that no case depends on the placement recorded by the one before.
    overlay.state().anchor_point.set(AnchorPoint{640, 700, Edge::bottom});
    overlay.state().visible = true;
    show(c.state);
    EXPECT_EQ(card_size(), c.size);
    EXPECT_EQ(card_at(), c.at);
  }
  // Follows a 140-high "streaming" card, so the height must come back down to 64.
  show("recording");
  EXPECT_EQ(card_size(), (std::pair{620.0, 64.0}));
}

TEST_F(CreatedOverlayTest, ACardOnADisplayThatWentAwayIsPlacedAfresh) {
  caret_at(2000, 500);
  show("recording");
  ASSERT_EQ(card_at(), (std::pair{1691.0, 520.0}));
  // The remembered anchor is now on no display. Staying would leave the card out of sight, so the
  // caret decides again.
  displays.set({kLeft});
  caret_at(600, 300);
  show("transcribing");
  EXPECT_EQ(card_at(), (std::pair{291.0, 320.0}));
}

TEST_F(CreatedOverlayTest, NoPlaceFoundLeavesTheCardWhereItWasWithoutAnAnchorEvent) {
  show("recording");
  facts = {};
  pointer.set(std::nullopt);
  // Without displays even the screen edge gives no place. The show still goes ahead at the old
  // position, and the page is told no anchor, since none was chosen.
  displays.set({});
  events.take();
  show("recording");
  EXPECT_TRUE(card_visible());
  EXPECT_EQ(card_at(), (std::pair{291.0, 320.0}));
  for (const auto& name : names()) EXPECT_NE(name, "overlay-anchor");
}

TEST_F(CreatedOverlayTest, TheDetailsStripStaysHiddenWhenItShowsNothing) {
  // With both details off the strip has nothing to show; the card's page is told false and the
  // window stays hidden.
  settings.overlay_show_microphone = false;
  settings.overlay_show_model = false;
  show("recording");
  EXPECT_FALSE(shell.window(kDetailsLabel)->visible);
  bool said_false = false;
  for (const auto& e : events.take())
    if (e.name == "overlay-details") said_false = e.payload == Json(false);
  EXPECT_TRUE(said_false);
}

TEST_F(CreatedOverlayTest, SwitchedOffNoNoticeNoLevelsButTheLevelTimeIsKept) {
  testing::LogCapture logs;
  overlay.set_enabled(false);
  EXPECT_FALSE(overlay.show_notice("no_speech", std::nullopt, 5s));
  shell.run_posted();
  // The level is dropped, but the time it arrived is still recorded, in milliseconds of the same
  // clock.
  overlay.emit_mic_level({0.1f, 0.2f});
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
  EXPECT_EQ(overlay.last_level_at_ms(), now_ms);
  EXPECT_TRUE(events.events().empty());
  EXPECT_FALSE(logs.contains("notice"));
  // A hide is still carried out.
  overlay.set_enabled(true);
  // The card is shown while the overlay is on and hidden while it is off. If the switch also
  // blocked hides, the card would be left on the screen.
  show("recording");
  overlay.set_enabled(false);
  overlay.hide_overlay();
  advance(300ms);
  EXPECT_FALSE(card_visible());
}

TEST_F(CreatedOverlayTest, LevelsAreSentAtMostEvery33Milliseconds) {
  std::vector<int> sent_at;
  for (int t = 0; t <= 100; t += 10) {
    // NAN has no form in JSON, so it must arrive as null. The time value in the first place shows
    // which call was let through.
    overlay.emit_mic_level({static_cast<float>(t), NAN});
    for (const auto& e : events.take()) {
      EXPECT_EQ(e.window_label, std::string(kCardLabel));
      EXPECT_EQ(e.payload, (Json::array({static_cast<float>(t), nullptr})));
      sent_at.push_back(t);
    }
    clock.advance(10ms);
  }
  // The 33 ms count from the last level sent, not from the last call: after 0 the first step far
  // enough away is 40, and after 40 it is 80. Counted from each call, steps of 10 ms would never
  // let a second one through.
  EXPECT_EQ(sent_at, (std::vector<int>{0, 40, 80}));
}

TEST_F(CreatedOverlayTest, TheSignalsGoToTheCardThenTheStrip) {
  overlay.emit_cancel_armed("Escape");
  overlay.emit_recording_ready();
  overlay.emit_hands_free();
  std::vector<std::string> got;
  for (const auto& e : events.take()) got.push_back(e.name + "@" + e.window_label.value_or("all"));
  EXPECT_EQ(got, (std::vector<std::string>{"overlay-cancel-armed@recording_overlay", "overlay-cancel-armed@recording_details",
                                           "recording-ready@recording_overlay", "recording-ready@recording_details",
                                           "overlay-hands-free@recording_overlay", "overlay-hands-free@recording_details"}));
}

TEST_F(CreatedOverlayTest, RepositioningToTheTopMovesTheHiddenCardWithoutShowingIt) {
  settings.overlay_position = OverlayPosition::top;
  overlay.reposition_on_main_thread();
  // The window has had no position set since its creation, only the one in its options, so this is
  // empty until the posted job runs.
  EXPECT_EQ(shell.window(kCardLabel)->position, std::nullopt);  // the work waits for the main thread
  shell.run_posted();
  // Centred on the left display, where the pointer is: (1280 - 620) / 2 = 330, with the top 36
  // points down.
  EXPECT_EQ(card_at(), (std::pair{330.0, 36.0}));
  EXPECT_FALSE(card_visible());
  const auto all = events.take();
  // A hidden card is moved silently: only the news that there are no details is sent, with neither
  // an anchor nor a show.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "overlay-details");
  EXPECT_EQ(all[0].payload, Json(false));
}

TEST(NoticeCodes, EveryCodeHasItsDuration) {
  EXPECT_EQ(notice_duration("interrupted"), 9s);
  EXPECT_EQ(notice_duration("cancelled_kept_words"), 8s);
  EXPECT_EQ(notice_duration("learned_word"), 5s);
  // An unknown code gives no duration instead of some default, so a caller has to deal with the
  // empty result.
  EXPECT_EQ(notice_duration("no_such_code"), std::nullopt);
}

}  // namespace
}  // namespace src_overlay_test
}  // namespace vorsaline::overlay
