#pragma once
// The log target of everything that finds, downloads and manages the speech models.
#include <string_view>

namespace vorsaline::models {

inline constexpr std::string_view kTarget = "keffa_app_lib::managers::model";

}  // namespace vorsaline::models
