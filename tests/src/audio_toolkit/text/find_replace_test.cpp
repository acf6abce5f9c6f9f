/*
 * Checks the user's find-and-replace rules, first applied to text and then in their compiled form.
 * Compiling drops blank patterns, lowercases the rest, sorts them longest first and groups them by
 * first character, so that at a given position only a few rules need trying. Applying goes through
 * the text once and does not look again at what it has written.
 */
#include "src/audio_toolkit/text/find_replace.h"

#include <gtest/gtest.h>

#include <ostream>

namespace vorsaline::text {
namespace src_audio_toolkit_text_find_replace_test {
namespace {

struct Case {
  const char* name;
  std::vector<WordReplacement> rules;
  const char* input;
  const char* output;
};

// Names the case in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FindReplace : public ::testing::TestWithParam<Case> {};

TEST_P(FindReplace, Applies) {
  EXPECT_EQ(apply_replacements(GetParam().input, GetParam().rules), GetParam().output) << GetParam().name;
}

// Word boundaries are needed just at pattern edges that are word characters: "co" is not found in
// "coffee", but "+1" matches after the a in "a+1b" and fails to need one there, while letters,
// digits and underscores all count as word characters. Spaces in a pattern are literal: " x "
// matches once in "a x b x", as the last x has no space after it. With a to b and b to c, "a b"
// becomes "b c", not "c c".
INSTANTIATE_TEST_SUITE_P(
    Rules, FindReplace,
    ::testing::Values(
        Case{"longest first", {{"new", "NEW"}, {"new york", "New York"}}, "new york new", "New York NEW"},
        Case{"boundaries", {{"co", "CO"}}, "coffee co.", "coffee CO."},
        Case{"no boundary for a non-word edge", {{"+1", "plus one"}}, "a+1b", "aplus oneb"},
        Case{"whitespace-only pattern ignored", {{"  ", "X"}}, "a  b", "a  b"},
        Case{"empty pattern ignored", {{"", "X"}}, "ab", "ab"},
        Case{"case-insensitive", {{"Gonna", "going to"}}, "GONNA go", "going to go"},
        Case{"replacement not searched again", {{"a", "b"}, {"b", "c"}}, "a b", "b c"},
        Case{"equal length keeps list order", {{"ab", "1"}, {"AB", "2"}}, "ab", "1"},
        Case{"spaces around the pattern kept", {{" x ", "-"}}, "a x b x", "a-b x"},
        Case{"german umlauts", {{"strasse", "Straße"}, {"äh", ""}}, "Die Strasse, ÄH, ist lang", "Die Straße, , ist lang"},
        Case{"cyrillic", {{"привет", "Здравствуйте"}}, "Привет, мир", "Здравствуйте, мир"},
        Case{"french accents and apostrophes", {{"c'est", "c’est"}}, "C'est bon, c'est", "c’est bon, c’est"},
        Case{"no match inside a word", {{"cat", "dog"}}, "concatenate cat", "concatenate dog"},
        Case{"underscore is a word char", {{"id", "ID"}}, "user_id id", "user_id ID"},
        Case{"emoji around", {{"ok", "OK"}}, "👍ok👍", "👍OK👍"},
        Case{"emoji pattern", {{"🙂", ":)"}}, "hi 🙂🙂", "hi :):)"},
        Case{"dotted capital I lowercases to i", {{"istanbul", "Istanbul"}}, "İstanbul", "Istanbul"},
        Case{"empty text", {{"a", "b"}}, "", ""},
        Case{"no rules", {}, "keep me", "keep me"}));

TEST(FindReplaceCompile, SortsLongestFirstStablyAndIndexesByFirstCharacter) {
  auto compiled = compile_replacement_rules({{"ab", "1"}, {"abc", "2"}, {"AB", "3"}, {" ", "4"}, {"b", "5"}});
  // Five rules go in and four remain, because the pattern of one space is dropped.
  ASSERT_EQ(compiled.rules.size(), 4u);
  EXPECT_EQ(compiled.rules[0].replacement, "2");
  // "ab" and "AB" are equal once lowercased and keep their list order, so the earlier rule wins
  // when both match.
  EXPECT_EQ(compiled.rules[1].replacement, "1");
  EXPECT_EQ(compiled.rules[2].replacement, "3");
  EXPECT_EQ(compiled.rules[2].pattern, U"ab");
  EXPECT_TRUE(compiled.rules[0].whole_word);
  EXPECT_EQ(compiled.starting_with(U'a')->size(), 3u);
  // Only the first character counts: "ab" and "abc" contain a b but are not listed under it.
  EXPECT_EQ(compiled.starting_with(U'b')->size(), 1u);
  // A character that starts no pattern gives a null pointer, not an empty group, so callers must
  // check before dereferencing.
  EXPECT_EQ(compiled.starting_with(U'c'), nullptr);
  auto other = compile_replacement_rules({{"Éa", "1"}, {"é", "2"}});
  ASSERT_NE(other.starting_with(U'é'), nullptr);
  // Indexing uses the lowercased character, so "Éa" and "é" share one group, beyond ASCII too.
  EXPECT_EQ(other.starting_with(U'é')->size(), 2u);
  EXPECT_EQ(other.starting_with(U'ü'), nullptr);
}

}  // namespace
}  // namespace src_audio_toolkit_text_find_replace_test
}  // namespace vorsaline::text
