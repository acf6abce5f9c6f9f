/*
 * Fetches one file over HTTP into a partial file, resuming after the bytes already on disk, and
 * ends by handing the file to verification. The length of the partial file first settles whether
 * to verify at once, resume or start over. One request is then sent, and its callbacks share a
 * Transfer record: the head callback accepts or refuses the answer and opens the file, the body
 * callback writes the pieces, and the tick callback aborts on cancellation or timeout. The stop
 * reason they record decides, once send has returned, what the caller gets and whether the partial
 * file is deleted.
 */
#include "src/managers/model/resumable_download.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/base/text.h"
#include "src/http_client.h"
#include "src/managers/model/log_target.h"

namespace vorsaline::models {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace {

// One leading plus is allowed and digits must then run to the end: "+42" gives 42, while "", "+",
// "42x" and a number beyond 64 bits give none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A missing or unreadable file counts as 0 bytes, so the download then starts from the beginning.
std::uint64_t file_length(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

// What the transfer's callbacks decide, read after the request returns.
struct Transfer {
  // With none, no callback ended the transfer. The value verify_partial is not yet a failure: the
  // digest check still decides.
  enum class Stop { none, cancelled, no_response, stalled, failed, verify_partial };
  Stop stop = Stop::none;
  std::string failure;
  bool delete_partial = false;
  bool head_seen = false;
  std::optional<std::uint64_t> total;
  std::uint64_t limit = 0;  // bytes the file may reach
  std::uint64_t written = 0;
  int fd = -1;
  Clock::time_point started;
  // Also set when the head arrives, so the stall limit runs from the answer and not from the start
  // of the request.
  Clock::time_point last_piece;
  Clock::time_point last_report;

  // Resetting fd makes a second call harmless; on_body closes the file before the switch after
  // send closes it again.
  void close_file() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Records the reason and also returns it, so a callback can stop the transfer in one statement
  // while the text waits in failure.
  Status failed(std::string text, bool remove_file) {
    stop = Stop::failed;
    failure = std::move(text);
    delete_partial = remove_file;
    return fail(failure);
  }
};

}  // namespace

Status check_download_url(std::string_view url) {
  auto parsed = http::Url::parse(url);
  if (!parsed) return fail("the download address is not a valid http or https URL");
  const std::string scheme = parsed->scheme();
  if (scheme == "https" || (scheme == "http" && parsed->is_loopback())) return {};
  return fail(fmt::format("refused to download from {}: models are fetched over https only", parsed->redacted()));
}

std::optional<std::uint64_t> parse_content_range_start(std::string_view value) {
  value = trim_ascii_space(value);
  if (value.size() <= 4 || !value.starts_with("bytes")) return std::nullopt;
  std::string_view rest = trim_ascii_space(value.substr(5));
  rest = rest.substr(0, rest.find('-'));
  return parse_u64(trim_ascii_space(rest));
}

Result<DownloadOutcome> download_file_resumable(std::string_view model_id, std::string_view download_url,
                                                const fs::path& partial_path, std::optional<std::uint64_t> expected_size,
                                                const std::optional<std::string>& sha256, ipc::EventSink* events,
                                                const std::atomic<bool>& cancel, const TransferLimits& limits) {
  const DownloadSink sink = download_event_sink(events, std::string(model_id));
  if (auto st = check_download_url(download_url); !st) return fail(st.error());
  // The parse result can be dereferenced because check_download_url has just parsed the same text
  // successfully.
  const std::string shown_url = http::Url::parse(download_url)->redacted();

  auto verify = [&]() -> Result<DownloadOutcome> {
    if (auto st = verify_download(model_id, sha256, partial_path, sink); !st) return fail(st.error());
    return DownloadOutcome::Completed;
  };

  std::uint64_t existing = file_length(partial_path);
  if (expected_size) {
    // A file longer than expected cannot be the beginning of the wanted one, so it is dropped and
    // the download starts from zero.
    if (*expected_size < existing) {
      remove_quietly(partial_path);
      existing = 0;
    } else if (existing == *expected_size && existing > 0) {
      log::info(kTarget, "Partial download of {} is already full-size; verifying", model_id);
      return verify();
    }
  }
  if (!sha256)
    log::warn(kTarget, "No SHA256 digest is known for model {}; only its size can be checked", model_id);
  if (existing > 0) log::info(kTarget, "Resuming download of {} from byte {}", model_id, existing);
  else log::info(kTarget, "Starting fresh download of {} from {}", model_id, shown_url);

  Transfer t;
  t.started = Clock::now();
  std::atomic<bool> abort{false};

  auto report = [&] {
    if (sink) sink({DownloadNoticeKind::Progress, make_download_progress(model_id, t.written, t.total.value_or(0))});
    t.last_report = Clock::now();
  };

  auto judge = [&](long status, const std::vector<http::Header>& headers) -> Status {
    t.head_seen = true;
    t.last_piece = Clock::now();
    // Only the received name is lowered, so callers must pass theirs in lower case.
    auto header = [&](std::string_view name) -> std::optional<std::string_view> {
      for (const auto& h : headers)
        if (h.name.size() == name.size() &&
            std::equal(h.name.begin(), h.name.end(), name.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
          return h.value;
      return std::nullopt;
    };
    // A full-size file never gets here when the size is known, so 416 then means the server's
    // object is too short. Without a known size the partial file may already be complete, but only
    // a digest can tell, so it is verified if there is one and deleted if not.
    if (existing > 0 && status == 416) {
      if (expected_size || !sha256) return t.failed("server object ends before the expected size (HTTP 416)", true);
      t.stop = Transfer::Stop::verify_partial;
      return fail("the partial file may be complete");
    }
    // A 200 carries the whole file from its first byte, so appending it would repeat what is on
    // disk. Setting existing to 0 also makes the open below truncate.
    if (existing > 0 && status == 200) {
      remove_quietly(partial_path);
      existing = 0;
    }
    if (status < 200 || status > 299) return t.failed(fmt::format("server returned HTTP {}", status), false);
    if (status == 206 && existing > 0) {
      std::optional<std::uint64_t> start;
      if (auto cr = header("content-range")) start = parse_content_range_start(*cr);
      // A missing or unreadable header leaves start empty, which is unequal to existing too.
      // Appending from another offset would corrupt the file.
      if (start != existing) {
        std::string shown = start ? fmt::format("Some({})", *start) : "None";
        return t.failed(fmt::format("server returned Content-Range starting at {}, expected {}", shown, existing), true);
      }
    }
    std::optional<std::uint64_t> length;
    if (auto cl = header("content-length")) length = parse_u64(trim_ascii_space(*cl));
    // Content-Length covers only the bytes still to come: 300 on disk and a length of 700 make a
    // total of 1000.
    if (expected_size && length && existing + *length != *expected_size)
      return t.failed(fmt::format("server advertises {} bytes, expected {}", existing + *length, *expected_size), false);
    if (expected_size) t.total = expected_size;
    else if (length) t.total = existing + *length;
    t.limit = t.total.value_or(limits.max_unknown_size);
    if (t.total && *t.total > existing) {
      struct statvfs fsinfo {};
      fs::path folder = partial_path.has_parent_path() ? partial_path.parent_path() : fs::path(".");
      std::uint64_t needed = *t.total - existing;
      // When statvfs itself fails, the space check is skipped and a full disk shows up as a write
      // error instead.
      if (::statvfs(folder.c_str(), &fsinfo) == 0 &&
          static_cast<std::uint64_t>(fsinfo.f_bavail) * fsinfo.f_frsize < needed)
        return t.failed(fmt::format("not enough free disk space for {} more bytes in {}", needed, folder.string()),
                        false);
    }
    int flags = O_WRONLY | O_CLOEXEC | O_CREAT | (existing > 0 ? O_APPEND : O_TRUNC);
    t.fd = ::open(partial_path.c_str(), flags, 0666);
    if (t.fd < 0) return t.failed(std::strerror(errno), false);
    // Counting starts at the resumed bytes, so progress and the limit both apply to the whole
    // file.
    t.written = existing;
    report();
    return {};
  };

  http::Request request;
  request.url = std::string(download_url);
  // Sizes and ranges are about the stored bytes, never a compressed form of them.
  request.headers.push_back({"Accept-Encoding", "identity"});
  if (existing > 0) request.headers.push_back({"Range", fmt::format("bytes={}-", existing)});
  request.cancel = &abort;
  request.on_head = judge;
  request.on_body = [&](std::string_view piece) -> Status {
    t.last_piece = Clock::now();
    // Checked before writing, so the surplus never reaches the disk: with a limit of 1000 and 900
    // written, a piece of 200 is refused.
    if (t.written + piece.size() > t.limit) {
      t.close_file();
      return t.failed(t.total ? fmt::format("server sent more than the expected {} bytes", *t.total)
                              : fmt::format("server sent more than the limit of {} bytes", t.limit),
                      true);
    }
    // A failed write keeps the partial file, so a later call can resume from it.
    if (auto st = write_all(t.fd, piece); !st) return t.failed(st.error(), false);
    t.written += piece.size();
    if (Clock::now() - t.last_report >= kProgressInterval) report();
    return {};
  };
  // Cancellation is tested first and wins over a timeout. Until the head is seen the response
  // limit counts from the start; afterwards the stall limit counts from the last piece.
  request.on_tick = [&] {
    const auto now = Clock::now();
    if (cancel.load()) t.stop = Transfer::Stop::cancelled;
    else if (!t.head_seen && now - t.started > limits.response_timeout) t.stop = Transfer::Stop::no_response;
    else if (t.head_seen && now - t.last_piece > limits.stall_timeout) t.stop = Transfer::Stop::stalled;
    else return;
    abort.store(true);
  };

  http::ClientOptions options;
  options.connect_timeout = limits.connect_timeout;
  auto client = http::Client::create(options);
  if (!client) return fail(client.error().text());
  auto response = client->send(request);

  // Looked at before the response, so a reason recorded by a callback takes precedence over
  // whatever error send reports.
  switch (t.stop) {
    case Transfer::Stop::cancelled:
      t.close_file();
      return DownloadOutcome::Cancelled;
    case Transfer::Stop::no_response:
      t.close_file();
      return fail(fmt::format("no response within {}s from {}", whole_seconds(limits.response_timeout), shown_url));
    case Transfer::Stop::stalled:
      t.close_file();
      return fail(fmt::format("transfer stalled: no data for {}s", whole_seconds(limits.stall_timeout)));
    case Transfer::Stop::failed:
      t.close_file();
      if (t.delete_partial) remove_quietly(partial_path);
      return fail(t.failure);
    case Transfer::Stop::verify_partial:
      t.close_file();
      return verify();
    case Transfer::Stop::none: break;
  }
  if (!response) {
    t.close_file();
    return fail(response.error().text());
  }
  if (!t.head_seen) {
    // An answer without a body: judged now, and an empty file stands for it.
    auto st = judge(response->status, response->headers);
    // The judge returns this before it opens the file, so there is no descriptor to close.
    if (t.stop == Transfer::Stop::verify_partial) return verify();
    if (!st) {
      t.close_file();
      if (t.delete_partial) remove_quietly(partial_path);
      return fail(t.failure);
    }
  }
  // A broken body leaves the partial file in place for the next call to resume.
  if (response->body_error) {
    t.close_file();
    return fail(response->body_error->text());
  }
  t.close_file();
  report();
  // The length is measured on disk after closing. A file of the wrong length is removed, so the
  // next call starts afresh.
  if (t.total) {
    std::uint64_t on_disk = file_length(partial_path);
    if (on_disk != *t.total) {
      remove_quietly(partial_path);
      return fail(fmt::format("download incomplete: expected {} bytes, got {}", *t.total, on_disk));
    }
  }
  return verify();
}

}  // namespace vorsaline::models
