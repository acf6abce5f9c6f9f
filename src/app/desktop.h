#pragma once
// The desktop program: windows, tray, shortcuts and the dictation flow, started by the run once
// logging is set up. Answers the process's exit status when its event loop ends.
#include <memory>

#include "src/app/front_end.h"
#include "src/app/log_setup.h"
#include "src/cli.h"

namespace vorsaline::app {

int run_desktop(const cli::CliArgs& args, const FrontEnd& front_end, std::shared_ptr<LogOutputLevels> log_levels);

}  // namespace vorsaline::app
