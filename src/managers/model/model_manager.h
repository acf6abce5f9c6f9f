#pragma once
// The one model manager: the registry of model rows keyed by id, the models folder, the running
// downloads' cancellation tokens, the models being extracted and the flag that keeps rescans from
// overlapping. Created once at start-up; commands reach it as the managed state "modelManager".
#include <atomic>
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

#include "src/ipc/event_sink.h"
#include "src/managers/model/discovery.h"
#include "src/managers/model/model_info.h"
#include "src/result.h"
#include "src/settings/app_settings.h"

namespace vorsaline::models {

// What the manager needs from the shell. Every member has a default that start-up uses.
struct ModelManagerEnv {
  // The application data folder (the models folder lies in it).
  std::function<Result<std::filesystem::path>()> app_data_dir;
  // A path relative to the program's resource folder ("resources/models/ggml-small.bin").
  std::function<Result<std::filesystem::path>(std::string_view relative)> resolve_resource;
  std::function<settings::AppSettings()> get_settings;
  // Changes fields of the stored record under the store's lock.
  std::function<void(const std::function<void(settings::AppSettings&)>&)> update_settings;
  // Where the shared model-hub cache lies; none when there is no home folder.
  std::optional<std::filesystem::path> hf_cache_root;
  ipc::EventSink* events = nullptr;
  // For the headless run: nothing is written, neither settings nor files (no folder creation, no
  // migrations, no clean-up of interrupted extractions).
  bool read_only = false;
};

// The shell's defaults: portable-aware app data folder, resources beside the executable, the
// process's settings store and $HF_HOME's cache.
ModelManagerEnv default_model_manager_env(ipc::EventSink* events, bool read_only);

using CancelToken = std::atomic<bool>;

class ModelManager {
 public:
  static Result<std::shared_ptr<ModelManager>> create(ModelManagerEnv env);

  const std::filesystem::path& models_dir() const { return models_dir_; }
  bool read_only() const { return env_.read_only; }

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

  ModelManagerEnv env_;
  std::filesystem::path models_dir_;
  mutable std::mutex registry_mutex_;
  Registry available_models_;
  std::shared_ptr<std::mutex> cancel_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::map<std::string, std::shared_ptr<CancelToken>>> cancel_tokens_ =
      std::make_shared<std::map<std::string, std::shared_ptr<CancelToken>>>();
  std::shared_ptr<std::mutex> extracting_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<std::string>> extracting_ = std::make_shared<std::set<std::string>>();
  std::shared_ptr<std::atomic<bool>> rescan_in_progress_ = std::make_shared<std::atomic<bool>>(false);
};

// "Model not found: {}".
std::string model_not_found_error(std::string_view id);

}  // namespace vorsaline::models
