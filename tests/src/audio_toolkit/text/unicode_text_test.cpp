#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/text.h"

#include <gtest/gtest.h>

namespace vorsaline::text {
namespace src_audio_toolkit_text_unicode_text_test {
namespace {

// lower_first uses the simple mapping; it must agree with the full mapping's first character for
// every code point, or matching would differ from what the replacement rules promise.
TEST(UnicodeText, LowerFirstAgreesWithTheFullMappingEverywhere) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string one;
    append_utf8(one, c);
    std::u32string full = to_u32(to_lower(one));
    ASSERT_FALSE(full.empty());
    ASSERT_EQ(lower_first(c), full.front()) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(UnicodeText, CaseMappingIsFullAndLocaleNeutral) {
  EXPECT_EQ(to_lower("İSTANBUL"), "i\u0307stanbul");
  EXPECT_EQ(to_lower("TITLE"), "title");  // no dotless i
  EXPECT_EQ(to_upper("straße"), "STRASSE");
  EXPECT_EQ(to_lower("ΟΔΟΣ"), "οδος");  // final sigma in context
  EXPECT_EQ(upper_first(U'ß'), U'S');
  EXPECT_EQ(lower_full(U'İ'), U"i\u0307");
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t pos = 0;
  while (auto word = next_word(text, pos)) words.push_back(*word);
  return words;
}

TEST(UnicodeText, SplitsAndTrimsAtUnicodeWhiteSpace) {
  std::string text = "\u3000one\u00a0two\u2028three\t\n four \u2003";
  std::vector<std::string_view> expected = {"one", "two", "three", "four"};
  EXPECT_EQ(words_of(text), expected);
  EXPECT_EQ(trim_unicode_space(text), "one\u00a0two\u2028three\t\n four");
  EXPECT_TRUE(words_of(" \t\n").empty());
  EXPECT_EQ(trim_unicode_space("\u2003"), "");
  // Zero-width space is not White_Space: it stays inside a word.
  EXPECT_EQ(words_of("a\u200bb").size(), 1u);
}

TEST(UnicodeText, ValidatesUtf8) {
  EXPECT_TRUE(is_valid_utf8(""));
  EXPECT_TRUE(is_valid_utf8("héllo 🙂 мир"));
  EXPECT_FALSE(is_valid_utf8("caf\xE9"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xF0\x9F\x99"));      // cut short
}

TEST(UnicodeText, DecodingIllFormedBytesAlwaysAdvances) {
  std::string bytes = "a\xFF\xC3";
  std::size_t i = 0;
  std::u32string seen;
  while (i < bytes.size()) seen.push_back(next_code_point(bytes, i));
  EXPECT_EQ(seen, (std::u32string{U'a', 0xFFFD, 0xFFFD}));
}

TEST(UnicodeText, CountsTheCodePointsItDecodes) {
  for (const std::string bytes : {"", "plain", "Grüße, 東京 🎙", "a\xFF\xC3", "\xF0\x9F\x99", "\xED\xA0\x80x"}) {
    SCOPED_TRACE(bytes);
    EXPECT_EQ(count_code_points(bytes), to_u32(bytes).size());
  }
  EXPECT_EQ(count_code_points("Grüße 🎙"), 7u);
}

TEST(UnicodeText, CharacterClasses) {
  EXPECT_TRUE(is_alphanumeric(U'ß'));
  EXPECT_TRUE(is_alphanumeric(U'٣'));   // Arabic-Indic digit
  EXPECT_TRUE(is_alphanumeric(U'Ⅻ'));   // letter number
  EXPECT_TRUE(is_alphanumeric(U'漢'));
  EXPECT_FALSE(is_alphanumeric(U'_'));
  EXPECT_TRUE(is_word_char(U'_'));
  EXPECT_FALSE(is_alphanumeric(U'🙂'));
  EXPECT_TRUE(is_uppercase(U'Ä'));
  EXPECT_FALSE(is_uppercase(U'ä'));
}

}  // namespace
}  // namespace src_audio_toolkit_text_unicode_text_test
}  // namespace vorsaline::text
