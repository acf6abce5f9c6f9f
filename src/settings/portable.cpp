/*
 * Decides from the files beside the executable whether data is kept there, and publishes the
 * answer through an atomic pointer that readers load without a lock. app_data_dir tries that
 * folder first, then the XDG and home locations. init_portable_marker therefore has to run before
 * the first path lookup, or that lookup gets the normal folder.
 */
#include "src/settings/portable.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "src/base/file_util.h"
#include "src/base/text.h"

namespace vorsaline::portable {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view magic = "Keffa Portable Mode";
constexpr std::string_view app_identifier = "com.tollmere.vorsaline";

// Null means normal mode or not decided yet. The path is never freed or replaced, so a loaded
// pointer stays valid.
std::atomic<const fs::path*> computed{nullptr};
std::once_flag computed_once;

}  // namespace

std::optional<fs::path> compute_portable_dir(const fs::path& exe_path) {
  if (!exe_path.has_parent_path()) return std::nullopt;
  const fs::path folder = exe_path.parent_path();
  const fs::path marker = folder / "portable";
  const fs::path data = folder / "Data";
  std::error_code ec;

  auto text = read_file(marker, 4096);
  // A marker without the magic text counts only when Data already exists beside it; an empty
  // "portable" file alone leaves normal mode.
  if (!text || !trim_ascii_space(*text).starts_with(magic)) {
    if (!fs::exists(marker, ec)) return std::nullopt;
    if (!fs::exists(data, ec)) return std::nullopt;
    std::fputs("[portable] upgrading legacy empty marker to magic string\n", stderr);
    (void)write_file_atomic(marker, magic, 0644);
  }
  // Giving up here comes before HF_HOME is touched, so normal mode keeps its environment.
  if (!fs::exists(data, ec) && !ensure_private_dir(data)) return std::nullopt;
  const fs::path hf_home = data / "huggingface";
  setenv("HF_HOME", hf_home.c_str(), 1);
  std::fprintf(stderr, "[portable] data dir: %s\n", data.c_str());
  std::fprintf(stderr, "[portable] Hugging Face home: %s\n", hf_home.c_str());
  return data;
}

void init_portable_marker() {
  std::call_once(computed_once, [] {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    // The release store pairs with the acquire load in portable_data_dir, so a reader that sees
    // the pointer also sees the finished path.
    if (auto dir = compute_portable_dir(exe)) computed.store(new fs::path(std::move(*dir)), std::memory_order_release);
  });
}

std::optional<fs::path> portable_data_dir() {
  const fs::path* dir = computed.load(std::memory_order_acquire);
  if (!dir) return std::nullopt;
  return *dir;
}

Result<fs::path> app_data_dir() {
  if (auto dir = portable_data_dir()) return *dir;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is passed over, and HOME is tried next.
  if (data_home && *data_home == '/') return fs::path(data_home) / app_identifier;
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return fs::path(home) / ".local" / "share" / app_identifier;
  return fail("could not determine the application data folder: neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace vorsaline::portable
