#pragma once
// What every download road shares: the progress record and the notices a download hands to its
// sink, the events the page follows downloads by, and the SHA-256 check of a downloaded file.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "src/base/json_util.h"
#include "src/base/record_codec.h"
#include "src/base/result.h"
#include "src/ipc/event_sink.h"

namespace vorsaline::models {

// A download reports its progress at most this often.
inline constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// Whole seconds of a wait or limit, for the messages about it.
inline long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

struct DownloadProgress {
  std::string model_id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;  // 0 when unknown
  double percentage = 0.0;  // downloaded / total * 100; 0 when total is 0
};

// The record for these counts, percentage included.
DownloadProgress make_download_progress(std::string_view model_id, std::uint64_t downloaded, std::uint64_t total);
// Written, never read back, with the fields in declared order.
const codec::RecordTable<DownloadProgress>& record_table(std::type_identity<DownloadProgress>);
OrderedJson to_json(const DownloadProgress& progress);

enum class DownloadNoticeKind { Progress, VerificationStarted, VerificationCompleted };
struct DownloadNotice {
  DownloadNoticeKind kind = DownloadNoticeKind::Progress;
  DownloadProgress progress;  // for Progress
};
using DownloadSink = std::function<void(const DownloadNotice&)>;

// The sink a direct or mirror download reports to: progress becomes model-download-progress, the
// verification notices model-verification-started and model-verification-completed.
DownloadSink download_event_sink(ipc::EventSink* events, std::string model_id);

// Emits model-download-progress; nothing without a sink.
void emit_download_progress(ipc::EventSink* events, const DownloadProgress& progress);
// Emits an event whose payload is the model id; nothing without a sink.
void emit_model_event(ipc::EventSink* events, std::string_view event, std::string_view model_id);
// Emits an event whose payload is {model_id, error}.
void emit_model_error(ipc::EventSink* events, std::string_view event, std::string_view model_id,
                      std::string_view error);

// The file's SHA-256 as 64 lower-case hexadecimal characters, read 65,536 bytes at a time.
Result<std::string> sha256_file(const std::filesystem::path& path);

// Without an expected digest: success, the file is not read. Otherwise the digest must match
// exactly (lower case); a mismatch or a read failure deletes the file.
Status verify_file_sha256(std::string_view model_id, const std::optional<std::string>& expected,
                          const std::filesystem::path& path);

// Notifies VerificationStarted, runs verify_file_sha256 on the blocking pool, and notifies
// VerificationCompleted when it passed.
Status verify_download(std::string_view model_id, const std::optional<std::string>& expected,
                       const std::filesystem::path& path, const DownloadSink& sink);

}  // namespace vorsaline::models
