#pragma once
// Thread priority for the work the user waits on: the dictation key's threads run at
// user-interactive from their start; loads and transcriptions are raised to user-initiated for
// their duration and put back afterwards, on the same thread.
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/thread_priority.h"

namespace vorsaline::qos {

// What a raise changed, so that the restore puts exactly that back (once).
struct QosGuard {
  bool raised = false;
  std::uint32_t previous_class = 0;
  std::int32_t previous_relative_priority = 0;
};

// The platform's thread priority is handed in; none (a desktop without one) changes nothing.
void set_user_interactive(std::string_view label, platform::ThreadPriority* priority);
QosGuard raise_to_user_initiated(platform::ThreadPriority* priority);
void restore(QosGuard& guard, platform::ThreadPriority* priority);

// The body of the headless mode's one thread: raises itself, runs the request (an exception is
// reported on standard error and gives exit code 1), unloads the model, flushes standard output
// and ends the process with the exit code.
[[noreturn]] void run_at_user_initiated(platform::ThreadPriority* priority, const std::function<int()>& run_headless_cli,
                                        const std::function<void()>& unload_model);

}  // namespace vorsaline::qos
