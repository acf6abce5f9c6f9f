/*
 * Checks, repairs and trims UTF-8 text with ICU's macros, which step through the bytes one code
 * point at a time and give a negative value for an invalid sequence. Unicode trimming rests on two
 * helpers that count the white-space bytes at either end. The trimming functions return views into
 * the caller's bytes, which must outlive the result.
 */
#include "src/base/text.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vorsaline {
namespace {

// Bytes of leading white space.
size_t leading_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t next = i;
    UChar32 c;
    U8_NEXT(s, next, length, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    // Moves on only once the code point is known to be white space, so the count ends before the
    // first other one. A no-break space (2 bytes) and a space before "x" give 3.
    i = next;
  }
  return static_cast<size_t>(i);
}

// Bytes of trailing white space.
size_t trailing_space(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto end = static_cast<int32_t>(text.size());
  while (end > 0) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, 0, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.size() - static_cast<size_t>(end);
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::int32_t i = 0, n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    UChar32 c = 0;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::int32_t i = 0, n = static_cast<std::int32_t>(s.size());
  while (i < n) {
    std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s.data(), i, n, c);
    // One replacement stands for each invalid sequence the macro steps over: "a", the byte FF and
    // "b" become 5 bytes, so the result can outgrow the reserved size.
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(s.data() + start, static_cast<std::size_t>(i - start));
  }
  return out;
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view space = " \t\n\r\f\v";
  auto first = text.find_first_not_of(space);
  // Blank text must leave here, because substr throws when it starts at npos.
  if (first == std::string_view::npos) return {};
  // For two spaces, "ab" and one space, first is 2 and the last match is 3, giving a length of 2.
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::string_view trim_start_unicode_space(std::string_view text) { return text.substr(leading_space(text)); }

std::string_view trim_unicode_space(std::string_view text) {
  text = trim_start_unicode_space(text);
  text.remove_suffix(trailing_space(text));
  return text;
}

bool is_unicode_blank(std::string_view text) { return leading_space(text) == text.size(); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vorsaline
