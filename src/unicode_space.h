#pragma once
// White space as Unicode defines it (the White_Space property), for trimming outside texts the way
// the answers of remote services are trimmed.
#include <string_view>

namespace vorsaline {

std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_start_unicode_space(std::string_view text);
// True when the text is empty or only white space.
bool is_unicode_blank(std::string_view text);

}  // namespace vorsaline
