#pragma once
// The program's one run, called by the process entry with the parsed command line and the embedded
// front end: it prepares the environment for the speech engine, resolves portable mode, sets up
// logging and then serves either the headless request or the desktop program. It never returns.
#include "src/app/front_end.h"
#include "src/cli.h"

namespace vorsaline::app {

[[noreturn]] void run(cli::CliArgs args, FrontEnd front_end);

// KEFFA_METAL_RESIDENCY exactly "1" removes GGML_METAL_NO_RESIDENCY from the environment; any other
// value, or none, sets it to "1", so ggml's Metal residency sets stay off unless asked for.
void apply_metal_residency();

// True when KEFFA_DISABLE_UPDATER disables update checks: set, and after trimming white space not
// empty, "0", "no", "off" or "false" (ASCII case ignored). Read once per process.
bool updater_disabled_by_env();
bool updater_disabled_by_value(const char* value);

}  // namespace vorsaline::app
