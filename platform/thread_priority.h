#pragma once
// Per-thread scheduling classes. The program speaks in quality-of-service classes (user
// interactive, user initiated, default, utility, background) with a relative priority; on Linux
// each class is a band of nice values of the calling thread (setpriority on its thread id).
// Raising a thread above nice 0 needs CAP_SYS_NICE or RLIMIT_NICE; without them the call fails
// and the thread keeps its class.
#include <cstdint>

namespace vorsaline::platform {

inline constexpr std::uint32_t kQosUserInteractive = 0x21;
inline constexpr std::uint32_t kQosUserInitiated = 0x19;
inline constexpr std::uint32_t kQosDefault = 0x15;
inline constexpr std::uint32_t kQosUtility = 0x11;
inline constexpr std::uint32_t kQosBackground = 0x09;
inline constexpr std::uint32_t kQosUnspecified = 0x00;

struct ThreadClass {
  std::uint32_t qos_class = kQosUnspecified;
  std::int32_t relative_priority = 0;
};

class ThreadPriority {
 public:
  virtual ~ThreadPriority() = default;
  // The calling thread's class; none when it cannot be read.
  virtual bool read(ThreadClass& out) = 0;
  // Sets the calling thread's class; 0 or the error number.
  virtual int set(std::uint32_t qos_class, std::int32_t relative_priority) = 0;
};

// Nice value of a class's band and back: user interactive -10, user initiated -5, default (and
// unspecified) 0, utility 5, background 10; the relative priority is the distance below the band's
// top (0 to -4, or further beyond the ends).
int nice_for(std::uint32_t qos_class, std::int32_t relative_priority);
ThreadClass class_for_nice(int nice);

}  // namespace vorsaline::platform
