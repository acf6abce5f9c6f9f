/*
 * Packs a tool's path, arguments, time limit and the output cap into one process request; with no
 * system tool, callers get an empty optional.
 */
#include "src/preferences_tool.h"

namespace vorsaline::preferences_tool {

std::optional<PreferencesTool> system_tool() { return std::nullopt; }

Result<ProcessOutcome> run(const PreferencesTool& tool, std::vector<std::string> args) {
  ProcessRequest request;
  request.program = tool.program;
  request.args = std::move(args);
  request.timeout = tool.timeout;
  request.output_cap = output_cap;
  return run_process(request);
}

}  // namespace vorsaline::preferences_tool
