#pragma once
// UTF-8 checks for names and texts read from outside (file names, file headers).
#include <string>
#include <string_view>

namespace vorsaline {

bool is_valid_utf8(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

}  // namespace vorsaline
