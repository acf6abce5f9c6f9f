/*
 * Checks how the previous dictation is taken back out of the field it was pasted into. The
 * take-back tests the stored record for presence, age, length and application, has the host select
 * the text before the caret, sends a Backspace and waits for the caret to show the removal. A sent
 * Backspace uses up the record and advances the memory's generation. A miss shows a notice; the
 * record is forgotten when it is too old or too long, and kept when a second try could still
 * succeed.
 */
#include "src/actions/scratch_previous.h"

#include <gtest/gtest.h>

#include "src/audio_toolkit/text/unicode_text.h"
#include "src/paste_tx/watcher.h"
#include "tests/src/paste_stage/paste_stage_fixture.h"

namespace vorsaline::testing {
namespace src_paste_stage_scratch_previous_test {
namespace {

using focused_text::InsertionSelect;
using log::Level;
using scratch_previous::ScratchMiss;
using scratch_previous::ScratchOutcome;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

constexpr std::int32_t kPid = 4242;
const std::string kEmoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 code units

// Sets up a take-back that succeeds: the right application in front and a field that can select
// the text. A test then spoils one condition.
class TakeBack : public PasteStageTest {
 protected:
  TakeBack() {
    host.front_process = focused_text::FrontmostProcess{"gedit", "/usr/bin/gedit", kPid};
    // 40 is the caret position the code later waits for; previous_in replaces the count to suit
    // the text.
    host.insertion = {InsertionSelect::Kind::Selected, 0, 40};
  }

  // The previous dictation, pasted `ago` before now into the application with `pid`.
  void previous(const std::string& text, std::chrono::nanoseconds ago = {}, std::uint32_t pid_known = 1,
                std::int32_t pid = kPid) {
    previous_in(host, text, ago, pid_known, pid);
  }
  // Static and given a host, so tests that build a fresh host for each case can use it. Passing 0
  // for pid_known marks the application as unknown.
  static void previous_in(FakeDictationHost& h, const std::string& text, std::chrono::nanoseconds ago = {},
                          std::uint32_t pid_known = 1, std::int32_t pid = kPid) {
    h.core.paste_memory.previous.set(clipboard::PreviousPaste{text, pid_known, pid, h.clock().now() - ago});
    // Counts characters, not UTF-16 units, and overwrites the scripted count. A test that wants
    // another answer must set it after this call.
    h.insertion.count = static_cast<long>(text::to_u32(text).size());
  }

  static bool record_kept(FakeDictationHost& h) { return h.core.paste_memory.previous.get().has_value(); }
  // The generation shows whether the memory was changed: it goes up by one when the Backspace was
  // sent and stays put on the misses that keep the record.
  static std::uint64_t epoch(FakeDictationHost& h) { return h.core.paste_memory.generation.load(); }
  bool record_kept() { return record_kept(host); }
  std::uint64_t epoch() { return epoch(host); }

  FakeDictationHost host;
};

TEST_F(TakeBack, SelectsThePreviousDictationAndDeletesIt) {
  previous("hello world");
  const std::uint64_t before = epoch();
  const ScratchOutcome outcome = scratch_previous::take_back(host);

  EXPECT_EQ(outcome, ScratchOutcome::taken_back(11));
  // The window passed to the selection is the length of the text in UTF-16 units, 11 for "hello
  // world".
  EXPECT_EQ(host.select_calls, (std::vector<FakeDictationHost::SelectCall>{{11, "hello world"}}));
  // One press and one release: the selected text goes with a single key, not one key per
  // character.
  EXPECT_EQ(host.keys->events(), (Strings{"down 22", "up 22"}));
  EXPECT_EQ(host.caret_waits, std::vector<long>{40});
  EXPECT_EQ(host.call_log(), (Strings{"select_previous_insertion", "hide_overlay", "tray 0", "notice taken_back 5000ms"}));
  EXPECT_FALSE(record_kept());
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_TRUE(logs.has_under(scratch_previous::kTarget, Level::info, "[scratch-previous] TakenBack(11)"));
}

// The key was sent, so the text may well be gone. The record is dropped and the generation
// advances as on success, but no notice claims a removal.
TEST_F(TakeBack, ARemovalTheFieldDoesNotShowIsUnconfirmedAndSaysNothing) {
  previous("hello world");
  host.caret_arrives = false;
  const std::uint64_t before = epoch();
  EXPECT_EQ(scratch_previous::take_back(host), ScratchOutcome::unconfirmed(11));
  EXPECT_EQ(host.call_log(), (Strings{"select_previous_insertion", "hide_overlay", "tray 0"}));
  EXPECT_FALSE(record_kept());
  EXPECT_EQ(epoch(), before + 1);
  EXPECT_TRUE(logs.has(Level::info, "[scratch-previous] Unconfirmed(11)"));
}

TEST_F(TakeBack, TheRemovedLengthIsInUtf16UnitsOfWhatWasSelected) {
  // The field matched the words less their trailing blank: 4 characters, 5 UTF-16 code units.
  previous("hi " + kEmoji + " ");
  // The whole text has 5 characters and 6 UTF-16 units, which is the window. Four selected
  // characters leave out the final blank: 3 for "hi " plus 2 for the emoji gives 5 units removed.
  host.insertion.count = 4;
  EXPECT_EQ(scratch_previous::take_back(host), ScratchOutcome::taken_back(5));
  EXPECT_EQ(host.select_calls.at(0).window, 6u);
}

TEST_F(TakeBack, WithoutAPreviousPasteNothingIsTakenBack) {
  EXPECT_EQ(scratch_previous::take_back(host), ScratchOutcome::nothing(ScratchMiss::NoPaste));
  EXPECT_EQ(host.call_log(), (Strings{"hide_overlay", "tray 0", "notice nothing_taken_back 5000ms"}));
  EXPECT_TRUE(logs.has(Level::info, "[scratch-previous] Nothing(NoPaste)"));
}

// Exactly 300 s and exactly 20,000 units still pass; one nanosecond or one unit more does not.
TEST_F(TakeBack, AgeAndLengthLimitsAreInclusiveAndForgetTheRecordWhenPassed) {
  const std::string a19999(19999, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::chrono::nanoseconds ago;
    std::optional<ScratchMiss> miss;
  };
  const std::vector<Case> cases{
      {"300 s", "words", seconds(300), std::nullopt},
      {"301 s", "words", seconds(301), ScratchMiss::TooOld},
      {"300 s and a nanosecond", "words", seconds(300) + std::chrono::nanoseconds(1), ScratchMiss::TooOld},
      {"20,000 units", std::string(20000, 'a'), {}, std::nullopt},
      {"20,001 units", std::string(20001, 'a'), {}, ScratchMiss::TooLong},
      {"emoji makes 20,000", std::string(19998, 'a') + kEmoji, {}, std::nullopt},
      {"emoji makes 20,001", a19999 + kEmoji, {}, ScratchMiss::TooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDictationHost app;
    app.front_process = host.front_process;
    app.insertion = host.insertion;
    previous_in(app, c.text, c.ago);

    const ScratchOutcome outcome = scratch_previous::take_back(app);
    if (c.miss) {
      EXPECT_EQ(outcome, ScratchOutcome::nothing(*c.miss));
      // The limits are tested before the field is touched, so nothing gets selected.
      EXPECT_TRUE(app.select_calls.empty());
      EXPECT_EQ(app.notices.at(0).code, "nothing_taken_back");
    } else {
      EXPECT_EQ(outcome.kind, ScratchOutcome::Kind::TakenBack);
      EXPECT_EQ(outcome.removed, scratch_previous::utf16_length(c.text));
    }
    // The record is gone either way: used up by the removal, or forgotten because it can no longer
    // pass the limits.
    EXPECT_FALSE(record_kept(app));
  }
}

TEST_F(TakeBack, AnotherApplicationInFrontKeepsTheRecordForASecondTry) {
  previous("hello");
  // The pid alone differs from the record's, which is enough to refuse before any selection is
  // tried.
  host.front_process->pid = 777;
  EXPECT_EQ(scratch_previous::take_back(host), ScratchOutcome::nothing(ScratchMiss::OtherApp));
  EXPECT_TRUE(host.select_calls.empty());
  EXPECT_TRUE(record_kept());

  host.front_process->pid = kPid;
  EXPECT_EQ(scratch_previous::take_back(host), ScratchOutcome::taken_back(5));
}

TEST_F(TakeBack, AnUnknownApplicationOnEitherSideCountsAsAnother) {
  // First the record does not know its application, then, below, the record does but nothing is
  // known to be in front. Two unknowns or a half-known pair must not pass as a match.
  previous("hello", {}, 0, 0);
  EXPECT_EQ(scratch_previous::take_back(host), ScratchOutcome::nothing(ScratchMiss::OtherApp));
  previous("hello");
  host.front_process.reset();
  EXPECT_EQ(scratch_previous::take_back(host), ScratchOutcome::nothing(ScratchMiss::OtherApp));
  EXPECT_TRUE(record_kept());
}

// With secure input on, the miss is reported without a selection call, so the field's content is
// not looked at.
TEST_F(TakeBack, ASecretFocusIsNotRead) {
  previous("hello");
  host.secure_input = true;
  EXPECT_EQ(scratch_previous::take_back(host), ScratchOutcome::nothing(ScratchMiss::Unreadable));
  EXPECT_TRUE(host.select_calls.empty());
  EXPECT_TRUE(record_kept());
}

// One row for each selection result other than Selected, mapped to the reason that is returned and
// logged.
TEST_F(TakeBack, EachWayTheSelectionFailsHasItsReasonAndKeepsTheRecord) {
  using Kind = InsertionSelect::Kind;
  struct Case {
    Kind kind;
    ScratchMiss miss;
    const char* line;
  };
  for (const Case& c : {Case{Kind::Unavailable, ScratchMiss::Unreadable, "Nothing(Unreadable)"},
                        Case{Kind::SelectionPresent, ScratchMiss::HasSelection, "Nothing(HasSelection)"},
                        Case{Kind::NotFound, ScratchMiss::NotAtCaret, "Nothing(NotAtCaret)"},
                        Case{Kind::SelectFailed, ScratchMiss::NotSelectable, "Nothing(NotSelectable)"}}) {
    SCOPED_TRACE(c.line);
    FakeDictationHost app;
    app.front_process = host.front_process;
    previous_in(app, "hello");
    // Set after previous_in, which writes to insertion.count.
    app.insertion = {c.kind, 0, 0};
    const std::uint64_t before = epoch(app);
    EXPECT_EQ(scratch_previous::take_back(app), ScratchOutcome::nothing(c.miss));
    EXPECT_TRUE(app.keys->events().empty());
    EXPECT_EQ(app.notices.at(0).code, "nothing_taken_back");
    EXPECT_TRUE(record_kept(app));
    // No key was sent, so the generation must not move either.
    EXPECT_EQ(epoch(app), before);
    EXPECT_TRUE(logs.has(Level::info, std::string("[scratch-previous] ") + c.line));
  }
}

TEST_F(TakeBack, ABackspaceThatCannotBeSentKeepsTheRecord) {
  previous("hello");
  // Call 0 is the first one to the key output, so it is the press itself that fails.
  host.keys->fail_call(0, "XTest refused");
  const std::uint64_t before = epoch();
  EXPECT_EQ(scratch_previous::take_back(host), ScratchOutcome::nothing(ScratchMiss::KeyFailed));
  EXPECT_TRUE(logs.has_under(scratch_previous::kTarget, Level::warn,
                             "[scratch-previous] the Backspace was not sent: Failed to press Backspace: XTest refused"));
  // With no key sent there is no removal to wait for.
  EXPECT_TRUE(host.caret_waits.empty());
  EXPECT_TRUE(record_kept());
  EXPECT_EQ(epoch(), before);
  EXPECT_EQ(host.notices.at(0).code, "nothing_taken_back");
}

TEST_F(TakeBack, NoKeySynthesiserYetIsAKeyFailure) {
  // Built without keys, so the injector reports that it is not initialized. The selection succeeds
  // and the miss comes from the step after it.
  FakeDictationHost app(false);
  app.front_process = host.front_process;
  app.insertion = host.insertion;
  previous_in(app, "hello");
  EXPECT_EQ(scratch_previous::take_back(app), ScratchOutcome::nothing(ScratchMiss::KeyFailed));
  EXPECT_TRUE(logs.has(Level::warn, "[scratch-previous] the Backspace was not sent: Key injector state is not initialized"));
}

// Needs neither host nor log, so it uses a plain TEST. The printed forms are the ones the log
// lines above end with.
TEST(ScratchOutcomeText, PrintsTheVariantAndItsReason) {
  EXPECT_EQ(ScratchOutcome::taken_back(3).debug(), "TakenBack(3)");
  EXPECT_EQ(ScratchOutcome::unconfirmed(0).debug(), "Unconfirmed(0)");
  EXPECT_EQ(ScratchOutcome::nothing(ScratchMiss::TooLong).debug(), "Nothing(TooLong)");
  EXPECT_EQ(ScratchOutcome::nothing(ScratchMiss::Unsupported).debug(), "Nothing(Unsupported)");
  // One unit for "h", one for the accented letter although it takes two UTF-8 bytes, and two for
  // the emoji.
  EXPECT_EQ(scratch_previous::utf16_length("h\xC3\xA9" + kEmoji), 4u);
}

}  // namespace
}  // namespace src_paste_stage_scratch_previous_test
}  // namespace vorsaline::testing
