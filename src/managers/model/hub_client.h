#pragma once
// The model-hub client: fetches one file of a model repository into the shared cache in the
// layout the hub's own tools write (blobs/<etag>, snapshots/<commit>/<file> as relative links,
// refs/<revision>), in parallel chunks, resumable through "<etag>.sync.part" files whose last
// 8 bytes count the bytes already committed. What the hub answers (etag, commit) is checked before
// it becomes part of a path; the access token goes only to the endpoint's own origin.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/ipc/event_sink.h"

namespace vorsaline::models {

inline constexpr std::string_view kDefaultHubEndpoint = "https://huggingface.co";

struct HubSettings {
  std::string endpoint = std::string(kDefaultHubEndpoint);
  std::filesystem::path cache_root;
  std::optional<std::string> token;
  std::size_t streams = 1;
  std::uint64_t chunk_size = 10'000'000;
  // Between tries of a lock held by another writer (6 tries in all).
  std::chrono::milliseconds lock_retry_delay{1'000};
  std::chrono::milliseconds connect_timeout{15'000};
};

// HF_ENDPOINT (else the public hub) and the token file "token" beside the cache root's "hub"
// folder. Fails without a cache root (no home folder).
Result<HubSettings> hub_settings(const std::optional<std::filesystem::path>& cache_root, std::size_t streams);

// The progress of one attempt, shared by its chunk transfers (writers) and the stall watchdog
// (reader). Events are sent after the lock is released.
class HubProgress {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  HubProgress(ipc::EventSink* events, std::string model_id);

  void init(std::uint64_t size);
  void update(std::uint64_t bytes);
  void finish();
  TimePoint last_activity() const;

 private:
  void emit(std::uint64_t downloaded, std::uint64_t total) const;

  ipc::EventSink* events_;
  std::string model_id_;
  mutable std::mutex mutex_;
  std::uint64_t total_ = 0;
  std::uint64_t downloaded_ = 0;
  TimePoint last_emit_;
  TimePoint last_activity_;
};

// "{endpoint}/{repo}/resolve/{revision with / as %2F}/{file}".
std::string hub_file_url(std::string_view endpoint, std::string_view repo_id, std::string_view revision,
                         std::string_view file_name);

// Fetches the file and answers its snapshot path. The blob is checked against expected_sha256
// when given, else against the hub's etag when that is a SHA-256; a blob that does not match is
// deleted and the fetch fails. Raising abort ends the transfers; nothing is written after the call
// returns.
Result<std::filesystem::path> hub_download(const HubSettings& settings, std::string_view model_id,
                                           std::string_view repo_id, std::string_view revision,
                                           std::string_view file_name,
                                           const std::optional<std::string>& expected_sha256, HubProgress& progress,
                                           const std::atomic<bool>& abort);

}  // namespace vorsaline::models
