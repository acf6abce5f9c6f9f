#pragma once
#include <string>
#include <utility>
#include <vector>

#include "src/base/json_util.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::testing {

struct InvokeRun {
  std::vector<Json> answers;  // one per command, in order
  std::vector<Json> events;   // {"event": name, "payload": ...}, in the order they were printed
};

// The invoke tool of the build over a scratch home folder, without a display, with `env`'s
// VAR=value settings on top. The arguments are written to files and handed over by the shell, so no
// argument needs quoting; a call without arguments takes Json::object(), as the tool does.
InvokeRun run_invoke_tool(const TempDir& home, const std::vector<std::pair<std::string, Json>>& calls,
                          const std::vector<std::string>& env = {});

}  // namespace vorsaline::testing
