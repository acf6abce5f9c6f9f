#pragma once
// The log target of the settings record and the API keys kept beside it.
#include <string_view>

namespace vorsaline::settings {

inline constexpr std::string_view kTarget = "keffa_app_lib::settings";

}  // namespace vorsaline::settings
