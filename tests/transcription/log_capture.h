/*
 * Lowers the logger's filter to debug and adds a callback sink on construction, then undoes both
 * on destruction. Each record becomes one "target level message" line, which tests search by
 * substring; a mutex guards the lines because worker threads log too. Captures that overlap must
 * end in reverse order, or the wrong filter is restored.
 */
#pragma once
// Keeps every log record written while it lives, at debug level and above.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "src/base/logging.h"

namespace transcription_test {

class LogCapture {
 public:
  LogCapture() : previous_(vorsaline::log::current_filter()) {
    vorsaline::log::set_filter({vorsaline::log::Level::debug, {}});
    sink_ = vorsaline::log::make_callback_sink([this](const vorsaline::log::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(r.target) + " " + std::string(vorsaline::log::level_name(r.level)) + " " +
                       std::string(r.message));
    });
    vorsaline::log::add_sink(sink_);
  }
  ~LogCapture() {
    // The sink goes first because its callback uses this object.
    vorsaline::log::remove_sink(sink_);
    vorsaline::log::set_filter(previous_);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Whether some line contains the text.
  bool contains(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  vorsaline::log::Filter previous_;
  std::shared_ptr<vorsaline::log::Sink> sink_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace transcription_test
