#pragma once
// Bringing the settings window (label "main") to the front: un-minimise, show, focus. Every part
// of the program that wants the user to see that window calls this.
#include <source_location>

#include "src/app/shell_app.h"

namespace vorsaline::app {

inline constexpr std::string_view main_window_label = "main";

// Callable from any thread: the record (the application's last show) is taken at once, the window
// requests run on the main thread. Each failing step is logged and the next one still runs; nothing reaches the caller.
void show_main_window(App& app, std::source_location caller = std::source_location::current());

// The window requests themselves, on the main thread.
void show_main_window_now(platform::Shell& shell);

}  // namespace vorsaline::app
