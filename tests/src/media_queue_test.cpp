// The media queue over a job function of the test's own, writing real transcript files into a
// temporary folder: which sources become rows, how a stop and a clear leave the list, the names the
// transcripts get beside their sources, and enqueues racing a worker that is ending.
#include "src/media_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "src/base/file_util.h"
#include "tests/support/temp_dir.h"

namespace src_media_queue_test {
namespace {

namespace fs = std::filesystem;
namespace mq = vorsaline::media_queue;
using mq::JobState;
using vorsaline::Json;
using vorsaline::Result;
using vorsaline::TimedSegment;
using vorsaline::TranscriptFormat;
using vorsaline::media::MediaTranscript;

// A job function that holds the jobs whose source is held until the test lets them go, and answers
// what the test set for each source (a transcript with one segment by default).
class FakeJobs {
 public:
  mq::JobRunner runner() {
    return [this](std::string_view source) -> Result<MediaTranscript> {
      std::unique_lock lock(mutex_);
      ran_.emplace_back(source);
      started_.notify_all();
      cv_.wait(lock, [&] { return !held_.contains(std::string(source)); });
      if (auto it = answers_.find(std::string(source)); it != answers_.end()) return it->second(source);
      return MediaTranscript{"title", "the words", {TimedSegment{0, 1000, "the words", std::nullopt}}};
    };
  }
  void hold(const std::string& source) {
    std::lock_guard lock(mutex_);
    held_.insert(source);
  }
  void release(const std::string& source) {
    std::lock_guard lock(mutex_);
    held_.erase(source);
    cv_.notify_all();
  }
  void answer(const std::string& source, std::function<Result<MediaTranscript>(std::string_view)> answer) {
    std::lock_guard lock(mutex_);
    answers_[source] = std::move(answer);
  }
  void wait_started(const std::string& source) {
    std::unique_lock lock(mutex_);
    started_.wait(lock, [&] { return std::find(ran_.begin(), ran_.end(), source) != ran_.end(); });
  }
  std::vector<std::string> ran() {
    std::lock_guard lock(mutex_);
    return ran_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_, started_;
  std::set<std::string> held_;
  std::map<std::string, std::function<Result<MediaTranscript>(std::string_view)>> answers_;
  std::vector<std::string> ran_;
};

// Keeps only the last list: a long run would otherwise hold thousands of them.
class LastListSink final : public vorsaline::ipc::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    if (event != "media-queue-changed") return;
    std::lock_guard lock(mutex);
    last = payload;
  }
  void emit_to(std::string_view, std::string_view, const Json&) override {}
  std::mutex mutex;
  Json last;
};

// Reads the queue from inside every emit, on a thread of its own so that a lock the emitting
// thread still held shows as a read that does not finish rather than as a hung test.
class ReadingSink final : public vorsaline::ipc::EventSink {
 public:
  void emit(std::string_view event, const Json& payload) override {
    if (event != "media-queue-changed") return;
    auto read = std::async(std::launch::async, [q = queue] { return Json::parse(mq::to_json(q->state()).dump()).dump(); });
    std::lock_guard lock(mutex);
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      stuck.push_back(std::move(read));
      return;
    }
    seen.push_back({payload["state"].dump(), read.get()});
  }
  void emit_to(std::string_view, std::string_view, const Json&) override {}

  std::shared_ptr<mq::MediaQueue> queue;
  std::mutex mutex;
  // What each event carried and what the queue answered meanwhile.
  std::vector<std::pair<std::string, std::string>> seen;
  std::vector<std::future<std::string>> stuck;
};

class MediaQueue : public ::testing::Test {
 protected:
  void TearDown() override { scheduler.drain(); }

  std::string file(const std::string& name) { return (dir / name).string(); }
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const auto& job : queue->state().jobs)
      out.push_back(fs::path(job.source).filename().string() + " " + std::string(mq::job_state_name(job.state)));
    return out;
  }
  const mq::QueuedJob& row(const mq::QueueState& state, const std::string& name) {
    for (const auto& job : state.jobs)
      if (job.name == name) return job;
    throw std::runtime_error("no row " + name);
  }
  Json last_event() { return events.events().back().payload; }

  vorsaline::testing::TempDir dir;
  vorsaline::Scheduler scheduler{"media-queue-test", vorsaline::system_clock()};
  vorsaline::ipc::RecordingEventSink events;
  FakeJobs jobs;
  std::shared_ptr<mq::MediaQueue> queue = mq::MediaQueue::create(jobs.runner(), &events, scheduler);
};

TEST_F(MediaQueue, ASourceIsQueuedOnceWhileItWaitsOrRunsAndAgainOnceItEnded) {
  const auto a = file("a.mp4"), b = file("b.mp4"), c = file("c.mp4"), broken = file("broken.mp4");
  jobs.answer(broken, [](std::string_view) -> Result<MediaTranscript> { return vorsaline::fail("That broke."); });
  jobs.hold(a);
  queue->enqueue({a, b, a, broken}, TranscriptFormat::txt);
  jobs.wait_started(a);
  queue->enqueue({a, b, c}, TranscriptFormat::txt);
  EXPECT_EQ(rows(), (std::vector<std::string>{"a.mp4 running", "b.mp4 waiting", "broken.mp4 waiting", "c.mp4 waiting"}));
  jobs.release(a);
  scheduler.drain();
  EXPECT_EQ(rows(), (std::vector<std::string>{"a.mp4 done", "b.mp4 done", "broken.mp4 failed", "c.mp4 done"}));
  EXPECT_EQ(row(queue->state(), "broken.mp4").error, "That broke.");

  queue->enqueue({a, broken}, TranscriptFormat::txt);
  scheduler.drain();
  EXPECT_EQ(rows(), (std::vector<std::string>{"a.mp4 done", "b.mp4 done", "broken.mp4 failed", "c.mp4 done", "a.mp4 done",
                                              "broken.mp4 failed"}));
  EXPECT_EQ(jobs.ran(), (std::vector<std::string>{a, b, broken, c, a, broken}));
  EXPECT_FALSE(queue->state().running);
  // The second job of a.mp4 found a.txt there and wrote beside it.
  EXPECT_EQ(queue->state().jobs[4].written_to, file("a 2.txt"));
}

TEST_F(MediaQueue, TheListGoesToThePageWholeAtEveryChange) {
  queue->enqueue({}, TranscriptFormat::txt);
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].name, "media-queue-changed");
  EXPECT_EQ(last_event(), (Json{{"state", {{"jobs", Json::array()}, {"running", false}}}}));
  EXPECT_EQ(scheduler.busy(), 0u) << "an empty enqueue starts no worker";
  EXPECT_FALSE(queue->state().running);

  const auto talk = file("talk.mp4");
  queue->enqueue({talk}, TranscriptFormat::txt);
  scheduler.drain();
  std::vector<std::string> seen;
  const auto sent = events.take();
  for (const auto& e : sent) {
    const Json& state = e.payload["state"];
    seen.push_back(state["jobs"].empty() ? "none" : state["jobs"][0]["state"].get<std::string>() +
                                                        (state["running"].get<bool>() ? " +worker" : ""));
  }
  // Added, shown running, done, and the worker's end.
  EXPECT_EQ(seen, (std::vector<std::string>{"none", "waiting +worker", "running +worker", "done +worker", "done"}));
  EXPECT_EQ(sent.back().payload, Json::parse(mq::to_json(mq::MediaQueueChanged{queue->state()}).dump()));
  EXPECT_EQ(mq::to_json(queue->state()).dump(),
            R"({"jobs":[{"source":")" + talk + R"(","name":"talk.mp4","state":"done","written_to":")" + file("talk.txt") +
                R"(","error":null}],"running":false})");
}

TEST_F(MediaQueue, NoLockIsHeldWhileTheListGoesOut) {
  ReadingSink sink;
  const auto broken = file("broken.mp4");
  jobs.answer(broken, [](std::string_view) -> Result<MediaTranscript> { return vorsaline::fail("That broke."); });
  sink.queue = mq::MediaQueue::create(jobs.runner(), &sink, scheduler);
  // Every way a list goes out: an enqueue with and without new rows, the worker's start of a job, a
  // job done and one failed, the worker's end, a stop with a row to skip, a clear.
  sink.queue->enqueue({file("a.mp4"), broken}, TranscriptFormat::txt);
  scheduler.drain();
  sink.queue->enqueue({}, TranscriptFormat::txt);
  const auto held = file("held.mp4");
  jobs.hold(held);
  sink.queue->enqueue({held, file("skipped.mp4")}, TranscriptFormat::txt);
  jobs.wait_started(held);
  sink.queue->stop();
  jobs.release(held);
  scheduler.drain();
  sink.queue->clear();
  std::lock_guard lock(sink.mutex);
  EXPECT_TRUE(sink.stuck.empty()) << sink.stuck.size() << " list(s) went out under the queue's lock";
  EXPECT_GE(sink.seen.size(), 12u);
  // One thing at a time here, so each list is the queue as it stood when it went out.
  for (const auto& [sent, read] : sink.seen) EXPECT_EQ(sent, read);
}

TEST_F(MediaQueue, ListsThatCrossOnTheirWayOutReachThePageInTheOrderTheyWereTaken) {
  // Holds the first list that shows a.mp4 running on its way, on the worker's thread, until the
  // test lets it go; the page then gets it.
  class SlowSink final : public vorsaline::ipc::EventSink {
   public:
    void emit(std::string_view, const Json& payload) override {
      std::unique_lock lock(mutex);
      const Json& jobs = payload["state"]["jobs"];
      if (!held && !jobs.empty() && jobs[0]["state"] == "running") {
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
      }
      lists.push_back(payload["state"]);
    }
    void emit_to(std::string_view, std::string_view, const Json&) override {}
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Json> lists;
    bool held = false, released = false;
  } sink;
  auto q = mq::MediaQueue::create(jobs.runner(), &sink, scheduler);
  q->enqueue({file("a.mp4"), file("b.mp4")}, TranscriptFormat::txt);
  {
    std::unique_lock lock(sink.mutex);
    sink.changed.wait(lock, [&] { return sink.held; });
  }
  // Taken after the held list, so it must not reach the page before it.
  q->stop();
  {
    std::lock_guard lock(sink.mutex);
    sink.released = true;
    sink.changed.notify_all();
  }
  scheduler.drain();
  std::lock_guard lock(sink.mutex);
  std::vector<std::string> b_states;
  for (const auto& list : sink.lists)
    if (list["jobs"].size() > 1) b_states.push_back(list["jobs"][1]["state"]);
  ASSERT_FALSE(b_states.empty());
  const auto skipped = std::find(b_states.begin(), b_states.end(), "skipped");
  ASSERT_NE(skipped, b_states.end());
  EXPECT_TRUE(std::all_of(skipped, b_states.end(), [](const std::string& st) { return st == "skipped"; }))
      << "the page saw b.mp4 waiting again after the stop";
  EXPECT_EQ(sink.lists.back(), Json::parse(mq::to_json(q->state()).dump()));
}

TEST_F(MediaQueue, AStopSkipsTheWaitingJobsAndEndsTheRunningOneAtItsNextCheck) {
  // The media job looks at the stop flag before decoding (it then fails) and before each part (it
  // then answers the parts it has).
  struct Case {
    const char* name;
    std::function<Result<MediaTranscript>()> on_stop;
    JobState running_ends;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"before decoding", [] { return vorsaline::fail("Stopped."); }, JobState::failed, "Stopped."},
      {"during the parts", [] { return MediaTranscript{"t", "first part", {{0, 500, "first part", std::nullopt}}}; },
       JobState::done, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vorsaline::testing::TempDir folder;
    auto q = mq::MediaQueue::create(jobs.runner(), &events, scheduler);
    const auto run = (folder / "run.mp4").string();
    jobs.answer(run, [&c](std::string_view) -> Result<MediaTranscript> {
      if (vorsaline::media::CANCEL_FLAG.load()) return c.on_stop();
      return vorsaline::fail("the stop did not reach the job");
    });
    jobs.hold(run);
    q->enqueue({run, (folder / "w1.mp4").string(), (folder / "w2.mp4").string(), (folder / "w3.mp4").string()},
               TranscriptFormat::txt);
    jobs.wait_started(run);
    q->stop();
    jobs.release(run);
    scheduler.drain();
    const auto state = q->state();
    ASSERT_EQ(state.jobs.size(), 4u);
    EXPECT_EQ(state.jobs[0].state, c.running_ends);
    EXPECT_EQ(state.jobs[0].error, c.error);
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(state.jobs[i].state, JobState::skipped) << state.jobs[i].name;
    EXPECT_FALSE(state.running);
    EXPECT_EQ(last_event()["state"]["running"], false);
    if (c.running_ends == JobState::done) {
      EXPECT_EQ(vorsaline::read_file(folder / "run.txt").value_or(""), "first part\n");
    } else {
      EXPECT_FALSE(fs::exists(folder / "run.txt")) << "a failed job writes nothing";
    }
  }
}

TEST_F(MediaQueue, AJobQueuedAfterAStopRuns) {
  const auto first = file("first.mp4"), second = file("second.mp4");
  jobs.hold(first);
  queue->enqueue({first}, TranscriptFormat::txt);
  jobs.wait_started(first);
  queue->stop();
  // Enqueued after the stop: it clears the stop, so the worker runs it after the first.
  queue->enqueue({second}, TranscriptFormat::txt);
  jobs.release(first);
  scheduler.drain();
  EXPECT_EQ(rows(), (std::vector<std::string>{"first.mp4 done", "second.mp4 done"}));
  EXPECT_FALSE(vorsaline::media::CANCEL_FLAG.load()) << "each job clears the stop flag as it starts";
}

TEST_F(MediaQueue, ClearKeepsTheWaitingAndRunningRowsInOrder) {
  const auto done = file("done.mp4"), failed = file("failed.mp4"), running = file("running.mp4");
  jobs.answer(failed, [](std::string_view) -> Result<MediaTranscript> { return vorsaline::fail("no"); });
  queue->enqueue({done, failed}, TranscriptFormat::txt);
  scheduler.drain();
  jobs.hold(running);
  queue->enqueue({running, file("w1.mp4"), file("w2.mp4")}, TranscriptFormat::txt);
  jobs.wait_started(running);
  queue->clear();
  EXPECT_EQ(rows(), (std::vector<std::string>{"running.mp4 running", "w1.mp4 waiting", "w2.mp4 waiting"}));
  EXPECT_EQ(last_event()["state"]["jobs"].size(), 3u);
  jobs.release(running);
  scheduler.drain();
  queue->clear();
  EXPECT_TRUE(queue->state().jobs.empty());
}

TEST_F(MediaQueue, TheOldestFinishedRowsGoBeyondAThousand) {
  auto q = mq::MediaQueue::create([](std::string_view) -> Result<MediaTranscript> { return vorsaline::fail("no"); },
                                  nullptr, scheduler);
  std::vector<std::string> sources;
  for (int i = 0; i < 1005; ++i) sources.push_back(file(fmt::format("{:04}.mp4", i)));
  q->enqueue(sources, TranscriptFormat::txt);
  scheduler.drain();
  const auto state = q->state();
  ASSERT_EQ(state.jobs.size(), 1000u);
  EXPECT_EQ(state.jobs.front().name, "0005.mp4");
  EXPECT_EQ(state.jobs.back().name, "1004.mp4");
}

TEST_F(MediaQueue, EnqueuesRacingAnEndingWorkerLoseNoJob) {
  LastListSink sink;
  // Each job is counted and ends at once, with an outcome that writes nothing: what is looked at is
  // which jobs ran, how often and how many at a time.
  std::mutex mutex;
  std::map<std::string, int> runs;
  std::atomic<int> in_flight{0}, most_in_flight{0};
  auto q = mq::MediaQueue::create(
      [&](std::string_view source) -> Result<MediaTranscript> {
        const int now = ++in_flight;
        for (int most = most_in_flight.load(); now > most && !most_in_flight.compare_exchange_weak(most, now);) {
        }
        {
          std::lock_guard lock(mutex);
          ++runs[std::string(source)];
        }
        --in_flight;
        return vorsaline::fail("ran");
      },
      &sink, scheduler);
  constexpr int kThreads = 4, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        q->enqueue({file(fmt::format("{}-{}.mp4", t, i))}, TranscriptFormat::txt);
        // Now and then long enough for the worker to run dry and end; the finished rows are
        // cleared then, as the page does, so that every list stays short.
        if (i % 8 == 0) {
          while (q->state().running) std::this_thread::yield();
          q->clear();
        }
      }
    });
  for (auto& t : threads) t.join();
  scheduler.drain();
  const auto state = q->state();
  EXPECT_FALSE(state.running);
  for (const auto& job : state.jobs) {
    EXPECT_EQ(job.state, JobState::failed) << job.source;
    EXPECT_EQ(job.error, "ran") << job.source;
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(kThreads * kEach)) << "a job was lost";
  for (const auto& [source, n] : runs) EXPECT_EQ(n, 1) << source;
  EXPECT_EQ(most_in_flight.load(), 1) << "one worker at a time";
  // Lists from several threads crossed on their way out; the page is left with the last one.
  std::lock_guard sent(sink.mutex);
  EXPECT_EQ(sink.last, Json::parse(mq::to_json(mq::MediaQueueChanged{state}).dump()));
}

TEST_F(MediaQueue, StopsRacingEnqueuesLeaveNoJobWithoutAWorker) {
  // Jobs end at once: a stop then falls on every step of the worker, the choice of a job included.
  auto q = mq::MediaQueue::create([](std::string_view) -> Result<MediaTranscript> { return vorsaline::fail("no"); },
                                  nullptr, scheduler);
  constexpr int kRounds = 200, kEach = 4;
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done.load()) {
      q->stop();
      std::this_thread::yield();
    }
  });
  for (int r = 0; r < kRounds; ++r) {
    std::vector<std::string> sources;
    for (int i = 0; i < kEach; ++i) sources.push_back(file(fmt::format("{}-{}.mp4", r, i)));
    q->enqueue(sources, TranscriptFormat::txt);
  }
  done.store(true);
  stopper.join();
  // Whatever the stops skipped or stopped, once the workers are through every row has ended.
  scheduler.drain();
  const auto state = q->state();
  EXPECT_FALSE(state.running);
  for (const auto& job : state.jobs) {
    EXPECT_NE(job.state, JobState::waiting) << job.source << " was left with no worker";
    EXPECT_NE(job.state, JobState::running) << job.source;
    if (job.state == JobState::failed) {
      EXPECT_TRUE(job.error == "no" || job.error == "Stopped.") << *job.error;
    }
  }
}

TEST_F(MediaQueue, TheTranscriptTakesTheFirstFreeNameBesideItsSource) {
  const auto talk = file("talk.mp4");
  ASSERT_TRUE(vorsaline::write_file_atomic(dir / "talk.txt", "older", 0644));
  ASSERT_TRUE(vorsaline::write_file_atomic(dir / "talk 2.txt", "old", 0644));
  queue->enqueue({talk}, TranscriptFormat::txt);
  scheduler.drain();
  EXPECT_EQ(queue->state().jobs[0].written_to, file("talk 3.txt"));
  EXPECT_EQ(vorsaline::read_file(dir / "talk 3.txt").value_or(""), "the words\n");
  EXPECT_EQ(vorsaline::read_file(dir / "talk.txt").value_or(""), "older");
}

TEST_F(MediaQueue, WhenEveryNameIsTakenTheJobFailsAndReplacesNothing) {
  const auto talk = file("talk.mp4");
  ASSERT_TRUE(vorsaline::write_file_atomic(dir / "talk.txt", "keep me", 0644));
  // Only the names count here: plain files, made without waiting for the disk.
  for (int n = 2; n <= 999; ++n) ASSERT_TRUE(std::ofstream(dir / fmt::format("talk {}.txt", n))) << n;
  // A dangling link is a taken name too: the transcript never lands where it points.
  fs::remove(dir / "talk 500.txt");
  fs::create_symlink(dir / "elsewhere.txt", dir / "talk 500.txt");
  queue->enqueue({talk}, TranscriptFormat::txt);
  scheduler.drain();
  const auto job = queue->state().jobs[0];
  EXPECT_EQ(job.written_to, std::nullopt);
  EXPECT_EQ(job.state, JobState::failed);
  EXPECT_EQ(job.error, "There is no free file name for this transcript beside its source.");
  EXPECT_EQ(vorsaline::read_file(dir / "talk.txt").value_or(""), "keep me");
  EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));
}

TEST_F(MediaQueue, EachJobKeepsTheFormatItWasQueuedWith) {
  const auto first = file("first.mp4"), second = file("second.mp4"), third = file("third.mp4");
  jobs.hold(first);
  queue->enqueue({first}, TranscriptFormat::txt);
  jobs.wait_started(first);
  queue->enqueue({second}, mq::format_from_text("Markdown"));
  queue->enqueue({third}, mq::format_from_text(" .SRT "));
  jobs.release(first);
  scheduler.drain();
  const auto state = queue->state();
  EXPECT_EQ(state.jobs[0].written_to, file("first.txt"));
  EXPECT_EQ(state.jobs[1].written_to, file("second.md"));
  EXPECT_EQ(state.jobs[2].written_to, file("third.srt"));
  EXPECT_EQ(vorsaline::read_file(dir / "second.md").value_or(""), "# title\n\n**[0:00]** the words\n\n");
  EXPECT_EQ(vorsaline::read_file(dir / "third.srt").value_or(""), "1\n00:00:00,000 --> 00:00:01,000\nthe words\n\n");
}

TEST_F(MediaQueue, FormatTextsAsThePageAndTheFoldersGiveThem) {
  const std::vector<std::pair<std::string, TranscriptFormat>> cases = {
      {"txt", TranscriptFormat::txt}, {"md", TranscriptFormat::md},    {"Markdown", TranscriptFormat::md},
      {"SRT", TranscriptFormat::srt}, {".vtt", TranscriptFormat::vtt}, {" vtt\n", TranscriptFormat::vtt},
      {"docx", TranscriptFormat::txt}, {"", TranscriptFormat::txt},    {"s.rt", TranscriptFormat::txt},
  };
  for (const auto& [text, format] : cases) EXPECT_EQ(mq::format_from_text(text), format) << '"' << text << '"';
}

TEST_F(MediaQueue, SubtitlesNeedTimesAndASourceMustBeAnAbsolutePath) {
  const auto untimed = file("untimed.mp4");
  jobs.answer(untimed, [](std::string_view) -> Result<MediaTranscript> { return MediaTranscript{"t", "words", {}}; });
  queue->enqueue({untimed}, TranscriptFormat::vtt);
  scheduler.drain();
  queue->enqueue({untimed}, TranscriptFormat::txt);
  queue->enqueue({"talk.mp4", "http://127.0.0.1/talk.mp4"}, TranscriptFormat::txt);
  scheduler.drain();
  const auto state = queue->state();
  ASSERT_EQ(state.jobs.size(), 4u);
  EXPECT_EQ(state.jobs[0].error, "This model does not report times, so it cannot make subtitles.");
  EXPECT_FALSE(fs::exists(dir / "untimed.vtt"));
  EXPECT_EQ(state.jobs[1].written_to, file("untimed.txt"));
  EXPECT_EQ(state.jobs[2].error, "There is no file at talk.mp4.");
  EXPECT_EQ(state.jobs[2].name, "talk.mp4");
  EXPECT_EQ(state.jobs[3].error, "There is no file at http://127.0.0.1/talk.mp4.");
  EXPECT_EQ(jobs.ran(), (std::vector<std::string>{untimed, untimed})) << "the job never saw the other sources";
}

TEST_F(MediaQueue, AFolderThatCannotTakeTheTranscriptFailsTheJobWithTheSystemsWords) {
  const auto source = file("gone/talk.mp4");
  queue->enqueue({source}, TranscriptFormat::txt);
  scheduler.drain();
  EXPECT_EQ(queue->state().jobs[0].error, file("gone/talk.txt") + ": No such file or directory");
}

}  // namespace
}  // namespace src_media_queue_test
