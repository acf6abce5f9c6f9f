#pragma once
#include <string_view>

namespace vorsaline {

// The program's name and version as the build sets them.
std::string_view app_name();
std::string_view app_version();

}  // namespace vorsaline
