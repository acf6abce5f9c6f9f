#pragma once
// The one model manager: the registry of model rows keyed by id, the models folder, the running
// downloads' cancellation tokens, the models being extracted and the flag that keeps rescans from
// overlapping. Created once at start-up; commands reach it as the managed state "modelManager".
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/ipc/event_sink.h"
#include "src/managers/model/discovery.h"
#include "src/managers/model/model_info.h"
#include "src/managers/model/resumable_download.h"
#include "src/settings/app_settings.h"

namespace vorsaline::models {

// Time limits of the downloads; the defaults are the program's, tests shorten them.
struct DownloadOptions {
  TransferLimits transfer;  // direct and mirror downloads
  std::chrono::milliseconds watchdog_tick{5'000};
  std::chrono::milliseconds stall_limit{60'000};
  std::chrono::milliseconds backoff_unit{1'000};  // the wait after attempt n is 2^n units
  std::chrono::milliseconds lock_retry_delay{1'000};
  std::uint64_t chunk_size = 10'000'000;
};

// What the manager needs from the shell. Every member has a default that start-up uses.
struct ModelManagerEnv {
  // The application data folder (the models folder lies in it).
  std::function<Result<std::filesystem::path>()> app_data_dir;
  // A path relative to the program's resource folder ("resources/models/ggml-small.bin"). Its
  // "resources/models" folder holds the models shipped with the program, found like those of the
  // models folder and never changed.
  std::function<Result<std::filesystem::path>(std::string_view relative)> resolve_resource;
  std::function<settings::AppSettings()> get_settings;
  // Changes fields of the stored record under the store's lock.
  std::function<void(const std::function<void(settings::AppSettings&)>&)> update_settings;
  // Where the shared model-hub cache lies; none when there is no home folder.
  std::optional<std::filesystem::path> hf_cache_root;
  ipc::EventSink* events = nullptr;
  DownloadOptions downloads;
  // For the headless run: nothing is written, neither settings nor files (no folder creation, no
  // migrations, no clean-up of interrupted extractions).
  bool read_only = false;
};

// The shell's defaults: portable-aware app data folder, the program's resources as the composition
// finds them, the process's settings store and $HF_HOME's cache.
ModelManagerEnv default_model_manager_env(
    ipc::EventSink* events, bool read_only,
    std::function<Result<std::filesystem::path>(std::string_view relative)> resolve_resource);

using CancelToken = std::atomic<bool>;

class ModelManager {
 public:
  static Result<std::shared_ptr<ModelManager>> create(ModelManagerEnv env);

  const std::filesystem::path& models_dir() const { return models_dir_; }
  // The folder of the models shipped with the program; none when the program has none.
  const std::optional<std::filesystem::path>& bundled_models_dir() const { return bundled_dir_; }
  // Whether the model is one of those shipped with the program (read-only, never deleted).
  bool is_bundled(std::string_view id) const;
  bool read_only() const { return env_.read_only; }
  ipc::EventSink* events() const { return env_.events; }
  const std::optional<std::filesystem::path>& hf_cache_root() const { return env_.hf_cache_root; }
  const DownloadOptions& download_options() const { return env_.downloads; }
  // The settings record through the shell's seams (tests keep it in memory).
  settings::AppSettings settings() const { return env_.get_settings(); }
  void update_settings(const std::function<void(settings::AppSettings&)>& change) const {
    env_.update_settings(change);
  }

  // Removes the model's files from the models folder and its blobs from the shared cache (never
  // a whole cache repository folder), then refreshes or drops its row.
  Status delete_model(std::string_view id);
  // Raises the running download's token, marks the row not downloading, refreshes and emits
  // model-download-cancelled.
  void cancel_download(std::string_view id);

  // The row's is_downloading (nothing for an unknown id).
  void set_downloading(std::string_view id, bool downloading);
  // Marks the row downloading and registers a fresh token under its id (replacing an older one).
  std::shared_ptr<CancelToken> begin_download(std::string_view id);
  void remove_download_token(std::string_view id);
  // A direct download put in place: downloaded, not downloading, no partial file.
  void mark_downloaded(std::string_view id);

  std::optional<ModelInfo> get_model_info(std::string_view id) const;
  std::vector<ModelInfo> get_available_models() const;
  void update_model_capabilities(std::string_view id, bool supports_streaming, bool supports_translation,
                                 bool supports_language_detection, std::vector<std::string> languages);

  // Where the model's file or directory is on disk, once it is complete.
  Result<std::filesystem::path> get_model_path(std::string_view id);

  void refresh_download_status();
  void remove_vanished_model(std::string_view id);
  std::optional<std::filesystem::path> find_in_hf_cache(std::string_view repo_id, std::string_view revision,
                                                        std::string_view file_name) const;
  void auto_select_model();
  // Discovers again on a copy of the registry, merges new rows, refreshes, re-checks the selection
  // and emits models-updated. A rescan requested while one runs does nothing.
  void rescan_task();

  // Shared with background tasks (downloads, extraction) that outlive a call.
  std::shared_ptr<std::mutex> download_cancel_tokens_mutex() const { return cancel_mutex_; }
  std::shared_ptr<std::map<std::string, std::shared_ptr<CancelToken>>> download_cancel_tokens() const {
    return cancel_tokens_;
  }
  std::shared_ptr<std::mutex> extracting_models_mutex() const { return extracting_mutex_; }
  std::shared_ptr<std::set<std::string>> extracting_models() const { return extracting_; }

 private:
  explicit ModelManager(ModelManagerEnv env) : env_(std::move(env)) {}
  void emit_models_updated() const;
  // The folder a row's file name is relative to: the bundled folder for shipped models.
  const std::filesystem::path& folder_of(const std::string& id) const;

  ModelManagerEnv env_;
  std::filesystem::path models_dir_;
  std::optional<std::filesystem::path> bundled_dir_;
  std::set<std::string> bundled_;  // set once by create, read without the registry lock
  mutable std::mutex registry_mutex_;
  Registry available_models_;
  std::shared_ptr<std::mutex> cancel_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, std::shared_ptr<CancelToken>>> cancel_tokens_ =
      std::make_shared<std::map<std::string, std::shared_ptr<CancelToken>>>();
  std::shared_ptr<std::mutex> extracting_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<std::string>> extracting_ = std::make_shared<std::set<std::string>>();
  std::shared_ptr<std::atomic<bool>> rescan_in_progress_ = std::make_shared<std::atomic<bool>>(false);
};

// Held by a running download: unless marked completed, its end clears the row's is_downloading
// and removes the download's token.
class DownloadGuard {
 public:
  DownloadGuard(ModelManager& manager, std::string id) : manager_(manager), id_(std::move(id)) {}
  ~DownloadGuard() {
    if (completed_) return;
    manager_.set_downloading(id_, false);
    manager_.remove_download_token(id_);
  }
  DownloadGuard(const DownloadGuard&) = delete;
  DownloadGuard& operator=(const DownloadGuard&) = delete;
  void complete() { completed_ = true; }

 private:
  ModelManager& manager_;
  std::string id_;
  bool completed_ = false;
};

// "Model not found: {}".
std::string model_not_found_error(std::string_view id);

}  // namespace vorsaline::models
