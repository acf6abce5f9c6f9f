#include "src/managers/model/model_manager.h"

#include <unistd.h>

#include <system_error>

#include <fmt/format.h>

#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "src/catalog/catalog.h"
#include "src/managers/model/hf_cache.h"
#include "src/managers/model/log_target.h"
#include "src/settings/portable.h"
#include "src/settings/settings_store.h"

namespace vorsaline::models {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLegacyModel = "ggml-small.bin";

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Copies through a temporary beside the target, so an interrupted copy never leaves a partial
// model under the final name (which a later start would take as present).
Status copy_into_place(const fs::path& from, const fs::path& to) {
  fs::path temp = to;
  temp += ".copying";
  std::error_code ec;
  fs::copy_file(from, temp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(temp, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(ec.message());
  }
  return {};
}

// The single-file GigaAM download becomes the folder layout. A failure is logged and start-up goes
// on; the vocabulary is checked first so the model is never moved without it.
void migrate_gigaam(const fs::path& models_dir, const ModelManagerEnv& env) {
  fs::path old_file = models_dir / "giga-am-v3.int8.onnx";
  fs::path new_dir = models_dir / "giga-am-v3-int8";
  if (!path_exists(old_file) || path_exists(new_dir)) return;
  log::info(kTarget, "Migrating GigaAM from single-file to directory format");
  auto vocab = env.resolve_resource("resources/models/gigaam_vocab.txt");
  if (!vocab) {
    log::error(kTarget, "Failed to resolve GigaAM vocab path: {}", vocab.error());
    return;
  }
  log::info(kTarget, "Resolved vocab path: {} (exists: {})", vocab->string(), path_exists(*vocab));
  log::info(kTarget, "Old file: {} (exists: {})", old_file.string(), path_exists(old_file));
  log::info(kTarget, "New dir: {} (exists: {})", new_dir.string(), path_exists(new_dir));
  if (!path_exists(*vocab)) {
    log::error(kTarget, "GigaAM migration skipped: the vocabulary {} is missing", vocab->string());
    return;
  }
  std::error_code ec;
  fs::create_directories(new_dir, ec);
  if (!ec) fs::rename(old_file, new_dir / "model.int8.onnx", ec);
  if (ec) {
    log::error(kTarget, "GigaAM migration failed: {}", ec.message());
    return;
  }
  if (auto st = copy_into_place(*vocab, new_dir / "vocab.txt"); !st) {
    log::error(kTarget, "GigaAM migration failed: {}", st.error());
    return;
  }
  fs::remove(models_dir / "giga-am-v3.int8.onnx.partial", ec);
  log::info(kTarget, "GigaAM migration complete");
}

// Removes one snapshot entry of the shared cache and, when no other snapshot entry links to it, the
// blob it links to (with the blob's lock file). Never more: other files of the repository may
// belong to other tools. Failures are ignored; answers whether anything was deleted.
bool delete_cache_file(const fs::path& repo_dir, const fs::path& entry) {
  std::error_code ec;
  bool deleted = false;
  const fs::path blobs = fs::weakly_canonical(repo_dir / "blobs", ec);
  if (fs::is_symlink(fs::symlink_status(entry, ec))) {
    fs::path blob = fs::canonical(entry, ec);
    if (!ec && blob.parent_path() == blobs) {
      bool shared = false;
      for (auto it = fs::recursive_directory_iterator(repo_dir / "snapshots", ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code other_ec;
        if (it->path() == entry || !it->is_symlink(other_ec)) continue;
        if (fs::canonical(it->path(), other_ec) == blob && !other_ec) shared = true;
      }
      if (!shared) {
        log::info(kTarget, "Deleting HF cache blob at: {}", blob.string());
        deleted = fs::remove(blob, ec) || deleted;
        fs::path lock = blob;
        lock += ".lock";
        fs::remove(lock, ec);
      }
    }
  }
  log::info(kTarget, "Deleting HF cache file at: {}", entry.string());
  deleted = fs::remove(entry, ec) || deleted;
  return deleted;
}

// Deletes a file of the models folder when it exists; a failed test counts as absence.
Result<bool> delete_if_present(const fs::path& path, std::string_view line) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return false;
  log::info(kTarget, fmt::runtime(line), path.string());
  fs::remove(path, ec);
  if (ec) return fail(ec.message());
  return true;
}

}  // namespace

std::string model_not_found_error(std::string_view id) { return fmt::format("Model not found: {}", id); }

ModelManagerEnv default_model_manager_env(
    ipc::EventSink* events, bool read_only,
    std::function<Result<std::filesystem::path>(std::string_view relative)> resolve_resource) {
  ModelManagerEnv env;
  env.app_data_dir = [] { return portable::app_data_dir(); };
  env.resolve_resource = std::move(resolve_resource);
  env.get_settings = [] { return settings::get_settings(); };
  env.update_settings = [](const std::function<void(settings::AppSettings&)>& change) {
    if (auto st = settings::update_settings(change); !st) log::warn(kTarget, "Failed to save settings: {}", st.error());
  };
  env.hf_cache_root = hf_cache_root();
  env.events = events;
  env.read_only = read_only;
  return env;
}

Result<std::shared_ptr<ModelManager>> ModelManager::create(ModelManagerEnv env) {
  auto data = env.app_data_dir();
  if (!data) return fail(fmt::format("Failed to get app data dir: {}", data.error()));
  fs::path models_dir = *data / "models";
  if (!env.read_only && !path_exists(models_dir)) {
    if (auto st = ensure_private_dir(models_dir); !st) return fail(st.error());
  }
  Registry registry;
  std::size_t seeded = 0;
  for (const auto& entry : catalog::catalog_entries()) {
    if (registry.contains(entry.id)) continue;
    registry.emplace(entry.id, catalog_model_info(entry, entry.default_file(), {}));
    ++seeded;
  }
  log::info(kTarget, "Seeded {} catalog model(s) into the registry", seeded);
  if (auto st = discover_models_dir(models_dir, registry); !st)
    log::warn(kTarget, "Failed to discover custom models: {}", st.error());
  // The shipped models come after the user's own, so a model of the same name in the models
  // folder is the one used.
  std::optional<fs::path> bundled_dir;
  std::set<std::string> bundled;
  if (auto shipped = env.resolve_resource ? env.resolve_resource("resources/models") : fail("no resources");
      shipped && fs::is_directory(*shipped)) {
    bundled_dir = *shipped;
    Registry found;
    if (auto st = discover_models_dir(*shipped, found); !st)
      log::warn(kTarget, "Failed to discover the bundled models in {}: {}", shipped->string(), st.error());
    for (auto& [id, row] : found) {
      if (!row.is_custom || registry.contains(id)) continue;
      log::info(kTarget, "Bundled model: {} ({})", id, (*shipped / row.filename).string());
      bundled.insert(id);
      registry.emplace(id, std::move(row));
    }
  }
  discover_hf_cache(env.hf_cache_root, registry);

  std::shared_ptr<ModelManager> manager(new ModelManager(std::move(env)));
  manager->models_dir_ = models_dir;
  manager->bundled_dir_ = std::move(bundled_dir);
  manager->bundled_ = std::move(bundled);
  manager->available_models_ = std::move(registry);
  const ModelManagerEnv& e = manager->env_;

  if (!e.read_only) {
    if (auto shipped = e.resolve_resource(fmt::format("resources/models/{}", kLegacyModel));
        shipped && path_exists(*shipped) && !path_exists(models_dir / kLegacyModel)) {
      log::info(kTarget, "Migrating bundled model {} to user directory", kLegacyModel);
      if (auto st = copy_into_place(*shipped, models_dir / kLegacyModel); !st) return fail(st.error());
      log::info(kTarget, "Successfully migrated {}", kLegacyModel);
    }
    migrate_gigaam(models_dir, e);
  }
  manager->refresh_download_status();
  manager->auto_select_model();
  return manager;
}

std::optional<ModelInfo> ModelManager::get_model_info(std::string_view id) const {
  std::lock_guard lock(registry_mutex_);
  auto it = available_models_.find(std::string(id));
  if (it == available_models_.end()) return std::nullopt;
  return it->second;
}

std::vector<ModelInfo> ModelManager::get_available_models() const {
  std::vector<ModelInfo> rows;
  {
    std::lock_guard lock(registry_mutex_);
    rows.reserve(available_models_.size());
    for (const auto& [id, row] : available_models_) rows.push_back(row);
  }
  sort_for_display(rows);
  return rows;
}

void ModelManager::update_model_capabilities(std::string_view id, bool supports_streaming, bool supports_translation,
                                             bool supports_language_detection, std::vector<std::string> languages) {
  auto normalized = normalize_languages(std::move(languages));
  std::lock_guard lock(registry_mutex_);
  auto it = available_models_.find(std::string(id));
  if (it == available_models_.end()) return;
  ModelInfo& row = it->second;
  row.supports_streaming = supports_streaming;
  row.supports_translation = supports_translation;
  row.supports_language_detection = supports_language_detection;
  if (!normalized.empty()) {
    row.supports_language_selection = normalized.size() != 1;
    row.supported_languages = std::move(normalized);
  }
}

std::optional<fs::path> ModelManager::find_in_hf_cache(std::string_view repo_id, std::string_view revision,
                                                       std::string_view file_name) const {
  if (!env_.hf_cache_root) return std::nullopt;
  return models::find_in_hf_cache(*env_.hf_cache_root, repo_id, revision, file_name);
}

bool ModelManager::is_bundled(std::string_view id) const { return bundled_.contains(std::string(id)); }

const fs::path& ModelManager::folder_of(const std::string& id) const {
  return bundled_dir_ && bundled_.contains(id) ? *bundled_dir_ : models_dir_;
}

void ModelManager::refresh_download_status() {
  std::set<std::string> downloading;
  {
    std::lock_guard lock(*cancel_mutex_);
    for (const auto& [id, token] : *cancel_tokens_) downloading.insert(id);
  }
  std::lock_guard lock(registry_mutex_);
  std::vector<std::string> removable;
  for (auto& [id, row] : available_models_) {
    // A file name that is not a plain relative name never reaches the file system.
    bool safe_name = is_safe_repo_path(row.filename);
    fs::path local = folder_of(id) / row.filename;
    std::error_code ec;
    if (const auto* hf = row.hugging_face()) {
      bool cached = find_in_hf_cache(hf->repo_id, hf->revision, row.filename).has_value() ||
                    (hf->revision != "main" && find_in_hf_cache(hf->repo_id, "main", row.filename).has_value());
      row.is_downloaded = cached || (safe_name && fs::exists(local, ec));
    } else if (!row.is_directory) {
      row.is_downloaded = safe_name && fs::exists(local, ec);
    } else {
      bool extracting;
      {
        std::lock_guard extract_lock(*extracting_mutex_);
        extracting = extracting_->contains(id);
      }
      fs::path extraction = models_dir_ / (row.filename + ".extracting");
      if (safe_name && !env_.read_only && !extracting && fs::exists(extraction, ec)) {
        log::warn(kTarget, "Cleaning up interrupted extraction for model: {}", id);
        fs::remove_all(extraction, ec);
      }
      row.is_downloaded = safe_name && fs::is_directory(local, ec);
    }
    row.is_downloading = false;
    fs::path partial = models_dir_ / (row.filename + ".partial");
    std::uint64_t partial_size = safe_name && fs::exists(partial, ec) ? fs::file_size(partial, ec) : 0;
    row.partial_size = ec ? 0 : partial_size;
    const auto* hf = row.hugging_face();
    bool discovered = row.is_custom || (hf && catalog::is_non_default_quant(hf->repo_id, row.filename));
    if (!row.is_downloaded && !downloading.contains(id) && discovered) removable.push_back(id);
  }
  for (const auto& id : removable) available_models_.erase(id);
}

void ModelManager::remove_vanished_model(std::string_view model_id) {
  std::string id(model_id);
  bool removed;
  {
    std::lock_guard lock(registry_mutex_);
    auto it = available_models_.find(id);
    if (it == available_models_.end()) return;
    const auto* hf = it->second.hugging_face();
    removed = it->second.is_custom || (hf && catalog::is_non_default_quant(hf->repo_id, it->second.filename));
    if (removed) available_models_.erase(it);
    else it->second.is_downloaded = false;
  }
  if (removed) log::info(kTarget, "Removing vanished discovered model '{}'", id);
  else log::info(kTarget, "Marking model '{}' as unavailable on disk", id);
  emit_models_updated();
}

void ModelManager::auto_select_model() {
  // The headless run never writes the settings.
  if (env_.read_only) return;
  settings::AppSettings s = env_.get_settings();
  if (!s.selected_model.empty()) {
    bool available;
    {
      std::lock_guard lock(registry_mutex_);
      auto it = available_models_.find(s.selected_model);
      available = it != available_models_.end() && it->second.is_downloaded;
    }
    if (!available) {
      log::info(kTarget, "Selected model '{}' is not available on disk; clearing selection", s.selected_model);
      s.selected_model.clear();
      env_.update_settings([](settings::AppSettings& stored) { stored.selected_model.clear(); });
    }
  }
  if (!s.onboarding_completed) {
    log::debug(kTarget, "Skipping model auto-selection until onboarding is complete");
    return;
  }
  if (!s.selected_model.empty()) return;
  for (const auto& row : get_available_models()) {
    if (!row.is_downloaded) continue;
    log::info(kTarget, "Auto-selecting model: {} ({})", row.id, row.name);
    env_.update_settings([&](settings::AppSettings& stored) { stored.selected_model = row.id; });
    log::info(kTarget, "Successfully auto-selected model: {}", row.id);
    return;
  }
}

void ModelManager::rescan_task() {
  if (rescan_in_progress_->exchange(true)) {
    log::debug(kTarget, "Model rescan already in progress; skipping");
    return;
  }
  struct Reset {
    std::atomic<bool>& flag;
    ~Reset() { flag.store(false); }
  } reset{*rescan_in_progress_};
  Registry copy;
  {
    std::lock_guard lock(registry_mutex_);
    copy = available_models_;
  }
  if (auto st = discover_models_dir(models_dir_, copy); !st)
    log::warn(kTarget, "Rescan: failed to discover custom models: {}", st.error());
  discover_hf_cache(env_.hf_cache_root, copy);
  std::size_t added = 0;
  {
    std::lock_guard lock(registry_mutex_);
    for (auto& [id, row] : copy)
      if (available_models_.emplace(id, std::move(row)).second) ++added;
  }
  refresh_download_status();
  auto_select_model();
  if (added != 0) log::info(kTarget, "Model rescan discovered {} new model(s)", added);
  emit_models_updated();
}

void ModelManager::set_downloading(std::string_view id, bool downloading) {
  std::lock_guard lock(registry_mutex_);
  if (auto it = available_models_.find(std::string(id)); it != available_models_.end())
    it->second.is_downloading = downloading;
}

std::shared_ptr<CancelToken> ModelManager::begin_download(std::string_view id) {
  set_downloading(id, true);
  auto token = std::make_shared<CancelToken>(false);
  std::lock_guard lock(*cancel_mutex_);
  (*cancel_tokens_)[std::string(id)] = token;
  return token;
}

void ModelManager::remove_download_token(std::string_view id) {
  std::lock_guard lock(*cancel_mutex_);
  cancel_tokens_->erase(std::string(id));
}

void ModelManager::mark_downloaded(std::string_view id) {
  std::lock_guard lock(registry_mutex_);
  if (auto it = available_models_.find(std::string(id)); it != available_models_.end()) {
    it->second.is_downloaded = true;
    it->second.is_downloading = false;
    it->second.partial_size = 0;
  }
}

void ModelManager::cancel_download(std::string_view id) {
  log::debug(kTarget, "ModelManager: cancel_download called for: {}", id);
  {
    std::lock_guard lock(*cancel_mutex_);
    if (auto it = cancel_tokens_->find(std::string(id)); it != cancel_tokens_->end()) {
      it->second->store(true);
      log::info(kTarget, "Cancellation token triggered for: {}", id);
    } else {
      log::warn(kTarget, "No active download found for: {}", id);
    }
  }
  set_downloading(id, false);
  refresh_download_status();
  if (env_.events) env_.events->emit("model-download-cancelled", Json(std::string(id)));
  log::info(kTarget, "Download cancellation initiated for: {}", id);
}

Status ModelManager::delete_model(std::string_view id) {
  log::debug(kTarget, "ModelManager: delete_model called for: {}", id);
  auto info = get_model_info(id);
  if (!info) return fail(model_not_found_error(id));
  log::debug(kTarget, "ModelManager: Found model info: {}", to_json(*info).dump());
  if (is_bundled(id)) return fail(fmt::format("Model {} is shipped with the program and cannot be deleted", id));
  // A file name that is not a plain relative name never reaches the file system.
  const bool safe_name = is_safe_repo_path(info->filename);
  const fs::path model_path = models_dir_ / info->filename;
  const fs::path partial_path = models_dir_ / (info->filename + ".partial");
  bool deleted = false;
  if (const auto* hf = info->hugging_face()) {
    const bool side_quant = catalog::is_non_default_quant(hf->repo_id, info->filename);
    auto found = find_in_hf_cache(hf->repo_id, hf->revision, info->filename);
    if (!found && hf->revision != "main") found = find_in_hf_cache(hf->repo_id, "main", info->filename);
    if (found && env_.hf_cache_root) {
      if (auto repo = hf_repo_dir(*env_.hf_cache_root, hf->repo_id)) deleted = delete_cache_file(*repo, *found);
    }
    if (safe_name) {
      for (const auto& path : {model_path, partial_path}) {
        auto removed = delete_if_present(path, "Deleting model file at: {}");
        if (!removed) return fail(removed.error());
        deleted = deleted || *removed;
      }
    }
    if (!deleted) log::debug(kTarget, "ModelManager: no HF cache/model files found on disk for {}; clearing stale entry", id);
    if (side_quant) {
      std::lock_guard lock(registry_mutex_);
      available_models_.erase(std::string(id));
    }
    refresh_download_status();
  } else {
    log::debug(kTarget, "ModelManager: Model path: {}", model_path.string());
    log::debug(kTarget, "ModelManager: Partial path: {}", partial_path.string());
    std::error_code ec;
    if (safe_name && !info->is_directory && fs::exists(fs::symlink_status(model_path, ec))) {
      log::info(kTarget, "Deleting model file at: {}", model_path.string());
      fs::remove(model_path, ec);
      if (ec) return fail(ec.message());
      log::info(kTarget, "Model file deleted successfully");
      deleted = true;
    } else if (safe_name && info->is_directory && fs::is_directory(fs::symlink_status(model_path, ec))) {
      log::info(kTarget, "Deleting model directory at: {}", model_path.string());
      fs::remove_all(model_path, ec);
      if (ec) return fail(ec.message());
      log::info(kTarget, "Model directory deleted successfully");
      deleted = true;
    }
    if (safe_name && fs::exists(fs::symlink_status(partial_path, ec))) {
      log::info(kTarget, "Deleting partial file at: {}", partial_path.string());
      fs::remove(partial_path, ec);
      if (ec) return fail(ec.message());
      log::info(kTarget, "Partial file deleted successfully");
    } else if (!deleted) {
      log::debug(kTarget, "ModelManager: no files found on disk for {}; clearing stale entry", id);
    }
    if (!info->is_custom) {
      refresh_download_status();
      log::debug(kTarget, "ModelManager: download status updated");
    } else {
      std::lock_guard lock(registry_mutex_);
      available_models_.erase(std::string(id));
      log::debug(kTarget, "ModelManager: removed custom model from available models");
    }
  }
  if (env_.events) env_.events->emit("model-deleted", Json(std::string(id)));
  return {};
}

void ModelManager::emit_models_updated() const {
  if (env_.events) env_.events->emit("models-updated", Json(nullptr));
}

}  // namespace vorsaline::models
