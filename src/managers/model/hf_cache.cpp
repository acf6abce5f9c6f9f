/*
 * Turns repository ids, refs and file names into paths of the shared hub cache and answers none
 * for those that would leave their repository folder. find_in_hf_cache chains the steps:
 * hf_repo_dir gives the folder, hf_read_ref turns the revision into a commit, and the snapshot
 * entry is then looked up on disk. Names are checked as text before they become paths, and paths
 * are checked again on disk because a symlink can lead elsewhere.
 */
#include "src/managers/model/hf_cache.h"

#include <cstdlib>
#include <system_error>

#include "src/base/file_util.h"
#include "src/base/text.h"

namespace vorsaline::models {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kMaxRefBytes = 4096;

bool is_commit_hash(std::string_view s) {
  if (s.size() != 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::optional<fs::path> hf_cache_root() {
  if (const char* hf = std::getenv("HF_HOME"); hf && is_valid_utf8(hf)) return fs::path(hf) / "hub";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".cache" / "huggingface" / "hub";
  return std::nullopt;
}

// For example "org/name" becomes "models--org--name", a single folder name.
std::string hf_repo_folder_name(std::string_view repo_id) {
  std::string out = "models--";
  for (char c : repo_id) {
    if (c == '/') out += "--";
    else out += c;
  }
  return out;
}

bool is_safe_repo_path(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  fs::path p(name);
  if (p.is_absolute()) return false;
  // Compares whole parts: "a/../b" is refused, while "a..b" is one ordinary name and passes.
  for (const auto& part : p) {
    if (part == "." || part == "..") return false;
  }
  return true;
}

std::optional<fs::path> hf_repo_dir(const fs::path& root, std::string_view repo_id) {
  std::string folder = hf_repo_folder_name(repo_id);
  if (!is_safe_repo_path(folder) || folder.find('/') != std::string::npos) return std::nullopt;
  std::error_code ec;
  // The weak form accepts a folder that does not exist yet, which a first download needs.
  fs::path real_root = fs::weakly_canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path dir = root / folder;
  fs::path real_dir = fs::weakly_canonical(dir, ec);
  if (ec || real_dir.parent_path() != real_root) return std::nullopt;
  return dir;
}

std::optional<std::string> hf_read_ref(const fs::path& repo_dir, std::string_view ref) {
  if (!is_safe_repo_path(ref)) return std::nullopt;
  fs::path file = repo_dir / "refs" / fs::path(ref);
  if (!is_within(repo_dir, file)) return std::nullopt;
  auto text = read_file(file, kMaxRefBytes);
  if (!text) return std::nullopt;
  std::string_view commit = trim_ascii_space(*text);
  if (!is_commit_hash(commit)) return std::nullopt;
  return std::string(commit);
}

std::optional<fs::path> find_in_hf_cache(const fs::path& root, std::string_view repo_id, std::string_view revision,
                                         std::string_view file_name) {
  if (!is_safe_repo_path(file_name)) return std::nullopt;
  auto repo = hf_repo_dir(root, repo_id);
  if (!repo) return std::nullopt;
  auto commit = hf_read_ref(*repo, revision);
  if (!commit) return std::nullopt;
  fs::path candidate = *repo / "snapshots" / *commit / fs::path(file_name);
  std::error_code ec;
  // exists follows symlinks, so a snapshot link whose blob is gone counts as absent.
  if (!fs::exists(candidate, ec) || !is_within(*repo, candidate)) return std::nullopt;
  return candidate;
}

}  // namespace vorsaline::models
