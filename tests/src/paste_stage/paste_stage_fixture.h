/*
 * Captures log lines in memory so the tests can assert on exact messages. The recorder lowers the
 * filter to debug and adds a sink when built, and undoes both when destroyed, so one test's lines
 * do not reach the next. Test classes derive from the gtest fixture and query `logs`.
 */
#pragma once
// What the paste stage's tests share: a log recorder at debug level, and a fixture that holds it.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/actions/interruption.h"
#include "src/actions/paste_stage.h"
#include "src/base/logging.h"
#include "src/clipboard.h"
#include "tests/src/paste_stage/fake_dictation_host.h"

namespace vorsaline::testing {

class PasteStageLog {
 public:
  struct Line {
    log::Level level;
    std::string target;
    std::string message;
  };

  PasteStageLog() : previous_(log::current_filter()) {
    log::set_filter(log::Filter{log::Level::debug, {}});
    sink_ = log::make_callback_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      // Target and message are copied into strings because the test reads them after the logging
      // call has returned.
      lines_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
    log::add_sink(sink_);
  }
  ~PasteStageLog() {
    // The sink's callback captures `this`, so it has to go before the members it writes to.
    log::remove_sink(sink_);
    log::set_filter(previous_);
  }
  // A copy would share the sink, which writes to the first object, and would remove it twice.
  PasteStageLog(const PasteStageLog&) = delete;
  PasteStageLog& operator=(const PasteStageLog&) = delete;

  // Whether a line with exactly this message was logged at this level.
  bool has(log::Level level, std::string_view message) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const Line& l) { return l.level == level && l.message == message; });
  }
  bool has_under(std::string_view target, log::Level level, std::string_view message) {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.target == target && l.level == level && l.message == message;
    });
  }
  std::vector<Line> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  log::Filter previous_;
  std::shared_ptr<log::Sink> sink_;
  std::mutex mutex_;
  std::vector<Line> lines_;
};

class PasteStageTest : public ::testing::Test {
 protected:
  PasteStageLog logs;
};

}  // namespace vorsaline::testing
