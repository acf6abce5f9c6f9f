/*
 * Fetches a hub model in the caller's thread, which blocks until the model is in place, the
 * attempts and mirrors are used up, or the cancel token is raised. Each attempt runs hub_download
 * on a worker thread, while this thread polls for its result, for a cancel and for a stall. Worker
 * and poller share one HubProgress and one abort flag, both made anew for each attempt, and the
 * worker is joined before either goes away. When the attempts end without a file, the catalog
 * entry found at the start decides whether mirrors may be tried.
 */
#include "src/managers/model/hub_download_task.h"

#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/base/runtime.h"
#include "src/managers/model/download_verification.h"
#include "src/managers/model/hf_cache.h"
#include "src/managers/model/hub_client.h"
#include "src/managers/model/log_target.h"
#include "src/managers/model/resumable_download.h"

namespace vorsaline::models {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace {

// The step of both waits below, so a raised cancel token is noticed after about 25 ms even during
// a long back-off.
constexpr auto kPoll = std::chrono::milliseconds(25);

// Attempts count from 1. The drop to one stream also matters to the stall handling, which gives up
// on the hub once a single stream stalls.
std::size_t streams_for(unsigned attempt) { return attempt == 1 ? 4 : 1; }

// The catalog file whose "{model}/{file}" is this model id, with its model.
struct CatalogFile {
  // Both pointers are set together or both null. They point into the catalog that was searched, so
  // it must outlive them.
  const catalog::CatalogModel* model = nullptr;
  const catalog::QuantFile* file = nullptr;
};

CatalogFile find_catalog_file(const catalog::Catalog& catalog, std::string_view model_id) {
  // The loops bind by reference because the addresses of m and f are returned; a copy would leave
  // them dangling.
  for (const auto& m : catalog.models)
    for (const auto& f : m.files)
      if (fmt::format("{}/{}", m.id, f.filename) == model_id) return {&m, &f};
  return {};
}

// Sleeps for `wait` unless the token is raised first; true when it was.
bool sleep_or_cancel(std::chrono::milliseconds wait, const CancelToken& token) {
  const auto until = Clock::now() + wait;
  while (Clock::now() < until) {
    if (token.load()) return true;
    // The last sleep is cut to the time left: a wait of 60 ms sleeps about 25, 25 and 10. If the
    // deadline passes between the loop test and this line, the duration is negative and sleep_for
    // returns at once.
    std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, until - Clock::now()));
  }
  // Catches a token raised during the last sleep.
  return token.load();
}

// "done" means that the worker delivered a Result, which may itself hold an error.
enum class AttemptEnd { done, failed, stalled, cancelled };

}  // namespace

bool is_stalled(Clock::time_point last_activity, Clock::time_point now, std::chrono::milliseconds limit) {
  // The caller reads now before last_activity, so bytes arriving in between make the difference
  // negative, which is no stall.
  return now - last_activity > limit;
}

Status download_and_install_model(ModelManager& manager, std::string_view model_id, std::string_view repo_id,
                                  std::string_view revision, std::string_view file_name) {
  return download_and_install_model(manager, model_id, repo_id, revision, file_name, catalog::load_catalog());
}

Status download_and_install_model(ModelManager& manager, std::string_view model_id, std::string_view repo_id,
                                  std::string_view revision, std::string_view file_name,
                                  const catalog::Catalog& catalog) {
  ipc::EventSink* events = manager.events();
  const DownloadOptions& options = manager.download_options();
  const std::string id(model_id);

  // For another revision, a copy cached under main counts too. For main itself the second lookup
  // would only repeat the first.
  bool cached = manager.find_in_hf_cache(repo_id, revision, file_name).has_value() ||
                (revision != "main" && manager.find_in_hf_cache(repo_id, "main", file_name).has_value());
  if (cached) {
    manager.refresh_download_status();
    emit_model_event(events, "model-download-complete", id);
    return {};
  }

  const CatalogFile known = find_catalog_file(catalog, model_id);
  // Stays empty for an id the catalog does not know; hub_download then has only the hub's etag to
  // check against.
  const std::optional<std::string> digest = known.file ? known.file->sha256 : std::nullopt;

  auto token = manager.begin_download(id);
  DownloadGuard guard(manager, id);
  log::info(kTarget, "Downloading HF model {} from {}@{} ({})", id, repo_id, revision, file_name);

  // The common ending of a hub and a mirror success. The event goes last, so a listener that
  // reacts to it finds the status refreshed and the token removed.
  auto complete = [&] {
    guard.complete();
    manager.refresh_download_status();
    manager.remove_download_token(id);
    emit_model_event(events, "model-download-complete", id);
    return Status{};
  };

  unsigned attempt = 1;
  std::string last_error;
  while (true) {
    const std::size_t streams = streams_for(attempt);
    log::info(kTarget, "HF download attempt {}/{} for {} using {} concurrent stream(s)", attempt, kHubAttempts, id,
              streams);
    // Built again for each attempt because the stream count changes. A failure here ends the task
    // without a retry or a mirror.
    auto settings = hub_settings(manager.hf_cache_root(), streams);
    if (!settings) return fail(fmt::format("Failed to init Hugging Face API: {}", settings.error()));
    settings->chunk_size = options.chunk_size;
    settings->lock_retry_delay = options.lock_retry_delay;
    settings->connect_timeout = options.transfer.connect_timeout;

    HubProgress progress(events, id);
    // A fresh flag for each attempt: one raised by a stall must not stop the next attempt.
    std::atomic<bool> attempt_abort{false};
    std::promise<Result<fs::path>> promise;
    auto result = promise.get_future();
    // The lambda captures locals of this loop pass by reference, so every way out of the pass must
    // go through the join below.
    std::thread worker = spawn_named_thread("hf-download", std::string(kTarget), [&] {
      // An exception leaving a thread function terminates the process; as a failed Result it takes
      // the normal retry path instead.
      try {
        promise.set_value(hub_download(*settings, id, repo_id, revision, file_name, digest, progress, attempt_abort));
      } catch (const std::exception& e) {
        promise.set_value(fail(e.what()));
      }
    });

    AttemptEnd end = AttemptEnd::failed;
    auto next_check = Clock::now() + options.watchdog_tick;
    while (true) {
      // This wait is also the loop's pause. The result is looked at before the token, so a
      // download that has finished by the time of a cancel still counts as done.
      if (result.wait_for(kPoll) == std::future_status::ready) {
        end = AttemptEnd::done;
        break;
      }
      if (token->load()) {
        end = AttemptEnd::cancelled;
        break;
      }
      const auto now = Clock::now();
      if (now >= next_check) {
        // Advances from the previous due time, not from now, so polling delays do not add up.
        next_check += options.watchdog_tick;
        if (is_stalled(progress.last_activity(), now, options.stall_limit)) {
          end = AttemptEnd::stalled;
          break;
        }
      }
    }
    // The attempt is over for this task: its transfers stop, and nothing writes to the cache
    // after the join.
    if (end != AttemptEnd::done) attempt_abort.store(true);
    // Returns only when hub_download has returned, so a cancel takes as long as the transfers need
    // to notice the flag.
    worker.join();

    // Stays empty when no further attempt is due, which is what ends the loop.
    std::optional<std::chrono::milliseconds> wait;
    if (end == AttemptEnd::cancelled) {
      log::info(kTarget, "HF download cancelled for: {}", id);
      return {};
    }
    if (end == AttemptEnd::done) {
      auto path = result.get();
      if (path) {
        log::info(kTarget, "HF model {} downloaded", id);
        return complete();
      }
      last_error = path.error();
      if (attempt < kHubAttempts) {
        // Doubles with each attempt: 2, 4 and 8 units after attempts 1, 2 and 3. The fourth
        // failure sets no wait.
        wait = options.backoff_unit * (1u << attempt);
        log::warn(kTarget,
                  "HF download attempt {}/{} failed for {} using {} concurrent stream(s): {}; retrying with {} "
                  "stream(s) in {}s",
                  attempt, kHubAttempts, id, streams, last_error, streams_for(attempt + 1), whole_seconds(*wait));
      }
    } else {
      last_error = fmt::format("transfer stalled: no progress for {}s", whole_seconds(options.stall_limit));
      // With one stream there is nothing left to reduce, so only a stall of the first attempt
      // leads to another try.
      if (streams != 1 && attempt < kHubAttempts) {
        wait = options.backoff_unit * (1u << attempt);
        log::warn(kTarget,
                  "HF download attempt {}/{} stalled for {} using {} concurrent stream(s); retrying with {} stream(s) "
                  "in {}s",
                  attempt, kHubAttempts, id, streams, streams_for(attempt + 1), whole_seconds(*wait));
      }
    }
    // Leaving before the increment keeps attempt equal to the tries made: a stall in attempt 2 is
    // reported as 2 attempts.
    if (!wait) break;
    if (sleep_or_cancel(*wait, *token)) {
      log::info(kTarget, "HF download cancelled for: {}", id);
      return {};
    }
    ++attempt;
  }

  log::error(kTarget, "HF download failed for {} after {} attempt(s): {}", id, attempt, last_error);
  std::vector<std::string> mirrors;
  // A mirror URL needs the pinned revision, and without a digest there would be nothing to check a
  // mirror's bytes against.
  if (known.file && known.model->revision && known.file->sha256) mirrors = catalog.mirrors;
  if (mirrors.empty())
    return fail(fmt::format("Hugging Face download failed after {} attempt(s): {}", attempt, last_error));
  // The name is about to become a path in the models folder, so one with a folder part is refused
  // before any mirror is contacted.
  if (!is_safe_repo_path(file_name) || fs::path(file_name).has_parent_path())
    return fail(fmt::format("Download failed from Hugging Face ({}) and {} mirror(s)", last_error, mirrors.size()));
  const fs::path target = manager.models_dir() / fs::path(file_name);
  fs::path partial = target;
  partial += ".partial";
  // Taken by value because trailing slashes are trimmed from the copy, leaving a single slash
  // before the model id.
  for (std::string base : mirrors) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = fmt::format("{}/{}/{}/{}", base, known.model->id, *known.model->revision, file_name);
    log::info(kTarget, "Falling back to mirror for {}: {}", id, url);
    std::error_code ec;
    (void)ensure_private_dir(manager.models_dir());
    auto outcome = download_file_resumable(id, url, partial, known.file->size_bytes, known.file->sha256, events, *token,
                                           options.transfer);
    // Cancelled arrives as a successful outcome, so it must be sorted out before the rename below.
    if (outcome && *outcome == DownloadOutcome::Cancelled) {
      log::info(kTarget, "Mirror download cancelled for: {}", id);
      return {};
    }
    if (outcome) {
      // The final name appears only through this rename. If it fails, the next mirror is tried.
      fs::rename(partial, target, ec);
      if (!ec) {
        log::info(kTarget, "Mirror download of {} completed and verified ({})", id, target.string());
        return complete();
      }
      log::warn(kTarget, "Mirror download failed for {} from {}: {}", id, url, ec.message());
      continue;
    }
    log::warn(kTarget, "Mirror download failed for {} from {}: {}", id, url, outcome.error());
  }
  // last_error is still the hub's; the mirrors' own errors appear only in the log.
  return fail(fmt::format("Download failed from Hugging Face ({}) and {} mirror(s)", last_error, mirrors.size()));
}

}  // namespace vorsaline::models
