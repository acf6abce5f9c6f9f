/*
 * Tests publishing the program's current activity to a small JSON file. Each test gets its own
 * temporary folder, a clock set by hand and a log sink that collects messages; publish_to writes
 * the file and on_disk reads it back. The start time carries over only if the existing file
 * parses, has this process's pid and names the same activity; otherwise the clock's wall time is
 * used.
 */
#include "src/settings/runtime_state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "src/app_info.h"
#include "src/base/file_util.h"
#include "src/base/logging.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::runtime_state {
namespace src_settings_runtime_state_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RuntimeStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.set_wall(Clock::Wall(1'700'000'000'123ms));
    // The callback does not look at the level, so an empty warnings_ means that no message reached
    // the sink. The lock is needed because publishes may log from several threads.
    sink_ = log::make_callback_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      warnings_.emplace_back(r.message);
    });
    log::add_sink(sink_);
  }
  // The sink's callback holds a pointer to this fixture, so it has to be unregistered before the
  // fixture is destroyed.
  void TearDown() override { log::remove_sink(sink_); }

  // Gives nullopt for a missing file as well as for one that does not parse.
  std::optional<RuntimeState> on_disk() const {
    auto text = read_file(dir_ / "state" / file_name);
    if (!text) return std::nullopt;
    return parse(*text);
  }

  testing::TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<log::Sink> sink_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
};

TEST_F(RuntimeStateTest, FileLayout) {
  RuntimeState s{RuntimeActivity::transcribing, 1700000000123, 4242, "1.1.0"};
  EXPECT_EQ(serialize(s),
            "{\n  \"activity\": \"transcribing\",\n  \"since_unix_ms\": 1700000000123,\n  \"pid\": 4242,\n"
            "  \"version\": \"1.1.0\"\n}");
  EXPECT_EQ(parse(serialize(s)), s);
  // No field has a default here: a missing version, an unknown activity or a negative time rejects
  // the whole file.
  for (const char* bad : {R"({"activity":"idle","since_unix_ms":1,"pid":2})",
                          R"({"activity":"busy","since_unix_ms":1,"pid":2,"version":"v"})",
                          R"({"activity":"idle","since_unix_ms":-1,"pid":2,"version":"v"})", "not json", "[]"})
    EXPECT_EQ(parse(bad), std::nullopt) << bad;
}

TEST_F(RuntimeStateTest, RepeatedActivityKeepsItsStartTime) {
  const fs::path folder = dir_ / "state";  // missing: created on the first publish
  publish_to(folder, RuntimeActivity::recording, clock_);
  auto first = on_disk();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->activity, RuntimeActivity::recording);
  EXPECT_EQ(first->since_unix_ms, 1700000000123u);
  EXPECT_EQ(first->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(first->version, app_version());
  struct stat st {};
  ASSERT_EQ(::stat((folder / file_name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // With the clock now at 1700000005000, a repeated recording keeps the old 1700000000123, and
  // only the change to idle takes the new time.
  clock_.advance(5s);
  clock_.set_wall(Clock::Wall(1'700'000'005'000ms));
  publish_to(folder, RuntimeActivity::recording, clock_);
  EXPECT_EQ(on_disk()->since_unix_ms, 1700000000123u);
  publish_to(folder, RuntimeActivity::idle, clock_);
  EXPECT_EQ(on_disk()->activity, RuntimeActivity::idle);
  EXPECT_EQ(on_disk()->since_unix_ms, 1700000005000u);
}

TEST_F(RuntimeStateTest, ForeignOrDamagedFilesAreReplaced) {
  const fs::path folder = dir_ / "state";
  ASSERT_TRUE(ensure_private_dir(folder));
  // A valid state from another pid, cut-off text, and a state with our pid but no version. The
  // readable start times are 5, so a value wrongly carried over would show up against the clock's
  // time.
  const std::string contents[] = {
      serialize({RuntimeActivity::idle, 5, static_cast<std::uint32_t>(::getpid()) + 1, "0.9"}),
      "{ truncated",
      R"({"activity":"idle","since_unix_ms":5,"pid":)" + std::to_string(::getpid()) + "}",
  };
  for (const auto& content : contents) {
    ASSERT_TRUE(write_file_atomic(folder / file_name, content));
    publish_to(folder, RuntimeActivity::idle, clock_);
    auto now = on_disk();
    ASSERT_TRUE(now) << content;
    EXPECT_EQ(now->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(now->since_unix_ms, 1700000000123u);
  }
}

TEST_F(RuntimeStateTest, UnusableFolderLogsOneWarning) {
  // A regular file where a parent folder should be: no folder can be made there, not even by root.
  ASSERT_TRUE(write_file_atomic(dir_ / "blocker", "x"));
  const fs::path folder = dir_ / "blocker" / "state";
  publish_to(folder, RuntimeActivity::recording, clock_);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(warnings_.size(), 1u);
  // The log spells the activity with a capital, unlike the lowercase name in the file.
  EXPECT_TRUE(warnings_[0].starts_with("[runtime-state] could not publish Recording: ")) << warnings_[0];
}

TEST_F(RuntimeStateTest, ConcurrentPublishesLeaveOneCompleteState) {
  const fs::path folder = dir_ / "state";
  std::vector<std::thread> threads;
  // Forty publishes in all, alternating between two activities so that threads keep overwriting
  // each other. Which one ends up last is not fixed, so the test asks only for a file that parses.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < 5; ++k)
        publish_to(folder, (i + k) % 2 ? RuntimeActivity::recording : RuntimeActivity::transcribing, clock_);
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(on_disk());
  std::lock_guard lock(mutex_);
  EXPECT_TRUE(warnings_.empty());
  // The state file must be the sole entry, which shows that no temporary file from a write was
  // left behind.
  for (const auto& entry : fs::directory_iterator(folder)) EXPECT_EQ(entry.path().filename(), file_name);
}

}  // namespace
}  // namespace src_settings_runtime_state_test
}  // namespace vorsaline::runtime_state
