#pragma once
// Work the program does later or beside the caller: tasks on worker threads and timers on the
// injectable clock, in place of threads left running on their own. The owner (the application
// context, or a test) ends everything it started when the scheduler goes: timers not yet due are
// dropped, queued and running tasks are finished, every thread is joined.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "src/base/clock.h"

namespace vorsaline {

class Scheduler {
 public:
  using TimerId = std::uint64_t;

  // Workers are made as tasks wait for one, up to max_workers; a task never waits behind another
  // that blocks until the cap is reached.
  Scheduler(std::string name, const Clock& clock, std::size_t max_workers = 64);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs task on a worker; false once shutdown began (the task is then not run).
  bool spawn(std::function<void()> task);
  // Runs task on a worker once delay of the clock's time has passed; 0 once shutdown began.
  TimerId run_after(std::chrono::nanoseconds delay, std::function<void()> task);
  // Runs task on a worker every period of the clock's time, the next period counted from the end of
  // the last run, until cancelled; 0 once shutdown began.
  TimerId run_every(std::chrono::nanoseconds period, std::function<void()> task);
  // Drops a timer that has not fired (a repeating one for good, also while it runs); false when
  // it fired already, was dropped, or is unknown.
  bool cancel(TimerId id);

  const Clock& clock() const { return clock_; }
  // Timers waiting to fire and tasks queued or running (tests wait for the scheduler to be idle).
  std::size_t pending_timers() const;
  std::size_t busy() const;
  // Blocks until no task is queued or running and no timer is due; timers still to come stay.
  void drain();

  // Refuses new work, drops the timers, finishes the tasks and joins the threads. The destructor
  // does this too; a task that calls it (or the destructor) from a worker is a programming error.
  void shutdown();

 private:
  void timer_loop();
  void worker_loop();
  void add_worker_locked();
  TimerId add_timer(std::chrono::nanoseconds delay, std::chrono::nanoseconds period, std::function<void()> task);
  void rearm(TimerId id, std::chrono::nanoseconds period, std::function<void()> task);
  struct Timer;
  // Adds the timer; true when the timer thread must look again (it sleeps for a later one).
  bool arm_locked(TimerId id, Timer timer);
  void wake_timer_thread();

  const std::string name_;
  const Clock& clock_;
  const std::size_t max_workers_;

  mutable std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable idle_;
  std::condition_variable timers_changed_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_workers_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;

  struct Timer {
    Clock::Monotonic due;
    std::function<void()> task;
    std::chrono::nanoseconds period{0};  // zero: runs once
  };
  std::map<TimerId, Timer> timers_;
  // Repeating timers not cancelled, also while their task runs.
  std::set<TimerId> repeating_;
  TimerId next_timer_ = 1;
  // The earliest due the timer thread will look at the timers by, without being woken: what it
  // sleeps until, or max while it waits for a first timer.
  Clock::Monotonic timer_thread_wakes_at_ = Clock::Monotonic::max();
  // Set when an earlier timer is added or shutdown begins, so a timer thread asleep on the clock
  // looks again.
  std::atomic<bool> timers_dirty_{false};
  std::thread timer_thread_;
};

}  // namespace vorsaline
