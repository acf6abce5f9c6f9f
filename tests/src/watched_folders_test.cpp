// Scanner passes over real folders, each pass called by the test, with a media queue whose job
// function is the test's own: which files are offered and when, in what format, and how a file whose
// job failed or was stopped waits until it changes. One test runs the passes on a scheduler over a
// manual clock.
#include "src/watched_folders.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "tests/support/temp_dir.h"

namespace src_watched_folders_test {
namespace {

namespace fs = std::filesystem;
namespace mq = vorsaline::media_queue;
using vorsaline::Result;
using vorsaline::TimedSegment;
using vorsaline::media::MediaTranscript;
using vorsaline::settings::WatchedFolder;
using vorsaline::watched_folders::Scanner;

// Appends, creating the file when it is absent. A second call therefore makes an existing file
// longer, which is how the tests change one. The stream closes on return, so the next pass sees
// the full content.
void write(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << content;
}

// Joins a real scanner, queue and scheduler to a job function the test controls through `failing`
// and `held`. Both hold full source paths, not bare names.
class WatchedFolders : public ::testing::Test {
 protected:
  // Queued jobs use this fixture through `this`, so they must end before its members go away.
  void TearDown() override { scheduler.drain(); }

  // A pass, then the jobs it started run to their end.
  void pass(const std::vector<WatchedFolder>& folders) {
    scanner.pass(folders, *queue);
    // By the time a pass returns, its jobs have ended and their transcripts or errors can be
    // checked. With a job held, this would wait without end, so such a test calls `scanner.pass`
    // directly.
    scheduler.drain();
  }
  // The names of the queue's rows, in order.
  std::vector<std::string> offered() {
    std::vector<std::string> out;
    for (const auto& job : queue->state().jobs) out.push_back(job.name);
    return out;
  }
  std::vector<WatchedFolder> watch(const fs::path& folder, std::string format = "txt") {
    return {{folder.string(), std::move(format), true}};
  }

  // Holds the job of `held` until the test lets it go; it then ends as a media job that saw the
  // stop before decoding.
  void release() {
    // Changed under the mutex, so the waiting job cannot miss the notification between its check
    // and its wait.
    std::lock_guard lock(mutex);
    held.clear();
    changed.notify_all();
  }
  void wait_running(const std::string& source) {
    // Returns once the job function has been entered for `source`. There is no timeout, and
    // `running` keeps only the latest source, so the job should be held.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return running == source; });
  }

  vorsaline::testing::TempDir dir;
  // Declared before the queue, which is given this scheduler and is destroyed first.
  vorsaline::Scheduler scheduler{"watched-folders-test", vorsaline::system_clock()};
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::string> failing;
  // `held` names the one source whose job waits; empty holds none.
  std::string held, running;
  std::shared_ptr<mq::MediaQueue> queue = mq::MediaQueue::create(
      [this](std::string_view source) -> Result<MediaTranscript> {
        std::unique_lock lock(mutex);
        running = source;
        changed.notify_all();
        // The wait gives up the mutex, so `release` and `wait_running` can take it while the job
        // is held.
        changed.wait(lock, [&] { return held != source; });
        // Read after the wait, so a stop made while the job was held is noticed when it wakes.
        if (vorsaline::media::CANCEL_FLAG.load()) return vorsaline::fail("Stopped.");
        if (failing.contains(std::string(source))) return vorsaline::fail("That broke.");
        return MediaTranscript{"t", "words", {TimedSegment{0, 900, "words", std::nullopt}}};
      },
      nullptr, scheduler);
  Scanner scanner;
};

// The last extension decides, and something must stand before its dot: `..mp3` passes, but `.mp3`
// does not. A trailing space makes a different extension.
TEST(WatchedFolderNames, TheSixteenExtensionsInAnyCase) {
  for (const char* name : {"a.mp3", "a.m4a", "a.aac", "a.wav", "a.aif", "a.aiff", "a.ogg", "a.wma", "a.mp4", "a.mov",
                           "a.m4v", "a.mkv", "a.avi", "a.flac", "a.opus", "a.webm", "CLIP.MOV", "x.y.Mp3", "..mp3"})
    EXPECT_TRUE(vorsaline::watched_folders::is_media_file_name(name)) << name;
  for (const char* name : {".mp3", "mp3", "notes.txt", "a.mp3.txt", "a.", "a.mpeg", "a.m p3", "a.mp3 "})
    EXPECT_FALSE(vorsaline::watched_folders::is_media_file_name(name)) << name;
}

// A file needs two passes that find it the same. It is 10 bytes when first seen and 22 at the next
// pass, so the wait starts over, and the pass after that offers it.
TEST_F(WatchedFolders, ANewFileIsOfferedAtTheSecondPassThatFindsItUnchanged) {
  pass(watch(dir.path()));
  write(dir / "talk.mp4", "first half");
  pass(watch(dir.path()));
  EXPECT_TRUE(offered().empty()) << "first seen";
  write(dir / "talk.mp4", " second half");
  pass(watch(dir.path()));
  EXPECT_TRUE(offered().empty()) << "still growing";
  pass(watch(dir.path()));
  EXPECT_EQ(offered(), std::vector<std::string>{"talk.mp4"});
  EXPECT_TRUE(fs::exists(dir / "talk.txt"));
  pass(watch(dir.path()));
  EXPECT_EQ(offered().size(), 1u) << "its transcript stands beside it now";
  // The person clears the list and removes the transcript to have it made again.
  queue->clear();
  fs::remove(dir / "talk.txt");
  // One pass is enough here: the file is unchanged since the scanner last saw it, and only the
  // transcript had kept it back.
  pass(watch(dir.path()));
  EXPECT_EQ(offered(), std::vector<std::string>{"talk.mp4"});
  EXPECT_TRUE(fs::exists(dir / "talk.txt"));
}

TEST_F(WatchedFolders, OnlyMediaFilesThemselvesCount) {
  vorsaline::testing::TempDir elsewhere;
  write(dir / "CLIP.MOV", "clip");
  write(dir / ".mp3", "hidden");
  write(dir / "notes.txt", "notes");
  fs::create_directory(dir / "sub");
  write(dir / "sub" / "inner.mp4", "inner");
  fs::create_directory(dir / "folder.mp4");
  write(elsewhere / "real.mp4", "real");
  fs::create_symlink(elsewhere / "real.mp4", dir / "link.mp4");
  // Opening a pipe for reading blocks until something writes to it, so a scan must pass it over by
  // its type, whatever its extension.
  ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);

  std::vector<std::string> lines;
  // Keeps only the scanner's own messages. The single expected line also shows that the first
  // pass, which offers nothing, logs nothing.
  auto sink = vorsaline::log::make_callback_sink([&](const vorsaline::log::Record& r) {
    if (r.target == vorsaline::watched_folders::kTarget) lines.emplace_back(r.message);
  });
  vorsaline::log::add_sink(sink);
  pass(watch(dir.path()));
  pass(watch(dir.path()));
  // The sink refers to `lines`, so it is taken out before that vector goes away.
  vorsaline::log::remove_sink(sink);
  EXPECT_EQ(offered(), std::vector<std::string>{"CLIP.MOV"});
  EXPECT_EQ(lines, std::vector<std::string>{"Watched folder " + dir.path().string() + ": 1 file(s) to transcribe"});
}

// A file is left out only when the transcript in its own folder's format exists. `talk.md` keeps
// back the first folder's `talk.mp4`, while `talk.txt` does not keep back the second's, which
// wants `srt`.
TEST_F(WatchedFolders, FilesGoSortedInTheFoldersFormatUnlessItsTranscriptIsThere) {
  vorsaline::testing::TempDir subtitles;
  for (const char* name : {"b.mp4", "a.wav", "c.mkv", "talk.mp4"}) write(dir / name, name);
  write(dir / "talk.md", "done before");
  write(subtitles / "talk.mp4", "talk");
  write(subtitles / "talk.txt", "a plain transcript is not a subtitle file");
  write(subtitles / "old.mp4", "old");
  write(subtitles / "old.srt", "done before");
  const std::vector<WatchedFolder> folders = {{dir.path().string(), "md", true},
                                              {subtitles.path().string(), "SRT", true}};
  pass(folders);
  pass(folders);
  // Names are sorted within a folder, and folders keep the order of the list. The last row is
  // therefore the second folder's file, as its output path confirms.
  EXPECT_EQ(offered(), (std::vector<std::string>{"a.wav", "b.mp4", "c.mkv", "talk.mp4"}));
  const auto jobs = queue->state().jobs;
  EXPECT_EQ(jobs[0].written_to, (dir / "a.md").string());
  // The format was given as `SRT`, yet the file's extension is lower case.
  EXPECT_EQ(jobs[3].written_to, (subtitles / "talk.srt").string());
}

TEST_F(WatchedFolders, AFailedFileWaitsUntilItChangesEvenOnceItsRowIsCleared) {
  const auto file = dir / "broken.mp4";
  write(file, "bad");
  {
    std::lock_guard lock(mutex);
    failing.insert(file.string());
  }
  pass(watch(dir.path()));
  pass(watch(dir.path()));
  ASSERT_EQ(offered().size(), 1u);
  EXPECT_EQ(queue->state().jobs[0].error, "That broke.");
  pass(watch(dir.path()));
  pass(watch(dir.path()));
  EXPECT_EQ(offered().size(), 1u) << "unchanged since its job failed";
  // The page's Clear removes the failed row; the scanner remembers the failure itself.
  queue->clear();
  pass(watch(dir.path()));
  pass(watch(dir.path()));
  EXPECT_TRUE(offered().empty()) << "unchanged since its job failed, row or not";

  write(file, " mended");
  pass(watch(dir.path()));
  EXPECT_TRUE(offered().empty()) << "changed: it must hold still for a pass first";
  pass(watch(dir.path()));
  ASSERT_EQ(offered().size(), 1u);
  // The source is still in `failing`, so the changed file was really run again and failed again.
  EXPECT_EQ(queue->state().jobs[0].state, mq::JobState::failed);
  // Mended for good: offered again once it holds still, and written.
  queue->clear();
  {
    std::lock_guard lock(mutex);
    failing.clear();
  }
  // Emptying `failing` alters nothing on disk. Without this write the scanner would still see the
  // file that failed and leave it alone.
  write(file, " again");
  pass(watch(dir.path()));
  pass(watch(dir.path()));
  EXPECT_EQ(offered(), std::vector<std::string>{"broken.mp4"});
  EXPECT_TRUE(fs::exists(dir / "broken.txt"));
  pass(watch(dir.path()));
  EXPECT_EQ(offered().size(), 1u);
}

TEST_F(WatchedFolders, AStopHoldsForTheFilesItStoppedUntilTheyChange) {
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) write(dir / name, name);
  {
    std::lock_guard lock(mutex);
    held = (dir / "a.mp4").string();
  }
  pass(watch(dir.path()));
  // Skips the fixture's `pass`, whose drain would wait for the held job.
  scanner.pass(watch(dir.path()), *queue);
  wait_running((dir / "a.mp4").string());
  // A pass while the queue works on them offers nothing more.
  scanner.pass(watch(dir.path()), *queue);
  EXPECT_EQ(offered().size(), 3u);
  // The stop must come before the release, so that the held job finds the flag set when it wakes.
  queue->stop();
  release();
  scheduler.drain();
  std::vector<std::string> states;
  for (const auto& job : queue->state().jobs) states.push_back(job.name + " " + std::string(mq::job_state_name(job.state)));
  // The running job ends with an error and counts as failed; the two that had not begun are
  // skipped. The passes below must leave both kinds alone.
  EXPECT_EQ(states, (std::vector<std::string>{"a.mp4 failed", "b.mp4 skipped", "c.mp4 skipped"}));

  // The stop holds: nothing comes back by itself, with the rows or without them.
  pass(watch(dir.path()));
  pass(watch(dir.path()));
  queue->clear();
  pass(watch(dir.path()));
  EXPECT_TRUE(offered().empty());
  EXPECT_FALSE(queue->state().running);
  // A file changed since is new work.
  write(dir / "b.mp4", " more");
  pass(watch(dir.path()));
  pass(watch(dir.path()));
  EXPECT_EQ(offered(), std::vector<std::string>{"b.mp4"});
  EXPECT_TRUE(fs::exists(dir / "b.txt"));
  // Only `b.mp4` changed, so the file whose job was under way at the stop stays without a
  // transcript.
  EXPECT_FALSE(fs::exists(dir / "a.txt"));
}

// A folder's memory lasts as long as its entry is in the list, enabled or not. Dropping the entry
// discards it, and its files again need two passes.
TEST_F(WatchedFolders, TheMemoryFollowsTheList) {
  vorsaline::testing::TempDir other;
  write(dir / "talk.mp4", "talk");
  const std::vector<WatchedFolder> on = watch(dir.path());
  const std::vector<WatchedFolder> off = {{dir.path().string(), "txt", false}};
  const std::vector<WatchedFolder> without = watch(other.path());

  pass(on);
  pass(off);
  pass(off);
  EXPECT_TRUE(offered().empty()) << "a disabled folder is not listed";
  // One pass suffices because the first pass already recorded the file and the disabled entry kept
  // that record.
  pass(on);
  EXPECT_EQ(offered(), std::vector<std::string>{"talk.mp4"}) << "unchanged since it was last listed";

  write(dir / "next.mp4", "next");
  pass(on);
  // Here the entry itself is gone, so the record of `next.mp4` goes too, and the pass that follows
  // sees it for the first time.
  pass(without);
  pass(on);
  EXPECT_EQ(offered().size(), 1u) << "taken off the list and back: it starts over";
  pass(on);
  EXPECT_EQ(offered(), (std::vector<std::string>{"talk.mp4", "next.mp4"}));

  write(dir / "last.mp4", "last");
  pass(on);
  pass({});
  pass(on);
  // `last.mp4` was seen before and after the empty list, but the second sighting counts as a first
  // one, so the count stays at two.
  EXPECT_EQ(offered().size(), 2u) << "an empty list forgets every folder";
}

// Covers a relative path, a missing folder and a file given as a folder. The relative path leads
// to a folder that does hold a media file, so its empty result comes from the path being relative.
TEST_F(WatchedFolders, FoldersThatCannotBeListedOfferNothing) {
  write(dir / "talk.mp4", "talk");
  const auto relative = fs::relative(dir.path(), fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  const std::vector<WatchedFolder> folders = {
      {relative.string(), "txt", true}, {(dir / "missing").string(), "txt", true}, {(dir / "talk.mp4").string(), "txt", true}};
  pass(folders);
  pass(folders);
  EXPECT_TRUE(offered().empty());
}

// Nothing runs at 9,999 ms, the first pass comes at 10,000 ms and the second ten seconds later.
// The folder list is asked for at each pass, which is what the counter measures.
TEST(WatchedFolderScanner, APassEveryTenSecondsOfTheClock) {
  vorsaline::ManualClock clock;
  vorsaline::Scheduler scheduler("watched-folders-clock", clock);
  auto queue = mq::MediaQueue::create(
      [](std::string_view) -> Result<MediaTranscript> { return vorsaline::fail("not run"); }, nullptr, scheduler);
  // Atomic because the scheduler may call the lambda on another thread than the one reading the
  // count.
  std::atomic<int> passes{0};
  vorsaline::watched_folders::watched_folders_scanner(scheduler, queue, [&] {
    ++passes;
    return std::vector<WatchedFolder>{};
  });
  using namespace std::chrono_literals;
  clock.advance(9999ms);
  // Lets work that has become due finish before the count is read; advancing the clock alone does
  // not promise that.
  scheduler.drain();
  EXPECT_EQ(passes.load(), 0);
  clock.advance(1ms);
  scheduler.drain();
  EXPECT_EQ(passes.load(), 1);
  clock.advance(10s);
  scheduler.drain();
  EXPECT_EQ(passes.load(), 2);
}

}  // namespace
}  // namespace src_watched_folders_test
