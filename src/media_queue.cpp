/*
 * Transcribes queued media files one after another and writes each transcript beside its source.
 * Enqueueing adds rows and starts a worker if none runs; each worker task takes the first waiting
 * row, runs it without holding the lock, and schedules the next task until nothing waits. The rows
 * are guarded by mutex_, while the running and stop flags are atomics. Changes to the rows are
 * followed by emit_changed, called after mutex_ is released because it takes that lock itself.
 */
#include "src/media_queue.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/base/text.h"

namespace vorsaline::media_queue {
namespace {

namespace fs = std::filesystem;

std::string_view extension(TranscriptFormat format) {
  switch (format) {
    case TranscriptFormat::md: return "md";
    case TranscriptFormat::srt: return "srt";
    case TranscriptFormat::vtt: return "vtt";
    case TranscriptFormat::txt: break;
  }
  return "txt";
}

bool finished(JobState state) {
  return state == JobState::done || state == JobState::failed || state == JobState::skipped;
}

// The last component when it is a plain name, else the source as it came.
std::string display_name(const std::string& source) {
  const fs::path name = fs::path(source).filename();
  if (name.empty() || name == "." || name == "..") return source;
  return lossy_utf8(name.string());
}

OrderedJson optional_text(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

}  // namespace

std::string_view job_state_name(JobState state) {
  switch (state) {
    case JobState::waiting: return "waiting";
    case JobState::running: return "running";
    case JobState::done: return "done";
    case JobState::failed: return "failed";
    case JobState::skipped: return "skipped";
  }
  return "waiting";
}

OrderedJson to_json(const QueuedJob& job) {
  return OrderedJson{{"source", job.source},
                     {"name", job.name},
                     {"state", job_state_name(job.state)},
                     {"written_to", optional_text(job.written_to)},
                     {"error", optional_text(job.error)}};
}

OrderedJson to_json(const QueueState& state) {
  OrderedJson jobs = OrderedJson::array();
  for (const auto& job : state.jobs) jobs.push_back(to_json(job));
  return OrderedJson{{"jobs", std::move(jobs)}, {"running", state.running}};
}

OrderedJson to_json(const MediaQueueChanged& changed) { return OrderedJson{{"state", to_json(changed.state)}}; }

TranscriptFormat format_from_text(std::string_view format) {
  // The prefix makes a bare extension into a file name, so srt is read as x.srt by the same rule
  // as real names.
  return transcript_format_from_file_name("x." + std::string(trim_unicode_space(format)));
}

std::shared_ptr<MediaQueue> MediaQueue::create(JobRunner run_job, ipc::EventSink* events, Scheduler& scheduler) {
  // Shared ownership is needed from the start, because spawn_worker calls shared_from_this.
  return std::shared_ptr<MediaQueue>(new MediaQueue(std::move(run_job), events, scheduler));
}

MediaQueue::MediaQueue(JobRunner run_job, ipc::EventSink* events, Scheduler& scheduler)
    : run_job_(std::move(run_job)), events_(events), scheduler_(scheduler) {}

void MediaQueue::enqueue(const std::vector<std::string>& sources, TranscriptFormat format) {
  bool added = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& source : sources) {
      // Only waiting and running rows block a source, so a finished one can be queued again. Rows
      // added in this loop are searched too, so a source named twice in one call gets one row.
      const bool pending = std::any_of(jobs_.begin(), jobs_.end(), [&](const QueuedJob& job) {
        return job.source == source && (job.state == JobState::waiting || job.state == JobState::running);
      });
      if (pending) continue;
      QueuedJob job;
      job.source = source;
      job.name = display_name(source);
      job.format = format;
      // Results are matched to rows by id, since trimming and clearing shift positions while a job
      // runs.
      job.id = next_id_++;
      jobs_.push_back(std::move(job));
      added = true;
    }
  }
  if (!added && !running_.load()) {
    emit_changed();
    return;
  }
  // Withdraws an earlier stop; otherwise run_next would fail the new jobs as stopped.
  stop_requested_.store(false);
  // Set before the list goes out, so that the page sees the worker the new rows wait for.
  const bool was_running = running_.exchange(true);
  emit_changed();
  // The exchange lets just one caller start a worker, which keeps jobs from overlapping. If an
  // ending worker already took the new rows, the extra task finds nothing waiting and ends.
  if (!was_running && !spawn_worker()) {
    log::warn(kTarget, "The media queue could not start its worker: the program is ending");
    running_.store(false);
    emit_changed();
  }
}

QueueState MediaQueue::state() const {
  std::lock_guard lock(mutex_);
  return {jobs_, running_.load()};
}

void MediaQueue::emit_changed() const {
  if (!events_) return;
  std::pair<std::uint64_t, QueueState> taken;
  {
    std::lock_guard lock(mutex_);
    // Number and copy are taken under one lock, so a higher number means a later list.
    taken = {++snapshots_, QueueState{jobs_, running_.load()}};
  }
  std::unique_lock lock(send_mutex_);
  // A list older than one sent or waiting to be sent is dropped, so the page does not go back to
  // an earlier state.
  if (taken.first <= last_sent_ || (unsent_ && unsent_->first > taken.first)) return;
  // Only the newest list waits. If 6 and 7 arrive while 5 is going out, 7 replaces 6 and is sent
  // next.
  unsent_ = std::move(taken);
  // Another thread is sending: it sends this list too once its own is out.
  if (sending_) return;
  sending_ = true;
  while (unsent_) {
    auto [number, queue_state] = std::move(*unsent_);
    unsent_.reset();
    last_sent_ = number;
    // Unlocked while the event goes out, so other threads can leave a newer list and return
    // without waiting for it.
    lock.unlock();
    ipc::emit_typed(*events_, "MediaQueueChanged",
                    Json::parse(to_json(MediaQueueChanged{std::move(queue_state)}).dump()));
    lock.lock();
  }
  sending_ = false;
}

// The running row is left alone here: the worker holding it records how it ended.
void MediaQueue::stop() {
  stop_requested_.store(true);
  {
    std::lock_guard lock(mutex_);
    for (auto& job : jobs_)
      if (job.state == JobState::waiting) job.state = JobState::skipped;
    // Rows just skipped count as finished and may push the list over its limit.
    trim_finished_locked();
  }
  // Set after stop_requested_, the reverse of run_next, which clears this flag and then reads
  // stop_requested_. Unless an enqueue withdraws the stop in between, the job in hand is caught by
  // one or the other.
  media::CANCEL_FLAG.store(true);
  emit_changed();
}

void MediaQueue::clear() {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(jobs_, [](const QueuedJob& job) { return finished(job.state); });
  }
  emit_changed();
}

void MediaQueue::fail_job(std::uint64_t job, std::string message) {
  {
    std::lock_guard lock(mutex_);
    finish_locked(job, JobState::failed, std::nullopt, std::move(message));
  }
  emit_changed();
}

void MediaQueue::complete_job(std::uint64_t job, std::string path) {
  {
    std::lock_guard lock(mutex_);
    finish_locked(job, JobState::done, std::move(path), std::nullopt);
  }
  emit_changed();
}

void MediaQueue::finish_locked(std::uint64_t job, JobState state, std::optional<std::string> written_to,
                               std::optional<std::string> error) {
  for (auto& row : jobs_) {
    if (row.id != job) continue;
    row.state = state;
    row.written_to = std::move(written_to);
    row.error = std::move(error);
    break;
  }
  trim_finished_locked();
}

// The caller must hold mutex_. Rows stand in the order they were added, so the oldest finished
// ones go first: two over the limit drops the first two finished rows and keeps waiting rows
// between them.
void MediaQueue::trim_finished_locked() {
  std::size_t count = 0;
  for (const auto& job : jobs_) count += finished(job.state) ? 1 : 0;
  if (count <= kKeptFinishedJobs) return;
  std::size_t excess = count - kKeptFinishedJobs;
  std::vector<QueuedJob> kept;
  kept.reserve(jobs_.size() - excess);
  for (auto& job : jobs_) {
    if (excess > 0 && finished(job.state)) {
      --excess;
      continue;
    }
    kept.push_back(std::move(job));
  }
  jobs_ = std::move(kept);
}

// One task per job, so that a program that ends waits for the job in hand only.
bool MediaQueue::spawn_worker() {
  // The task holds a shared pointer, so the queue outlives its other owners while a task is
  // pending.
  return scheduler_.spawn([self = shared_from_this()] { self->run_next(); });
}

void MediaQueue::run_next() {
  std::optional<QueuedJob> job;
  {
    std::lock_guard lock(mutex_);
    for (auto& row : jobs_) {
      if (row.state != JobState::waiting) continue;
      row.state = JobState::running;
      // A copy, because jobs_ may be reallocated or trimmed while the job runs unlocked.
      job = row;
      break;
    }
    // Cleared under the lock: a job added after this finds no worker and starts one.
    if (!job) running_.store(false);
  }
  if (!job) {
    emit_changed();
    return;
  }
  // Cleared before the stop is looked at, so a stop that comes after the look reaches the job.
  media::CANCEL_FLAG.store(false);
  // Reached when stop came after this row was marked running, too late to be skipped; it ends as
  // failed without being transcribed.
  if (stop_requested_.load()) {
    fail_job(job->id, "Stopped.");
  } else {
    emit_changed();
    run_job(*job);
  }
  // Scheduled without checking for waiting rows; the last task finds none and clears running_
  // itself.
  if (spawn_worker()) return;
  {
    std::lock_guard lock(mutex_);
    // The scheduler refused, so no later task will clear the flag.
    running_.store(false);
  }
  emit_changed();
}

void MediaQueue::run_job(const QueuedJob& job) {
  // Trimmed only for opening the file; the row keeps its source as given.
  const std::string source(trim_unicode_space(job.source));
  // The page hands over paths from its file dialog; a relative one would be read from wherever the
  // program happens to run.
  if (!source.starts_with('/')) return fail_job(job.id, fmt::format("There is no file at {}.", source));
  auto transcript = run_job_(source);
  if (!transcript) {
    log::info(kTarget, "Queued media transcription failed: {}", transcript.error());
    return fail_job(job.id, transcript.error());
  }
  auto written = write_beside_source(source, job.format, *transcript);
  if (!written) return fail_job(job.id, written.error());
  complete_job(job.id, std::move(*written));
}

// For /a/talk.mp4 as srt, number 1 gives /a/talk.srt and number 2 gives /a/talk 2.srt. A source
// ending in a slash has no file name and gets the stem transcript.
fs::path transcript_path(const fs::path& source, TranscriptFormat format, int number) {
  fs::path folder = source.parent_path();
  if (folder.empty()) folder = ".";
  const std::string stem = source.filename().empty() ? "transcript" : lossy_utf8(source.stem().string());
  const std::string_view ext = extension(format);
  return folder / (number == 1 ? fmt::format("{}.{}", stem, ext) : fmt::format("{} {}.{}", stem, number, ext));
}

Result<std::string> write_beside_source(std::string_view source, TranscriptFormat format,
                                        const media::MediaTranscript& transcript) {
  // Checked before any file is created, so a refusal leaves nothing on disk.
  if ((format == TranscriptFormat::srt || format == TranscriptFormat::vtt) && transcript.segments.empty())
    return fail("This model does not report times, so it cannot make subtitles.");
  const fs::path path{std::string(source)};
  for (int n = 1; n <= kLastNameNumber; ++n) {
    const fs::path target = transcript_path(path, format, n);
    // The name is taken here and now; the transcript then replaces only the empty file made for it.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // Only a taken name moves on to the next number; an error such as a read-only folder would
      // recur for each name, so it ends the search.
      if (errno == EEXIST) continue;
      return fail(fmt::format("{}: {}", target.string(), std::strerror(errno)));
    }
    ::close(fd);
    // When rendering fails, the file created above is removed, so no leftover occupies the name on
    // the next try.
    if (auto st = transcript_export::render_transcript(target.string(), transcript.title, transcript.text,
                                                      transcript.segments);
        !st) {
      ::unlink(target.c_str());
      return fail(st.error());
    }
    return target.string();
  }
  return fail("There is no free file name for this transcript beside its source.");
}

// Each handler holds its own shared pointer to the queue, keeping it alive as long as the handler
// is registered. The first registration that fails ends the function, and commands registered
// before it are not withdrawn here.
Status register_media_queue_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<MediaQueue> queue) {
  if (auto st = dispatcher.register_body("get_media_queue", {}, "QueueState",
                                         [queue](const ipc::CommandContext&) -> Result<Json> {
                                           return Json::parse(to_json(queue->state()).dump());
                                         });
      !st)
    return st;
  if (auto st = dispatcher.register_body(
          "enqueue_media", {"string[]", "string"}, "null", [queue](const ipc::CommandContext& ctx) -> Result<Json> {
            // Returns without waiting for transcription; progress and failures reach the page
            // through the queue's change events or get_media_queue.
            queue->enqueue(ctx.get<std::vector<std::string>>("sources"),
                           format_from_text(ctx.get<std::string>("format")));
            return Json(nullptr);
          });
      !st)
    return st;
  if (auto st = dispatcher.register_body("stop_media_queue", {}, "none",
                                         [queue](const ipc::CommandContext&) -> Result<Json> {
                                           queue->stop();
                                           return Json(nullptr);
                                         });
      !st)
    return st;
  return dispatcher.register_body("clear_media_queue", {}, "none", [queue](const ipc::CommandContext&) -> Result<Json> {
    queue->clear();
    return Json(nullptr);
  });
}

}  // namespace vorsaline::media_queue
