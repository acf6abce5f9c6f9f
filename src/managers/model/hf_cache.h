#pragma once
// The shared model-hub cache as other tools lay it out: "models--<org>--<name>" repository folders
// holding refs/<ref> (a commit hash) and snapshots/<commit>/<file>. Every path built from what a
// folder or a refs file says is checked to stay inside its repository folder, so a crafted refs
// file or a symlink never makes the program read (or later delete) anything outside the cache.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vorsaline::models {

// $HF_HOME/hub when HF_HOME is set and valid UTF-8, else ~/.cache/huggingface/hub; none without a
// home folder.
std::optional<std::filesystem::path> hf_cache_root();

// "models--" + the repository id with every "/" written as "--".
std::string hf_repo_folder_name(std::string_view repo_id);

// The repository folder under the root when it is (or would be) a direct child of the root once
// symlinks are resolved; none for an id that would leave it.
std::optional<std::filesystem::path> hf_repo_dir(const std::filesystem::path& root, std::string_view repo_id);

// The commit a ref names: refs/<ref> read as text and trimmed. None when the ref is not a plain
// relative name, the file is missing, leads outside the repository or does not hold a commit hash.
std::optional<std::string> hf_read_ref(const std::filesystem::path& repo_dir, std::string_view ref);

// True for a file name inside a repository that has no absolute part, no "." or ".." part and no NUL.
bool is_safe_repo_path(std::string_view name);

// snapshots/<commit of revision>/<file> when something exists there inside the repository folder.
std::optional<std::filesystem::path> find_in_hf_cache(const std::filesystem::path& root, std::string_view repo_id,
                                                      std::string_view revision, std::string_view file_name);

}  // namespace vorsaline::models
