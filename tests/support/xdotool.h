#pragma once
#include <optional>
#include <string>
#include <utility>

// xdotool on the test's X screen, every call bounded: its --sync options wait for the server
// without a limit.
namespace vorsaline::testing {

// Runs `xdotool ARGS` for at most 10 s; true when it succeeded.
bool xdotool(const std::string& args);

// Gives the window the focus and waits until the window manager has, trying three times: it may
// not hand over the focus at once.
bool activate_window(const std::string& window);

// Where the pointer is.
std::optional<std::pair<int, int>> pointer_location();

// Moves the pointer and waits, at most 3 s, until it is reported there. `mousemove --sync` is not
// used: it waits without end when the pointer already stands at the target.
bool move_pointer_to(int x, int y);

}  // namespace vorsaline::testing
