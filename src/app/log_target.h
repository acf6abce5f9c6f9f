#pragma once
// The log target of the composition: start-up, the desktop program's windows, menus and events.
#include <string_view>

namespace vorsaline::app {

inline constexpr std::string_view kTarget = "keffa_app_lib";

}  // namespace vorsaline::app
