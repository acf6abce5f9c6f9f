#include "src/watched_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "src/base/logging.h"
#include "src/base/record_codec.h"
#include "src/base/text.h"
#include "src/ipc/command_table.h"
#include "src/shortcut/setters.h"

namespace vorsaline::watched_folders {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 16> kMediaExtensions = {
    "mp3", "m4a", "aac", "wav", "aif", "aiff", "ogg", "wma", "mp4", "mov", "m4v", "mkv", "avi", "flac", "opus", "webm"};

// The plain transcript name beside the file: the numbered names the queue falls back on do not count.
bool has_transcript(const fs::path& file, TranscriptFormat format) {
  struct stat st{};
  return ::stat(media_queue::transcript_path(file, format).c_str(), &st) == 0;
}

}  // namespace

bool is_media_file_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string ext = ascii_lower(name.substr(dot + 1));
  return std::find(kMediaExtensions.begin(), kMediaExtensions.end(), ext) != kMediaExtensions.end();
}

void Scanner::pass(const std::vector<settings::WatchedFolder>& folders, media_queue::MediaQueue& queue) {
  if (folders.empty()) {
    folders_.clear();
    return;
  }
  // The last row of each source, to see which offered files got their transcript.
  std::map<std::string, media_queue::JobState, std::less<>> last_state;
  for (const auto& job : queue.state().jobs) last_state[job.source] = job.state;

  for (const auto& folder : folders) {
    if (!folder.enabled) continue;
    const TranscriptFormat format = media_queue::format_from_text(folder.format);
    FolderMemory previous;
    if (auto it = folders_.find(folder.path); it != folders_.end()) {
      previous = std::move(it->second);
      folders_.erase(it);
    }
    FolderMemory memory;
    std::vector<fs::path> candidates;
    // A relative folder would be looked for wherever the program happens to run.
    std::error_code ec;
    fs::directory_iterator it;
    if (folder.path.starts_with('/')) it = fs::directory_iterator(folder.path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path& path = it->path();
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (!is_media_file_name(path.filename().string())) continue;
      const Stamp stamp{static_cast<std::uintmax_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
      memory.snapshot[path] = stamp;
      auto before = previous.snapshot.find(path);
      if (before == previous.snapshot.end() || before->second != stamp) continue;
      // With its transcript beside it the file is done; once that is gone it may be offered again.
      if (has_transcript(path, format)) continue;
      const auto state = last_state.find(lossy_utf8(path.string()));
      const bool known = state != last_state.end();
      const auto offered = previous.offered.find(path);
      const bool offered_as_is = offered != previous.offered.end() && offered->second == stamp;
      if (offered_as_is) memory.offered.insert(*offered);
      // The queue has it already.
      if (known && (state->second == media_queue::JobState::waiting || state->second == media_queue::JobState::running))
        continue;
      // Handed to the queue as it is now: again only when its job wrote a transcript that has gone
      // since. One that failed, was stopped or was skipped by a stop waits until it changes, even
      // once its row was cleared or dropped, so neither a failing file nor a stopped folder is
      // queued again at every pass.
      if (offered_as_is && (!known || state->second != media_queue::JobState::done)) continue;
      memory.offered[path] = stamp;
      candidates.push_back(path);
    }
    folders_[folder.path] = std::move(memory);
    if (candidates.empty()) continue;
    std::sort(candidates.begin(), candidates.end());
    log::info(kTarget, "Watched folder {}: {} file(s) to transcribe", folder.path, candidates.size());
    std::vector<std::string> sources;
    sources.reserve(candidates.size());
    for (const auto& path : candidates) sources.push_back(lossy_utf8(path.string()));
    queue.enqueue(sources, format);
  }

  std::set<std::string, std::less<>> listed;
  for (const auto& folder : folders) listed.insert(folder.path);
  std::erase_if(folders_, [&](const auto& entry) { return !listed.contains(entry.first); });
}

Scheduler::TimerId watched_folders_scanner(Scheduler& scheduler, std::shared_ptr<media_queue::MediaQueue> queue,
                                           std::function<std::vector<settings::WatchedFolder>()> folders) {
  return scheduler.run_every(kScanPeriod, [scanner = std::make_shared<Scanner>(), queue = std::move(queue),
                                           folders = std::move(folders)] { scanner->pass(folders(), *queue); });
}

Status register_watched_folder_commands(ipc::Dispatcher& dispatcher, settings::SettingsStore& store) {
  return dispatcher.register_body(
      "update_watched_folders", {"WatchedFolder[]"}, "null", [&store](const ipc::CommandContext& c) -> Result<Json> {
        auto folders = codec::Codec<std::vector<settings::WatchedFolder>>::read(c.arg("folders"));
        if (!folders)
          return fail(fmt::format("invalid args `{}` for command `{}`: {}", ipc::camel_case("folders"),
                                  c.command().name, folders.error()));
        shortcut::store_setting(store, [&](settings::AppSettings& a) { a.watched_folders = std::move(*folders); });
        return Json(nullptr);
      });
}

}  // namespace vorsaline::watched_folders
