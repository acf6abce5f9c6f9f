/*
 * Collects log records while an instance exists, so a test can compare what the engines logged.
 * The sink callback appends copies to one mutex-guarded list, and readers get a copy filtered by
 * level.
 */
#pragma once
// Records log lines of the ONNX engines for the duration of a test.
#include <mutex>
#include <string>
#include <vector>

#include "src/base/logging.h"

namespace vorsaline::testing {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };
  LogCapture() {
    sink_ = log::make_callback_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
    log::add_sink(sink_);
  }
  // The callback holds this, so the sink must be gone before the members are destroyed.
  ~LogCapture() { log::remove_sink(sink_); }
  std::vector<Line> lines(log::Level level) {
    std::lock_guard lock(mutex_);
    std::vector<Line> out;
    for (const auto& l : lines_)
      if (l.level == level) out.push_back(l);
    return out;
  }

 private:
  std::shared_ptr<log::Sink> sink_;
  std::mutex mutex_;
  std::vector<Line> lines_;
};

}  // namespace vorsaline::testing
