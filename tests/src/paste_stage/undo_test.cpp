/*
 * Checks how undo_last_insertion takes back the last dictated paste by sending Ctrl+Z through a
 * fake key injector. Most tests run paste_stage on a fake host, which fills host.core.last_paste,
 * then call undo and compare the recorded key events, the log lines and the slot. One rule joins
 * the cases: a chord that went out whole empties the slot, while a refusal or a failure keeps it
 * for another press. The front application, layout, clock and main thread are set on the fake
 * around the paste, so the order of these steps decides what undo sees.
 */
#include <gtest/gtest.h>

#include "src/actions/paste_stage.h"
#include "tests/src/paste_stage/paste_stage_fixture.h"

namespace vorsaline::testing {
namespace src_paste_stage_undo_test {
namespace {

using log::Level;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

// The process in front when the text is pasted. The refusal cases compare it with 777, a different
// application.
constexpr pid_t kPid = 4242;
// Ctrl, then Z, on the fake's US layout.
const Strings kCtrlZ{"down 37", "down 52", "up 52", "up 37"};

// The front application is set before a paste can happen, because undo is refused when the process
// was unknown at paste time.
class Undo : public PasteStageTest {
 protected:
  Undo() { host.front_process = focused_text::FrontmostProcess{"gedit", "/usr/bin/gedit", kPid}; }

  // A take pasted into the application in front.
  void pasted(const std::string& text) {
    actions::PasteStageInput in;
    in.text = text;
    in.posted_at = host.clock().now();
    actions::paste_stage(host, std::move(in));
    // An ASSERT in a helper returns from the helper only, so after a failed paste the calling test
    // still runs on.
    ASSERT_TRUE(host.core.last_paste.get());
  }

  FakeDictationHost host;
};

TEST_F(Undo, NothingPastedSendsNothing) {
  actions::undo_last_insertion(host);
  EXPECT_TRUE(logs.has(Level::debug, "Undo pressed but no paste recorded in this session"));
  EXPECT_EQ(host.posts, 0);
  EXPECT_TRUE(host.keys->events().empty());
}

TEST_F(Undo, SendsCtrlZOnTheMainThreadOnceAndEmptiesTheSlot) {
  pasted("h\xC3\xA9llo");  // five letters, six bytes
  // Queued from here on, so the chord waits until run_main_jobs; its count of 1 shows that undo
  // posted a single job.
  host.main_thread = FakeDictationHost::MainThread::queue;
  actions::undo_last_insertion(host);
  EXPECT_TRUE(host.keys->events().empty()) << "the keys go out on the main thread";
  EXPECT_EQ(host.run_main_jobs(), 1);

  EXPECT_EQ(host.keys->events(), kCtrlZ);
  // The log counts characters, not bytes: the é takes two bytes, C3 A9, so six bytes are reported
  // as 5.
  EXPECT_TRUE(logs.has(Level::info, "Undo chord sent for last paste (5 chars)"));
  EXPECT_FALSE(host.core.last_paste.get());

  // A second press finds nothing to take back.
  host.keys->clear_events();
  actions::undo_last_insertion(host);
  // With an empty slot undo stops before it posts anything to the main thread.
  EXPECT_EQ(host.run_main_jobs(), 0);
  EXPECT_TRUE(host.keys->events().empty());
}

TEST_F(Undo, TheZComesFromTheCurrentLayoutWithTheUsKeyAsFallback) {
  struct Case {
    std::map<char, platform::KeyCode> layout;
    const char* z;
  };
  // A layout that has z on key 29 gives 29; an empty layout gives 52, the key in kCtrlZ.
  for (const Case& c : {Case{{{'z', 29}}, "29"}, Case{{}, "52"}}) {
    SCOPED_TRACE(c.z);
    // The undo of the round before emptied the slot, so a new paste is needed, and that round's
    // chord must be cleared from the events.
    pasted("words");
    host.keys->clear_events();
    host.keys->set_layout(c.layout);
    actions::undo_last_insertion(host);
    EXPECT_EQ(host.keys->events(),
              (Strings{"down 37", std::string("down ") + c.z, std::string("up ") + c.z, "up 37"}));
  }
}

TEST_F(Undo, ModifiersThePersonStillHoldsAreLiftedForTheChord) {
  pasted("words");
  host.keys->set_held_modifiers({50, 37});
  actions::undo_last_insertion(host);
  // Key 50 is lifted first and pressed again last, so it cannot change the chord. Key 37 is the
  // chord's own Ctrl: it is not lifted beforehand and is not pressed back afterwards.
  EXPECT_EQ(host.keys->events(), (Strings{"up 50", "down 37", "down 52", "up 52", "up 37", "down 50"}));
}

TEST_F(Undo, AFailedChordKeepsTheSlotForAnotherTry) {
  struct Case {
    // Counted from zero over the chord's key calls: 0 presses Ctrl, 1 presses Z, 2 releases Z, 3
    // releases Ctrl.
    int failing_call;
    Strings sent;
    const char* error;
  };
  // A failed call leaves no event. With call 1 failing, Z's press is missing and Ctrl is still let
  // go; with call 2 failing, the one "up 52" listed is the second attempt.
  const std::vector<Case> cases{
      {0, {}, "Undo failed: Failed to press modifier key: XTest refused"},
      {1, {"down 37", "up 37"}, "Undo failed: Failed to click Z key: XTest refused"},
      {2, {"down 37", "down 52", "up 52", "up 37"}, "Undo failed: Failed to click Z key: XTest refused"},
      {3, {"down 37", "down 52", "up 52", "up 37"}, "Undo failed: Failed to release modifier key: XTest refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing_call);
    pasted("words");
    host.keys->clear_events();
    host.keys->fail_call(c.failing_call, "XTest refused");
    actions::undo_last_insertion(host);
    // A key whose release failed is released once more, so none stays down.
    EXPECT_EQ(host.keys->events(), c.sent);
    EXPECT_TRUE(logs.has(Level::error, c.error));
    EXPECT_TRUE(host.core.last_paste.get()) << "the slot keeps its text";

    host.keys->clear_events();
    // No new paste comes before this press: the text kept by the failed try is enough.
    actions::undo_last_insertion(host);
    EXPECT_EQ(host.keys->events(), kCtrlZ);
    EXPECT_FALSE(host.core.last_paste.get());
  }
}

TEST_F(Undo, NoKeySynthesiserYetFailsTheUndo) {
  FakeDictationHost app(false);
  // Without a known front application the undo would be refused for that reason, and the missing
  // key injector would not be reached.
  app.front_process = host.front_process;
  actions::PasteStageInput in;
  in.text = "words";
  actions::paste_stage(app, std::move(in));
  actions::undo_last_insertion(app);
  EXPECT_TRUE(logs.has(Level::error, "Undo failed: Key injector state is not initialized"));
  EXPECT_TRUE(app.core.last_paste.get());
}

TEST_F(Undo, AMainThreadThatTakesNoJobIsReported) {
  pasted("words");
  host.main_thread = FakeDictationHost::MainThread::refuse;
  actions::undo_last_insertion(host);
  EXPECT_TRUE(logs.has(Level::error, "Undo could not reach the main thread: the main loop took no job"));
  EXPECT_TRUE(host.keys->events().empty());
  EXPECT_TRUE(host.core.last_paste.get());
}

TEST_F(Undo, IsRefusedWhereCtrlZWouldNotTakeTheLastPasteBack) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    std::optional<pid_t> front_pid;
    bool terminal;
    // When false, the host has no front application while paste_stage runs, so undo has nothing to
    // compare the later one with.
    bool pid_known_at_paste;
    const char* line;  // the refusal, or null when the chord goes out
  };
  const char* kOld = nullptr;  // the age line names the age; checked below
  // The age limit is inclusive: 300 s still sends the chord, 301 s does not.
  const std::vector<Case> cases{
      {"300 s", seconds(300), kPid, false, true, nullptr},
      {"301 s", seconds(301), kPid, false, true, kOld},
      {"another application", seconds(1), 777, false, true,
       "Undo refused: the application in front is not the one the last paste went to"},
      {"nothing in front", seconds(1), std::nullopt, false, true,
       "Undo refused: the application in front is not the one the last paste went to"},
      {"application unknown at paste time", seconds(1), kPid, false, false,
       "Undo refused: the application in front is not the one the last paste went to"},
      {"terminal", seconds(1), kPid, true, true,
       "Undo refused: the focus is in a terminal, where Ctrl+Z would suspend the running job"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDictationHost app;
    if (c.pid_known_at_paste) app.front_process = host.front_process;
    actions::PasteStageInput in;
    in.text = "words";
    actions::paste_stage(app, std::move(in));
    app.manual_clock.advance(c.age);
    // Cleared first, so that a case without front_pid really has nothing in front at undo time.
    app.front_process.reset();
    if (c.front_pid) app.front_process = focused_text::FrontmostProcess{"x", "/x", *c.front_pid};
    app.terminal = c.terminal;

    actions::undo_last_insertion(app);
    // Taken from the name, because a null line stands both for the accepted case and for the age
    // case.
    const bool refused = std::string_view(c.name) != "300 s";
    EXPECT_EQ(app.keys->events(), refused ? Strings{} : kCtrlZ);
    EXPECT_EQ(app.core.last_paste.get().has_value(), refused);
    if (c.line) {
      EXPECT_TRUE(logs.has(Level::debug, c.line));
    }
  }
  // The fixture's logs gather the lines of all the hosts above, so this one can be looked up after
  // the loop.
  EXPECT_TRUE(logs.has(Level::debug, "Undo refused: the last paste is 301 s old, more than 300 s"));
}

}  // namespace
}  // namespace src_paste_stage_undo_test
}  // namespace vorsaline::testing
