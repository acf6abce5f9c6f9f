#pragma once
// Watched folders: every 10 s the scanner lists each enabled folder of the settings (not its
// subfolders), waits until a media file has stopped changing for one pass and hands every such file
// without a transcript beside it to the media queue, in the folder's format. A file it handed over
// is offered again only once it changed, or once the transcript its job wrote has gone.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.h"
#include "src/base/scheduler.h"
#include "src/ipc/dispatcher.h"
#include "src/media_queue.h"
#include "src/settings/records.h"
#include "src/settings/settings_store.h"

namespace vorsaline::watched_folders {

inline constexpr std::string_view kTarget = "keffa_app_lib::watched_folders";
inline constexpr std::chrono::seconds kScanPeriod{10};

// A name with an extension (after the last "." that is not the first character) that is one of the
// sixteen audio and video extensions, in any case.
bool is_media_file_name(std::string_view name);

// The scanner's memory of the folders, private to the pass that runs it.
class Scanner {
 public:
  // One pass over the folders in list order; what it offers goes to the queue.
  void pass(const std::vector<settings::WatchedFolder>& folders, media_queue::MediaQueue& queue);

 private:
  struct Stamp {
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct FolderMemory {
    // The media files of the last listing.
    std::map<std::filesystem::path, Stamp> snapshot;
    // The files handed to the queue, as they were then; kept while they stay so and have no
    // transcript beside them.
    std::map<std::filesystem::path, Stamp> offered;
  };
  std::map<std::string, FolderMemory, std::less<>> folders_;
};

// Starts the passes on the scheduler, every kScanPeriod of its clock counted from the end of the
// last pass, each over the folders `folders` answers then; they end with the scheduler.
Scheduler::TimerId watched_folders_scanner(Scheduler& scheduler, std::shared_ptr<media_queue::MediaQueue> queue,
                                           std::function<std::vector<settings::WatchedFolder>()> folders);

// `update_watched_folders`: replaces the settings' list; the next pass reads it.
Status register_watched_folder_commands(ipc::Dispatcher& dispatcher, settings::SettingsStore& store);

}  // namespace vorsaline::watched_folders
