/*
 * Looks through each entry of the directory for a state file, and the first one containing a known
 * word decides, so later lids are not consulted.
 */
#include "platform/lid_state.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace vorsaline::platform {

Result<bool> lid_closed(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail("no lid found: " + ec.message());
  for (const auto& entry : it) {
    std::ifstream in(entry.path() / "state");
    // An entry without a readable state file is skipped, not failed.
    if (!in) continue;
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    if (s.find("closed") != std::string::npos) return true;
    if (s.find("open") != std::string::npos) return false;
  }
  return fail("no readable lid state");
}

}  // namespace vorsaline::platform
