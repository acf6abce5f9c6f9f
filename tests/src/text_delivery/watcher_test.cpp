// The reliable-paste watcher on a manual clock, over the fake clipboard and a scripted field.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "platform/fake/fake_accessibility.h"
#include "platform/fake/fake_frontmost_app.h"
#include "platform/fake/fake_keyboard_grab.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/clipboard.h"
#include "src/paste_tx/watcher.h"
#include "src/paste_tx/x11.h"
#include "tests/src/text_delivery/fake_paste_host.h"
#include "tests/src/text_delivery/recording_rescue_host.h"

namespace vorsaline::paste_tx {
namespace src_text_delivery_watcher_test {
namespace {

using namespace std::chrono_literals;
using Duration = Clock::Monotonic::duration;

// The watcher runs on a worker thread while the test thread moves the clock, so the lists are
// filled under a mutex and the counter is atomic. The clock and the probes are only referenced and
// must outlive the host.
class FakeWatcherHost final : public WatcherHost {
 public:
  FakeWatcherHost(const Clock& clock, focused_text::Probes& probes) : clock_(clock), probes_(probes) {}
  PasteHost& paste_host() override { return paste; }
  paste_rescue::RescueHost& rescue_host() override { return rescue; }
  focused_text::Probes& probes() override { return probes_; }
  const Clock& clock() override { return clock_; }
  bool show_notice(std::string_view code, std::chrono::milliseconds duration) override {
    std::lock_guard lock(mutex);
    // Code and duration go into one string, so a single comparison covers both.
    notices.push_back(fmt::format("{} {}ms", code, duration.count()));
    return true;
  }
  void take_notice_down() override { ++notices_taken_down; }
  bool learn_words_from_corrections() override { return learn; }
  void start_learned_words(std::string text, std::uint64_t generation) override {
    std::lock_guard lock(mutex);
    learned.push_back(text);
    learned_generation = generation;
  }

  testing::FakePasteHost paste;
  testing::RecordingRescueHost rescue;
  std::mutex mutex;
  std::vector<std::string> notices;
  std::atomic<int> notices_taken_down{0};
  bool learn = true;
  std::vector<std::string> learned;
  std::uint64_t learned_generation = 0;

 private:
  const Clock& clock_;
  focused_text::Probes& probes_;
};

// 50 characters, longer than the 40 from the end that the matching looks for.
constexpr std::string_view kWords = "please send the quarterly report to the whole team";

class WatcherTest : public ::testing::Test {
 protected:
  // Rebuilds by hand the state a reliable paste leaves behind. The snapshot must be taken before
  // publish_lazy(), or it would hold the words instead of the person's copy. The chord lies 10 ms
  // after creation, so a time since the chord is 10 ms less than one since the start. The check is
  // an EXPECT because gtest's ASSERT macros return from the function, which a constructor does not
  // allow.
  WatcherTest() {
    front.front = platform::FrontmostProcess{"gedit", "/usr/bin/gedit", 4242};
    EXPECT_TRUE(host.paste.board.write_text("the person's own copy"));
    tx->snapshot = clipboard::snapshot_pasteboard(host.paste.board);
    tx->text = std::string(kWords);
    tx->tracker = std::make_shared<PasteReadTracker>();
    tx->tracker->created_at = clock.now();
    tx->tracker->chord_at = clock.now() + 10ms;
    tx->provider = std::make_shared<KeffaPasteProvider>(tx->text, tx->tracker);
    tx->change_count = *host.paste.board.publish_lazy(tx->provider);
  }

  // Needs a chord time: the optional is dereferenced unchecked, so it must not be called once a
  // test has reset it.
  Clock::Monotonic chord_at() { return *tx->tracker->chord_at; }
  PasteMemory& memory() { return host.paste.memory; }
  std::optional<std::string> previous_text() {
    auto previous = memory().previous.get();
    return previous ? std::optional<std::string>(previous->text) : std::nullopt;
  }

  // Puts the caret behind the last character with nothing selected. Offsets count UTF-32
  // characters, not bytes, and the pid is that of the front process set in the constructor.
  void field_shows(const std::string& text) {
    platform::FakeField field;
    field.text = text::to_u32(text);
    field.selection = {static_cast<long>(field.text.size()), static_cast<long>(field.text.size())};
    accessibility.focus(field, 4242);
  }

  void read_at(Duration after_chord) {
    // Scripts call this while the watcher may be looking at the reads on its own thread.
    std::lock_guard lock(tx->tracker->mutex);
    tx->tracker->reads.push_back(chord_at() + after_chord);
  }

  // Runs `body` on a thread of its own; whenever it sleeps, the clock moves on to its wake-up
  // (at most 5 ms at a time), so it sees the time it waits for and no more. `script` runs after
  // each step with the time since the chord. Then the main-thread jobs run.
  void drive(const std::function<void()>& body, const std::function<void(Duration)>& script = {}) {
    std::atomic<bool> done = false;
    std::thread worker([&] {
      body();
      done = true;
    });
    const auto limit = clock.now() + 30s;
    while (!done && clock.now() < limit) {
      // No wake-up means the worker is computing or has just finished. Manual time then stands
      // still, so slow real execution cannot shift a measured duration.
      auto wake = clock.next_wake();
      if (!wake) {
        std::this_thread::sleep_for(20us);
        continue;
      }
      clock.advance(std::min<Duration>(*wake - clock.now(), 5ms));
      // The chord time is only asked for when there is a script, which lets a test without a chord
      // use drive() too.
      if (script) script(clock.now() - chord_at());
    }
    worker.join();
    // The jobs the watcher posted, such as closing the transaction, run here on the test thread
    // after the worker has ended. The clipboard is therefore to be checked after drive(), not from
    // a script.
    host.paste.run_main_jobs();
  }

  // Returns the manual time the watcher took, counted from the call; the clock has not moved since
  // the constructor unless a test drove it before.
  Duration run_watcher(const std::function<void(Duration)>& script = {}) {
    const auto start = clock.now();
    drive([&] { run_paste_watcher(host, tx); }, script);
    return clock.now() - start;
  }

  std::string board_text() { return host.paste.board.application_reads_text(); }

  // The order of the members matters: probes refers to the three fakes above it, and host to clock
  // and probes. Members are built in this order and destroyed in reverse, so what is referred to
  // outlives its user.
  ManualClock clock;
  platform::FakeFrontmostApp front;
  platform::FakeAccessibility accessibility;
  platform::FakeKeyboardGrab grab;
  focused_text::Probes probes{front, accessibility, &grab};
  FakeWatcherHost host{clock, probes};
  std::shared_ptr<PasteTransaction> tx = std::make_shared<PasteTransaction>();
};

TEST_F(WatcherTest, WaitSettlesOnTheReads) {
  struct Case {
    const char* name;
    std::vector<Duration> reads;  // after the chord
    bool chord_failed = false;
    bool no_chord = false;
    bool ownership_lost = false;
    // In order: read after the chord, ownership lost, chord failed, read promptly.
    SettleFacts facts;
    Duration after_created;  // about when the wait returns
  };
  const Duration created_to_chord = 10ms;
  // A wait ends 200 ms after the last read: chord at 10 ms, read 100 ms later, quiet at 310 ms. A
  // read at 500 ms ends it at 710 ms, and one nanosecond more changes only the prompt flag, not
  // the time. A read stamped before the chord is no read, so the full 1500 ms pass.
  std::vector<Case> cases = {
      {"prompt read, then quiet", {100ms}, false, false, false, {true, false, false, true}, created_to_chord + 300ms},
      {"a read at 500 ms is prompt", {500ms}, false, false, false, {true, false, false, true}, created_to_chord + 700ms},
      {"500 ms and 1 ns is late", {500ms + 1ns}, false, false, false, {true, false, false, false}, created_to_chord + 700ms},
      {"a read before the chord counts for nothing", {-5ms}, false, false, false, {}, 1500ms},
      {"failed chord", {}, true, true, false, {false, false, true, false}, 500ms},
      {"ownership lost", {}, false, false, true, {false, true, false, false}, 15ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = std::make_shared<PasteTransaction>();
    t->tracker = std::make_shared<PasteReadTracker>();
    t->tracker->created_at = clock.now();
    if (!c.no_chord) t->tracker->chord_at = clock.now() + created_to_chord;
    t->tracker->chord_failed = c.chord_failed;
    t->tracker->ownership_lost = c.ownership_lost;
    // The reads are entered before the wait starts, with times still ahead of the clock; what
    // counts is their stamp, not when they were added.
    for (auto r : c.reads) t->tracker->reads.push_back(clock.now() + created_to_chord + r);
    std::optional<SettleFacts> facts;
    const auto start = clock.now();
    drive([&] { facts = wait_until_settled(t, 1500ms, clock); });
    ASSERT_TRUE(facts);
    EXPECT_EQ(*facts, c.facts);
    EXPECT_GE(clock.now() - start, c.after_created);
    // The slack leaves room for the wait to notice the moment only at a later wake-up.
    EXPECT_LE(clock.now() - start, c.after_created + 40ms);
  }
}

TEST_F(WatcherTest, KeptReadingNeverGoesQuietAndSettlesEightSecondsAfterPublication) {
  std::optional<SettleFacts> facts;
  Duration next = 0ms;
  const auto start = clock.now();
  drive([&] { facts = wait_until_settled(tx, 1500ms, clock); },
        [&](Duration since_chord) {
          // A read every 100 ms falls inside the 200 ms of quiet that would end the wait. The 1500
          // ms limit does not apply once there are reads, so only the cap of 8 s after creation
          // stops it.
          if (since_chord >= next) {
            read_at(since_chord);
            next += 100ms;
          }
        });
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->read_after_chord);
  EXPECT_GE(clock.now() - start, 8s);
  EXPECT_LE(clock.now() - start, 8s + 40ms);
}

TEST_F(WatcherTest, ClosedTransactionIsAbandonedAndNothingIsPosted) {
  drive([&] { run_paste_watcher(host, tx); },
        [&](Duration since_chord) {
          if (since_chord >= 100ms) {
            // The worker looks at `finished` at the same time, so the flag is set under the
            // transaction's mutex, as a real closing on another thread would need.
            std::lock_guard lock(tx->mutex);
            tx->finished = true;
          }
        });
  EXPECT_TRUE(host.notices.empty());
  EXPECT_TRUE(host.paste.jobs.empty());
  // The words are still on the board: once somebody else has closed the transaction, the watcher
  // does no restoring of its own.
  EXPECT_EQ(board_text(), std::string(kWords));
}

TEST_F(WatcherTest, PromptReadWithTheWordsAtTheCaretRestoresAndRecordsThePaste) {
  field_shows("Dear all, " + std::string(kWords));
  read_at(100ms);
  // Taken before the run, since recording the paste moves the generation on by one. The learning
  // step must be given the new value, the one that belongs to this paste.
  const auto generation = memory().generation.load();
  run_watcher();
  EXPECT_TRUE(host.notices.empty());
  EXPECT_TRUE(host.rescue.events.empty());
  EXPECT_EQ(board_text(), "the person's own copy");
  EXPECT_TRUE(tx->finished);
  EXPECT_EQ(previous_text(), std::string(kWords));
  EXPECT_EQ(memory().previous.get()->pid, 4242);
  EXPECT_EQ(memory().generation.load(), generation + 1);
  EXPECT_EQ(host.learned, std::vector<std::string>{std::string(kWords)});
  EXPECT_EQ(host.learned_generation, generation + 1);
}

TEST_F(WatcherTest, NoLearningWhileTheFocusIsSecret) {
  field_shows(std::string(kWords));
  read_at(100ms);
  // A held keyboard grab marks the focus as secret. That stops the learning only; the paste is
  // still restored and recorded as usual.
  grab.held = true;
  run_watcher();
  EXPECT_TRUE(host.learned.empty());
  EXPECT_EQ(previous_text(), std::string(kWords));
}

TEST_F(WatcherTest, NobodyReadsIt) {
  const auto spent = run_watcher();
  EXPECT_EQ(host.notices, std::vector<std::string>{"nowhere_to_paste 6750ms"});
  EXPECT_GE(spent, 8s);
  EXPECT_LE(spent, 8s + 60ms);
  // With no read at all the watcher switches the handling to copy_to_clipboard, so closing leaves
  // the words on the board for the person to paste. The rescue reports "unread", and no previous
  // paste is recorded because none is known to have arrived.
  EXPECT_EQ(tx->clipboard_handling, ClipboardHandling::copy_to_clipboard);
  EXPECT_EQ(board_text(), std::string(kWords));
  ASSERT_EQ(host.rescue.events.size(), 1u);
  EXPECT_NE(host.rescue.events[0].find("\"unread\""), std::string::npos);
  EXPECT_EQ(previous_text(), std::nullopt);
}

TEST_F(WatcherTest, LateReads) {
  struct Case {
    const char* name;
    std::optional<std::string> field;  // none: Accessibility answers nothing
    std::string board;
    std::vector<std::string> notices;
  };
  const std::string words(kWords);
  // The notice is already up when the read comes at 3 s, so it is taken down in all three cases.
  // What follows depends on the field: if it shows the words, the person's copy goes back; if it
  // does not, or cannot be read, the words stay and a second notice says so. In the first case
  // text follows the words, so a late read does not need them at the caret.
  std::vector<Case> cases = {
      {"the field shows the words", "x " + words + " and more", "the person's own copy", {"nowhere_to_paste 6750ms"}},
      {"the field does not show them", "something else entirely, nothing alike", words,
       {"nowhere_to_paste 6750ms", "copied 5000ms"}},
      {"nothing can be read", std::nullopt, words, {"nowhere_to_paste 6750ms", "copied 5000ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.notices.clear();
    host.notices_taken_down = 0;
    // A fresh transaction for each case, as the last one is finished. run_watcher(), read_at() and
    // chord_at() go through this member and so follow the change.
    tx = std::make_shared<PasteTransaction>();
    tx->text = words;
    EXPECT_TRUE(host.paste.board.write_text("the person's own copy"));
    tx->snapshot = clipboard::snapshot_pasteboard(host.paste.board);
    tx->tracker = std::make_shared<PasteReadTracker>();
    tx->tracker->created_at = clock.now();
    tx->tracker->chord_at = clock.now() + 10ms;
    tx->provider = std::make_shared<KeffaPasteProvider>(tx->text, tx->tracker);
    tx->change_count = *host.paste.board.publish_lazy(tx->provider);
    if (c.field) field_shows(*c.field);
    else accessibility.focus(std::nullopt);
    bool read = false;
    run_watcher([&](Duration since_chord) {
      // One read only; without the flag a new one would be added at each clock step.
      if (!read && since_chord >= 3s) {
        read_at(since_chord);
        read = true;
      }
    });
    EXPECT_EQ(host.notices, c.notices);
    EXPECT_EQ(host.notices_taken_down, 1);
    EXPECT_EQ(board_text(), c.board);
    EXPECT_TRUE(host.rescue.events.empty());
  }
}

TEST_F(WatcherTest, PromptReadTheFieldNeverShows) {
  struct Case {
    std::string front_class;
    bool rescued;
  };
  // The same prompt read and the same unrelated field, with only the class of the front
  // application changed. For gedit the missing words mean a failed paste; for kitty they prove
  // nothing, so the person's clipboard goes back without a rescue.
  for (const auto& c : {Case{"gedit", true}, Case{"kitty", false}}) {
    SCOPED_TRACE(c.front_class);
    host.rescue.events.clear();
    tx = std::make_shared<PasteTransaction>();
    tx->text = std::string(kWords);
    EXPECT_TRUE(host.paste.board.write_text("the person's own copy"));
    tx->snapshot = clipboard::snapshot_pasteboard(host.paste.board);
    tx->tracker = std::make_shared<PasteReadTracker>();
    tx->tracker->created_at = clock.now();
    tx->tracker->chord_at = clock.now() + 10ms;
    tx->provider = std::make_shared<KeffaPasteProvider>(tx->text, tx->tracker);
    tx->change_count = *host.paste.board.publish_lazy(tx->provider);
    front.front->bundle_id = c.front_class;
    field_shows("an unrelated line of text in some other field");
    read_at(100ms);
    const auto generation = memory().generation.load();
    const auto spent = run_watcher();
    // Held until 2 s after the chord either way.
    EXPECT_GE(spent, 2s);
    EXPECT_LE(spent, 2s + 200ms);
    if (c.rescued) {
      ASSERT_EQ(host.rescue.events.size(), 1u);
      EXPECT_NE(host.rescue.events[0].find("\"not_at_caret\""), std::string::npos);
      EXPECT_EQ(board_text(), std::string(kWords));
      EXPECT_EQ(previous_text(), std::nullopt);
      // A rescue moves the generation by two and leaves no previous paste, while the other case
      // moves it by one.
      EXPECT_EQ(memory().generation.load(), generation + 2);
    } else {
      EXPECT_TRUE(host.rescue.events.empty());
      EXPECT_EQ(board_text(), "the person's own copy");
      EXPECT_EQ(memory().generation.load(), generation + 1);
    }
  }
}

TEST_F(WatcherTest, FailedChordRestoresQuickly) {
  // No chord went out, so there is no time to measure from. run_watcher() gets no script here,
  // because chord_at() would dereference the empty optional.
  tx->tracker->chord_at.reset();
  tx->tracker->chord_failed = true;
  const auto spent = run_watcher();
  // A failed chord settles after 500 ms, as in WaitSettlesOnTheReads; the rest is slack.
  EXPECT_LE(spent, 560ms);
  EXPECT_TRUE(host.notices.empty());
  EXPECT_TRUE(host.rescue.events.empty());
  EXPECT_EQ(board_text(), "the person's own copy");
}

TEST(WatcherMatching, SpacingAndMatches) {
  EXPECT_EQ(normalize_spacing("  a \t b\n\nc  "), "a b c");
  // The no-break space and the em space count as spacing too, and are trimmed at the ends like a
  // plain space.
  EXPECT_EQ(normalize_spacing("\u00a0x\u2003y"), "x y");
  EXPECT_EQ(normalize_spacing(""), "");

  struct Case {
    const char* transcript;
    const char* field;
    bool in_field;
    bool at_caret;
  };
  // The last two transcripts have 50 characters: only their last 40 are looked for.
  for (auto c : {Case{"", "anything", false, false},
                 Case{"short", "it ends short", true, false},
                 Case{"short", "short in the middle", false, false},
                 Case{"twelve chars", "x twelve   chars", true, true},
                 Case{"twelve chars", "twelve chars and then more", true, false},
                 Case{"please send the quarterly report to the whole team", "quarterly report to the whole team", false, false},
                 Case{"please send the quarterly report to the whole team", "XXXXsend the quarterly report to the whole team", true,
                      true}}) {
    SCOPED_TRACE(std::string(c.transcript) + " | " + c.field);
    // An empty transcript matches nothing, though it is part of any string. A short one counts
    // only at the end of the field and never as being at the caret. For the 50-character words the
    // field must hold their last 40, from "d the quarterly" on: the 34 characters from "quarterly"
    // are too few, while XXXX in place of the beginning does no harm.
    EXPECT_EQ(words_in_field(c.transcript, c.field), c.in_field);
    EXPECT_EQ(words_at_caret(c.transcript, c.field), c.at_caret);
  }
  // The run is " whole tea" with its leading space, 1 + 5 + 1 + 3 = 10.
  EXPECT_EQ(longest_common_run("the whole team", "a whole tea"), 10u);
  // Counted in characters: "öü" is 2, though it takes 4 bytes in UTF-8.
  EXPECT_EQ(longest_common_run("äöü", "xöüy"), 2u);
  EXPECT_EQ(longest_common_run("", "abc"), 0u);
}

}  // namespace
}  // namespace src_text_delivery_watcher_test
}  // namespace vorsaline::paste_tx
