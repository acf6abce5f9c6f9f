/*
 * Builds the input files and the surroundings of a model manager. Model files are put together
 * byte by byte or written as text, and test_env then binds the manager's callbacks to folders the
 * test owns and to a shared CountingSettings. LogLines works apart from these, swapping the log
 * filter for its own lifetime. The event sink goes in as a bare pointer, so it has to outlive the
 * manager.
 */
#pragma once
// Shared helpers of the model tests: a GGUF byte writer for headers the test tool cannot write
// (hostile lengths, unknown types), a log recorder, an in-memory settings seam and the manager's
// environment over temporary folders.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/logging.h"
#include "src/managers/model/model_manager.h"
#include "tests/support/fixtures.h"

namespace vorsaline::testing {

// The pair count in the header is whatever the test states. Nothing compares it with the keys
// appended later, so a header can promise more than follows.
class GgufBytes {
 public:
  explicit GgufBytes(std::uint64_t pairs, std::uint32_t version = 3) {
    bytes_ = "GGUF";
    u32(version);
    u64(0);
    u64(pairs);
  }
  GgufBytes& u8(std::uint8_t v) { return raw(&v, 1); }
  GgufBytes& u16(std::uint16_t v) { return raw(&v, 2); }
  GgufBytes& u32(std::uint32_t v) { return raw(&v, 4); }
  GgufBytes& u64(std::uint64_t v) { return raw(&v, 8); }
  // The length is a 64-bit count and no terminator follows: str("ab") appends 8 + 2 = 10 bytes.
  GgufBytes& str(std::string_view s) {
    u64(s.size());
    bytes_.append(s);
    return *this;
  }
  GgufBytes& key(std::string_view k, std::uint32_t type) { return str(k).u32(type); }
  GgufBytes& string_kv(std::string_view k, std::string_view v) { return key(k, 8).str(v); }
  GgufBytes& string_array(std::string_view k, const std::vector<std::string>& items) {
    // Type 9 is an array and 8 a string. The element type and the count come once, then the items
    // with no type of their own.
    key(k, 9).u32(8).u64(items.size());
    for (const auto& s : items) str(s);
    return *this;
  }
  const std::string& bytes() const { return bytes_; }
  void write(const std::filesystem::path& path) const {
    std::ofstream(path, std::ios::binary) << bytes_;
  }

 private:
  // Copies the host's byte order, which is the usual GGUF order only on a little-endian machine.
  GgufBytes& raw(const void* p, std::size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  std::string bytes_;
};

inline std::filesystem::path model_fixture(std::string_view name) {
  return fixture_path("models/" + std::string(name) + ".gguf");
}

inline void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Records every log line of the model manager's target while it lives.
class LogLines {
 public:
  LogLines() {
    saved_ = log::current_filter();
    log::set_filter(log::Filter{log::Level::trace, {}});
    sink_ = log::make_callback_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
    });
    log::add_sink(sink_);
  }
  ~LogLines() {
    // The sink goes first because its callback writes into this object's members.
    log::remove_sink(sink_);
    log::set_filter(saved_);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool has(std::string_view line) const {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }

 private:
  log::Filter saved_;
  std::shared_ptr<log::Sink> sink_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The settings record in memory, counting the writes.
struct CountingSettings {
  std::mutex mutex;
  settings::AppSettings record;
  int writes = 0;
};

inline models::ModelManagerEnv test_env(const std::filesystem::path& data_dir, const std::filesystem::path& resources,
                                        const std::filesystem::path& hf_root, std::shared_ptr<CountingSettings> s,
                                        ipc::EventSink* events = nullptr, bool read_only = false) {
  models::ModelManagerEnv env;
  env.app_data_dir = [data_dir]() -> Result<std::filesystem::path> { return data_dir; };
  env.resolve_resource = [resources](std::string_view rel) -> Result<std::filesystem::path> { return resources / rel; };
  env.get_settings = [s] {
    std::lock_guard lock(s->mutex);
    return s->record;
  };
  env.update_settings = [s](const std::function<void(settings::AppSettings&)>& change) {
    std::lock_guard lock(s->mutex);
    // Runs under the mutex, so a change that itself called get_settings would deadlock. The write
    // is counted even when the record stays as it was.
    change(s->record);
    ++s->writes;
  };
  env.hf_cache_root = hf_root;
  env.events = events;
  env.read_only = read_only;
  return env;
}

}  // namespace vorsaline::testing
