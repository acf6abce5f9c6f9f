/*
 * Keeps log lines in memory so a test can check what was logged. Construction registers `record`
 * with this object's address, and the readers and `record` share one mutex, so logging from other
 * threads can overlap with reading. Destruction sets a null sink rather than an earlier one, so
 * captures should not be nested.
 */
#pragma once
// Installs a recording engine log sink for the life of the object.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "transcribe.h"

namespace engine_test {

class LogCapture {
 public:
  LogCapture() { transcribe_log_set(&LogCapture::record, this); }
  ~LogCapture() { transcribe_log_set(nullptr, nullptr); }
  // A copy would not be the object whose address the sink holds.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::pair<int, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // True when a line at `level` contains `text`.
  bool has(int level, const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& [l, s] : lines_)
      if (l == level && s.find(text) != std::string::npos) return true;
    return false;
  }
  bool has_exact(int level, const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& [l, s] : lines_)
      if (l == level && s == text) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  static void record(int level, const char* text, void* self) {
    auto* me = static_cast<LogCapture*>(self);
    std::lock_guard lock(me->mutex_);
    // The text is copied into a string, so the caller's buffer need not outlive the call.
    me->lines_.emplace_back(level, text);
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace engine_test
