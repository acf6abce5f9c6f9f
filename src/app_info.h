#pragma once
#include <string_view>

namespace vorsaline {

// The program's version as the build sets it.
std::string_view app_version();

}  // namespace vorsaline
