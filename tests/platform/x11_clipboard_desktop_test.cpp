/*
 * Exercises the X11 clipboard on a live X server, with xclip, a second Clipboard object or the GTK
 * text sink as the other side. Some tests write and read the result back from outside; others let
 * another owner hold the clipboard and take a snapshot with read_all. Lazily published text goes
 * through CountingWords, which records when the words were fetched and when ownership was lost.
 * The clipboard belongs to the whole X session, so these tests must not run side by side on one
 * display.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "platform/clipboard.h"
#include "platform/key_output.h"
#include "platform/linux/linux_platform.h"
#include "tests/platform/text_sink.h"

namespace vorsaline::platform {
namespace platform_x11_clipboard_desktop_test {
namespace {

using vorsaline::testing::command_output;

std::unique_ptr<Clipboard> open_clipboard() {
  auto c = open_x11_clipboard();
  EXPECT_TRUE(c) << (c ? "" : c.error());
  return c ? std::move(*c) : nullptr;
}

// The fixed seed gives the same bytes on each run, so a mismatch can be reproduced.
std::string random_bytes(std::size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The pointer leads into c's own entries and holds only while that snapshot lives unchanged; null
// means the target is not there.
const ClipboardEntry* find(const ClipboardContents& c, const std::string& target) {
  for (const auto& e : c.entries)
    if (e.target == target) return &e;
  return nullptr;
}

// `xclip -i -quiet` stays in the foreground as the clipboard's owner until it is killed.
class XclipOwner {
 public:
  explicit XclipOwner(const std::string& text) {
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    // The child must not keep a copy of the write end, or its stdin would never reach end of file.
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    char prog[] = "/usr/bin/xclip", a1[] = "-i", a2[] = "-quiet", a3[] = "-selection", a4[] = "clipboard";
    char* argv[] = {prog, a1, a2, a3, a4, nullptr};
    if (posix_spawn(&pid_, prog, &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    [[maybe_unused]] auto n = write(fds[1], text.data(), text.size());
    // Ends xclip's input: it reads stdin to the end before it offers the text.
    close(fds[1]);
    // Ready once the clipboard answers with the text.
    for (int i = 0; i < 100 && command_output("xclip -o -selection clipboard 2>/dev/null") != text; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ~XclipOwner() {
    if (pid_ > 0) {
      // AnOwnerThatNeverAnswersCostsOnlyTheTimeBox leaves xclip stopped by SIGSTOP, so it is
      // resumed before the kill.
      kill(pid_, SIGCONT);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      // The server drops a killed client's selection only once it has read the closed connection:
      // gone once the clipboard no longer answers.
      for (int i = 0; i < 100 && !command_output("xclip -o -selection clipboard 2>/dev/null").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// provide() counts as a read and peek() does not, so reads shows how often the words were really
// asked for. The two flags are atomic because a test can watch them while the clipboard changes
// them from another thread.
class CountingWords final : public LazyText {
 public:
  explicit CountingWords(std::string w) : words(std::move(w)) {}
  std::string provide() override {
    ++reads;
    return words;
  }
  std::string peek() override { return words; }
  void ownership_lost() override { lost = true; }
  std::string words;
  std::atomic<int> reads{0};
  std::atomic<bool> lost{false};
};

TEST(ClipboardDesktop, OwnTextIsServedToOtherClients) {
  auto clip = open_clipboard();
  const std::string text = "Grüße, 你好 🎉";
  ASSERT_TRUE(clip->write_text(text));
  EXPECT_EQ(command_output("xclip -o -selection clipboard"), text);
  // The shell receives \; and so passes the semicolon on to xclip instead of ending the command
  // there.
  EXPECT_EQ(command_output("xclip -o -selection clipboard -t text/plain\\;charset=utf-8"), text);
  std::string targets = command_output("xclip -o -selection clipboard -t TARGETS");
  for (const char* t : {"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "STRING"})
    EXPECT_NE(targets.find(t), std::string::npos) << t;
}

TEST(ClipboardDesktop, LargeDataGoesThroughIncrementalTransfer) {
  auto clip = open_clipboard();
  // 3 << 20 is 3145728 bytes. The newline at every 97th byte breaks up the run of equal letters,
  // so that chunks delivered in the wrong order would show.
  std::string text(3 << 20, 'a');
  for (std::size_t i = 0; i < text.size(); i += 97) text[i] = '\n';
  ASSERT_TRUE(clip->write_text(text));
  EXPECT_EQ(command_output("xclip -o -selection clipboard"), text);
}

TEST(ClipboardDesktop, SnapshotKeepsEveryTargetOfAnotherOwnerExactly) {
  auto owner = open_clipboard();
  auto reader = open_clipboard();
  std::string png = random_bytes(2 << 20);  // large: arrives through INCR
  ASSERT_TRUE(owner->write_entries({{"image/png", png}, {"UTF8_STRING", "caption"}, {"text/html", "<b>x</b>"}}));
  auto snap = reader->read_all({});
  ASSERT_TRUE(snap) << snap.error();
  EXPECT_TRUE(snap->has_owner);
  EXPECT_FALSE(snap->trimmed);
  // Exactly the three written entries: targets that describe the selection itself, such as
  // TARGETS, do not appear in a snapshot.
  ASSERT_EQ(snap->entries.size(), 3u);
  ASSERT_NE(find(*snap, "image/png"), nullptr);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two megabytes of binary data.
  EXPECT_TRUE(find(*snap, "image/png")->data == png);
  EXPECT_EQ(find(*snap, "UTF8_STRING")->data, "caption");
  EXPECT_EQ(find(*snap, "text/html")->data, "<b>x</b>");

  // Written back by another client, it is what applications see again.
  ASSERT_TRUE(reader->write_entries(snap->entries));
  EXPECT_EQ(command_output("xclip -o -selection clipboard -t text/html"), "<b>x</b>");
  EXPECT_TRUE(command_output("xclip -o -selection clipboard -t image/png") == png);
}

TEST(ClipboardDesktop, SnapshotLeavesOutWhatExceedsTheCapButKeepsSmallerTargets) {
  auto owner = open_clipboard();
  auto reader = open_clipboard();
  // The image's 600000 bytes exceed the cap of 100000 set below. It is written first, so the
  // reader has to pass over it and still go on to the small text.
  ASSERT_TRUE(owner->write_entries({{"image/png", std::string(600000, 'p')}, {"UTF8_STRING", "small"}}));
  ClipboardReadLimits limits;
  limits.max_total_bytes = 100000;
  auto snap = reader->read_all(limits);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->trimmed);
  EXPECT_EQ(find(*snap, "image/png"), nullptr);
  ASSERT_NE(find(*snap, "UTF8_STRING"), nullptr);
  EXPECT_EQ(find(*snap, "UTF8_STRING")->data, "small");

  // Puts the byte cap back to its default, so that only the target count limits this read: one of
  // the two entries is kept and trimmed is set.
  limits = {};
  limits.max_targets = 1;
  snap = reader->read_all(limits);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->trimmed);
  EXPECT_EQ(snap->entries.size(), 1u);
}

TEST(ClipboardDesktop, SnapshotOfXclipAndOfNobody) {
  auto reader = open_clipboard();
  {
    // The owner lives only in this block. Its destructor waits until the clipboard stops
    // answering, so the read after the block finds no owner.
    XclipOwner owner("from xclip");
    auto snap = reader->read_all({});
    ASSERT_TRUE(snap);
    ASSERT_NE(find(*snap, "UTF8_STRING"), nullptr);
    EXPECT_EQ(find(*snap, "UTF8_STRING")->data, "from xclip");
  }
  // xclip is gone: nobody owns the clipboard.
  auto snap = reader->read_all({});
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->has_owner);
  EXPECT_TRUE(snap->entries.empty());
}

TEST(ClipboardDesktop, AnOwnerThatNeverAnswersCostsOnlyTheTimeBox) {
  auto reader = open_clipboard();
  XclipOwner owner("stuck");
  // A stopped process keeps its connection and with it the selection. The server still names an
  // owner, which is why has_owner is true, but no request gets an answer and the entries stay
  // empty.
  kill(owner.pid(), SIGSTOP);
  ClipboardReadLimits limits;
  limits.per_target = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto snap = reader->read_all(limits);
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->has_owner);
  EXPECT_TRUE(snap->entries.empty());
  // Ten times the 200 ms allowed per target, which leaves room for a slow machine while still
  // catching a read that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(ClipboardDesktop, LazyWordsCountOnlyTextReads) {
  auto clip = open_clipboard();
  auto words = std::make_shared<CountingWords>("dictated words");
  auto count = clip->publish_lazy(words);
  ASSERT_TRUE(count) << count.error();
  // The returned count is the one that belongs to this publication, so a later difference means
  // that the clipboard has changed hands.
  EXPECT_EQ(*count, clip->change_count());
  EXPECT_EQ(command_output("xclip -o -selection clipboard -t x-kde-passwordManagerHint"), "secret");
  std::string targets = command_output("xclip -o -selection clipboard -t TARGETS");
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos);
  // Neither the hint nor the list of targets may fetch the words; only the UTF8_STRING request
  // below raises the count to 1.
  EXPECT_EQ(words->reads, 0);
  EXPECT_EQ(command_output("xclip -o -selection clipboard -t UTF8_STRING"), "dictated words");
  EXPECT_EQ(words->reads, 1);
  EXPECT_FALSE(words->lost);
}

TEST(ClipboardDesktop, AnotherCopyTakesOverAndMovesTheChangeCount) {
  auto clip = open_clipboard();
  auto other = open_clipboard();
  auto words = std::make_shared<CountingWords>("held words");
  auto count = clip->publish_lazy(words);
  ASSERT_TRUE(count);
  ASSERT_TRUE(other->write_text("the person's copy"));
  EXPECT_NE(clip->change_count(), *count);
  // The change count is expected to have moved right after the other write, but the notice to the
  // lazy text may come later, so it gets about a second.
  for (int i = 0; i < 100 && !words->lost; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(words->lost);
  EXPECT_EQ(command_output("xclip -o -selection clipboard"), "the person's copy");
}

TEST(ClipboardDesktop, GtkPastesTheWordsWithCtrlV) {
  // Created before the keys are pressed, because its constructor gives the window the focus and
  // Ctrl+V goes to whichever window has it.
  vorsaline::testing::TextSink sink;
  ASSERT_TRUE(sink.ready());
  auto clip = open_clipboard();
  auto keys = open_x11_key_output();
  ASSERT_TRUE(keys);
  auto words = std::make_shared<CountingWords>("pasted: Grüße 日本 🎉");
  ASSERT_TRUE(clip->publish_lazy(words));
  KeyCode ctrl = (*keys)->code_of(NamedKey::Control);
  KeyCode v = *(*keys)->keycode_for_char('v');
  // Control goes down first and comes up last, so that V is pressed and released while it is held.
  ASSERT_TRUE((*keys)->key_down(ctrl));
  ASSERT_TRUE((*keys)->key_down(v));
  ASSERT_TRUE((*keys)->key_up(v));
  ASSERT_TRUE((*keys)->key_up(ctrl));
  EXPECT_EQ(sink.wait_for(words->words), words->words);
  // At least one read, since the number of times the toolkit asks for the text is not fixed.
  EXPECT_GE(words->reads, 1);
}

TEST(ClipboardDesktop, EmptyEntriesLeaveTheClipboardEmpty) {
  auto clip = open_clipboard();
  // Gives the clipboard an owner first, so that has_owner being false below is the work of the
  // empty write.
  ASSERT_TRUE(clip->write_text("x"));
  ASSERT_TRUE(clip->write_entries({}));
  auto reader = open_clipboard();
  auto snap = reader->read_all({});
  ASSERT_TRUE(snap);
  EXPECT_FALSE(snap->has_owner);
}

}  // namespace
}  // namespace platform_x11_clipboard_desktop_test
}  // namespace vorsaline::platform
