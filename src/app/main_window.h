#pragma once
// Bringing the settings window (label "main") to the front: un-minimise, show, focus. Every part
// of the program that wants the user to see that window calls this.
#include <chrono>
#include <optional>
#include <source_location>

#include "src/app/shell_app.h"

namespace vorsaline::app {

inline constexpr std::string_view main_window_label = "main";

// When and from where the main window was last asked to show (read by the focus witness).
struct LastShow {
  std::chrono::steady_clock::time_point at;
  std::source_location caller;
};
std::optional<LastShow> last_show();

// Callable from any thread: the record is taken at once, the window requests run on the main
// thread. Each failing step is logged and the next one still runs; nothing reaches the caller.
void show_main_window(App& app, std::source_location caller = std::source_location::current());

// The window requests themselves, on the main thread.
void show_main_window_now(platform::Shell& shell);

}  // namespace vorsaline::app
