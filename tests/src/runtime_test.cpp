/*
 * Checks that the thread helpers lose no work and contain exceptions: a Channel hands over what
 * was sent and drains after close, a TaskPool goes on after a task throws, and a named thread logs
 * what escapes it.
 */
#include "src/base/runtime.h"

#include <atomic>
#include <set>

#include <gtest/gtest.h>

#include "src/base/logging.h"

namespace vorsaline {
namespace src_runtime_test {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ManySendersOneReceiverLoseNothingAndCloseDrains) {
  Channel<int> ch;
  constexpr int kSenders = 4, kEach = 5000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      // Sender s covers s * 5000 to s * 5000 + 4999. The ranges do not overlap, so the set reaches
      // 20000 only if nothing was lost.
      for (int i = 0; i < kEach; ++i) ch.send(s * kEach + i);
    });
  std::set<int> seen;
  while (seen.size() < kSenders * kEach) {
    auto v = ch.receive_for(5s);
    ASSERT_TRUE(v) << "lost after " << seen.size();
    seen.insert(*v);
  }
  for (auto& t : senders) t.join();
  // Sent before the close, so it can still be received; after it the closed channel gives nullopt
  // instead of waiting.
  ch.send(-1);
  ch.close();
  EXPECT_FALSE(ch.send(-2));
  EXPECT_EQ(ch.receive(), -1);
  EXPECT_EQ(ch.receive(), std::nullopt);
}

TEST(Channel, ReceiveForTimesOut) {
  Channel<int> ch;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.receive_for(20ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST(TaskPool, RunsEveryTaskAndSurvivesThrowingOnes) {
  std::vector<std::string> errors;
  std::mutex m;
  auto sink = log::make_callback_sink([&](const log::Record& r) {
    // Records come from three pool threads, so the list needs the lock.
    std::lock_guard lock(m);
    if (r.level == log::Level::error) errors.emplace_back(r.message);
  });
  log::add_sink(sink);
  std::atomic<int> done{0};
  {
    // Leaving the block waits for the queued tasks, so the counts below are final. Tasks 0, 10, up
    // to 90 throw, which gives 10 errors and 90 done.
    TaskPool pool("test", 3);
    for (int i = 0; i < 100; ++i)
      pool.submit([&, i] {
        if (i % 10 == 0) throw std::runtime_error("boom");
        ++done;
      });
  }
  log::remove_sink(sink);
  EXPECT_EQ(done, 90);
  EXPECT_EQ(errors.size(), 10u);
}

TEST(NamedThread, EscapingExceptionIsLoggedNotFatal) {
  std::string got;
  auto sink = log::make_callback_sink([&](const log::Record& r) { got = std::string(r.target) + ": " + std::string(r.message); });
  log::add_sink(sink);
  auto t = spawn_named_thread("worker", "keffa_app_lib::test", [] { throw std::runtime_error("escaped"); });
  // The join makes the sink's write to got visible here.
  t.join();
  log::remove_sink(sink);
  EXPECT_EQ(got, "keffa_app_lib::test: thread worker ended by an exception: escaped");
}

}  // namespace
}  // namespace src_runtime_test
}  // namespace vorsaline
