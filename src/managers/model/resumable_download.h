#pragma once
// One file fetched over HTTP(S) into a partial file that survives interruptions: a later call
// resumes it with a Range request. The server's answers are checked against what was asked and
// against the expected size; waits for the answer and for each piece of the body are limited;
// progress goes to the download's sink at most every 100 ms; the file is verified at the end. The
// partial file is never renamed here; the callers do that.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.h"
#include "src/ipc/event_sink.h"
#include "src/managers/model/download_verification.h"

namespace vorsaline::models {

// Time limits and caps of one download; the defaults are the program's, tests shorten them.
struct TransferLimits {
  std::chrono::milliseconds connect_timeout{15'000};
  // For the answer to arrive (its first body byte, or the whole answer when it has no body).
  std::chrono::milliseconds response_timeout{60'000};
  // Between two pieces of the body.
  std::chrono::milliseconds stall_timeout{60'000};
  // Cap on a file whose size neither the caller nor the server states.
  std::uint64_t max_unknown_size = 20ull << 30;
};

enum class DownloadOutcome { Completed, Cancelled };

// https is required, plain http only to this computer's loopback addresses. The error names the
// address without its query.
Status check_download_url(std::string_view url);

// The start of a "bytes S-E/T" Content-Range value; none when it has no usable start.
std::optional<std::uint64_t> parse_content_range_start(std::string_view value);

// Reports to download_event_sink(events, model_id). Cancellation (the token raised) leaves the
// partial file as it is; every error text is the download's own.
Result<DownloadOutcome> download_file_resumable(std::string_view model_id, std::string_view download_url,
                                                const std::filesystem::path& partial_path,
                                                std::optional<std::uint64_t> expected_size,
                                                const std::optional<std::string>& sha256, ipc::EventSink* events,
                                                const std::atomic<bool>& cancel, const TransferLimits& limits = {});

}  // namespace vorsaline::models
