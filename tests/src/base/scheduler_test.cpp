// The scheduler on a manual clock: timers fire when the clock passes them and never before, a
// cancelled one never, a repeating one once per period counted from the end of its run; tasks that
// wait for each other all run; shutdown finishes what was queued and refuses what comes after.
#include "src/base/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vorsaline {
namespace {

using namespace std::chrono_literals;

TEST(Scheduler, TimersFireWhenTheClockPassesThemAndCancelledOnesNever) {
  ManualClock clock;
  Scheduler scheduler("test", clock);
  std::mutex mutex;
  std::vector<int> fired;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      fired.push_back(n);
    };
  };
  scheduler.run_after(300ms, record(3));
  scheduler.run_after(100ms, record(1));
  const auto dropped = scheduler.run_after(200ms, record(2));
  ASSERT_NE(dropped, 0u);
  EXPECT_TRUE(scheduler.cancel(dropped));
  EXPECT_FALSE(scheduler.cancel(dropped)) << "a timer is cancelled once";

  clock.advance(99ms);
  scheduler.drain();
  EXPECT_TRUE(fired.empty()) << "nothing is due yet";
  clock.advance(1ms);
  scheduler.drain();
  EXPECT_EQ(fired, std::vector<int>{1});
  clock.advance(1s);
  scheduler.drain();
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
  EXPECT_EQ(scheduler.pending_timers(), 0u);
}

TEST(Scheduler, ARepeatingTimerRunsOncePerPeriodUntilCancelled) {
  ManualClock clock;
  Scheduler scheduler("test", clock);
  std::atomic<int> runs{0};
  const auto id = scheduler.run_every(1s, [&] { ++runs; });
  for (int i = 1; i <= 3; ++i) {
    clock.advance(1s);
    scheduler.drain();
    EXPECT_EQ(runs.load(), i);
  }
  // Half a period is not a period: the next run counts from the end of the last one.
  clock.advance(500ms);
  scheduler.drain();
  EXPECT_EQ(runs.load(), 3);
  EXPECT_TRUE(scheduler.cancel(id));
  clock.advance(10s);
  scheduler.drain();
  EXPECT_EQ(runs.load(), 3);
}

TEST(Scheduler, ATaskThatWaitsForALaterOneDoesNotStarveIt) {
  Scheduler scheduler("test", system_clock(), 4);
  // Three tasks block until the fourth, spawned last, lets them go.
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> through{0};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(scheduler.spawn([open, &through] {
      open.wait();
      ++through;
    }));
  ASSERT_TRUE(scheduler.spawn([&gate] { gate.set_value(); }));
  scheduler.drain();
  EXPECT_EQ(through.load(), 3);
}

TEST(Scheduler, ShutdownFinishesQueuedTasksDropsTimersAndRefusesNewWork) {
  ManualClock clock;
  auto scheduler = std::make_unique<Scheduler>("test", clock, 1);
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> done{0};
  std::atomic<bool> timer_ran{false};
  ASSERT_TRUE(scheduler->spawn([open, &done] {
    open.wait();
    ++done;
  }));
  ASSERT_TRUE(scheduler->spawn([&done] { ++done; }));  // queued behind the blocked one (one worker)
  scheduler->run_after(1s, [&] { timer_ran = true; });
  auto ending = std::async(std::launch::async, [&] { scheduler->shutdown(); });
  gate.set_value();
  ending.get();
  EXPECT_EQ(done.load(), 2);
  EXPECT_FALSE(scheduler->spawn([&done] { ++done; }));
  EXPECT_EQ(scheduler->run_after(1ms, [] {}), 0u);
  clock.advance(2s);
  scheduler.reset();
  EXPECT_FALSE(timer_ran.load());
  EXPECT_EQ(done.load(), 2);
}

TEST(Scheduler, AThrowingTaskIsLoggedAndTheWorkerGoesOn) {
  Scheduler scheduler("test", system_clock(), 1);
  std::atomic<bool> after{false};
  ASSERT_TRUE(scheduler.spawn([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(scheduler.spawn([&] { after = true; }));
  scheduler.drain();
  EXPECT_TRUE(after.load());
}

// A manual clock that moves on by `step` right after another thread's next reading: the time a
// test advances while the timer thread is between reading the clock and going to sleep.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(ManualClock& inner) : inner_(inner) {}
  void step_after_next_foreign_read(std::chrono::nanoseconds step) {
    reader_ = std::this_thread::get_id();
    step_ = step;
  }
  Monotonic now() const override {
    const auto t = inner_.now();
    if (std::this_thread::get_id() != reader_ && step_.load().count() > 0) inner_.advance(step_.exchange({}));
    return t;
  }
  Wall wall_now() const override { return inner_.wall_now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { inner_.sleep_for(d); }
  bool sleep_until_unless(Monotonic deadline, const std::atomic<bool>& stop) const override {
    return inner_.sleep_until_unless(deadline, stop);
  }
  void wake() const override { inner_.wake(); }

 private:
  ManualClock& inner_;
  std::thread::id reader_;
  mutable std::atomic<std::chrono::nanoseconds> step_{};
};

TEST(Scheduler, ATimerFiresWhenTheClockPassedItBeforeTheTimerThreadWentToSleep) {
  ManualClock manual;
  SteppingClock clock(manual);
  Scheduler scheduler("test", clock);
  scheduler.run_after(1h, [] {});
  while (manual.sleepers() == 0) std::this_thread::yield();
  clock.step_after_next_foreign_read(200ms);
  std::promise<void> fired;
  scheduler.run_after(100ms, [&] { fired.set_value(); });
  EXPECT_EQ(fired.get_future().wait_for(10s), std::future_status::ready)
      << "the timer thread slept past a deadline the clock had already reached";
  scheduler.shutdown();
}

}  // namespace
}  // namespace vorsaline
