// A take's journal survives its process being killed at any moment: a child writes a take and is
// killed with SIGKILL at random points; each time the scan must list the take with every sample
// up to the last header refresh, and no sidecar on disk may be broken.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "src/dictation_journal.h"
#include "tests/src/dictation_journal/journal_test_util.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vorsaline::dictation_journal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Child {
 public:
  explicit Child(const fs::path& app_data) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    const std::string program = (vorsaline::testing::build_dir() / "bin" / "vorsaline-journal-crash-child").string();
    const std::string arg = app_data.string();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    kill();
    if (out_ >= 0) ::close(out_);
  }

  // One line of the child's output, waiting at most 5 s.
  std::optional<std::string> line() {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char b[256];
      const ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buffer_.append(b, static_cast<std::size_t>(n));
    }
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

TEST(JournalCrash, KilledWriterLeavesAWholeSidecarAndEveryRefreshedSample) {
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> delay_us(0, 60000);
  // At least 20 kills however slow the build (a sanitizer's), more while the time lasts.
  const auto budget_end = std::chrono::steady_clock::now() + 12s;
  for (int iterations = 0; iterations < 80 && (iterations < 20 || std::chrono::steady_clock::now() < budget_end);
       ++iterations) {
    SCOPED_TRACE("iteration " + std::to_string(iterations));
    vorsaline::testing::TempDir app_data;
    std::string id;
    {
      Child child(app_data.path());
      ASSERT_TRUE(child.started());
      auto first = child.line();
      ASSERT_TRUE(first);
      id = *first;
      ASSERT_EQ(child.line(), "ready");
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
      child.kill();
    }
    const fs::path dir = app_data / "dictation-journal";

    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() != ".json") continue;
      auto sidecar = Sidecar::read(e.path());
      ASSERT_TRUE(sidecar) << e.path() << ": " << sidecar.error();
      EXPECT_EQ(sidecar->id, id);
      if (sidecar->text) {
        const std::string& t = *sidecar->text;
        ASSERT_EQ(t.size() % 5, 0u);
        for (std::size_t i = 0; i < t.size(); i += 5) ASSERT_EQ(t.substr(i, 5), "word ");
      }
    }

    const auto listed = Journal::scan_dir(dir);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, id);
    EXPECT_EQ(listed[0].stage, Stage::recording);
    ASSERT_TRUE(listed[0].has_audio);

    const auto wav = testing::read_wav(dir / (id + ".wav"));
    ASSERT_GT(wav.data_size, 0u);
    ASSERT_EQ(wav.data_size % 2, 0u);
    const std::size_t counted = wav.data_size / 2;
    ASSERT_GE(wav.samples.size(), counted) << "the header counts samples that never reached the file";
    for (std::size_t i = 0; i < counted; ++i)
      ASSERT_EQ(wav.samples[i], to_pcm16(testing::test_sample(i))) << "sample " << i;
    EXPECT_EQ(listed[0].duration_ms, counted * 1000 / kSampleRate);
  }
}

}  // namespace
}  // namespace vorsaline::dictation_journal
