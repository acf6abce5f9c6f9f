// UTF-8 decoding and encoding with their exact errors, and the generated category tables.
#include "engine/text/unicode.h"

#include <bit>
#include <stdexcept>

#include <gtest/gtest.h>

namespace engine_text_unicode_test {
namespace {

namespace u = transcribe::unicode;

// Decodes from the start until the bytes run out and returns the text of the first
// std::invalid_argument, or an empty string if everything decodes. For "ab\xBF" the first two
// calls succeed and the third throws. Another exception type would pass through and fail the
// calling test.
std::string error_of(const std::string& bytes) {
  try {
    // decode_utf8 takes the position by reference and must move it on; a call that returned
    // without advancing would keep this loop running forever.
    std::size_t pos = 0;
    while (pos < bytes.size()) u::decode_utf8(bytes, pos);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

// Whitespace is an extra flag beside the group: a space is separator plus whitespace, a tab
// control plus whitespace. Unassigned code points such as U+0378 get kUndefined, while values
// above U+10FFFF get no flag at all.
TEST(Unicode, CategoryFlagsOfKnownCodePoints) {
  const struct {
    std::uint32_t cp;
    std::uint16_t flags;
  } cases[] = {
      {0x0041, u::kLetter},       {0x00E9, u::kLetter},     {0x4E2D, u::kLetter},
      {0x0416, u::kLetter},       {0x20000, u::kLetter},    {0x0663, u::kNumber},
      {0x0037, u::kNumber},       {0x2167, u::kNumber},     {0x1D7CE, u::kNumber},
      {0x0301, u::kAccentMark},   {0x0024, u::kSymbol},     {0x1F600, u::kSymbol},
      {0x005F, u::kPunctuation},  {0x0021, u::kPunctuation}, {0x00BF, u::kPunctuation},
      {0x0020, u::kSeparator | u::kWhitespace},
      {0x00A0, u::kSeparator | u::kWhitespace},
      {0x3000, u::kSeparator | u::kWhitespace},
      {0x2028, u::kSeparator | u::kWhitespace},
      {0x0009, u::kControl | u::kWhitespace},
      {0x000A, u::kControl | u::kWhitespace},
      {0x0085, u::kControl | u::kWhitespace},
      {0x200B, u::kControl},      {0xE000, u::kControl},    {0xD800, u::kControl},
      {0xE0001, u::kControl},     {0x10FFFD, u::kControl},
      {0x0378, u::kUndefined},    {0x10FFFF, u::kUndefined}, {0xFFFF, u::kUndefined},
      {0x110000, 0},              {0xFFFFFFFF, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(u::codepoint_flags(c.cp), c.flags) << std::hex << "U+" << c.cp;
}

TEST(Unicode, EveryCodePointHasExactlyOneGroupAndTwentyFiveAreWhitespace) {
  std::vector<std::uint32_t> spaces;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::uint16_t f = u::codepoint_flags(cp);
    // The low eight bits hold the group, so one set bit there means exactly one group. The mask
    // leaves out the whitespace flag, which would otherwise give a space two bits. The assertion
    // stops at the first bad code point rather than reporting up to a million.
    ASSERT_EQ(std::popcount(static_cast<unsigned>(f & 0xFF)), 1) << std::hex << cp;
    // The loop rises through the code points, so the list is already sorted and compares directly
    // with the expected one.
    if (f & u::kWhitespace) spaces.push_back(cp);
  }
  // U+200B is absent although its neighbours up to U+200A are here: the table has it as control
  // without whitespace.
  const std::vector<std::uint32_t> want = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                                           0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                           0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F,
                                           0x205F, 0x3000};
  EXPECT_EQ(spaces, want);
  // The grouped general categories of Unicode 15 take a little over two thousand ranges.
  EXPECT_GT(u::category_range_count(), 2200u);
  EXPECT_LT(u::category_range_count(), 2400u);
}

// The loop doesn't skip the surrogates U+D800 to U+DFFF, so both functions have to accept them as
// ordinary three-byte forms.
TEST(Unicode, EncodeAndDecodeRoundTripEveryCodePoint) {
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const std::string s = u::encode_utf8(cp);
    // The length changes at 0x80, 0x800 and 0x10000: U+07FF takes two bytes and U+0800 three.
    ASSERT_EQ(s.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
    ASSERT_EQ(u::utf8_len(static_cast<std::uint8_t>(s[0])), s.size());
    std::size_t pos = 0;
    ASSERT_EQ(u::decode_utf8(s, pos), cp);
    ASSERT_EQ(pos, s.size());
  }
  EXPECT_EQ(u::to_codepoints("aé中😀"), (std::vector<std::uint32_t>{0x61, 0xE9, 0x4E2D, 0x1F600}));
  EXPECT_EQ(u::utf8_len(0x80), 1u);  // a stray continuation byte counts as one
  // A length says nothing about validity: 0xFF counts as four here, yet decode_utf8 rejects it as
  // a lead byte.
  EXPECT_EQ(u::utf8_len(0xFF), 4u);
}

TEST(Unicode, MalformedInputThrowsItsMessage) {
  // A truncated sequence and a wrong continuation byte share one message, chosen by the length the
  // lead byte announces. Literals such as "\xC3" "A" are split because A is a hex digit and would
  // otherwise join the escape.
  const struct {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"a\xC3", "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"\xC3" "A", "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"\xE2\x82" "A", "transcribe::unicode: malformed UTF-8 (3-byte)"},
      {"\xE2\x82", "transcribe::unicode: malformed UTF-8 (3-byte)"},
      {"\xF0\x9F\x98", "transcribe::unicode: malformed UTF-8 (4-byte)"},
      {"\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"ab\xBF", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"\xF8\x80\x80\x80\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"\xFF", "transcribe::unicode: malformed UTF-8 lead byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.bytes), c.message) << c.message;
  // The valid "ok" before the broken sequence gives no partial result; the whole call throws.
  EXPECT_THROW(u::to_codepoints("ok\xE2\x82"), std::invalid_argument);
}

TEST(Unicode, FourByteFormsAboveTheRangeDecodeButDoNotEncode) {
  std::size_t pos = 0;
  // The bits of F4 90 80 80 give 4 << 18 plus 0x10 << 12, which is 0x100000 + 0x10000 = 0x110000,
  // one past the last code point.
  EXPECT_EQ(u::decode_utf8("\xF4\x90\x80\x80", pos), 0x110000u);
  EXPECT_EQ(u::codepoint_flags(0x110000), 0);
  try {
    u::encode_utf8(0x110000);
    // Reached only if the encoder returns instead of throwing.
    ADD_FAILURE() << "encoded U+110000";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "transcribe::unicode: codepoint out of range");
  }
}

}  // namespace
}  // namespace engine_text_unicode_test
