/*
 * Checks a finished download against its expected SHA-256 and reports progress and verification as
 * events. verify_download sends its notices to a DownloadSink, and download_event_sink builds such
 * a sink that turns them into events, so the checking code needs no event channel of its own. The
 * hash is computed on the calling thread, which blocks until the whole file is read. A file that
 * can't be hashed or does not match is removed, so the next attempt starts without it.
 */
#include "src/managers/model/download_verification.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/base/runtime.h"
#include "src/managers/model/log_target.h"

namespace vorsaline::models {
namespace fs = std::filesystem;
namespace {

// Bytes per read; memory use stays the same whatever the size of the file.
constexpr std::size_t kHashBlock = 65536;

}  // namespace

DownloadProgress make_download_progress(std::string_view model_id, std::uint64_t downloaded, std::uint64_t total) {
  DownloadProgress p;
  p.model_id = std::string(model_id);
  p.downloaded = downloaded;
  p.total = total;
  // The test for 0 avoids a division by zero when the size is unknown. Otherwise 50 of 200 bytes
  // gives 25.0; the value is not clamped, so more bytes than the total gives over 100.
  p.percentage = total == 0 ? 0.0 : static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
  return p;
}

const codec::RecordTable<DownloadProgress>& record_table(std::type_identity<DownloadProgress>) {
  using codec::field;
  using codec::Presence;
  // Built on the first call and shared afterwards; the parameter carries no data and only selects
  // the overload for this record type.
  static const codec::RecordTable<DownloadProgress> t{
      "DownloadProgress",
      "How far one model's download has come (the payload of model-download-progress).",
      [] { return DownloadProgress{}; },
      {
          field<&DownloadProgress::model_id>("model_id", "", Presence::required),
          field<&DownloadProgress::downloaded>("downloaded", "Bytes so far.", Presence::required),
          field<&DownloadProgress::total>("total", "The file's size in bytes; 0 when unknown.", Presence::required),
          field<&DownloadProgress::percentage>("percentage", "downloaded / total * 100; 0 when total is 0.",
                                               Presence::required),
      }};
  return t;
}

OrderedJson to_json(const DownloadProgress& progress) { return codec::write_record(progress); }

void emit_download_progress(ipc::EventSink* events, const DownloadProgress& progress) {
  // The ordered JSON value is a different type from Json, so it is converted by writing it out and
  // parsing it again. A null event sink makes this and the other emitters do nothing.
  if (events) events->emit("model-download-progress", Json::parse(to_json(progress).dump()));
}

// The payload is the bare id as a JSON string, while emit_model_error sends an object with the id
// and the error text.
void emit_model_event(ipc::EventSink* events, std::string_view event, std::string_view model_id) {
  if (events) events->emit(event, Json(std::string(model_id)));
}

void emit_model_error(ipc::EventSink* events, std::string_view event, std::string_view model_id,
                      std::string_view error) {
  if (events) events->emit(event, Json{{"model_id", std::string(model_id)}, {"error", std::string(error)}});
}

DownloadSink download_event_sink(ipc::EventSink* events, std::string model_id) {
  // The sink owns its copy of the id but holds only a pointer to the event sink, which must
  // outlive it. Progress notices carry their own model id.
  return [events, id = std::move(model_id)](const DownloadNotice& notice) {
    switch (notice.kind) {
      case DownloadNoticeKind::Progress: emit_download_progress(events, notice.progress); break;
      case DownloadNoticeKind::VerificationStarted: emit_model_event(events, "model-verification-started", id); break;
      case DownloadNoticeKind::VerificationCompleted:
        emit_model_event(events, "model-verification-completed", id);
        break;
    }
  };
}

Result<std::string> sha256_file(const fs::path& path) {
  // Runs once per process, and a failure is remembered for later calls. sodium_init returns 1 when
  // the library was already initialised, so only a negative value is an error.
  static const int ready = sodium_init();
  if (ready < 0) return fail("the hashing library could not start");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::vector<unsigned char> buffer(kHashBlock);
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came, so the same read is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return fail(std::strerror(err));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buffer.data(), static_cast<unsigned long long>(n));
  }
  ::close(fd);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  std::string hex;
  hex.reserve(2 * sizeof digest);
  // Two lowercase digits per byte, so 10 becomes "0a" and the whole digest has 64 characters.
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

Status verify_file_sha256(std::string_view model_id, const std::optional<std::string>& expected, const fs::path& path) {
  // Without an expected hash the file is accepted unread.
  if (!expected) return {};
  auto actual = sha256_file(path);
  if (!actual) {
    remove_quietly(path);
    return fail(fmt::format("Failed to verify download for model {}: {}. Please retry.", model_id, actual.error()));
  }
  // An exact text comparison, so the expected hash must be in lowercase like the output of
  // sha256_file.
  if (*actual == *expected) {
    log::info(kTarget, "SHA256 verified for model {}", model_id);
    return {};
  }
  log::warn(kTarget, "SHA256 mismatch for model {}: expected {}, got {}", model_id, *expected, *actual);
  remove_quietly(path);
  return fail(fmt::format("Download verification failed for model {}: file is corrupt. Please retry.", model_id));
}

Status verify_download(std::string_view model_id, const std::optional<std::string>& expected, const fs::path& path,
                       const DownloadSink& sink) {
  if (sink) sink({DownloadNoticeKind::VerificationStarted, {}});
  // The download's own thread hashes the file; it has nothing else to do meanwhile.
  Status status;
  try {
    status = verify_file_sha256(model_id, expected, path);
  } catch (const std::exception& e) {
    // An exception becomes an ordinary error, and the file is not removed on this path.
    return fail(fmt::format("SHA256 task panicked: {}", e.what()));
  } catch (...) {
    return fail("SHA256 task panicked: unknown error");
  }
  if (!status) return status;
  // Sent only on success, also when there was no hash to compare; after a failure the returned
  // status is the only signal.
  if (sink) sink({DownloadNoticeKind::VerificationCompleted, {}});
  return {};
}

}  // namespace vorsaline::models
