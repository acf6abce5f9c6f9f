/*
 * Decodes and encodes UTF-8 one code point at a time and classifies code points through sorted
 * tables taken from unicode_tables.inc. to_codepoints walks a string by calling decode_utf8
 * repeatedly, which moves the position along. codepoint_flags reads a table built on first use for
 * code points below 0x10000 and runs binary searches above that; both routes join one range's
 * flags with the whitespace bit. Bad input is reported by throwing std::invalid_argument.
 */
#include "unicode.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace transcribe::unicode {
namespace {

// A range runs up to the next entry's start, so no end is stored and the table must stay sorted by
// start.
struct CategoryRange {
  std::uint32_t start;
  std::uint16_t flags;
};

#include "unicode_tables.inc"

bool is_whitespace(std::uint32_t cp) {
  return std::binary_search(std::begin(kWhitespaceCodepoints), std::end(kWhitespaceCodepoints), cp);
}

std::uint16_t range_flags(std::uint32_t cp) {
  // The first range starting after cp follows the one that holds it: with starts 0, 10 and 20, cp
  // 10 finds 20 and steps back to 10. The first start must be 0, or std::prev could leave the
  // array.
  const auto* next = std::upper_bound(std::begin(kCategoryRanges), std::end(kCategoryRanges), cp,
                                      [](std::uint32_t c, const CategoryRange& r) { return c < r.start; });
  return std::prev(next)->flags;
}

// The Basic Multilingual Plane, one flag set per code point, so common text costs one read.
const std::array<std::uint16_t, 0x10000>& plane_table() {
  static const auto table = [] {
    // The array takes 128 KiB, so it is built on the heap, once, under the thread-safe
    // initialization of a local static.
    auto t = std::make_unique<std::array<std::uint16_t, 0x10000>>();
    // r only moves forward as cp rises, so one pass fills the plane. The table needs an entry
    // starting at 0x10000 or later to stop the inner loop.
    std::size_t r = 0;
    for (std::uint32_t cp = 0; cp < 0x10000; ++cp) {
      while (kCategoryRanges[r + 1].start <= cp) ++r;
      (*t)[cp] = kCategoryRanges[r].flags;
    }
    // Must follow the fill above, whose plain assignment would erase the bit.
    for (std::uint32_t cp : kWhitespaceCodepoints)
      if (cp < 0x10000) (*t)[cp] |= kWhitespace;
    return t;
  }();
  return *table;
}

[[noreturn]] void malformed(const char* what) {
  throw std::invalid_argument(std::string("transcribe::unicode: malformed UTF-8 ") + what);
}

}  // namespace

std::size_t utf8_len(std::uint8_t lead) {
  static constexpr std::size_t lengths[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
  return lengths[lead >> 4];
}

std::uint32_t decode_utf8(const std::string& text, std::size_t& pos) {
  if (pos >= text.size()) malformed("lead byte");
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  std::size_t extra;
  std::uint32_t cp;
  const char* kind;
  if (lead < 0x80) {
    ++pos;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, kind = "(2-byte)";
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, kind = "(3-byte)";
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, kind = "(4-byte)";
  } else {
    malformed("lead byte");
  }
  // E2 82 AC gives 0x2, then 0x82, then 0x20AC. pos moves only after every continuation byte has
  // passed, so a throw leaves it on the lead byte.
  for (std::size_t i = 1; i <= extra; ++i) {
    if (pos + i >= text.size() || (byte(pos + i) & 0xC0) != 0x80) malformed(kind);
    cp = (cp << 6) | (byte(pos + i) & 0x3F);
  }
  pos += extra + 1;
  return cp;
}

std::string encode_utf8(std::uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    throw std::invalid_argument("transcribe::unicode: codepoint out of range");
  }
  return out;
}

std::vector<std::uint32_t> to_codepoints(const std::string& text) {
  std::vector<std::uint32_t> out;
  // A code point takes at least one byte, so the byte count is enough room.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(decode_utf8(text, pos));
  return out;
}

std::uint16_t codepoint_flags(std::uint32_t cp) {
  if (cp < 0x10000) return plane_table()[cp];
  // Without this, range_flags would give the last range's flags to values beyond Unicode.
  if (cp > 0x10FFFF) return 0;
  return static_cast<std::uint16_t>(range_flags(cp) | (is_whitespace(cp) ? kWhitespace : 0));
}

std::size_t category_range_count() { return std::size(kCategoryRanges); }

}  // namespace transcribe::unicode
