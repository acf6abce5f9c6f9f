/*
 * Builds one shell command that runs the invoke tool with all calls as its arguments, then sorts
 * what the tool prints into answers and events. Standard output is read line by line through a
 * pipe, while standard error goes to a file in the scratch home that is read after the tool has
 * ended.
 */
#include "tests/support/invoke_tool.h"

#include <cstdio>
#include <fstream>
#include <memory>

#include "tests/support/fixtures.h"

namespace vorsaline::testing {

InvokeRun run_invoke_tool(const TempDir& home, const std::vector<std::pair<std::string, Json>>& calls,
                          const std::vector<std::string>& env) {
  const auto h = home.path().string();
  std::string settings;
  for (const auto& e : env) settings += " " + e;
  std::string args;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto file = home / ("args" + std::to_string(i) + ".json");
    std::ofstream(file) << calls[i].second.dump();
    // The double quotes keep the JSON one argument: the shell does not split or expand again what
    // cat prints.
    args += " " + calls[i].first + " \"$(cat '" + file.string() + "')\"";
  }
  const auto errors = home / "stderr.txt";
  // The caller's settings follow the folder variables, so env lets them override a variable such
  // as HF_HOME.
  const std::string cmd = "env -u DISPLAY HOME=" + h + " XDG_DATA_HOME=" + h + "/data XDG_CONFIG_HOME=" + h +
                          "/config XDG_CACHE_HOME=" + h + "/cache XDG_STATE_HOME=" + h + "/state HF_HOME=" + h +
                          "/hf" + settings + " " + (build_dir() / "bin" / "vorsaline-invoke").string() + args + " 2>'" +
                          errors.string() + "'";
  InvokeRun run;
  {
    // A line that is not JSON becomes a null answer, which keeps later answers at their index.
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    char buf[1 << 16];
    while (p && std::fgets(buf, sizeof buf, p.get())) run.answers.push_back(parse_json(buf).value_or(Json()));
  }
  std::ifstream err(errors);
  for (std::string line; std::getline(err, line);)
    if (auto parsed = parse_json(line); parsed && parsed->is_object() && parsed->contains("event"))
      run.events.push_back(std::move(*parsed));
  return run;
}

}  // namespace vorsaline::testing
