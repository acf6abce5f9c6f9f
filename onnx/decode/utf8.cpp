/*
 * Checks, decodes and writes UTF-8 by byte arithmetic and asks ICU for character properties. Both
 * valid and lossy walk the text with sequence, which judges one sequence at a time, while next
 * does no checking and relies on valid input. The trimming functions decode with next and return
 * views into the caller's text, so that text must outlive the result.
 */
#include "onnx/decode/utf8.h"

#include <unicode/uchar.h>

namespace olvane::decode::utf8 {
namespace {

// Length of the valid sequence at `pos`, or 0 with `bad` = bytes of the maximal invalid subpart.
std::size_t sequence(std::string_view s, std::size_t pos, std::size_t& bad) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    // E0 and ED here, like F0 and F4 below, narrow the second byte only: this shuts out overlong
    // forms, surrogates (ED A0 would begin U+D800) and values above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < len; ++i) {
    if (pos + i >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    // For E2 96 41 this leaves bad at 2, so lossy writes one U+FFFD for E2 96 and goes on at 41.
    bad = i + 1;
  }
  return len;
}

}  // namespace

bool valid(std::string_view bytes) {
  for (std::size_t pos = 0, bad = 0; pos < bytes.size();) {
    auto len = sequence(bytes, pos, bad);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t pos = 0, bad = 0; pos < bytes.size();) {
    auto len = sequence(bytes, pos, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

char32_t next(std::string_view s, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  std::size_t len = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
  // The lead byte gives its payload bits and each later byte adds six: E2 96 81 goes 0x2, 0x96,
  // 0x2581.
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len && pos + i < s.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
  pos += len;
  return cp;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_white_space(char32_t cp) { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE); }

bool is_word_char(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  // Connector punctuation makes the underscore a word character; an apostrophe or hyphen is not
  // one.
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_hasBinaryProperty(c, UCHAR_JOIN_CONTROL)) return true;
  const auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK ||
         type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION;
}

std::string_view trim_end(std::string_view text) {
  // Walk forward so multi-byte white space at the end is recognised.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t cp = next(text, pos);
    if (!is_white_space(cp)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
  // Starting at the end of the text makes input of white space alone come out empty.
  std::size_t pos = 0, begin = text.size();
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (!is_white_space(next(text, pos))) {
      begin = at;
      break;
    }
  }
  return trim_end(text.substr(begin));
}

}  // namespace olvane::decode::utf8
