/*
 * Raises the calling thread's priority through the interface it is handed and puts it back from a
 * guard. raise_to_user_initiated records the earlier class in that guard and restore uses the
 * record up, so both belong on the same thread. A priority call that fails is logged and the work
 * goes on regardless.
 */
#include "src/qos.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <utility>

#include "src/base/logging.h"

namespace vorsaline::qos {
namespace {
constexpr std::string_view kTarget = "keffa_app_lib::qos";
constexpr std::string_view kImpTarget = "keffa_app_lib::qos::imp";
}  // namespace

void set_user_interactive(std::string_view label, platform::ThreadPriority* priority) {
  if (!priority) return;
  if (int err = priority->set(platform::kQosUserInteractive, 0); err != 0) {
    log::warn(kTarget, "could not raise the {} thread to user-interactive (error {})", label, err);
    return;
  }
  log::debug(kTarget, "{} thread at user-interactive", label);
}

QosGuard raise_to_user_initiated(platform::ThreadPriority* priority) {
  if (!priority) return {};
  platform::ThreadClass current;
  if (!priority->read(current)) current = {};
  QosGuard guard{false, current.qos_class, current.relative_priority};
  // A class numerically above 0x18 is left as it is; raised stays false, so a later restore does
  // nothing.
  if (current.qos_class > 0x18) return guard;
  if (int err = priority->set(platform::kQosUserInitiated, 0); err != 0) {
    log::debug(kImpTarget, "could not raise the transcription thread to user-initiated (error {}); it stays at {:#x}",
               err, current.qos_class);
    return guard;
  }
  log::debug(kImpTarget, "transcription thread at user-initiated (was {:#x})", current.qos_class);
  guard.raised = true;
  return guard;
}

void restore(QosGuard& guard, platform::ThreadPriority* priority) {
  // Clearing the flag first makes a second restore of the same guard do nothing, even when the set
  // below fails.
  const bool raised = std::exchange(guard.raised, false);
  if (!raised || !priority) return;
  const std::uint32_t target =
      guard.previous_class == platform::kQosUnspecified ? platform::kQosDefault : guard.previous_class;
  if (int err = priority->set(target, guard.previous_relative_priority); err != 0)
    log::debug(kImpTarget, "could not put the thread back to {:#x} (error {})", target, err);
}

void run_at_user_initiated(platform::ThreadPriority* priority, const std::function<int()>& run_headless_cli,
                           const std::function<void()>& unload_model) {
  QosGuard guard = raise_to_user_initiated(priority);
  int code = 1;
  try {
    code = run_headless_cli();
  } catch (const std::exception& e) {
    std::cerr << "error: headless transcription panicked: " << e.what() << '\n';
  } catch (...) {
    std::cerr << "error: headless transcription panicked: unknown panic\n";
  }
  // Reached after an exception too, since both handlers fall through. It has to come before
  // std::exit, which does not return here.
  if (unload_model) unload_model();
  std::cout.flush();
  std::fflush(stdout);
  // The process ends here; the guard is deliberately left raised.
  (void)guard;
  std::exit(code);
}

}  // namespace vorsaline::qos
