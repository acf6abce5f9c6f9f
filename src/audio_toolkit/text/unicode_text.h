#pragma once
// Unicode building blocks for the text clean-up: UTF-8 decoding, character properties and case
// mapping through ICU (root locale, so no Turkish dotless-i surprises), and white-space splitting.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorsaline::text {

// Decodes the code point at byte offset i and moves i behind it. Ill-formed bytes decode as
// U+FFFD one byte at a time, so a walk over any input always ends.
char32_t next_code_point(std::string_view s, std::size_t& i);
void append_utf8(std::string& out, char32_t c);

std::u32string to_u32(std::string_view utf8);
// The number of code points to_u32 decodes, without building them.
std::size_t count_code_points(std::string_view utf8);
std::string to_utf8(std::u32string_view text);

bool is_valid_utf8(std::string_view bytes);

// Unicode White_Space.
bool is_white_space(char32_t c);
bool is_alphabetic(char32_t c);
// General categories Nd, Nl and No.
bool is_numeric(char32_t c);
bool is_uppercase(char32_t c);
// ASCII letters and digits, Alphabetic or Numeric characters.
bool is_alphanumeric(char32_t c);
// What the find-and-replace engine treats as part of a word: alphanumerics and "_".
bool is_word_char(char32_t c);

// Full case mappings of a whole text.
std::string to_lower(std::string_view utf8);
std::string to_upper(std::string_view utf8);
// The full lowercase mapping of one character (one or more code points).
std::u32string lower_full(char32_t c);
// The first code point of a character's full lowercase or uppercase mapping.
char32_t lower_first(char32_t c);
char32_t upper_first(char32_t c);

// The next maximal run of characters that are not White_Space at or after byte offset pos, moving
// pos behind it; none at the end.
std::optional<std::string_view> next_word(std::string_view text, std::size_t& pos);

bool is_ascii(std::string_view text);

}  // namespace vorsaline::text
