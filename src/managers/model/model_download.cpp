/*
 * Installs a model from a URL: the bytes go to a partial file, which is then renamed into place or
 * unpacked into a side folder that is renamed in turn. The final path is filled only by a rename,
 * and for that reason download_url_model can take its mere existence as proof of a finished
 * install. While an archive is unpacked, the model's id is in the manager's set of extracting
 * models, which is changed under its mutex.
 */
#include "src/managers/model/model_download.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/managers/model/archive_extract.h"
#include "src/managers/model/download_verification.h"
#include "src/managers/model/hf_cache.h"
#include "src/managers/model/log_target.h"
#include "src/managers/model/resumable_download.h"

namespace vorsaline::models {
namespace fs = std::filesystem;
namespace {

// For clean-up whose failure must not hide the result being reported. A missing path is not an
// error for remove_all.
void remove_tree_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

void set_extracting(ModelManager& manager, std::string_view id, bool extracting) {
  // Held only for the change to the set, so it is free again before the caller sends an event.
  std::lock_guard lock(*manager.extracting_models_mutex());
  if (extracting) manager.extracting_models()->insert(std::string(id));
  else manager.extracting_models()->erase(std::string(id));
}

// Removes whatever is at path (a failed test counts as absence).
Status remove_existing(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at a link itself, so a dangling link counts as present and is removed;
  // remove_all deletes the link, not its target.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};
  fs::remove_all(path, ec);
  if (ec) return fail(ec.message());
  return {};
}

}  // namespace

Status extract_directory_model(ModelManager& manager, std::string_view id, const fs::path& partial_path,
                               const fs::path& extraction_path, const fs::path& model_path) {
  ipc::EventSink* events = manager.events();
  set_extracting(manager, id, true);
  emit_model_event(events, "model-extraction-started", id);
  log::info(kTarget, "Extracting archive for directory-based model: {}", id);
  // Leftovers of an interrupted extraction would mix with the new files and could change the
  // folder count below.
  remove_tree_quietly(extraction_path);
  std::error_code ec;
  fs::create_directories(extraction_path, ec);
  if (ec) return fail(ec.message());
  if (auto st = extract_tar_gz(partial_path, extraction_path); !st) {
    std::string error = fmt::format("Failed to extract archive: {}", st.error());
    remove_tree_quietly(extraction_path);
    // The archive goes too, so a later download starts afresh instead of resuming a file that
    // cannot be unpacked.
    remove_tree_quietly(partial_path);
    set_extracting(manager, id, false);
    emit_model_error(events, "model-extraction-failed", id, error);
    return fail(error);
  }
  std::vector<fs::path> folders;
  auto it = fs::directory_iterator(extraction_path, ec);
  if (ec) return fail(ec.message());
  // A failed increment turns the iterator into the end iterator, so the loop may stop without
  // reaching the break; the error is therefore tested again after it.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Only real folders count; a link to a folder does not.
    if (it->symlink_status(entry_ec).type() == fs::file_type::directory && !entry_ec) folders.push_back(it->path());
  }
  if (ec) return fail(ec.message());
  // Must come before the renames, since a folder cannot be renamed onto one that has content.
  if (auto st = remove_existing(model_path); !st) return st;
  // A single top folder is taken as a wrapper: an archive holding m/weights ends as
  // model_path/weights. Files beside that folder are deleted with the extraction folder. With no
  // folder or several, the whole extraction folder becomes the model.
  if (folders.size() == 1) {
    fs::rename(folders.front(), model_path, ec);
    if (ec) return fail(ec.message());
    remove_tree_quietly(extraction_path);
  } else {
    fs::rename(extraction_path, model_path, ec);
    if (ec) return fail(ec.message());
  }
  log::info(kTarget, "Successfully extracted archive for model: {}", id);
  set_extracting(manager, id, false);
  emit_model_event(events, "model-extraction-completed", id);
  remove_tree_quietly(partial_path);
  return {};
}

Status download_url_model(ModelManager& manager, const ModelInfo& info) {
  const auto* source = std::get_if<UrlSource>(&info.source);
  if (!source) return fail("No download source for model");
  // The file name becomes a path in the models folder: only a plain name is accepted.
  if (!is_safe_repo_path(info.filename) || fs::path(info.filename).has_parent_path())
    return fail(fmt::format("the model file name {} cannot name a file in the models folder", info.filename));
  const fs::path model_path = manager.models_dir() / info.filename;
  const fs::path partial_path = manager.models_dir() / (info.filename + ".partial");
  const fs::path extraction_path = manager.models_dir() / (info.filename + ".extracting");
  std::error_code ec;
  // Any entry under the final name counts as installed, even a dangling link. A stale partial file
  // is dropped, and no completion event is sent.
  if (fs::exists(fs::symlink_status(model_path, ec))) {
    fs::remove(partial_path, ec);
    manager.refresh_download_status();
    return {};
  }
  auto token = manager.begin_download(info.id);
  DownloadGuard guard(manager, info.id);
  // No size is known in advance for a URL source, hence nullopt; the digest comes from the source
  // record.
  auto outcome = download_file_resumable(info.id, source->url, partial_path, std::nullopt, source->sha256,
                                         manager.events(), *token, manager.download_options().transfer);
  if (!outcome) return fail(outcome.error());
  // Cancelled is a successful outcome, so it has to be handled before the partial file is treated
  // as complete.
  if (*outcome == DownloadOutcome::Cancelled) {
    log::info("keffa_app_lib::commands::models", "Download cancelled for: {}", info.id);
    return {};
  }
  if (!info.is_directory) {
    // Both names lie in the models folder, so this moves a name and copies no data.
    fs::rename(partial_path, model_path, ec);
    if (ec) return fail(ec.message());
  } else if (auto st = extract_directory_model(manager, info.id, partial_path, extraction_path, model_path); !st) {
    return st;
  }
  // Reached only with the model in place; the event follows the status changes so that listeners
  // see them.
  guard.complete();
  manager.mark_downloaded(info.id);
  manager.remove_download_token(info.id);
  emit_model_event(manager.events(), "model-download-complete", info.id);
  log::info("keffa_app_lib::commands::models", "Successfully downloaded model {} to {}", info.id, model_path.string());
  return {};
}

}  // namespace vorsaline::models
