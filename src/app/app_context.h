#pragma once
// The running program's own parts, owned in one place: the desktop's facilities, the clock, and
// the scheduler that runs every task and timer the core starts. The desktop program, the headless
// run and the invoke tool make one each; tests make theirs from fakes and a manual clock. The
// scheduler goes last, after everything that could still give it work.
#include <memory>

#include "platform/services.h"
#include "src/base/clock.h"
#include "src/base/scheduler.h"

namespace vorsaline::app {

class AppContext {
 public:
  AppContext(platform::PlatformServices platform, const Clock& clock);
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  const platform::PlatformServices& platform() const { return platform_; }
  const Clock& clock() const { return clock_; }
  Scheduler& scheduler() { return scheduler_; }
  // The dispatcher's way to run asynchronous command bodies.
  std::function<void(std::function<void()>)> spawner();
  // Ends the scheduler's work (queued tasks finish, timers are dropped, threads are joined). The
  // owner calls it before the parts that gave it work go; the destructor does it too.
  void shutdown() { scheduler_.shutdown(); }

 private:
  platform::PlatformServices platform_;
  const Clock& clock_;
  Scheduler scheduler_;
};

}  // namespace vorsaline::app
