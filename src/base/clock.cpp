/*
 * Puts sleeping threads on a condition variable, so that a sleep with a stop flag can end early.
 * SystemClock waits against real time; ManualClock holds its own readings, which advance moves,
 * and its sleepers recheck them when notified. ManualClock's mutex guards the readings together
 * with the bookkeeping of sleepers.
 */
#include "src/base/clock.h"

#include <thread>

namespace vorsaline {

void SystemClock::sleep_for(std::chrono::nanoseconds d) const { std::this_thread::sleep_for(d); }

bool SystemClock::sleep_until_unless(Monotonic deadline, const std::atomic<bool>& stop) const {
  std::unique_lock lock(mutex_);
  return woken_.wait_until(lock, deadline, [&] { return stop.load(); });
}

// Taking the mutex for a moment closes the gap between a sleeper's look at stop and its blocking;
// without it the notification could fall into that gap and be lost.
void SystemClock::wake() const {
  { std::lock_guard lock(mutex_); }
  woken_.notify_all();
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

ManualClock::ManualClock() : mono_(Monotonic{} + std::chrono::hours(1)), wall_(Wall{} + std::chrono::hours(24 * 365 * 50)) {}

Clock::Monotonic ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

Clock::Wall ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualClock::sleep_for(std::chrono::nanoseconds d) const {
  std::unique_lock lock(mutex_);
  auto deadline = mono_ + d;
  auto wake = wakes_.insert(deadline);
  // Counted under the same lock that the wait releases, so a thread that sees this sleeper through
  // sleepers() can advance the clock without the move being missed.
  ++sleepers_;
  ++sleeps_begun_;
  moved_.wait(lock, [&] { return mono_ >= deadline; });
  --sleepers_;
  wakes_.erase(wake);
}

bool ManualClock::sleep_until_unless(Monotonic deadline, const std::atomic<bool>& stop) const {
  std::unique_lock lock(mutex_);
  auto wake = wakes_.insert(deadline);
  ++sleepers_;
  ++sleeps_begun_;
  moved_.wait(lock, [&] { return mono_ >= deadline || stop.load(); });
  --sleepers_;
  wakes_.erase(wake);
  // Time decides the result: once the deadline is reached this is false, even if stop is set as
  // well.
  return mono_ < deadline;
}

void ManualClock::wake() const {
  { std::lock_guard lock(mutex_); }
  moved_.notify_all();
}

std::uint64_t ManualClock::sleeps_begun() const {
  std::lock_guard lock(mutex_);
  return sleeps_begun_;
}

int ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

std::optional<Clock::Monotonic> ManualClock::next_wake() const {
  std::lock_guard lock(mutex_);
  // An entry at or before mono_ belongs to a sleeper that has yet to run and erase it; while one
  // remains, no later deadline is reported.
  if (wakes_.empty() || *wakes_.begin() <= mono_) return std::nullopt;
  return *wakes_.begin();
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(mutex_);
    mono_ += d;
    wall_ += std::chrono::duration_cast<Wall::duration>(d);
  }
  moved_.notify_all();
}

void ManualClock::set_wall(Wall w) {
  std::lock_guard lock(mutex_);
  wall_ = w;
}

}  // namespace vorsaline
