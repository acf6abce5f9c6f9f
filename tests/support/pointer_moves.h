#pragma once
#include <optional>
#include <utility>

namespace vorsaline::testing {

// Where xdotool reports the pointer on the test's X screen.
std::optional<std::pair<int, int>> pointer_location();

// Moves the pointer and waits, at most 3 s, until it is reported there. xdotool's own --sync is not
// used: it waits without end when the pointer already stands at the target.
bool move_pointer_to(int x, int y);

}  // namespace vorsaline::testing
