/*
 * Runs the last stage of a take, from finished text to paste, clipboard or rescue, and checks
 * which way it goes and in what order the shell is called. The stage looks for a cancel first,
 * then an interruption, then a scratched take, and otherwise probes the focus where the method
 * needs it and pastes. Except on a successful or failed paste, the overlay is hidden before the
 * words are dealt with. A successful paste is remembered in host.core.last_paste, and the other
 * outcomes leave that record alone.
 */
#include "src/actions/paste_stage.h"

#include <gtest/gtest.h>

#include "src/actions/action_table.h"
#include "tests/src/paste_stage/paste_stage_fixture.h"

namespace vorsaline::testing {
namespace src_paste_stage_test {
namespace {

using actions::FormattingNotice;
using actions::PasteStageInput;
using actions::TrayState;
using focused_text::PasteTarget;
using log::Level;
using paste_rescue::RescueReason;
using settings::PasteMethod;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

class PasteStage : public PasteStageTest {
 protected:
  // A known application in front lets a successful paste be remembered with a pid.
  PasteStage() { host.front_process = focused_text::FrontmostProcess{"gedit", "/usr/bin/gedit", 4242}; }

  // Builds an input that is not cancelled: its generation 7 equals the fixture's counter until a
  // test changes that.
  PasteStageInput input(std::string text, FormattingNotice notice = FormattingNotice::Nothing) {
    PasteStageInput in;
    in.text = std::move(text);
    in.formatting_notice = notice;
    in.posted_at = host.clock().now();
    in.cancel_generation = 7;
    // Reads the fixture's counter through `this` when the stage asks, so a change made after
    // input() is still seen.
    in.current_cancel_generation = [this] { return generation.load(); };
    return in;
  }

  FakeDictationHost host;
  std::atomic<std::uint64_t> generation{7};
};

TEST_F(PasteStage, ACancelAfterTheHistorySaveEndsTheTakeQuietly) {
  host.core.interruption.set_cause(interruption::InterruptionCause::MicLost);
  // The take was started under generation 7, so a reader that now answers 8 means it was cancelled
  // in between.
  generation = 8;
  actions::paste_stage(host, input("the words"));

  // Neither the focus probe nor a paste appears: the take stops once the overlay is hidden and the
  // tray is idle.
  EXPECT_EQ(host.call_log(), (Strings{"hide_overlay", "tray 0"}));
  EXPECT_TRUE(host.notices.empty());
  EXPECT_TRUE(logs.has_under(actions::kTarget, Level::debug, "Transcription operation cancelled before paste"));
  EXPECT_FALSE(host.core.last_paste.get());
  // The cancelled take did not act on the cause: it stays for whoever looks next.
  EXPECT_EQ(host.core.interruption.take_cause(), interruption::InterruptionCause::MicLost);
}

TEST_F(PasteStage, WithoutAGenerationReaderTheTakeCountsAsNotCancelled) {
  PasteStageInput in = input("the words");
  // An empty std::function would throw if called, so the stage has to test for it and go on to the
  // paste.
  in.current_cancel_generation = nullptr;
  actions::paste_stage(host, std::move(in));
  EXPECT_EQ(host.pastes, Strings{"the words"});
}

// The focus is not even probed for these takes, and the words end up on the clipboard.
TEST_F(PasteStage, AnInterruptedTakeGoesToTheClipboardNeverIntoTheField) {
  struct Case {
    interruption::InterruptionCause cause;
    const char* value;
  };
  for (const Case& c : {Case{interruption::InterruptionCause::MicLost, "mic_lost"},
                        Case{interruption::InterruptionCause::Relaunch, "relaunch"}}) {
    SCOPED_TRACE(c.value);
    FakeDictationHost app;
    app.core.interruption.set_cause(c.cause);
    PasteStageInput in = input("cut off words");
    actions::paste_stage(app, std::move(in));

    EXPECT_EQ(app.call_log(), (Strings{"hide_overlay", "tray 0", "write_clipboard_text", "notice interrupted 9000ms",
                                       "event dictation-interrupted"}));
    EXPECT_EQ(app.clipboard_writes, Strings{"cut off words"});
    ASSERT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events[0].payload, (Json{{"text", "cut off words"}, {"cause", c.value}}));
    // Taking the cause here keeps it from being applied to the following take as well.
    EXPECT_FALSE(app.core.interruption.take_cause()) << "the cause is taken by the stage";
    EXPECT_FALSE(app.core.last_paste.get());
  }
}

// The text is dropped although it is not empty: no clipboard write and no event follow, just the
// notice.
TEST_F(PasteStage, ASilentMicrophoneCopiesNothingAndSaysSo) {
  host.core.interruption.set_cause(interruption::InterruptionCause::MicSilent);
  actions::paste_stage(host, input("words"));
  EXPECT_EQ(host.call_log(), (Strings{"hide_overlay", "tray 0", "notice mic_silent 9000ms"}));
  EXPECT_TRUE(host.events.empty());
}

TEST_F(PasteStage, OnlyMethodsThatTypeIntoTheFieldAskTheFocusProbe) {
  struct Case {
    PasteMethod method;
    bool asks;
  };
  for (const Case& c : {Case{PasteMethod::ctrl_v, true}, Case{PasteMethod::direct, true},
                        Case{PasteMethod::shift_insert, true}, Case{PasteMethod::ctrl_shift_v, true},
                        Case{PasteMethod::none, false}, Case{PasteMethod::external_script, false}}) {
    SCOPED_TRACE(static_cast<int>(c.method));
    FakeDictationHost app;
    app.settings_record.paste_method = c.method;
    // A focus that takes no text makes the probe's effect visible: methods that ask end in a
    // rescue, the other two paste regardless.
    app.paste_target = {PasteTarget::Kind::NotText, "icon"};
    actions::paste_stage(app, input("words"));
    const Strings calls = app.call_log();
    // Counts the probe in the log, so a second, needless question would fail the test too.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "focus_facts"), c.asks ? 1 : 0);
    // A focus that takes no text rescues the words; without the probe the paste itself decides.
    if (c.asks) {
      EXPECT_EQ(app.rescues, (std::vector<FakeDictationHost::Rescue>{{"words", RescueReason::no_target}}));
      EXPECT_TRUE(app.pastes.empty());
    } else {
      EXPECT_EQ(app.pastes, Strings{"words"});
      EXPECT_TRUE(app.rescues.empty());
    }
  }
}

TEST_F(PasteStage, AFocusThatTakesNoTextRescuesTheWords) {
  host.paste_target = {PasteTarget::Kind::NotText, "file manager, focus on icon"};
  actions::paste_stage(host, input("words", FormattingNotice::Failed));

  // The input asks for a formatting notice, but none appears: the rescue takes its place.
  EXPECT_EQ(host.call_log(), (Strings{"focus_facts", "hide_overlay", "tray 0", "rescue no_target"}));
  EXPECT_TRUE(logs.has(Level::info, "Nowhere to paste (file manager, focus on icon); copying instead"));
  EXPECT_FALSE(host.core.last_paste.get());
}

// Only a definite NotText answer stops the paste; a focus that could not be determined does not.
TEST_F(PasteStage, AnUnknownFocusStillGetsThePaste) {
  host.paste_target = {PasteTarget::Kind::Unknown, {}};
  actions::paste_stage(host, input("words"));
  EXPECT_EQ(host.pastes, Strings{"words"});
}

// Submitting is held back when three things meet: the text is not dictated, auto-submit is on and
// the focus is a terminal. Each of the last three rows drops one of them and gets the plain paste.
TEST_F(PasteStage, AnotherProgramsTextIsNeverSubmittedIntoATerminal) {
  struct Case {
    actions::TextSource source;
    bool auto_submit;
    bool terminal;
    const char* paste;
  };
  using actions::TextSource;
  const Case cases[] = {
      {TextSource::LanguageModel, true, true, "paste without submit"},
      {TextSource::CommandTarget, true, true, "paste without submit"},
      {TextSource::LanguageModel, true, false, "paste"},
      {TextSource::CommandTarget, false, true, "paste"},
      {TextSource::Dictation, true, true, "paste"},
  };
  for (const auto& c : cases) {
    FakeDictationHost app;
    app.settings_record.auto_submit = c.auto_submit;
    app.terminal = c.terminal;
    PasteStageInput in = input("ls -la\n");
    in.text_source = c.source;
    actions::paste_stage(app, std::move(in));
    const auto calls = app.call_log();
    EXPECT_NE(std::find(calls.begin(), calls.end(), c.paste), calls.end())
        << static_cast<int>(c.source) << c.auto_submit << c.terminal;
    // The text reaches the paste unchanged in all rows, its final newline included; just the
    // permission to submit differs.
    EXPECT_EQ(app.pastes, Strings{"ls -la\n"});
  }
  EXPECT_TRUE(logs.has(Level::info, "Auto-submit left out: the text came from another program and the focus is in a "
                                    "terminal"));
}

TEST_F(PasteStage, AFailedPasteRescuesTheWordsWithoutAFormattingNotice) {
  host.paste_result = fail("the X server went away");
  actions::paste_stage(host, input("words", FormattingNotice::Failed));

  // Here the overlay is hidden after the paste attempt, unlike a rescue for want of a target,
  // where no paste is tried.
  EXPECT_EQ(host.call_log(), (Strings{"focus_facts", "paste", "hide_overlay", "tray 0", "rescue failed"}));
  EXPECT_TRUE(logs.has(Level::error, "Failed to paste transcription: the X server went away"));
  EXPECT_TRUE(host.notices.empty());
  EXPECT_FALSE(host.core.last_paste.get());
}

TEST_F(PasteStage, ASuccessfulPasteIsRememberedAndTheFormattingNoticeFollowsTheHide) {
  struct Case {
    FormattingNotice notice;
    std::optional<std::string> shown;
  };
  for (const Case& c : {Case{FormattingNotice::NotSetUp, "formatting_not_set_up"},
                        Case{FormattingNotice::Failed, "formatting_failed"}, Case{FormattingNotice::Nothing, {}}}) {
    SCOPED_TRACE(c.shown.value_or("none"));
    FakeDictationHost app;
    app.front_process = focused_text::FrontmostProcess{"gedit", "/usr/bin/gedit", 4242};
    PasteStageInput in = input("the words", c.notice);
    // input() stamped the fixture host's time; this replaces it with the clock of the host that
    // runs the stage.
    in.posted_at = app.clock().now();
    // Moves the clock between posting and pasting, which gives the "250.000ms" in the log line
    // checked at the end.
    app.manual_clock.advance(milliseconds(250));
    actions::paste_stage(app, std::move(in));

    Strings expected{"focus_facts", "paste", "hide_overlay", "tray 0"};
    // The notice comes after hide_overlay; in the other order the hide would follow the notice at
    // once.
    if (c.shown) expected.push_back("notice " + *c.shown + " 5000ms");
    EXPECT_EQ(app.call_log(), expected);
    if (c.shown) {
      EXPECT_EQ(app.notices[0], (FakeDictationHost::Notice{*c.shown, std::nullopt, seconds(5)}));
    }
    EXPECT_EQ(app.tray_states, std::vector<TrayState>{TrayState::idle});

    auto last = app.core.last_paste.get();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->text, "the words");
    EXPECT_EQ(last->pid, 4242);
    // The remembered time is that of the paste, 250 ms later than posted_at.
    EXPECT_EQ(last->pasted_at, app.clock().now());
  }
  EXPECT_TRUE(logs.has(Level::debug, "Text pasted successfully in 250.000ms"));
}

TEST_F(PasteStage, ANewPasteReplacesTheLastOneAndAnUnknownApplicationIsRememberedAsSuch) {
  actions::paste_stage(host, input("first"));
  // With no application in front the paste still goes ahead and is remembered, but without a pid,
  // rather than keeping the one from the first paste.
  host.front_process.reset();
  actions::paste_stage(host, input("second"));
  auto last = host.core.last_paste.get();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->text, "second");
  EXPECT_FALSE(last->pid);
}

TEST_F(PasteStage, ScratchThatTakesThePreviousDictationBackInsteadOfPasting) {
  actions::paste_stage(host, input("kept"));
  PasteStageInput in = input("scratch that");
  // This flag is what makes the take a scratch; the words "scratch that" are not pasted.
  in.scratched = true;
  actions::paste_stage(host, std::move(in));

  EXPECT_EQ(host.pastes, Strings{"kept"});
  // The fake host's paste does not fill core.paste_memory.previous, which is where the take-back
  // looks, so it finds no paste even though last_paste holds "kept".
  EXPECT_EQ(host.notices.back(), (FakeDictationHost::Notice{"nothing_taken_back", std::nullopt, seconds(5)}));
  EXPECT_TRUE(logs.has(Level::info, "[scratch-previous] Nothing(NoPaste)"));
  EXPECT_EQ(host.core.last_paste.get()->text, "kept") << "a scratched take leaves the last paste alone";
}

}  // namespace
}  // namespace src_paste_stage_test
}  // namespace vorsaline::testing
