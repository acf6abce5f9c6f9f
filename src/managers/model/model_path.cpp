#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "src/managers/model/model_manager.h"

namespace vorsaline::models {
namespace fs = std::filesystem;

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

fs::path partial_of(const fs::path& p) { return fs::path(p.string() + ".partial"); }

}  // namespace

Result<fs::path> ModelManager::get_model_path(std::string_view id) {
  auto info = get_model_info(id);
  if (!info) return fail(model_not_found_error(id));
  if (!info->is_downloaded) return fail(fmt::format("Model not available: {}", id));
  if (info->is_downloading) return fail(fmt::format("Model is currently downloading: {}", id));
  const fs::path in_models = (is_bundled(id) ? *bundled_models_dir() : models_dir()) / info->filename;
  if (const auto* hf = info->hugging_face()) {
    auto cached = find_in_hf_cache(hf->repo_id, hf->revision, info->filename);
    if (!cached && hf->revision != "main") cached = find_in_hf_cache(hf->repo_id, "main", info->filename);
    if (cached) return *cached;
    if (!present(in_models)) {
      remove_vanished_model(id);
      return fail(fmt::format("Complete model file not found in HF cache or models dir: {}", id));
    }
    std::error_code ec;
    fs::remove(partial_of(in_models), ec);
    return in_models;
  }
  std::error_code ec;
  if (info->is_directory) {
    if (!fs::is_directory(in_models, ec)) {
      remove_vanished_model(id);
      return fail(fmt::format("Complete model directory not found: {}", id));
    }
    if (present(partial_of(in_models))) return fail(fmt::format("Model directory is incomplete: {}", id));
    return in_models;
  }
  if (!present(in_models)) {
    remove_vanished_model(id);
    return fail(fmt::format("Complete model file not found: {}", id));
  }
  if (present(partial_of(in_models))) return fail(fmt::format("Model file is incomplete: {}", id));
  return in_models;
}

}  // namespace vorsaline::models
