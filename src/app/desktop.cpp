#include "src/app/desktop.h"

#include <cstdio>

namespace vorsaline::app {

int run_desktop(const cli::CliArgs&) {
  std::fputs(
      "error: the desktop program is not built yet; this build serves the headless requests "
      "(--transcribe-file, --list-models, --list-devices; see --help)\n",
      stderr);
  return 1;
}

}  // namespace vorsaline::app
