/*
 * Drives xdotool through shell commands whose run time the timeout program limits. A nonzero exit,
 * including a timeout, comes back as false or as no position. Moving the pointer sends one
 * command, then polls the reported position until it matches.
 */
#include "tests/support/xdotool.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "tests/support/command_output.h"

namespace vorsaline::testing {

bool xdotool(const std::string& args) { return output_of("timeout 10 xdotool " + args + " 2>/dev/null").has_value(); }

bool activate_window(const std::string& window) {
  for (int attempt = 0; attempt < 3; ++attempt)
    if (xdotool("windowactivate --sync " + window)) return true;
  return false;
}

std::optional<std::pair<int, int>> pointer_location() {
  const std::string out = output_of("timeout 10 xdotool getmouselocation 2>/dev/null").value_or("");
  int x = 0, y = 0;
  // Both numbers must parse; the empty text of a failed command converts none and gives no
  // position.
  if (std::sscanf(out.c_str(), "x:%d y:%d", &x, &y) != 2) return std::nullopt;
  return std::pair{x, y};
}

bool move_pointer_to(int x, int y) {
  using namespace std::chrono_literals;
  if (!xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y))) return false;
  const std::pair target{x, y};
  for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms))
    if (pointer_location() == target) return true;
  // One last look catches a move that was reported during the final 10 ms sleep.
  return pointer_location() == target;
}

}  // namespace vorsaline::testing
