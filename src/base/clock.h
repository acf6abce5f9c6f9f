#pragma once
// The injectable clock: a monotonic reading for intervals, time-outs, debouncing and hold
// thresholds, and a wall reading for ids, file names and history times. Tests drive ManualClock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>

namespace vorsaline {

class Clock {
 public:
  using Monotonic = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual Monotonic now() const = 0;
  virtual Wall wall_now() const = 0;
  // Sleeps for d of this clock's time (a manual clock wakes when advanced past the deadline).
  virtual void sleep_for(std::chrono::nanoseconds d) const = 0;
  // Sleeps until this clock reads `deadline` or later, but ends early once `stop` is true and wake()
  // was called after setting it; true when it ended early. An absolute deadline, so time that passes
  // between reading the clock and going to sleep is not slept again.
  virtual bool sleep_until_unless(Monotonic deadline, const std::atomic<bool>& stop) const = 0;
  // The same for d from now.
  bool sleep_unless(std::chrono::nanoseconds d, const std::atomic<bool>& stop) const {
    return sleep_until_unless(now() + d, stop);
  }
  // Wakes every sleep_unless on this clock to look at its flag.
  virtual void wake() const = 0;
};

class SystemClock final : public Clock {
 public:
  Monotonic now() const override { return std::chrono::steady_clock::now(); }
  Wall wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) const override;
  bool sleep_until_unless(Monotonic deadline, const std::atomic<bool>& stop) const override;
  void wake() const override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable woken_;
};

// The process's real clock.
const Clock& system_clock();

// A clock that moves only when told to.
class ManualClock final : public Clock {
 public:
  ManualClock();
  Monotonic now() const override;
  Wall wall_now() const override;
  void sleep_for(std::chrono::nanoseconds d) const override;
  bool sleep_until_unless(Monotonic deadline, const std::atomic<bool>& stop) const override;
  void wake() const override;
  void advance(std::chrono::nanoseconds d);
  // How many threads sleep on this clock now, and how many sleeps have begun so far (tests wait
  // for a sleeper before they advance, and for the next sleep after).
  int sleepers() const;
  std::uint64_t sleeps_begun() const;
  void set_wall(Wall w);
  // The earliest instant a sleeping thread waits for, when one waits for time still to come (not
  // one that is waking up already). Lets a test move the clock in step with the code it drives.
  std::optional<Monotonic> next_wake() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable moved_;
  mutable std::multiset<Monotonic> wakes_;
  mutable int sleepers_ = 0;
  mutable std::uint64_t sleeps_begun_ = 0;
  Monotonic mono_;
  Wall wall_;
};

}  // namespace vorsaline
