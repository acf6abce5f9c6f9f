/*
 * Checks the rewriting of spoken flags and identifiers, such as "dash dash force" or "camel case
 * user name", into code, and the token helpers for that kind of text. The tables pair a spoken
 * sentence with its exact written form and all run through one parameterised test. Many rows
 * expect no change, since ordinary speech also contains "dash" and the style names. The last tests
 * check token offsets and the gaps between words directly.
 */
#include "src/audio_toolkit/text/code_syntax.h"

#include <gtest/gtest.h>

#include <ostream>

namespace vorsaline::spoken_syntax {
namespace src_audio_toolkit_text_code_syntax_test {
namespace {

// Equal strings in both fields mean that the phrase must be left alone.
struct Case {
  const char* spoken;
  const char* written;
};

// Names the case in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.spoken; }

class CodeSyntax : public ::testing::TestWithParam<Case> {};

TEST_P(CodeSyntax, RewritesOnlyRecognisedPhrases) {
  EXPECT_EQ(apply_code_syntax(GetParam().spoken), GetParam().written);
}

// After a double dash, a further "dash" joins the next word: "dry dash run now" gives "--dry-run
// now", with "now" left outside. Single letters after one dash form a cluster, as in "-xvf", but
// "a" does not join one. A lone letter keeps its case ("-V") while a word is lowered ("-verbose").
// A number, a word such as "then" or a non-ASCII word after "dash" leaves the text as it was.
INSTANTIATE_TEST_SUITE_P(
    Flags, CodeSyntax,
    ::testing::Values(Case{"run it with dash dash dry dash run now", "run it with --dry-run now"},
                      Case{"tar dash x v f archive", "tar -xvf archive"},
                      Case{"ls dash l a", "ls -l a"},
                      Case{"dash V", "-V"},
                      Case{"dash Verbose", "-verbose"},
                      Case{"dash dash dash x", "---x"},
                      Case{"git commit hyphen hyphen amend", "git commit --amend"},
                      Case{"npm install dash dash save dash dev", "npm install --save-dev"},
                      Case{"DASH DASH HELP", "--help"},
                      // Ordinary speech around dashes stays.
                      Case{"dash, dash force", "dash, dash force"},
                      Case{"five dash ten", "five dash ten"},
                      Case{"2 dash 3", "2 dash 3"},
                      Case{"an em dash here", "an em dash here"},
                      Case{"a little dash of salt", "a little dash of salt"},
                      Case{"dash two", "dash two"},
                      Case{"dash 42", "dash 42"},
                      Case{"dash then", "dash then"},
                      Case{"dash café", "dash café"},
                      Case{"dash", "dash"}));

// A name takes at most six words, so "seven" stays outside. It also ends at words such as "and" or
// "please" and at punctuation: "snake case user and id" makes a name of "user" alone, and only the
// style words vanish. If no usable word follows the style name, as in "use snake case for files",
// nothing changes. Input capitals are ignored, so "Order ID" becomes "orderId".
INSTANTIATE_TEST_SUITE_P(
    CaseStyles, CodeSyntax,
    ::testing::Values(Case{"camel case user name", "userName"},
                      Case{"Camel-Case Order ID", "orderId"},
                      Case{"pascal case my view controller", "MyViewController"},
                      Case{"kebab case main nav bar", "main-nav-bar"},
                      Case{"snake case max retries", "max_retries"},
                      Case{"screaming snake max retries", "MAX_RETRIES"},
                      Case{"screaming snake case max retries", "MAX_RETRIES"},
                      Case{"I prefer camel case", "I prefer camel case"},
                      Case{"use snake case for files", "use snake case for files"},
                      Case{"camel case", "camel case"},
                      Case{"camel case one two three four five six seven", "oneTwoThreeFourFiveSix seven"},
                      Case{"snake case user and id", "user and id"},
                      Case{"camel case café order", "camel case café order"},
                      Case{"camel case user.name", "user.name"},
                      Case{"rename it to camel case total count please", "rename it to totalCount please"},
                      Case{"camel case camel case", "camel case camel case"}));

// Flags and identifiers are spoken in English inside sentences of other languages.
INSTANTIATE_TEST_SUITE_P(
    OtherLanguages, CodeSyntax,
    ::testing::Values(Case{"Führe dash dash dry dash run aus", "Führe --dry-run aus"},
                      Case{"nenne es camel case user name", "nenne es userName"},
                      Case{"lance le script avec dash dash verbose", "lance le script avec --verbose"},
                      Case{"appelle-la snake case total count", "appelle-la total_count"},
                      Case{"запусти с dash dash force", "запусти с --force"},
                      Case{"назови pascal case main view", "назови MainView"}));

// Tabs, newlines and outer spaces must survive here, because this step does not tidy spacing. The
// last row does change, to show that only the phrase between the emoji is touched.
INSTANTIATE_TEST_SUITE_P(
    Untouched, CodeSyntax,
    ::testing::Values(Case{"", ""}, Case{"   ", "   "}, Case{"👍 🎉", "👍 🎉"},
                      Case{"Привет, мир — dash", "Привет, мир — dash"},
                      Case{"  keep\tthe\nspacing  ", "  keep\tthe\nspacing  "},
                      Case{"😀 dash dash force 😀", "😀 --force 😀"}));

TEST(CodeSyntaxTokens, TokensCarryLowercaseOffsetsAndAsciiFlag) {
  std::string text = "Über-Value x_9";
  std::vector<Token> tokens;
  // next_token moves pos forward itself and answers nothing at the end of the text, which ends the
  // loop.
  std::size_t pos = 0;
  while (auto token = next_token(text, pos)) tokens.push_back(*token);
  // Hyphen and underscore both separate tokens, so "x_9" makes two.
  ASSERT_EQ(tokens.size(), 4u);
  EXPECT_EQ(tokens[0].lower, "über");
  EXPECT_FALSE(tokens[0].ascii);
  // Offsets count bytes and end is exclusive: "Ü" takes two bytes, so "Value" runs from 6 to 11.
  EXPECT_EQ(text.substr(tokens[1].start, tokens[1].end - tokens[1].start), "Value");
  EXPECT_TRUE(tokens[1].ascii);
  EXPECT_EQ(tokens[2].lower, "x");
  EXPECT_EQ(tokens[3].lower, "9");
}

TEST(CodeSyntaxTokens, GapTests) {
  // The byte positions are a 0, space 1, no-break space 2 and 3, b 4, hyphen 5, c 6, hyphens 7 and
  // 8, d 9.
  std::string text = "a \u00a0b-c--d";
  EXPECT_TRUE(gap_is_space(text, 1, 4));  // space and no-break space
  // An empty gap counts as space.
  EXPECT_TRUE(gap_is_space(text, 1, 1));
  EXPECT_TRUE(gap_is_space_or_hyphen(text, 5, 6));
  EXPECT_FALSE(gap_is_space(text, 5, 6));
  // Only a single hyphen joins words; two in a row do not.
  EXPECT_FALSE(gap_is_space_or_hyphen(text, 7, 9));
}

}  // namespace
}  // namespace src_audio_toolkit_text_code_syntax_test
}  // namespace vorsaline::spoken_syntax
