/*
 * Checks what paste() sends and leaves behind, with a FakePasteHost in place of the keyboard, the
 * clipboard and the main thread. A test sets host.settings, calls paste(), then compares the
 * recorded key events and the clipboard with what it expects. The legacy route has put the
 * clipboard back by the time paste() returns. The reliable route instead leaves an open
 * transaction in host.current() and host.watched; nothing here watches it, so a test that wants it
 * closed calls restore_previous_clipboard(), on_user_paste_while_held() or paste() again.
 */
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/logging.h"
#include "src/paste_tx/mod.h"
#include "src/paste_tx/x11.h"
#include "tests/src/text_delivery/fake_paste_host.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::paste_tx {
namespace src_text_delivery_paste_test {
namespace {

using platform::ClipboardEntry;
using testing::FakePasteHost;
using Events = std::vector<std::string>;

// Collects log lines for the assertions on what the paste said.
class LogLines {
 public:
  LogLines() {
    // The callback keeps a bare `this`, so the sink has to come off the log before lines_ and
    // mutex_ are destroyed. The destructor body does that, ahead of the members.
    sink_ = log::make_callback_sink([this](const log::Record& r) {
      // Jobs run on a second thread in UserPasteWithAFreeMainThread, so a line may arrive from
      // there while the test thread logs too.
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(r.message));
    });
    log::add_sink(sink_);
  }
  ~LogLines() { log::remove_sink(sink_); }
  bool has(std::string_view text) {
    std::lock_guard lock(mutex_);
    // A substring is enough, so an assertion can leave out the part of a line that varies, such as
    // a time.
    return std::any_of(lines_.begin(), lines_.end(), [&](auto& l) { return l.find(text) != std::string::npos; });
  }

 private:
  std::shared_ptr<log::Sink> sink_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One item in two types, 17 + 3 = 20 bytes, which is the size the restore log line reports further
// down. The second type shows that a restore brings back more than the text.
std::vector<ClipboardEntry> persons_copy() { return {{"UTF8_STRING", "the person's copy"}, {"image/png", "PNG"}}; }

class Paste : public ::testing::Test {
 protected:
  void SetUp() override { host.board.other_owner_copies(persons_copy()); }
  FakePasteHost host;
};

// The typed text loses its control characters but keeps tab and newline: ESC goes and its "[201~"
// stays as plain characters, and the two bytes c2 9b go as one character. The space is appended
// after that, except behind a newline, so "two\n" stays as it is while "here\r" becomes "here ".
// Empty input still types the space.
TEST_F(Paste, TrailingSpaceAndControlCharacters) {
  host.settings.paste_method = PasteMethod::direct;
  host.settings.append_trailing_space = true;
  struct Case {
    std::string in, typed;
  } cases[] = {
      {"hello", "type hello "},
      {"two\n", "type two\n"},
      {"", "type  "},
      {"a\x1b[201~rm -rf\x07", "type a[201~rm -rf "},
      {"tab\there\r", "type tab\there "},
      {"c1\xc2\x9b" "x é", "type c1x é "},
  };
  for (const auto& c : cases) {
    // The host is shared by the cases, so without this events()[0] would be the first case's text.
    host.keys->clear_events();
    ASSERT_TRUE(paste(c.in, host));
    ASSERT_EQ(host.keys->events().size(), 1u) << c.in;
    EXPECT_EQ(host.keys->events()[0], c.typed);
  }
}

// With the method `none` even auto_submit sends no key. copy_to_clipboard is still honoured, so
// the words reach the clipboard without a chord.
TEST_F(Paste, NoneTouchesNothingUnlessTheWordsAreToStay) {
  host.settings.paste_method = PasteMethod::none;
  host.settings.auto_submit = true;
  auto before = host.board.change_count();
  ASSERT_TRUE(paste("words", host));
  EXPECT_TRUE(host.keys->events().empty());
  EXPECT_EQ(host.board.change_count(), before);

  host.settings.clipboard_handling = ClipboardHandling::copy_to_clipboard;
  ASSERT_TRUE(paste("words", host));
  EXPECT_TRUE(host.keys->events().empty());
  EXPECT_EQ(host.board.application_reads_text(), "words");
}

TEST_F(Paste, DirectTypingWithAutoSubmitAndWithoutInjector) {
  host.settings.paste_method = PasteMethod::direct;
  host.settings.auto_submit = true;
  host.settings.auto_submit_key = AutoSubmitKey::ctrl_enter;
  ASSERT_TRUE(paste("hi", host));
  // The submit chord is nested: 37 goes down first and comes up last, so 36 is pressed and
  // released while it is held.
  EXPECT_EQ(host.keys->events(), (Events{"type hi", "down 37", "down 36", "up 36", "up 37"}));

  // The index counts key calls from this point on, so 0 is the next call although a whole paste
  // went out before it.
  host.keys->fail_call(0, "no display");
  auto s = paste("hi", host);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "Failed to send text directly: no display");

  // A host built with false has no key injector, and paste() must report that as an error.
  FakePasteHost bare(false);
  bare.settings.paste_method = PasteMethod::direct;
  EXPECT_EQ(paste("hi", bare).error(), "Key injector state is not initialized");
}

TEST_F(Paste, WithoutLeaveToSubmitNoSubmitKeyGoesOut) {
  host.settings.auto_submit = true;
  host.settings.paste_method = PasteMethod::direct;
  // The third argument withholds the submit key for this one paste, although the setting asks for
  // it.
  ASSERT_TRUE(paste("hi", host, false));
  EXPECT_EQ(host.keys->events(), Events{"type hi"});

  host.settings.paste_method = PasteMethod::ctrl_v;
  ASSERT_TRUE(paste("words", host, false));
  ASSERT_FALSE(host.watched.empty());
  // The reliable route sends its submit key only at closing, so the refusal has to travel in the
  // transaction; the key events right after paste() would not show it.
  EXPECT_FALSE(host.watched.back()->auto_submit);
}

TEST_F(Paste, AutoSubmitFailureOnlyWarns) {
  LogLines logs;
  host.settings.paste_method = PasteMethod::direct;
  host.settings.auto_submit = true;
  // Call 0 types the words and call 1 presses Return. The words are already out when the second
  // fails, so paste() still reports success and the failure goes to the log alone.
  host.keys->fail_call(1, "stuck");
  ASSERT_TRUE(paste("hi", host));
  EXPECT_TRUE(logs.has("Paste succeeded, but auto-submit failed: Failed to press Return key: stuck"));
}

TEST_F(Paste, LegacyPastePutsThePersonsClipboardBack) {
  host.settings.reliable_paste = false;
  // Zero delays keep the test from sleeping around the chord.
  host.settings.paste_delay_ms = 0;
  host.settings.paste_delay_after_ms = 0;
  ASSERT_TRUE(paste("words", host));
  EXPECT_EQ(host.keys->events(), (Events{"down 37", "down 55", "up 55", "up 37"}));
  EXPECT_EQ(host.board.contents().entries, persons_copy());

  // The chord fails: the clipboard is back all the same and the error is returned.
  host.keys->fail_call(0, "x");
  auto s = paste("words", host);
  EXPECT_EQ(s.error(), "Failed to press modifier key: x");
  EXPECT_EQ(host.board.contents().entries, persons_copy());
}

TEST_F(Paste, LegacyPasteNeverOverwritesACopyMadeDuringIt) {
  host.settings.reliable_paste = false;
  host.settings.paste_delay_ms = 0;
  host.settings.paste_delay_after_ms = 0;
  // The person copies right as the chord ends, before the restore.
  host.keys->set_on_event([&](const std::string& e) {
    // "up 37" is the last event of the chord, so this copy lands between the paste and the
    // restore.
    if (e == "up 37") host.board.other_owner_copies({{"UTF8_STRING", "copied meanwhile"}});
  });
  ASSERT_TRUE(paste("words", host));
  // A restore that wrote the old contents back without looking would give "the person's copy"
  // here.
  EXPECT_EQ(host.board.application_reads_text(), "copied meanwhile");
}

TEST_F(Paste, LegacyPasteWhenTheClipboardRefuses) {
  host.settings.reliable_paste = false;
  host.board.refuse_writes(true);
  auto s = paste("words", host);
  EXPECT_EQ(s.error(), "Failed to write to clipboard: the clipboard refused the write");
  // The write comes before the chord. A chord sent after a refused write would paste whatever the
  // clipboard held before.
  EXPECT_TRUE(host.keys->events().empty());
}

TEST_F(Paste, ReliablePastePublishesLazilyAndRecordsReads) {
  LogLines logs;
  host.settings.auto_submit = true;
  ASSERT_TRUE(paste("words", host));
  // auto_submit is on, yet 36 is missing: Return waits until the transaction is closed.
  EXPECT_EQ(host.keys->events(), (Events{"down 37", "down 55", "up 55", "up 37"}));
  ASSERT_EQ(host.watched.size(), 1u);
  auto tx = host.current();
  ASSERT_EQ(tx, host.watched[0]);
  EXPECT_EQ(tx->tracker->reads.size(), 0u);  // returns before anyone read
  EXPECT_TRUE(tx->auto_submit);
  EXPECT_EQ(tx->snapshot.items.size(), 1u);
  EXPECT_TRUE(logs.has("[reliable-paste] paste chord sent (CtrlV) after holding the modifier 100ms"));

  // This read goes through the lazy provider, which adds it to the tracker. It also earns the
  // Return below; UnreadWordsSendNoAutoSubmit is the same sequence without a read.
  EXPECT_EQ(host.board.application_reads_text(), "words");
  EXPECT_EQ(tx->tracker->reads.size(), 1u);
  EXPECT_TRUE(logs.has("[reliable-paste] clipboard read "));

  host.keys->clear_events();
  restore_previous_clipboard(tx, host, nullptr);
  EXPECT_TRUE(tx->finished);
  EXPECT_EQ(tx->provider, nullptr);
  EXPECT_EQ(host.keys->events(), (Events{"down 36", "up 36"}));  // the pending auto-submit
  EXPECT_EQ(host.board.contents().entries, persons_copy());
  EXPECT_TRUE(logs.has("[reliable-paste] restored previous clipboard (1 item(s), 2 type(s), 20 bytes)"));

  // Closed once: a second restore does nothing.
  host.keys->clear_events();
  // A new copy makes a repeated restore visible: it would replace "later" or press Return again.
  host.board.other_owner_copies({{"UTF8_STRING", "later"}});
  restore_previous_clipboard(tx, host, nullptr);
  EXPECT_TRUE(host.keys->events().empty());
  EXPECT_EQ(host.board.application_reads_text(), "later");
}

TEST_F(Paste, RestoreLeavesACopyOfThePersonAlone) {
  ASSERT_TRUE(paste("words", host));
  auto tx = host.current();
  host.board.other_owner_copies({{"UTF8_STRING", "copied during the hold"}});
  // The fake tells the provider when another owner takes the clipboard. The restore must then
  // leave the board alone, since the newer copy belongs to the person.
  EXPECT_TRUE(tx->tracker->ownership_lost);
  restore_previous_clipboard(tx, host, nullptr);
  EXPECT_EQ(host.board.application_reads_text(), "copied during the hold");
}

TEST_F(Paste, RestoreWithCopyToClipboardLeavesTheWords) {
  host.settings.clipboard_handling = ClipboardHandling::copy_to_clipboard;
  ASSERT_TRUE(paste("words", host));
  auto tx = host.current();
  // Closing still happens, but with copy_to_clipboard the snapshot is not written back.
  restore_previous_clipboard(tx, host, nullptr);
  EXPECT_EQ(host.board.application_reads_text(), "words");
}

TEST_F(Paste, UnreadWordsSendNoAutoSubmit) {
  host.settings.auto_submit = true;
  ASSERT_TRUE(paste("words", host));
  host.keys->clear_events();
  // No application read the words, so a Return would submit a field that never received them.
  restore_previous_clipboard(host.current(), host, nullptr);
  EXPECT_TRUE(host.keys->events().empty());
}

TEST_F(Paste, ANewPasteClosesTheHeldOneFirst) {
  ASSERT_TRUE(paste("first", host));
  auto first = host.current();
  // The order matters: closing the first paste puts the person's copy back, and only then is the
  // new snapshot taken. The other way round the snapshot would hold "first" and the person's copy
  // would be lost.
  ASSERT_TRUE(paste("second", host));
  EXPECT_TRUE(first->finished);
  // The new snapshot holds the person's copy, not the first words.
  EXPECT_EQ(host.current()->snapshot.items[0], (clipboard::PasteboardSnapshot::Item{
                                                    {"UTF8_STRING", "the person's copy"}, {"image/png", "PNG"}}));
}

TEST_F(Paste, ReliablePasteFallsBackWithoutInjectorButNotAfterAFailedChord) {
  LogLines logs;
  // Without an injector the reliable route stops before a key is sent, so the legacy route may
  // try; it fails for the same reason, and its error is the one returned.
  FakePasteHost bare(false);
  auto s = paste("words", bare);
  EXPECT_TRUE(logs.has("Reliable paste unavailable (Key injector state is not initialized); falling back to legacy paste"));
  EXPECT_EQ(s.error(), "Key injector state is not initialized");

  host.keys->fail_call(0, "x");
  s = paste("words", host);
  EXPECT_EQ(s.error(), "reliable paste failed: paste chord injection failed: Failed to press modifier key: x");
  EXPECT_TRUE(host.current()->tracker->chord_failed);
  // The failed transaction is still handed to the watcher, because the words are already published
  // and the clipboard has to be put back.
  EXPECT_EQ(host.watched.size(), 1u);
  EXPECT_EQ(host.keys->events().size(), 0u);  // no legacy retry
}

TEST_F(Paste, PasteForgetsThePreviousPaste) {
  host.memory.previous.set(clipboard::PreviousPaste{.text = "old", .pid_known = 1, .pid = 42});
  // Even a paste that sends nothing clears the remembered one.
  host.settings.paste_method = PasteMethod::none;
  ASSERT_TRUE(paste("x", host));
  EXPECT_FALSE(host.memory.previous.get());
}

TEST_F(Paste, UserPasteDuringTheHoldGetsTheirClipboardBack) {
  LogLines logs;
  ASSERT_TRUE(paste("words", host));
  auto tx = host.current();
  // A press counts as the person's when it comes from another process, has the paste key's code
  // and carries the command modifier. The calls below each break one of these.
  KeyHookEvent press{.source_pid = 1, .key_code = host.memory.paste_key_code.load(), .command = true};

  // Not holding yet: nothing happens.
  on_user_paste_while_held(host, press);
  EXPECT_TRUE(host.jobs.empty());

  tx->holding = true;
  // The program's own chord, or another key: nothing happens.
  on_user_paste_while_held(host, {.source_pid = getpid(), .key_code = host.memory.paste_key_code.load(), .command = true});
  on_user_paste_while_held(host, {.source_pid = 1, .key_code = 30, .command = true});
  on_user_paste_while_held(host, {.source_pid = 1, .key_code = host.memory.paste_key_code.load(), .command = false});
  EXPECT_TRUE(host.jobs.empty());

  // The main thread is busy: the hook gives up after its wait, the job runs later.
  auto start = std::chrono::steady_clock::now();
  // Nothing runs the queued job during this call, so it lasts for the hook's full wait. The job
  // stays queued and closes the transaction once run_main_jobs() is called.
  on_user_paste_while_held(host, press);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(140));
  EXPECT_TRUE(logs.has("the main thread was busy, so the press went on without waiting"));
  host.run_main_jobs();
  EXPECT_TRUE(tx->finished);
  EXPECT_EQ(host.board.contents().entries, persons_copy());
}

TEST_F(Paste, UserPasteWithAFreeMainThread) {
  LogLines logs;
  ASSERT_TRUE(paste("words", host));
  auto tx = host.current();
  tx->holding = true;
  std::atomic<bool> stop{false};
  // Stands in for a main thread that is free, emptying the job queue every 2 ms, well inside the
  // hook's wait.
  std::thread main_thread([&] {
    while (!stop) {
      host.run_main_jobs();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  on_user_paste_while_held(host, {.source_pid = 1, .key_code = host.memory.paste_key_code.load(), .command = true});
  // Checked before the thread is stopped, so the job must have run during the hook call. It has to
  // be an EXPECT: an ASSERT would return with the thread still joinable, and destroying that ends
  // the process.
  EXPECT_TRUE(tx->finished);  // back before the hook returned
  stop = true;
  main_thread.join();
  EXPECT_TRUE(logs.has("their clipboard went back first"));
}

std::string write_script(const std::filesystem::path& path, const std::string& body) {
  // The stream is a temporary, closed at the end of this statement. Linux refuses to execute a
  // file that is still open for writing.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  chmod(path.c_str(), 0700);
  return path.string();
}

TEST_F(Paste, ExternalScript) {
  testing::TempDir dir;
  host.settings.paste_method = PasteMethod::external_script;
  EXPECT_EQ(paste("x", host).error(), "External script path is not configured");
  // An empty path is treated like one that was never set.
  host.settings.external_script_path = "";
  EXPECT_EQ(paste("x", host).error(), "External script path is not configured");

  auto out = dir.path() / "got";
  // The script writes its first argument, a bar, and then its standard input, so the file shows
  // both ways the words are passed.
  host.settings.external_script_path =
      write_script(dir.path() / "ok.sh", "printf '%s|' \"$1\" > '" + out.string() + "'; cat >> '" + out.string() + "'");
  // Quotes, $HOME and backticks must come out unchanged, which they would not if a shell expanded
  // the words on the way.
  ASSERT_TRUE(paste("Grüße 'quoted' $HOME `x`", host));
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "Grüße 'quoted' $HOME `x`|Grüße 'quoted' $HOME `x`");

  struct Case {
    std::string body, error_suffix;
  } cases[] = {
      {"exit 3", "failed with exit code Some(3)"},
      {"kill -9 $$", "failed with exit code None"},
  };
  // A script that exits by itself has a code, here 3; one ended by a signal has none, hence None.
  for (const auto& c : cases) {
    auto path = write_script(dir.path() / "bad.sh", c.body);
    host.settings.external_script_path = path;
    auto s = paste("x", host);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "External script '" + path + "' " + c.error_suffix);
  }
  // A relative path is refused with its own message.
  host.settings.external_script_path = "relative/script.sh";
  EXPECT_EQ(paste("x", host).error(),
            "Failed to execute external script 'relative/script.sh': 'relative/script.sh' is not an absolute path");
}

}  // namespace
}  // namespace src_text_delivery_paste_test
}  // namespace vorsaline::paste_tx
