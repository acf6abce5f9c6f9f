/*
 * Turns the scheduler into the dispatcher's way of starting asynchronous command bodies; the
 * scheduler ends on destruction, before the state its tasks may still use.
 */
#include "src/app/app_context.h"

#include "src/base/logging.h"

namespace vorsaline::app {

AppContext::AppContext(platform::PlatformServices platform, const Clock& clock,
                       std::shared_ptr<LogOutputLevels> log_levels)
    : platform_(std::move(platform)), clock_(clock), log_levels_(std::move(log_levels)), core_state_(clock_),
      scheduler_("vorsaline", clock_) {}

AppContext::~AppContext() { scheduler_.shutdown(); }

std::function<void(std::function<void()>)> AppContext::spawner() {
  return [this](std::function<void()> task) {
    // A task refused during shutdown is dropped with this warning.
    if (!scheduler_.spawn(std::move(task))) log::warn("keffa_app_lib", "A command could not start: shutting down");
  };
}

}  // namespace vorsaline::app
