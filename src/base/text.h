#pragma once
// Text helpers for texts read from outside: UTF-8 checks, trimming of ASCII white space (protocol
// fields, header values, file lines) or of Unicode white space (the White_Space property, for what a
// person typed or a service answered), and ASCII lower case (names that are ASCII by definition).
#include <string>
#include <string_view>

namespace vorsaline {

bool is_valid_utf8(std::string_view text);
// The text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// Space, tab, line feed, carriage return, form feed and vertical tab off both ends.
std::string_view trim_ascii_space(std::string_view text);

// Unicode white space off both ends, or off the start; bytes that are not valid UTF-8 count as text.
std::string_view trim_unicode_space(std::string_view text);
std::string_view trim_start_unicode_space(std::string_view text);
// True when the text is empty or only white space.
bool is_unicode_blank(std::string_view text);

// A..Z to a..z; every other byte as it is.
std::string ascii_lower(std::string_view text);

}  // namespace vorsaline
