// The scheduler on a manual clock: timers fire when the clock passes them and never before, a
// cancelled one never, a repeating one once per period counted from the end of its run; the timer
// thread is woken only for a timer due before the one it sleeps for; tasks that wait for each
// other all run, also when their timers fire together; shutdown finishes what was queued and
// refuses what comes after.
#include "src/base/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace vorsaline {
namespace src_base_scheduler_test {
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

// A manual clock that counts the wake-ups asked of it.
class CountingClock final : public Clock {
 public:
  explicit CountingClock(ManualClock& inner) : inner_(inner) {}
  int wakes() const { return wakes_.load(); }
  Monotonic now() const override { return inner_.now(); }
  Wall wall_now() const override { return inner_.wall_now(); }
  void sleep_for(std::chrono::nanoseconds d) const override { inner_.sleep_for(d); }
  bool sleep_until_unless(Monotonic deadline, const std::atomic<bool>& stop) const override {
    return inner_.sleep_until_unless(deadline, stop);
  }
  void wake() const override {
    ++wakes_;
    inner_.wake();
  }

 private:
  ManualClock& inner_;
  mutable std::atomic<int> wakes_{0};
};

// Every pass of a watcher arms its next timer: a wake-up of the timer thread for each would be
// wasted whenever it sleeps for an earlier one anyway.
TEST(Scheduler, TheTimerThreadIsWokenOnlyForATimerDueBeforeTheOneItSleepsFor) {
  ManualClock manual;
  CountingClock clock(manual);
  Scheduler scheduler("test", clock);
  std::mutex mutex;
  std::vector<int> fired;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(mutex);
      fired.push_back(n);
    };
  };
  scheduler.run_after(100ms, record(100));
  while (manual.sleepers() == 0) std::this_thread::yield();
  int wakes = clock.wakes();
  scheduler.run_after(100ms, record(101));
  scheduler.run_after(300ms, record(300));
  EXPECT_EQ(clock.wakes(), wakes) << "woken for timers due no sooner than the one it sleeps for";
  scheduler.run_after(50ms, record(50));
  EXPECT_EQ(clock.wakes(), wakes + 1);
  scheduler.run_after(70ms, record(70));
  EXPECT_EQ(clock.wakes(), wakes + 1) << "woken again for a timer after the one it was woken for";

  // A repeating timer's next period, due after the timer the thread sleeps for, wakes nothing.
  manual.advance(50ms);
  scheduler.drain();
  wakes = clock.wakes();
  const auto every = scheduler.run_every(15ms, record(15));  // due at 65
  EXPECT_EQ(clock.wakes(), wakes + 1);
  manual.advance(15ms);  // the repeat is due at 80, after the timer at 70
  scheduler.drain();
  EXPECT_EQ(clock.wakes(), wakes + 1);
  EXPECT_TRUE(scheduler.cancel(every));

  manual.advance(235ms);
  scheduler.drain();
  std::lock_guard lock(mutex);
  std::sort(fired.begin(), fired.end());  // timers due together run on workers side by side
  EXPECT_EQ(fired, (std::vector<int>{15, 50, 70, 100, 101, 300}));
}

// Each fired timer wakes a worker of its own, so tasks whose timers fire together run together.
TEST(Scheduler, TimersThatFireTogetherRunOnAWorkerEach) {
  constexpr int kTasks = 4;
  ManualClock clock;
  Scheduler scheduler("test", clock, 8);
  std::mutex mutex;
  std::condition_variable met;
  int arrived = 0;
  // Each task waits until all have begun; false when they did not meet in time.
  auto meet = [&](int round) {
    std::unique_lock lock(mutex);
    ++arrived;
    met.notify_all();
    return met.wait_for(lock, 10s, [&] { return arrived >= round * kTasks; });
  };
  std::atomic<int> together{0};
  // Four idle workers, made by four tasks that wait for each other.
  for (int i = 0; i < kTasks; ++i) ASSERT_TRUE(scheduler.spawn([&] { together += meet(1); }));
  scheduler.drain();
  ASSERT_EQ(together.load(), kTasks);
  for (int i = 0; i < kTasks; ++i) scheduler.run_after(10ms, [&] { together += meet(2); });
  clock.advance(10ms);
  scheduler.drain();
  EXPECT_EQ(together.load(), 2 * kTasks) << "tasks fired together waited behind one another";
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
}  // namespace src_base_scheduler_test
}  // namespace vorsaline
