/*
 * Drives the logger through its public calls and inspects what reaches the sinks. Sinks and the
 * filter are shared by the whole process, so the fixture clears the sinks and installs a capturing
 * one before each test, then clears them and restores a default filter afterwards. Tests log, then
 * take the captured records and compare them; one reads a log file back, and another changes sinks
 * while several threads write.
 */
#include "src/base/logging.h"

#include <sys/stat.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/file_util.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::log {
namespace src_logging_test {
namespace {

struct Captured {
  Level level;
  std::string target;
  std::string message;
};

class LoggingTest : public ::testing::Test {
 protected:
  // Sinks left from elsewhere are dropped first, so the tests start with the capturing sink alone.
  // Its callback holds this, which is why TearDown must detach it before the fixture is destroyed.
  // The strings are copied so that a captured entry does not depend on the Record after the
  // callback returns.
  void SetUp() override {
    clear_sinks();
    sink_ = make_callback_sink([this](const Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
    add_sink(sink_);
  }
  void TearDown() override {
    clear_sinks();
    set_filter(Filter{});
  }
  // Hands over the records and leaves the list empty, so a second call returns only what was
  // logged in between.
  std::vector<Captured> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(records_, {});
  }

  std::shared_ptr<Sink> sink_;
  std::mutex mutex_;
  std::vector<Captured> records_;
};

TEST_F(LoggingTest, RecordsCarryTargetLevelAndFormattedMessage) {
  info("keffa_app_lib::managers::transcription", "loaded {} in {} ms", "model", 12);
  auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, Level::info);
  EXPECT_EQ(got[0].target, "keffa_app_lib::managers::transcription");
  EXPECT_EQ(got[0].message, "loaded model in 12 ms");
}

TEST_F(LoggingTest, FilterLongestTargetPrefixWinsAtModuleBoundaries) {
  // audio::vad matches both directives, and the longer one decides: a warning there is dropped
  // although audio alone would let debug through. Targets matching neither fall back to the
  // leading bare level, warn.
  auto f = parse_filter("warn, keffa_app_lib::audio=debug, keffa_app_lib::audio::vad=error");
  ASSERT_TRUE(f) << f.error();
  set_filter(*f);
  struct Case {
    Level level;
    const char* target;
    bool passes;
  } cases[] = {
      {Level::info, "keffa_app_lib::settings", false},
      {Level::warn, "keffa_app_lib::settings", true},
      {Level::debug, "keffa_app_lib::audio", true},
      {Level::debug, "keffa_app_lib::audio::recorder", true},
      {Level::trace, "keffa_app_lib::audio::recorder", false},
      {Level::warn, "keffa_app_lib::audio::vad", false},
      {Level::error, "keffa_app_lib::audio::vad", true},
      // "audiox" is not inside "audio": prefixes match only whole path segments
      {Level::debug, "keffa_app_lib::audiox", false},
  };
  for (const auto& c : cases) EXPECT_EQ(enabled(c.level, c.target), c.passes) << c.target << " " << level_name(c.level);
  // The table asks enabled; these two calls check that real logging obeys the same filter.
  debug("keffa_app_lib::audio", "kept");
  debug("keffa_app_lib::settings", "dropped");
  auto got = take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].message, "kept");
}

TEST_F(LoggingTest, InvalidFiltersAreRejected) {
  for (const char* text : {"", " , ", "keffa_app_lib=loud", "=info"}) EXPECT_FALSE(parse_filter(text)) << text;
  // A bare target without a level opens that target fully, at trace, while everything else stays
  // at the info default.
  auto bare = parse_filter("keffa_app_lib::tray");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->default_level, Level::info);
  ASSERT_EQ(bare->directives.size(), 1u);
  EXPECT_EQ(bare->directives[0].second, Level::trace);
}

TEST_F(LoggingTest, FileSinkIsPrivateAndHoldsTheLine) {
  testing::TempDir dir;
  auto path = dir / "vorsaline.log";
  auto file = make_file_sink(path);
  ASSERT_TRUE(file) << file.error();
  add_sink(*file);
  warn("keffa_app_lib::lib", "[settings] something to note");
  // Must come before the file is read, or the line could still sit in a buffer.
  flush();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask strips the file-type bits; what remains must be read and write for the owner and
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = read_file(path);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("warning keffa_app_lib::lib: [settings] something to note"), std::string::npos) << *text;
}

TEST_F(LoggingTest, SinksCanChangeWhileOtherThreadsLog) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&] {
      while (!stop) info("keffa_app_lib::test", "line");
    });
  // On a loaded machine the writers may not have started yet; change sinks only once they log.
  for (int waited = 0; waited < 5000; ++waited) {
    {
      // The inner block releases the lock before the sleep. Holding it would stall the writers,
      // since the capturing sink needs the same mutex. The wait is bounded at 5000 rounds of at
      // least 1 ms.
      std::lock_guard lock(mutex_);
      if (!records_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The fixture's own sink stays attached throughout, so records keep arriving while a second sink
  // comes and goes 200 times.
  for (int i = 0; i < 200; ++i) {
    auto extra = make_callback_sink([](const Record&) {});
    add_sink(extra);
    remove_sink(extra);
  }
  // On a loaded machine the writers may not have run yet; give them a bounded moment.
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (!records_.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Has to be set before the joins, because the writers loop until they see it, and they must end
  // before the locals they refer to go away.
  stop = true;
  for (auto& w : writers) w.join();
  EXPECT_FALSE(take().empty());
}

TEST_F(LoggingTest, AThrowingSinkDoesNotStopTheOthers) {
  // The exception must neither leave the error call, which would fail the test, nor keep the
  // fixture's sink from getting its single record.
  add_sink(make_callback_sink([](const Record&) { throw std::runtime_error("sink broke"); }));
  error("keffa_app_lib::test", "still delivered");
  EXPECT_EQ(take().size(), 1u);
}

}  // namespace
}  // namespace src_logging_test
}  // namespace vorsaline::log
