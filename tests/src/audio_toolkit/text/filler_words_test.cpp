/*
 * Checks the removal of filler words from dictated text and the choice of the language that
 * decides which fillers apply. A language source, or failing that detection on the text itself,
 * yields a code; the code adds extra words to a base list unless the user supplied a list of their
 * own; the resulting words are then cut out one after another. Removal leaves the surrounding
 * spaces in place, so the expected outputs hold double spaces on purpose. The last tests cover the
 * mapping between language codes and the detector's languages.
 */
#include "src/audio_toolkit/text/filler_words.h"

#include <gtest/gtest.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <ostream>

#include "src/audio_toolkit/text/language_id.h"

namespace vorsaline::text {
namespace src_audio_toolkit_text_filler_words_test {
namespace {

using Words = std::optional<std::vector<std::string>>;

struct Case {
  const char* name;
  const char* input;
  // Absent means the built-in list. A present list replaces it together with the language extras,
  // and a present but empty one switches removal off.
  Words custom;
  // Region suffixes after a hyphen or an underscore are accepted, but the code must be lowercase:
  // "EN" adds no extras.
  std::optional<std::string> language;
  const char* output;  // before the re-spacing of the later stage
};

// Names the case in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Fillers : public ::testing::TestWithParam<Case> {};

TEST_P(Fillers, Removes) {
  const auto& c = GetParam();
  EXPECT_EQ(remove_fillers(c.input, c.custom, c.language), c.output) << c.name;
}

// A filler takes one following comma or full stop with it. In "UH, Uhm... HMM" the comma goes with
// UH and one dot with Uhm, which leaves " .. ". Matching ignores letter case and needs word
// boundaries, so "uhuh" stays while "uh-uh" shrinks to "-". Words are removed in list order on the
// changing text: taking "(" out of "a(b x" first creates "ab", which the next entry then removes.
INSTANTIATE_TEST_SUITE_P(
    Dictation, Fillers,
    ::testing::Values(
        Case{"english commas go along", "Um, I think, uh, yes.", std::nullopt, "en", " I think,  yes."},
        Case{"full stop goes along", "I agree hmm.", std::nullopt, "en", "I agree "},
        Case{"other punctuation stays", "hello uh! yes", std::nullopt, "en", "hello ! yes"},
        Case{"whole words only", "umbrella uhuh Hmmm", std::nullopt, "en", "umbrella uhuh Hmmm"},
        Case{"any letter case", "UH, Uhm... HMM", std::nullopt, std::nullopt, " .. "},
        Case{"german extras by region code", "Äh, ich ähm weiß", std::nullopt, "de-AT", " ich  weiß"},
        Case{"um is English only", "um die Ecke", std::nullopt, "de", "um die Ecke"},
        Case{"french", "Euh, je pense que, euh, oui", std::nullopt, "fr_CA", " je pense que,  oui"},
        Case{"cyrillic base words", "Хм, я думаю ммм да", std::nullopt, "ru", " я думаю  да"},
        Case{"no extras for unknown codes", "um ok", std::nullopt, "xx", "um ok"},
        Case{"extras need the exact lowercase code", "um ok", std::nullopt, "EN", "um ok"},
        Case{"custom list replaces the built-in one", "I like, like, cats uh", Words{{"like"}}, "en", "I   cats uh"},
        Case{"present and empty removes nothing", "uh um", Words{std::vector<std::string>{}}, "en", "uh um"},
        Case{"custom words are literal, not patterns", "a.c abc a+ aa", Words{{"a.c", "a+"}}, std::nullopt, " abc  aa"},
        Case{"regex syntax in a custom word", "(x) [y] x", Words{{"(x)", "[", "\\", "$1", ".*"}}, std::nullopt,
             " y] x"},
        Case{"trailing non-word edge still matches", "hmm... ok", Words{{"hmm..."}}, std::nullopt, " ok"},
        Case{"blank custom entries are left out", "a, b. c", Words{{"", "  "}}, std::nullopt, "a, b. c"},
        Case{"emoji next to fillers", "🙂uh🙂 uh, 👍", std::nullopt, "en", "🙂🙂  👍"},
        Case{"only fillers", "uh um hmm", std::nullopt, "en", "  "},
        Case{"text whose case folding changes its length", "Straße uh, ﬁne UH. ǰ", std::nullopt, "en",
             "Straße  ﬁne  ǰ"},
        Case{"a later word sees the text as earlier words left it", "a(b x", Words{{"(", "ab"}}, std::nullopt, " x"},
        Case{"many occurrences inside other words", "uhuh uh-uh thumb uh", std::nullopt, "en", "uhuh - thumb "},
        Case{"empty text", "", std::nullopt, "en", ""}));

// Removal tries only the places where the folded word occurs in the folded text, which needs the
// two to line up whenever their lengths agree: no character may fold to fewer UTF-16 units.
TEST(FillerPatterns, NoCharacterFoldsShorter) {
  // If no character shrinks and the folded text has the same total length, then no character grew
  // either, so an offset in the folded text is also valid in the original. One that shrank could
  // cancel one that grew, such as ß becoming ss, and the cut would land in the wrong place.
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    // Surrogate code points are not characters on their own and have no valid UTF-16 form to fold.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    UChar src[2];
    int32_t len = 0;
    // Advances len to 1, or to 2 for code points above U+FFFF, which makes it the unit count to
    // compare with below.
    U16_APPEND_UNSAFE(src, len, c);
    // Eight units are enough: full case folding yields at most three code points, or six units.
    UChar dest[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t folded = u_strFoldCase(dest, 8, src, len, U_FOLD_CASE_DEFAULT, &status);
    ASSERT_TRUE(U_SUCCESS(status));
    ASSERT_GE(folded, len) << std::hex << c;
  }
}

TEST(FillerPatterns, BuiltInListAndExtrasInOrder) {
  EXPECT_EQ(filler_words(std::nullopt, std::nullopt).size(), BASE_FILLERS.size());
  // The region is cut off before the lookup, so "en-US" gets the four English extras.
  EXPECT_EQ(filler_words(std::nullopt, std::string("en-US")).size(), BASE_FILLERS.size() + 4);
  EXPECT_EQ(filler_words(std::nullopt, std::string("de")).size(), BASE_FILLERS.size() + 2);
  EXPECT_EQ(filler_words(std::nullopt, std::string("fr")).size(), BASE_FILLERS.size() + 1);
  // The blank entry is dropped and the English extras are not added to a user's list, leaving x
  // and y.
  EXPECT_EQ(filler_words(Words{{"x", "", "y"}}, std::string("en")).size(), 2u);
}

TEST(FillerLanguage, FromTheLanguageSource) {
  const std::vector<std::string> none;
  // A code from the source is passed on as it came, region included; shortening it is left to the
  // word lookup.
  EXPECT_EQ(filler_language("uh", LanguageSource::user_selected("de-AT"), none, std::nullopt), "de-AT");
  EXPECT_EQ(filler_language("uh", LanguageSource::model_constrained("fr"), none, std::nullopt), "fr");
  EXPECT_EQ(filler_language("uh", LanguageSource::model_detected("en"), none, std::nullopt), "en");
  EXPECT_EQ(filler_language("uh", LanguageSource::text_detected("ru"), none, std::nullopt), "ru");
  // Translated output is English whatever the text looks like, so the French sentence must not
  // lead to "fr".
  EXPECT_EQ(filler_language("Bonjour, je suis là", LanguageSource::translated_to_english(), none, std::nullopt),
            "en");
  // A custom list does not depend on the language, so the text is not examined.
  EXPECT_EQ(filler_language("This is plainly an English sentence about the weather today.",
                            LanguageSource::unknown(), none, Words{{"like"}}),
            std::nullopt);
}

// With an unknown source and no custom list, the text itself decides. The sentences are long
// enough for a confident answer, while "ok" and the empty text must give no language rather than a
// guess.
TEST(FillerLanguage, DetectsFromTheText) {
  const std::vector<std::string> none;
  auto unknown = LanguageSource::unknown();
  EXPECT_EQ(filler_language("Um, so I think we should ship the new version of the app tomorrow morning.", unknown,
                            none, std::nullopt),
            "en");
  EXPECT_EQ(filler_language("Äh, ich glaube, wir sollten die neue Version morgen früh veröffentlichen.", unknown,
                            none, std::nullopt),
            "de");
  EXPECT_EQ(filler_language("Euh, je pense qu'il faudrait publier la nouvelle version demain matin.", unknown, none,
                            std::nullopt),
            "fr");
  EXPECT_EQ(filler_language("我们明天早上应该发布这个应用程序的新版本，大家都同意这个计划。", unknown, none, std::nullopt), "zh");
  // Too short to tell.
  EXPECT_EQ(filler_language("ok", unknown, none, std::nullopt), std::nullopt);
  EXPECT_EQ(filler_language("", unknown, none, std::nullopt), std::nullopt);
}

TEST(FillerLanguage, DetectionLimitedToTheAllowlist) {
  auto unknown = LanguageSource::unknown();
  const char* german = "Äh, ich glaube, wir sollten die neue Version morgen früh veröffentlichen.";
  // The result is the detector's own two-letter code, not the allowlist entry "de-DE" that
  // permitted it.
  EXPECT_EQ(filler_language(german, unknown, {"en", "de-DE"}, std::nullopt), "de");
  // German text with just English and French allowed gives no language; the nearest permitted one
  // is not forced on it.
  EXPECT_EQ(filler_language(german, unknown, {"en", "fr"}, std::nullopt), std::nullopt);
  // No code maps: the identifier is not asked and there is no language.
  EXPECT_EQ(filler_language(german, unknown, {"xx-YY"}, std::nullopt), std::nullopt);
}

TEST(DetectorLanguage, MapsCodes) {
  using spoken_syntax::detector_language;
  // Keeps two outcomes apart: "none" when the code maps to no detector language, and another text
  // when it maps to one that has no two-letter code.
  auto code_of = [](std::string_view code) -> std::string {
    auto lang = detector_language(code);
    if (!lang) return "none";
    return two_letter_code(*lang).value_or("no two-letter code");
  };
  // Outer spaces, letter case and an underscore before the region do not matter.
  EXPECT_EQ(code_of(" PT_br "), "pt");
  EXPECT_EQ(code_of("deu"), "de");
  EXPECT_EQ(code_of("zh-Hant"), "zh");
  // The three-letter code for Mandarin and the script variant zh-Hant both end up as plain
  // Chinese.
  EXPECT_EQ(code_of("cmn"), "zh");
  EXPECT_EQ(code_of("eng-US"), "en");
  EXPECT_EQ(code_of("he"), "he");
  // Norwegian Bokmål is reported under the general code "no", so what comes back may differ from
  // what went in.
  EXPECT_EQ(code_of("nb-NO"), "no");
  EXPECT_EQ(code_of("e"), "none");
  // Language names are not codes, and "-de" fails further down because nothing stands before its
  // hyphen.
  EXPECT_EQ(code_of("english"), "none");
  EXPECT_EQ(code_of("xx"), "none");
  EXPECT_EQ(code_of("qqq"), "none");
  EXPECT_EQ(code_of("-de"), "none");
  EXPECT_EQ(code_of(""), "none");
  // Guards against a mapping that sends different codes to one language, which the none checks
  // would not notice.
  EXPECT_NE(detector_language("de"), detector_language("fr"));
}

TEST(DetectorLanguage, TwoLetterCodesOfDetectedLanguages) {
  using spoken_syntax::detector_language;
  // The star needs a code that maps: dereferencing an empty optional is undefined behaviour, not a
  // clean test failure.
  EXPECT_EQ(two_letter_code(*detector_language("zh")), "zh");
  EXPECT_EQ(two_letter_code(*detector_language("heb")), "he");
  EXPECT_EQ(two_letter_code(*detector_language("jav")), "jv");
  EXPECT_EQ(two_letter_code(*detector_language("haw")), std::nullopt);  // no ISO 639-1 code
}

}  // namespace
}  // namespace src_audio_toolkit_text_filler_words_test
}  // namespace vorsaline::text
