#pragma once
// The media queue: many files transcribed one after the other, each transcript written beside its
// source. The page fills it with the files a person picked and the watched folders with their new
// files; one worker at a time runs the jobs in order, one scheduler task per job. Every change goes
// to the page as the whole list (`media-queue-changed`), the lists in the order they were taken.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/json_util.h"
#include "src/base/result.h"
#include "src/base/scheduler.h"
#include "src/commands/media.h"
#include "src/ipc/dispatcher.h"
#include "src/ipc/event_sink.h"
#include "src/transcript_export.h"

namespace vorsaline::media_queue {

inline constexpr std::string_view kTarget = "keffa_app_lib::media_queue";
// Finished rows kept; beyond it the oldest finished row goes.
inline constexpr std::size_t kKeptFinishedJobs = 1000;
// The last number tried after the stem ("talk 2.txt" … "talk 999.txt").
inline constexpr int kLastNameNumber = 999;

enum class JobState { waiting, running, done, failed, skipped };
std::string_view job_state_name(JobState state);

struct QueuedJob {
  std::string source;  // as it was enqueued
  std::string name;    // the file's own name, for the list
  JobState state = JobState::waiting;
  std::optional<std::string> written_to;
  std::optional<std::string> error;
  // Not shown to the page: the format this job's transcript is written in, and the number the
  // worker finds its row by.
  TranscriptFormat format = TranscriptFormat::txt;
  std::uint64_t id = 0;
};
OrderedJson to_json(const QueuedJob& job);

struct QueueState {
  std::vector<QueuedJob> jobs;  // in the order they were added
  bool running = false;         // whether a worker is going
};
OrderedJson to_json(const QueueState& state);

// The payload of `media-queue-changed`.
struct MediaQueueChanged {
  QueueState state;
};
OrderedJson to_json(const MediaQueueChanged& changed);

// Turns one source into a transcript on the calling thread; the program's is the media job.
using JobRunner = std::function<Result<media::MediaTranscript>(std::string_view source)>;

// "format" as the page and the watched folders name it: txt, md (or markdown), srt or vtt in any
// case, with or without a leading "."; anything else is plain text.
TranscriptFormat format_from_text(std::string_view format);

class MediaQueue : public std::enable_shared_from_this<MediaQueue> {
 public:
  // Workers run on the scheduler; events go to the sink (none: no events).
  static std::shared_ptr<MediaQueue> create(JobRunner run_job, ipc::EventSink* events, Scheduler& scheduler);

  // Adds a waiting job for each source that has none waiting or running, and starts a worker when
  // none runs. Emits the list even when nothing was added.
  void enqueue(const std::vector<std::string>& sources, TranscriptFormat format);
  QueueState state() const;
  // Sends the list as it is now. Lists go out one at a time and in the order they were taken; one
  // that a later list overtook is dropped, so the page never goes back to a state the queue left.
  void emit_changed() const;
  // Waiting jobs become skipped and the running one stops at its next check.
  void stop();
  // Removes the finished rows; waiting and running ones keep their order.
  void clear();
  // A job's outcome on its row, then the list to the page.
  void fail_job(std::uint64_t job, std::string message);
  void complete_job(std::uint64_t job, std::string path);

 private:
  MediaQueue(JobRunner run_job, ipc::EventSink* events, Scheduler& scheduler);
  bool spawn_worker();
  void run_next();
  void run_job(const QueuedJob& job);
  void finish_locked(std::uint64_t job, JobState state, std::optional<std::string> written_to,
                     std::optional<std::string> error);
  void trim_finished_locked();

  const JobRunner run_job_;
  ipc::EventSink* const events_;
  Scheduler& scheduler_;
  mutable std::mutex mutex_;
  std::vector<QueuedJob> jobs_;
  std::uint64_t next_id_ = 1;
  // Numbers the lists taken for the page, under the list lock.
  mutable std::uint64_t snapshots_ = 0;
  // The newest list not sent yet, and whether a thread is sending; never held while one goes out.
  mutable std::mutex send_mutex_;
  mutable std::optional<std::pair<std::uint64_t, QueueState>> unsent_;
  mutable std::uint64_t last_sent_ = 0;
  mutable bool sending_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_requested_{false};
};

// The transcript's path beside its source: in the source's folder, the source's stem ("transcript"
// when it has no file name), " " and the number from 2 on, "." and the format's extension.
std::filesystem::path transcript_path(const std::filesystem::path& source, TranscriptFormat format, int number = 1);

// Writes the transcript beside its source in the format: stem and extension, else the stem with
// " 2" … " 999", each name created exclusively so that no file already there is replaced. Answers
// the path written.
Result<std::string> write_beside_source(std::string_view source, TranscriptFormat format,
                                        const media::MediaTranscript& transcript);

// `get_media_queue`, `enqueue_media`, `stop_media_queue` and `clear_media_queue`.
Status register_media_queue_commands(ipc::Dispatcher& dispatcher, std::shared_ptr<MediaQueue> queue);

}  // namespace vorsaline::media_queue
