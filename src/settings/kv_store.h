#pragma once
// A JSON key-value file kept in memory: one store per path, sets visible at once to every later
// get, the whole file saved atomically shortly after the last change (and at flush). A file that
// cannot be parsed is renamed aside, never overwritten.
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

  // The store of that file (a relative path is placed in the application data folder; without one
  // the store lives in memory only); the same path always gives the same store.
  static std::shared_ptr<KvStore> open(const std::filesystem::path& path);
  // Saves every open store that has unsaved changes: at exit and at the end of a headless run.
  static void flush_all();

  // A store of its own, not shared through open(); for tests and tools. An empty path keeps
  // everything in memory.
  explicit KvStore(std::filesystem::path path, std::chrono::milliseconds debounce = default_debounce);
  ~KvStore();
  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::optional<Json> get(const std::string& key) const;
  void set(const std::string& key, Json value);
  // Saves now when anything is unsaved; answers whether the file holds the store's content.
  bool flush();

 private:
  void load();
  bool save();
  void run_saver();

  const std::filesystem::path path_;
  const std::chrono::milliseconds debounce_;
  std::mutex save_mutex_;  // one save at a time, so an older snapshot never lands after a newer one
  mutable std::mutex mutex_;  // taken after save_mutex_ when both are needed
  std::condition_variable changed_;
  Json doc_ = Json::object();
  bool dirty_ = false;
  bool writable_ = true;  // false when the file could neither be read nor set aside
  bool stopping_ = false;
  std::uint64_t generation_ = 0;  // counts sets, so a save knows whether it caught the latest one
  std::chrono::steady_clock::time_point last_change_;
  std::thread saver_;
};

}  // namespace vorsaline
