#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/linux_platform.h"

namespace vorsaline::platform {
namespace {

// Nice values apply per thread on Linux: setpriority on the thread id, not the process.
class LinuxThreadPriority final : public ThreadPriority {
 public:
  bool read(ThreadClass& out) override {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    if (nice == -1 && errno != 0) return false;
    out = class_for_nice(nice);
    return true;
  }
  int set(std::uint32_t qos_class, std::int32_t relative_priority) override {
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), nice_for(qos_class, relative_priority)) != 0)
      return errno;
    return 0;
  }
};

}  // namespace

ThreadPriority& linux_thread_priority() {
  static LinuxThreadPriority priority;
  return priority;
}

}  // namespace vorsaline::platform
