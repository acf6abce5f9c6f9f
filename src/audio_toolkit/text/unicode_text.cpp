/*
 * Turns UTF-8 into code points and back, classifies characters, maps case and splits text at white
 * space. Decoding goes through next_code_point, which to_u32, count_code_points and next_word call
 * in a loop; append_utf8 is its counterpart for writing. The character tests and the case mappings
 * answer ASCII with plain comparisons and turn to ICU's tables for the rest. Nothing here keeps
 * state between calls: a walk over a text lives in the byte offset that the caller passes by
 * reference.
 */
#include "src/audio_toolkit/text/unicode_text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>

namespace vorsaline::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool ascii_alnum(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// ASCII input is mapped byte by byte; other input goes to ICU as a whole, because a mapping can
// change the length ("ß" becomes "SS") or depend on neighbours (a final "Σ" becomes "ς").
template <bool Upper>
std::string map_case(std::string_view utf8) {
  if (is_ascii(utf8)) {
    std::string out(utf8);
    for (char& ch : out) {
      if (Upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
      if (!Upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(utf8.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::StringPiece piece(utf8.data(), static_cast<int32_t>(utf8.size()));
  // The empty locale selects ICU's root mappings, so the result does not change with the user's
  // system language.
  if constexpr (Upper)
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  else
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  // A caller gets the text back unmapped when ICU reports an error, not an empty or partial
  // string.
  if (U_FAILURE(status)) return std::string(utf8);
  return out;
}

}  // namespace

// Needs i < s.size(), since the byte at i is read without a check.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = static_cast<unsigned char>(s[i]);
  if (byte < 0x80) {
    ++i;
    return byte;
  }
  int32_t pos = static_cast<int32_t>(i);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  // U8_NEXT may have moved pos over several bytes of a broken sequence, so i advances by one
  // instead. The bytes E2 82 41 thus decode as U+FFFD, U+FFFD, "A".
  if (c < 0) {
    i += 1;
    return kReplacement;
  }
  i = static_cast<std::size_t>(pos);
  return static_cast<char32_t>(c);
}

// Expects a Unicode scalar value. U+20AC takes the three-byte branch: E0|2, 80|02 and 80|2C give
// E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::u32string to_u32(std::string_view utf8) {
  std::u32string out;
  // Each code point uses at least one byte, so the byte count is enough room for the whole result.
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) out.push_back(next_code_point(utf8, i));
  return out;
}

std::size_t count_code_points(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); ++n) next_code_point(utf8, i);
  return n;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

// Unlike next_code_point, this tells an ill-formed byte from a U+FFFD that is really in the text.
// Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t len = static_cast<int32_t>(bytes.size());
  for (int32_t i = 0; i < len;) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    UChar32 c = 0;
    // U8_NEXT advances i itself, so the loop header has no step.
    U8_NEXT(p, i, len, c);
    if (c < 0) return false;
  }
  return true;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  // Covers more than digits: "½" and the Roman numeral "Ⅷ" count as numeric too.
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_alphanumeric(char32_t c) { return ascii_alnum(c) || is_alphabetic(c) || is_numeric(c); }

bool is_word_char(char32_t c) { return c == '_' || is_alphanumeric(c); }

std::string to_lower(std::string_view utf8) { return map_case<false>(utf8); }
std::string to_upper(std::string_view utf8) { return map_case<true>(utf8); }

std::u32string lower_full(char32_t c) {
  if (c < 0x80) return std::u32string(1, (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  // Two units, because a character above U+FFFF needs a surrogate pair in UTF-16.
  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = u_strToLower(dest, 8, src, src_len, "", &status);
  if (U_FAILURE(status)) return std::u32string(1, c);
  std::u32string out;
  for (int32_t i = 0; i < len;) {
    UChar32 m = 0;
    // Joins surrogate pairs again, so the result holds whole code points; U+0130 gives U+0069 and
    // U+0307.
    U16_NEXT(dest, i, len, m);
    out.push_back(static_cast<char32_t>(m));
  }
  return out;
}

// No character's full lowercase mapping begins with anything but its simple mapping (the one
// multi-character case, U+0130, maps to "i" and a combining dot), so this needs no string.
char32_t lower_first(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
  return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
}

// Goes through the full mapping because a simple one leaves some characters as they are: "ß" maps
// to "SS", so the result is "S".
char32_t upper_first(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  std::string one;
  append_utf8(one, c);
  auto mapped = to_u32(to_upper(one));
  return mapped.empty() ? c : mapped.front();
}

// The returned view points into text. A word ended by white space leaves pos behind that one space
// character: in "hi  yo" the first call returns "hi" with pos at 3, the second skips the other
// space and returns "yo".
std::optional<std::string_view> next_word(std::string_view text, std::size_t& pos) {
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t at = pos;
    auto byte = static_cast<unsigned char>(text[pos]);
    bool space;
    if (byte < 0x80) {
      ++pos;
      space = byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
    } else {
      space = is_white_space(next_code_point(text, pos));
    }
    if (space && start != std::string_view::npos) return text.substr(start, at - start);
    if (!space && start == std::string_view::npos) start = at;
  }
  if (start != std::string_view::npos) return text.substr(start);
  return std::nullopt;
}

bool is_ascii(std::string_view text) {
  // The cast matters where char is signed: a byte of 0x80 or more would be negative there and pass
  // the comparison.
  return std::all_of(text.begin(), text.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

}  // namespace vorsaline::text
