/*
 * Checks what happens to a take's words when the recording was cut short: they are put on the
 * clipboard, announced by a notice and sent out as an event, or a notice alone is shown when
 * nothing was captured. The cause drives the wording and, for a silent microphone, the outcome.
 * The tests call copy_interrupted_text directly on the fake host and compare the call log; the
 * first and last test the state object that holds the cause and the time of the last sound.
 */
#include <gtest/gtest.h>

#include "src/actions/interruption.h"
#include "tests/src/paste_stage/paste_stage_fixture.h"

namespace vorsaline::testing {
namespace src_paste_stage_interruption_copy_test {
namespace {

using interruption::InterruptionCause;
using log::Level;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

class InterruptedCopy : public PasteStageTest {
 protected:
  FakeDictationHost host;
};

// Taking the cause also empties it, so a second look finds none and one interruption is not
// handled twice.
TEST_F(InterruptedCopy, TheCauseIsTakenByOneLookOnly) {
  interruption::InterruptionState s;
  EXPECT_FALSE(s.take_cause());
  s.set_cause(InterruptionCause::Relaunch);
  // Pins the stored number as well as the name, so reordering the enum breaks this test.
  EXPECT_EQ(s.cause.load(), 2);
  EXPECT_EQ(s.take_cause(), InterruptionCause::Relaunch);
  EXPECT_FALSE(s.take_cause());
  s.set_cause(InterruptionCause::MicSilent);
  s.clear_cause();
  EXPECT_FALSE(s.take_cause());
}

TEST_F(InterruptedCopy, CausesHaveTheirNamesValuesAndNotices) {
  struct Case {
    InterruptionCause cause;
    const char* name;
    const char* value;
    const char* empty;
  };
  for (const Case& c : {Case{InterruptionCause::MicLost, "MicLost", "mic_lost", "interrupted_empty"},
                        Case{InterruptionCause::Relaunch, "Relaunch", "relaunch", "interrupted_empty_quit"},
                        Case{InterruptionCause::MicSilent, "MicSilent", "mic_silent", "mic_silent"}}) {
    EXPECT_EQ(interruption::cause_name(c.cause), c.name);
    EXPECT_EQ(interruption::cause_value(c.cause), c.value);
    EXPECT_EQ(interruption::empty_notice(c.cause), c.empty);
  }
}

// The order matters here: clipboard first, then the notice, then the event. Leading blanks and the
// final newline survive in both the clipboard and the payload.
TEST_F(InterruptedCopy, TheWordsGoToTheClipboardWithANoticeAndTheEventUntrimmed) {
  interruption::copy_interrupted_text(host, "  the words\n", InterruptionCause::MicLost);
  EXPECT_EQ(host.call_log(), (Strings{"write_clipboard_text", "notice interrupted 9000ms", "event dictation-interrupted"}));
  EXPECT_EQ(host.clipboard_writes, Strings{"  the words\n"});
  EXPECT_EQ(host.notices.at(0), (FakeDictationHost::Notice{"interrupted", std::nullopt, seconds(9)}));
  EXPECT_EQ(host.events.at(0).payload, (Json{{"text", "  the words\n"}, {"cause", "mic_lost"}}));
  EXPECT_TRUE(logs.has_under(interruption::kTarget, Level::warn,
                             "[interruption] MicLost: copied the captured words and said so"));
}

TEST_F(InterruptedCopy, NothingCapturedShowsTheCausesOwnNotice) {
  struct Case {
    InterruptionCause cause;
    std::string text;
    const char* notice;
    const char* line;
  };
  const std::vector<Case> cases{
      {InterruptionCause::MicLost, "", "interrupted_empty", "[interruption] MicLost: nothing had been captured"},
      {InterruptionCause::Relaunch, " \n\t\xC2\xA0", "interrupted_empty_quit",
       "[interruption] Relaunch: nothing had been captured"},
      {InterruptionCause::MicSilent, "words after all", "mic_silent",
       "[interruption] MicSilent: nothing had been captured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.notice);
    FakeDictationHost app;
    interruption::copy_interrupted_text(app, c.text, c.cause);
    // The log holds this one call, which also proves that no clipboard write and no event took
    // place.
    EXPECT_EQ(app.call_log(), Strings{std::string("notice ") + c.notice + " 9000ms"});
    EXPECT_TRUE(logs.has(Level::warn, c.line));
  }
}

TEST_F(InterruptedCopy, AFailedCopyStillTellsThePerson) {
  // The write is attempted and fails; the notice and the event must still go out, as the event
  // then carries the words.
  host.clipboard_result = fail("no clipboard owner");
  interruption::copy_interrupted_text(host, "words", InterruptionCause::MicLost);
  EXPECT_TRUE(logs.has(Level::error, "[interruption] could not copy the text: no clipboard owner"));
  EXPECT_EQ(host.notices.size(), 1u);
  EXPECT_EQ(host.events.size(), 1u);
}

TEST_F(InterruptedCopy, WithoutTheOverlayTheMainWindowComesUpForTheEvent) {
  host.notices_shown = false;
  interruption::copy_interrupted_text(host, "words", InterruptionCause::Relaunch);
  // The window is raised between the refused notice and the event, so it is up before the event is
  // sent.
  EXPECT_EQ(host.call_log(), (Strings{"write_clipboard_text", "notice interrupted 9000ms", "show_main_window",
                                      "event dictation-interrupted"}));
  EXPECT_EQ(host.events.at(0).payload["cause"], "relaunch");
}

TEST_F(InterruptedCopy, OnlyAFrameWithSignalCountsAsHeard) {
  ManualClock clock;
  clock.advance(std::chrono::seconds(50));
  interruption::InterruptionState s(clock);
  // A level of exactly zero leaves the time of the last signal untouched at 0.
  s.note_signal(0.0f);
  EXPECT_EQ(s.last_signal_at_ms.load(), 0u);
  const std::uint64_t before = s.now_ms();
  clock.advance(std::chrono::milliseconds(250));
  s.note_signal(0.01f);
  s.note_frame();
  // The signal and the frame are both stamped with the clock's time at the call, 250 ms after
  // `before`.
  EXPECT_EQ(s.last_signal_at_ms.load(), before + 250);
  EXPECT_EQ(s.last_frame_at_ms.load(), before + 250);
}

}  // namespace
}  // namespace src_paste_stage_interruption_copy_test
}  // namespace vorsaline::testing
