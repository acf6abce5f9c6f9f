/*
 * Downloads one repository file into the shared hub cache in parallel byte ranges and resumes an
 * interrupted attempt where it can. hub_download drives the run: it asks the hub for commit, etag
 * and size, locks the blob, fills a temporary file through fetch_chunks, checks the digest when
 * one is known, renames the file to its blob name, then adds the snapshot link and the ref. Until
 * it is complete, the temporary file carries eight extra bytes that record how much of its
 * beginning is finished. The chunk threads share a stop flag and a HubProgress, whose mutex guards
 * its counters.
 */
#include "src/managers/model/hub_client.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/base/runtime.h"
#include "src/base/text.h"
#include "src/http_client.h"
#include "src/managers/model/download_verification.h"
#include "src/managers/model/hf_cache.h"
#include "src/managers/model/log_target.h"
#include "src/managers/model/resumable_download.h"

namespace vorsaline::models {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace {

constexpr int kMaxRelativeRedirects = 10;
// Six tries have five waits between them, so a busy lock is given up after about five retry
// delays.
constexpr int kLockTries = 6;

// Both bounds are inclusive. Commits and etags that pass become path components, and the
// digits-and-letters rule keeps out slashes and dots.
bool is_lower_hex(std::string_view s, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::optional<std::uint64_t> parse_trimmed_u64(std::string_view s) {
  s = trim_ascii_space(s);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    // Refuses before multiplying: the largest v let through is 1844674407370955160, and ten times
    // that plus 9 still fits in 64 bits.
    if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

std::string origin_of(std::string_view url) {
  auto parsed = http::Url::parse(url);
  return parsed ? parsed->origin() : std::string();
}

// Stores the count of finished leading bytes right after the content, lowest byte first: 258
// becomes 2, 1 and six zeros. fetch_chunk flushes its data before a chunk is reported, so the
// count on disk does not run ahead of the content.
Status write_trailer(int fd, std::uint64_t size, std::uint64_t committed) {
  unsigned char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(committed >> (8 * i));
  if (auto st = pwrite_all(fd, std::string_view(reinterpret_cast<const char*>(bytes), 8), size); !st) return st;
  if (::fdatasync(fd) != 0) return fail(std::strerror(errno));
  return {};
}

std::optional<std::uint64_t> read_trailer(int fd, std::uint64_t size) {
  unsigned char bytes[8];
  if (::pread(fd, bytes, 8, static_cast<off_t>(size)) != 8) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
  return v;
}

// Owns the descriptor; a copy would close it twice, so it stays in place or in a unique_ptr.
// Closing the lock file's descriptor also releases the lock.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// What the metadata request learned from the hub.
struct FileMetadata {
  std::string commit;
  std::string etag;
  std::uint64_t size = 0;
  std::string location;  // where the content is fetched from: the address after redirects
};

// Keeps references to the settings and the cancel flag, so both must outlive it and the requests
// it builds.
class HubRequests {
 public:
  HubRequests(const HubSettings& settings, const std::atomic<bool>& cancel)
      : settings_(settings), endpoint_origin_(origin_of(settings.endpoint)), cancel_(cancel) {}

  // The token goes only to the endpoint's own origin, never to a host a redirect names.
  http::Request request(const std::string& url, std::string range) const {
    http::Request r;
    r.url = url;
    r.headers.push_back({"Range", std::move(range)});
    // Ranges and lengths are counted in bytes of the file itself, which a compressed body would
    // not match.
    r.headers.push_back({"Accept-Encoding", "identity"});
    if (settings_.token && origin_of(url) == endpoint_origin_)
      r.headers.push_back({"Authorization", fmt::format("Bearer {}", *settings_.token), true});
    r.cancel = &cancel_;
    return r;
  }

  // Follows redirects by hand and keeps every answer, because the commit and the linked etag and
  // size may come with a redirect and be absent from the final answer.
  Result<FileMetadata> metadata(const std::string& file_url) const {
    http::ClientOptions options;
    options.connect_timeout = settings_.connect_timeout;
    auto client = http::Client::create(options);
    if (!client) return fail(client.error().text());
    std::vector<http::Response> chain;
    std::string current = file_url;
    int relative = 0;
    bool crossed = false;
    while (true) {
      // One byte is enough: the total size can be read from the Content-Range header of the
      // answer.
      http::Request r = request(current, "bytes=0-0");
      r.follow_redirects = false;
      r.on_body = [](std::string_view) -> Status { return {}; };
      auto answer = client->send(r);
      if (!answer) return fail(answer.error().text());
      if (answer->body_error) return fail(answer->body_error->text());
      const long status = answer->status;
      chain.push_back(std::move(*answer));
      if (status < 300 || status > 399) break;
      auto location = chain.back().header("location");
      if (!location) return fail(fmt::format("the hub answered HTTP {} without a Location header", status));
      auto base = http::Url::parse(current);
      auto next = base ? base->resolve(trim_ascii_space(*location)) : std::nullopt;
      if (!next) return fail("the hub redirected to an unusable address");
      // Up to ten redirects may stay on the same origin, but only one may move to another, and
      // that address must pass check_download_url first.
      if (origin_of(*next) == origin_of(current)) {
        if (++relative > kMaxRelativeRedirects) return fail("too many redirects");
      } else {
        if (crossed) return fail("too many redirects");
        if (auto st = check_download_url(*next); !st) return fail(st.error());
        crossed = true;
      }
      current = *next;
    }
    const http::Response& last = chain.back();
    if (!last.success()) return fail(fmt::format("server returned HTTP {}", last.status));
    // The earliest answer that has the header wins, so the hub's own headers come before those of
    // a host it redirects to.
    auto first_header = [&](std::string_view name) -> std::optional<std::string_view> {
      for (const auto& a : chain)
        if (auto v = a.header(name)) return v;
      return std::nullopt;
    };
    FileMetadata meta;
    meta.location = current;
    auto commit = first_header("x-repo-commit");
    if (!commit) return fail("the hub's answer has no x-repo-commit header");
    meta.commit = std::string(trim_ascii_space(*commit));
    if (!is_lower_hex(meta.commit, 40, 40)) return fail("the hub named a commit that is not a commit hash");
    auto etag = first_header("x-linked-etag");
    if (!etag) etag = last.header("etag");
    if (!etag) return fail("the hub's answer has no etag header");
    // Only quotes are dropped, so a weak etag such as W/"abc" becomes W/abc and fails the
    // hexadecimal check below.
    for (char c : *etag)
      if (c != '"') meta.etag += c;
    meta.etag = std::string(trim_ascii_space(meta.etag));
    if (!is_lower_hex(meta.etag, 1, 128)) return fail("the hub named an etag that cannot name a cache file");
    std::optional<std::uint64_t> size;
    if (auto linked = first_header("x-linked-size")) {
      size = parse_trimmed_u64(*linked);
    } else if (auto range = last.header("content-range")) {
      // "bytes 0-0/1234" gives 1234; an unknown total written as "*" does not parse and leaves the
      // size empty.
      auto slash = range->rfind('/');
      if (slash != std::string_view::npos) size = parse_trimmed_u64(range->substr(slash + 1));
    }
    if (!size) return fail("the hub's answer has no usable file size");
    meta.size = *size;
    return meta;
  }

 private:
  const HubSettings& settings_;
  std::string endpoint_origin_;
  const std::atomic<bool>& cancel_;
};

// Holds an exclusive lock on "<blob>.lock" for the download; the file stays afterwards.
Result<std::unique_ptr<Fd>> take_lock(const fs::path& lock_path, std::chrono::milliseconds delay,
                                      const std::atomic<bool>& abort) {
  auto lock = std::make_unique<Fd>();
  lock->fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock->fd < 0) return fail(fmt::format("could not open the lock file {}: {}", lock_path.string(), std::strerror(errno)));
  for (int attempt = 1;; ++attempt) {
    // The lock belongs to this open of the file, so two downloads in the same process exclude each
    // other just as two processes do.
    if (::flock(lock->fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (attempt == kLockTries) break;
    const auto until = Clock::now() + delay;
    // Waits in slices of at most 20 ms so that an abort is noticed long before a long delay is
    // over.
    while (Clock::now() < until) {
      if (abort.load()) return fail("cancelled");
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(delay, std::chrono::milliseconds(20)));
    }
  }
  return fail(fmt::format("could not acquire the lock {}: another download holds it", lock_path.string()));
}

struct ChunkResult {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  Status status;
};

// Fetches one byte range into memory, then writes and flushes it at its offset.
Status fetch_chunk(const HubRequests& hub, const FileMetadata& meta, std::uint64_t first, std::uint64_t last, int fd,
                   HubProgress& progress, std::chrono::milliseconds connect_timeout) {
  // Both ends are inclusive: bytes 0 to 99 are 100 bytes.
  const std::uint64_t length = last - first + 1;
  http::ClientOptions options;
  options.connect_timeout = connect_timeout;
  auto client = http::Client::create(options);
  if (!client) return fail(client.error().text());
  std::string buffer;
  buffer.reserve(length);
  http::Request r = hub.request(meta.location, fmt::format("bytes={}-{}", first, last));
  r.on_body = [&](std::string_view piece) -> Status {
    // Checked before appending, so the buffer never grows past the reserved range.
    if (buffer.size() + piece.size() > length) return fail("server sent more than the requested range");
    buffer.append(piece);
    progress.update(piece.size());
    return {};
  };
  auto answer = client->send(r);
  if (!answer) return fail(answer.error().text());
  if (answer->body_error) return fail(answer->body_error->text());
  const bool whole = first == 0 && last + 1 == meta.size;
  // A 200 means the range was ignored and the whole file sent, which is usable only when this
  // chunk is the whole file.
  if (answer->status != 206 && !(answer->status == 200 && whole))
    return fail(fmt::format("server returned HTTP {} for bytes {}-{}", answer->status, first, last));
  if (answer->status == 206) {
    auto range = answer->header("content-range");
    // Another range of the same length would pass the length check and be written at the wrong
    // offset.
    if (!range || parse_content_range_start(*range) != first)
      return fail(fmt::format("server answered another range than bytes {}-{}", first, last));
  }
  if (buffer.size() != length)
    return fail(fmt::format("bytes {}-{} came back with {} bytes", first, last, buffer.size()));
  if (auto st = pwrite_all(fd, buffer, first); !st) return st;
  if (::fdatasync(fd) != 0) return fail(std::strerror(errno));
  return {};
}

// Runs the chunks of [start, size) on up to `streams` threads and keeps the trailer's committed
// count at the end of the contiguous completed prefix.
Status fetch_chunks(const HubSettings& settings, const HubRequests& hub, const FileMetadata& meta, int fd,
                    std::uint64_t start, HubProgress& progress, const std::atomic<bool>& abort,
                    std::atomic<bool>& stop) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
  // With a start of 0, a size of 25 and a chunk_size of 10 the chunks are 0-9, 10-19 and 20-24.
  // The loop needs a chunk_size above zero to advance.
  for (std::uint64_t s = start; s < meta.size; s += settings.chunk_size)
    chunks.emplace_back(s, std::min(s + settings.chunk_size - 1, meta.size - 1));
  // Nothing is left to fetch when the file is empty or a resumed one was already complete.
  if (chunks.empty()) return {};
  Channel<ChunkResult> results;
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  const std::size_t count = std::min<std::size_t>(std::max<std::size_t>(settings.streams, 1), chunks.size());
  for (std::size_t w = 0; w < count; ++w) {
    workers.push_back(spawn_named_thread("hf-chunk", std::string(kTarget), [&] {
      while (!stop.load()) {
        std::size_t i = next.fetch_add(1);
        if (i >= chunks.size()) return;
        auto [first, last] = chunks[i];
        // A claimed chunk is reported whether it succeeded or failed, because the receiving loop
        // counts results to know when to end.
        results.send({first, last, fetch_chunk(hub, meta, first, last, fd, progress, settings.connect_timeout)});
      }
    }));
  }
  std::uint64_t committed = start;
  // Finished chunks that lie beyond the committed prefix, first byte to last byte, waiting for the
  // gap before them to close.
  std::map<std::uint64_t, std::uint64_t> done;
  Status outcome;
  std::size_t received = 0;
  auto all_stopped = [&] {
    // Every chunk was either reported or will never start.
    return received == chunks.size() || (stop.load() && received >= std::min(next.load(), chunks.size()));
  };
  while (!all_stopped()) {
    if (abort.load() && outcome) {
      outcome = fail("cancelled");
      stop.store(true);
    }
    // The timeout brings the loop back to the abort check even when no chunk finishes.
    auto result = results.receive_for(std::chrono::milliseconds(50));
    if (!result) continue;
    ++received;
    // After the first failure, later results are only counted, so the first error is the one
    // returned.
    if (!outcome) continue;
    if (!result->status) {
      outcome = fail(result->status.error());
      stop.store(true);
      continue;
    }
    done.emplace(result->first, result->last);
    std::uint64_t before = committed;
    // If 10-19 arrives before 0-9, it waits here and committed stays 0; once 0-9 arrives, both are
    // taken and committed becomes 20.
    while (!done.empty() && done.begin()->first == committed) {
      committed = done.begin()->second + 1;
      done.erase(done.begin());
    }
    if (committed != before) {
      if (auto st = write_trailer(fd, meta.size, committed); !st) {
        outcome = fail(st.error());
        stop.store(true);
      }
    }
  }
  stop.store(true);
  // The threads use chunks, next and results by reference, so they must end before this function
  // returns.
  for (auto& w : workers) w.join();
  return outcome;
}

}  // namespace

Result<HubSettings> hub_settings(const std::optional<fs::path>& cache_root, std::size_t streams) {
  if (!cache_root) return fail("no home folder for the model-hub cache");
  HubSettings s;
  if (const char* endpoint = std::getenv("HF_ENDPOINT"); endpoint && *endpoint) s.endpoint = endpoint;
  while (s.endpoint.size() > 1 && s.endpoint.back() == '/') s.endpoint.pop_back();
  s.cache_root = *cache_root;
  // The token file lies beside the hub folder, as in ~/.cache/huggingface/token. A missing or
  // blank file leaves the token unset and requests go out without one.
  if (auto text = read_file(cache_root->parent_path() / "token", 64 * 1024)) {
    std::string_view token = trim_ascii_space(*text);
    if (!token.empty()) s.token = std::string(token);
  }
  s.streams = streams;
  return s;
}

HubProgress::HubProgress(ipc::EventSink* events, std::string model_id)
    : events_(events), model_id_(std::move(model_id)), last_emit_(Clock::now()), last_activity_(last_emit_) {}

void HubProgress::init(std::uint64_t size) {
  {
    std::lock_guard lock(mutex_);
    total_ = size;
    downloaded_ = 0;
    last_emit_ = last_activity_ = Clock::now();
  }
  // Sent after the mutex is released, so a slow sink does not hold up threads that update the
  // counters.
  emit(0, size);
}

void HubProgress::update(std::uint64_t bytes) {
  std::uint64_t downloaded, total;
  bool send;
  {
    std::lock_guard lock(mutex_);
    // Stops at the highest value instead of wrapping to a small count.
    downloaded_ = downloaded_ > UINT64_MAX - bytes ? UINT64_MAX : downloaded_ + bytes;
    const auto now = Clock::now();
    last_activity_ = now;
    // Reaching a known total sends at once, even inside the interval, so completion is not held
    // back by the limit.
    send = now - last_emit_ >= kProgressInterval || (total_ > 0 && downloaded_ >= total_);
    if (send) last_emit_ = now;
    downloaded = downloaded_;
    total = total_;
  }
  if (send) emit(downloaded, total);
}

// Reports the larger of the two counts on both sides, so the last event shows them equal even if
// the bytes counted differ from the total.
void HubProgress::finish() {
  std::uint64_t full;
  {
    std::lock_guard lock(mutex_);
    full = std::max(total_, downloaded_);
  }
  emit(full, full);
}

HubProgress::TimePoint HubProgress::last_activity() const {
  std::lock_guard lock(mutex_);
  return last_activity_;
}

void HubProgress::emit(std::uint64_t downloaded, std::uint64_t total) const {
  emit_download_progress(events_, make_download_progress(model_id_, downloaded, total));
}

std::string hub_file_url(std::string_view endpoint, std::string_view repo_id, std::string_view revision,
                         std::string_view file_name) {
  std::string rev;
  // A revision must stay one segment of the address: "refs/pr/1" becomes "refs%2Fpr%2F1". Slashes
  // in the file name are kept.
  for (char c : revision) {
    if (c == '/') rev += "%2F";
    else rev += c;
  }
  return fmt::format("{}/{}/resolve/{}/{}", endpoint, repo_id, rev, file_name);
}

Result<fs::path> hub_download(const HubSettings& settings, std::string_view model_id, std::string_view repo_id,
                              std::string_view revision, std::string_view file_name,
                              const std::optional<std::string>& expected_sha256, HubProgress& progress,
                              const std::atomic<bool>& abort) {
  if (!is_safe_repo_path(revision)) return fail(fmt::format("the revision {} cannot name a cache file", revision));
  if (!is_safe_repo_path(file_name)) return fail(fmt::format("the file name {} cannot name a cache file", file_name));
  auto repo = hf_repo_dir(settings.cache_root, repo_id);
  if (!repo) return fail(fmt::format("the repository id {} cannot name a cache folder", repo_id));
  const std::string url = hub_file_url(settings.endpoint, repo_id, revision, file_name);
  if (auto st = check_download_url(url); !st) return fail(st.error());

  // Separate from the caller's abort because a failed chunk also sets it to end the other
  // requests, and the caller's flag must not change for that.
  std::atomic<bool> stop{false};
  HubRequests hub(settings, stop);
  // The caller's abort reaches the metadata request through the same flag as the chunks'.
  std::atomic<bool> watching{true};
  std::thread relay([&] {
    while (watching.load()) {
      if (abort.load()) stop.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Ends the relay thread on every return, since destroying a thread that is still joinable
  // terminates the program. Declared after the flag and the thread, it is destroyed before them.
  struct Join {
    std::atomic<bool>& watching;
    std::thread& relay;
    ~Join() {
      watching.store(false);
      relay.join();
    }
  } join{watching, relay};

  auto meta = hub.metadata(url);
  if (!meta) return fail(abort.load() ? "cancelled" : meta.error());

  const fs::path blobs = *repo / "blobs";
  std::error_code ec;
  fs::create_directories(blobs, ec);
  if (ec) return fail(fmt::format("could not create {}: {}", blobs.string(), ec.message()));
  const fs::path blob = blobs / meta->etag;
  fs::path lock_path = blob;
  lock_path += ".lock";
  // Taken before the temporary file is touched: downloads with the same etag share that file and
  // would overwrite each other's trailer.
  auto lock = take_lock(lock_path, settings.lock_retry_delay, abort);
  if (!lock) return fail(lock.error());

  fs::path temp = blob;
  temp += ".sync.part";
  std::uint64_t committed = 0;
  Fd file;
  // Opened without O_TRUNC, because the content of an earlier attempt is what a resume builds on.
  file.fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (file.fd < 0) return fail(fmt::format("could not open {}: {}", temp.string(), std::strerror(errno)));
  progress.init(meta->size);
  // For a size of 1000, only a file of exactly 1008 bytes is taken as an earlier attempt; any
  // other length, or a trailer beyond the size, starts again from 0.
  if (auto length = fs::file_size(temp, ec); !ec && length == meta->size + 8) {
    committed = read_trailer(file.fd, meta->size).value_or(0);
    if (committed > meta->size) committed = 0;
  }
  if (::ftruncate(file.fd, static_cast<off_t>(meta->size + 8)) != 0) return fail(std::strerror(errno));
  if (auto st = write_trailer(file.fd, meta->size, committed); !st) return fail(st.error());
  // Bytes kept from an earlier attempt count as downloaded, so the progress starts from there.
  progress.update(committed);

  if (auto st = fetch_chunks(settings, hub, *meta, file.fd, committed, progress, abort, stop); !st)
    return fail(abort.load() ? "cancelled" : st.error());
  // Cuts off the trailer before hashing and renaming, as it is not part of the content.
  if (::ftruncate(file.fd, static_cast<off_t>(meta->size)) != 0 || ::fsync(file.fd) != 0)
    return fail(std::strerror(errno));
  progress.finish();
  std::optional<std::string> digest = expected_sha256;
  // The caller's digest comes first; otherwise an etag of 64 hexadecimal characters serves as the
  // SHA-256. With neither, such as a 40-character etag alone, no digest is compared.
  if (!digest && is_lower_hex(meta->etag, 64, 64)) digest = meta->etag;
  if (digest) {
    auto actual = sha256_file(temp);
    if (!actual || *actual != *digest) {
      if (actual) log::warn(kTarget, "SHA256 mismatch for model {}: expected {}, got {}", model_id, *digest, *actual);
      // Removed so that a retry fetches everything again instead of resuming from bytes that
      // failed the check.
      fs::remove(temp, ec);
      return fail(fmt::format("Download verification failed for model {}: file is corrupt. Please retry.", model_id));
    }
    log::info(kTarget, "SHA256 verified for model {}", model_id);
  }
  fs::rename(temp, blob, ec);
  if (ec) return fail(fmt::format("could not move {} into place: {}", temp.string(), ec.message()));
  fsync_dir(blobs);
  // The blob now has its final name and the temporary file is gone, so another download may
  // proceed while the link and ref are added.
  lock.value().reset();

  const fs::path snapshot = *repo / "snapshots" / meta->commit;
  const fs::path link = snapshot / fs::path(file_name);
  fs::create_directories(link.parent_path(), ec);
  if (ec) return fail(fmt::format("could not create {}: {}", link.parent_path().string(), ec.message()));
  // symlink_status looks at the link itself, so an entry that is already there is left as it is,
  // even if its target is missing.
  if (!fs::exists(fs::symlink_status(link, ec))) {
    // One more "../" for every folder in the file name.
    std::string target = "../../";
    const fs::path name(file_name);
    // "b.bin" links to "../../blobs/<etag>", and "a/b.bin" to "../../../blobs/<etag>"; the last
    // part is the file itself and adds nothing.
    for (auto it = name.begin(); std::next(it) != name.end(); ++it) target += "../";
    target += "blobs/" + meta->etag;
    fs::create_symlink(target, link, ec);
    if (ec) return fail(fmt::format("could not link {}: {}", link.string(), ec.message()));
  }
  const fs::path ref = *repo / "refs" / fs::path(revision);
  fs::create_directories(ref.parent_path(), ec);
  if (ec) return fail(fmt::format("could not create {}: {}", ref.parent_path().string(), ec.message()));
  // Written after the link, so find_in_hf_cache, which starts from the ref, does not reach a new
  // commit before its entry exists.
  if (auto st = write_file_atomic(ref, meta->commit, 0666); !st) return fail(st.error());
  if (!is_within(*repo, link)) return fail(fmt::format("the snapshot entry {} leads outside the cache", link.string()));
  return link;
}

}  // namespace vorsaline::models
