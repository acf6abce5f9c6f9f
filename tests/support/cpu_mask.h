#pragma once
#include <sched.h>

namespace vorsaline::testing {

// Narrows the calling thread to the first n of the CPUs it may run on, until the object goes.
// narrowed() is false (and nothing changes) when it may run on fewer than n.
class CpuMask {
 public:
  explicit CpuMask(int n) {
    if (sched_getaffinity(0, sizeof all_, &all_) != 0 || CPU_COUNT(&all_) < n) return;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
      if (CPU_ISSET(cpu, &all_)) CPU_SET(cpu, &some), ++taken;
    }
    narrowed_ = sched_setaffinity(0, sizeof some, &some) == 0;
  }
  ~CpuMask() {
    if (narrowed_) sched_setaffinity(0, sizeof all_, &all_);
  }
  CpuMask(const CpuMask&) = delete;
  CpuMask& operator=(const CpuMask&) = delete;

  bool narrowed() const { return narrowed_; }

 private:
  cpu_set_t all_{};
  bool narrowed_ = false;
};

}  // namespace vorsaline::testing
