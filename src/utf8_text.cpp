/*
 * Checks and repairs UTF-8 by stepping through it with ICU's decoder, which reports a malformed
 * sequence as a negative code point.
 */
#include "src/utf8_text.h"

#include <cstdint>

#include <unicode/utf8.h>

namespace vorsaline {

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
    // Valid sequences are copied byte for byte; the bytes 61 FF 62 become "a", U+FFFD, "b".
    if (c < 0) out += "\xEF\xBF\xBD";
    else out.append(s.data() + start, static_cast<std::size_t>(i - start));
  }
  return out;
}

}  // namespace vorsaline
