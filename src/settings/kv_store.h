#pragma once
// A JSON key-value file kept in memory: one store per path, sets visible at once to every later
// get, the whole file saved atomically shortly after the last change (and at flush). A file that
// cannot be parsed is renamed aside, never overwritten; one that cannot be read at all is left
// where it is and the store lives in memory.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "src/base/json_util.h"

namespace vorsaline {

class KvStore {
 public:
  static constexpr std::chrono::milliseconds default_debounce{100};

  // read_write saves changes and sets a damaged file aside; read_only (the headless run) reads the
  // file and never changes, renames or adds a file.
  enum class Access { read_write, read_only };

  // The store of that file (a relative path is placed in the application data folder; without one
  // the store lives in memory only); the same path always gives the same store, in the access of
  // its first opening.
  static std::shared_ptr<KvStore> open(const std::filesystem::path& path, Access access = Access::read_write);
  // Saves every open store that has unsaved changes: at exit and at the end of a headless run.
  static void flush_all();

  // A store of its own, not shared through open(); for tests and tools. An empty path keeps
  // everything in memory.
  explicit KvStore(std::filesystem::path path, std::chrono::milliseconds debounce = default_debounce,
                   Access access = Access::read_write);
  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool read_only() const { return access_ == Access::read_only; }
  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value);
  // Saves now when anything is unsaved; answers whether the file holds the store's content.
  bool flush();

  // Writes content beside the file as "{name}.corrupt-{unix ms}" (0600), where a damaged file
  // would be set aside, and answers its path. Refused by a store that never writes its file
  // (read-only, in memory, or over a file it could not use).
  Result<std::filesystem::path> keep_aside(std::string_view content) const;

 private:
  void load();
  bool save();
  void run_saver();
  std::filesystem::path aside_path() const;

  const std::filesystem::path path_;
  const std::chrono::milliseconds debounce_;
  const Access access_;
  std::mutex save_mutex_;  // one save at a time, so an older snapshot never lands after a newer one
  mutable std::mutex mutex_;  // taken after save_mutex_ when both are needed
  std::condition_variable changed_;
  Json doc_ = Json::object();
  bool dirty_ = false;
  bool writable_ = true;  // false when the file could not be read or set aside, and when read-only
  bool stopping_ = false;
  std::uint64_t generation_ = 0;  // counts sets, so a save knows whether it caught the latest one
  std::chrono::steady_clock::time_point last_change_;
  std::thread saver_;
};

}  // namespace vorsaline
