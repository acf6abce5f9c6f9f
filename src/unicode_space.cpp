/*
 * Trims white space and tests for blank text by decoding UTF-8 one code point at a time from
 * either end. The results are views into the caller's text, which must outlive them.
 */
#include "src/unicode_space.h"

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
    // Malformed bytes decode to a negative value and count as text, so trimming stops there.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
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

std::string_view trim_start_unicode_space(std::string_view text) { return text.substr(leading_space(text)); }

std::string_view trim_unicode_space(std::string_view text) {
  // The front goes first, so an all-blank text is already empty when its end is measured.
  text = trim_start_unicode_space(text);
  text.remove_suffix(trailing_space(text));
  return text;
}

bool is_unicode_blank(std::string_view text) { return leading_space(text) == text.size(); }

}  // namespace vorsaline
