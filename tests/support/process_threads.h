#pragma once
#include <chrono>
#include <filesystem>
#include <iterator>
#include <thread>

namespace vorsaline::testing {

// The threads of this process; given `expected`, once it is that or two seconds have passed: a
// joined thread may still be listed for a moment after pthread_join has returned.
inline int process_threads(int expected = -1) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    const auto n = static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
    if (expected < 0 || n == expected || std::chrono::steady_clock::now() > until) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vorsaline::testing
