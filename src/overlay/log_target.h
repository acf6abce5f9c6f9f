#pragma once
// The log target of the recording overlay: its windows, their placement and what they watch.
#include <string_view>

namespace vorsaline::overlay {

inline constexpr std::string_view kTarget = "keffa_app_lib::overlay";

}  // namespace vorsaline::overlay
