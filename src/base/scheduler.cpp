/*
 * Runs tasks on worker threads made on demand, while one timer thread moves due timers into the
 * same queue that spawn fills. mutex_ guards the queue, the timers and the worker counts; tasks
 * run with it released, so they may call spawn, run_after or cancel. A repeating timer leaves
 * timers_ when it fires and is put back after its task has run, with repeating_ recording in
 * between whether it is still wanted. Shutdown ends the timer thread first and then lets the
 * workers empty the queue.
 */
#include "src/base/scheduler.h"

#include <algorithm>
#include <exception>

#include "src/base/logging.h"
#include "src/base/runtime.h"

namespace vorsaline {

Scheduler::Scheduler(std::string name, const Clock& clock, std::size_t max_workers)
    : name_(std::move(name)), clock_(clock), max_workers_(std::max<std::size_t>(max_workers, 1)) {
  timer_thread_ = spawn_named_thread(name_ + "-timers", std::string(kRuntimeTarget), [this] { timer_loop(); });
}

Scheduler::~Scheduler() { shutdown(); }

bool Scheduler::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // A worker counts as idle until it takes a task, even when it was already notified, so the
    // queue length is compared with the idle count. With 2 idle workers, 2 queued tasks add no
    // worker; a third adds one, unless the cap is reached.
    if (queue_.size() > idle_workers_ && workers_.size() < max_workers_) add_worker_locked();
  }
  work_ready_.notify_one();
  return true;
}

Scheduler::TimerId Scheduler::run_after(std::chrono::nanoseconds delay, std::function<void()> task) {
  return add_timer(delay, std::chrono::nanoseconds(0), std::move(task));
}

Scheduler::TimerId Scheduler::run_every(std::chrono::nanoseconds period, std::function<void()> task) {
  // Zero marks a one-shot timer, so the period is raised to at least 1 ns; the first delay stays
  // as given.
  return add_timer(period, std::max(period, std::chrono::nanoseconds(1)), std::move(task));
}

Scheduler::TimerId Scheduler::add_timer(std::chrono::nanoseconds delay, std::chrono::nanoseconds period,
                                        std::function<void()> task) {
  TimerId id = 0;
  bool sooner = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return 0;
    id = next_timer_++;
    sooner = arm_locked(id, Timer{clock_.now() + delay, std::move(task), period});
    if (period.count() > 0) repeating_.insert(id);
  }
  if (sooner) wake_timer_thread();
  return id;
}

void Scheduler::rearm(TimerId id, std::chrono::nanoseconds period, std::function<void()> task) {
  bool sooner = false;
  {
    std::lock_guard lock(mutex_);
    // A cancel or shutdown during the run has removed the id from repeating_, and this check keeps
    // the timer from coming back.
    if (stopping_ || !repeating_.contains(id)) return;
    sooner = arm_locked(id, Timer{clock_.now() + period, std::move(task), period});
  }
  if (sooner) wake_timer_thread();
}

// A timer due no sooner than the one the timer thread sleeps for is found when that one fires:
// the thread is woken only for an earlier one.
bool Scheduler::arm_locked(TimerId id, Timer timer) {
  const auto due = timer.due;
  timers_.emplace(id, std::move(timer));
  if (due >= timer_thread_wakes_at_) return false;
  // If the thread sleeps until 100, a timer due at 150 leaves it asleep, while one due at 40
  // lowers the mark to 40 and wakes it. A later timer due at 60 then needs no second wake-up.
  timer_thread_wakes_at_ = due;
  return true;
}

void Scheduler::wake_timer_thread() {
  // The timer thread can wait in two places: the flag and the clock's wake end its sleep on the
  // clock, and timers_changed_ ends its wait for a first timer.
  timers_dirty_.store(true);
  clock_.wake();
  timers_changed_.notify_all();
}

bool Scheduler::cancel(TimerId id) {
  std::lock_guard lock(mutex_);
  // A repeating timer whose task is queued or running is found only in repeating_, a one-shot
  // timer only in timers_. A one-shot already moved to the queue is in neither, so it still runs
  // and the answer is false.
  const bool repeating = repeating_.erase(id) > 0;
  return timers_.erase(id) > 0 || repeating;
}

std::size_t Scheduler::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

std::size_t Scheduler::busy() const {
  std::lock_guard lock(mutex_);
  return queue_.size() + running_;
}

void Scheduler::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] {
    if (!queue_.empty() || running_ > 0) return false;
    const auto now = clock_.now();
    return std::none_of(timers_.begin(), timers_.end(), [&](const auto& t) { return t.second.due <= now; });
  });
}

void Scheduler::shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    timers_.clear();
    repeating_.clear();
  }
  wake_timer_thread();
  // The timer thread can add workers itself, so it must be gone before workers_ is collected; with
  // stopping_ set, spawn adds none either.
  if (timer_thread_.joinable()) timer_thread_.join();
  work_ready_.notify_all();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // The joins run without the mutex, which the workers need in order to finish. A second
    // shutdown finds an empty vector.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.join();
}

void Scheduler::add_worker_locked() {
  ++idle_workers_;
  workers_.push_back(spawn_named_thread(name_ + "-" + std::to_string(workers_.size()), std::string(kRuntimeTarget),
                                        [this] { worker_loop(); }));
}

void Scheduler::worker_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopping, and nothing is left to finish
    auto task = std::move(queue_.front());
    queue_.pop_front();
    --idle_workers_;
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::error(kRuntimeTarget, "task on {} failed: {}", name_, e.what());
    } catch (...) {
      log::error(kRuntimeTarget, "task on {} failed with an unknown exception", name_);
    }
    task = nullptr;  // what the task held goes before the scheduler counts it done
    lock.lock();
    --running_;
    ++idle_workers_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
  --idle_workers_;
}

void Scheduler::timer_loop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // Cleared before the scan, under the lock: an earlier timer added after the scan sets it
    // again, so the sleep below does not miss it.
    timers_dirty_.store(false);
    const auto now = clock_.now();
    std::optional<Clock::Monotonic> next;
    std::size_t fired = 0;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second.due <= now) {
        if (it->second.period.count() > 0) {
          // The next period starts when this run ends.
          queue_.push_back([this, id = it->first, period = it->second.period, task = std::move(it->second.task)] {
            task();
            rearm(id, period, task);
          });
        } else {
          queue_.push_back(std::move(it->second.task));
        }
        if (queue_.size() > idle_workers_ && workers_.size() < max_workers_) add_worker_locked();
        it = timers_.erase(it);
        ++fired;
      } else {
        if (!next || it->second.due < *next) next = it->second.due;
        ++it;
      }
    }
    // One worker for each task, as spawn does: the others sleep on.
    for (std::size_t i = 0; i < fired; ++i) work_ready_.notify_one();
    // With no timer left the mark is the maximum, so the next timer added counts as earlier and
    // wakes the thread.
    timer_thread_wakes_at_ = next.value_or(Clock::Monotonic::max());
    if (!next) {
      timers_changed_.wait(lock, [&] { return stopping_ || !timers_.empty(); });
      continue;
    }
    lock.unlock();
    clock_.sleep_until_unless(*next, timers_dirty_);
    lock.lock();
  }
}

}  // namespace vorsaline
