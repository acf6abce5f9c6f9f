/*
 * Runs whole transcripts through process_transcript and compares the final text, so each
 * expectation shows the combined effect of the cleanup stages. The clean helper fills in defaults
 * for language, app and the custom-word switch, and tests set CleanupOptions to turn single stages
 * on or off. Language decides which fillers are dropped, while the app decides whether spoken code
 * syntax is rewritten. Several cases depend on stage order, because a later stage sees the text an
 * earlier one wrote.
 */
#include "src/audio_toolkit/text/cleanup.h"

#include <gtest/gtest.h>

#include <ostream>

#include <thread>

namespace vorsaline::spoken_syntax {
namespace src_audio_toolkit_text_cleanup_test {
namespace {

using text::LanguageSource;

// Turns off only the two switches. The word lists keep their defaults, so a test can still add
// custom words and see them applied.
CleanupOptions everything_off() {
  CleanupOptions o;
  o.filler_word_removal_enabled = false;
  o.technical_words_enabled = false;
  return o;
}

// Puts the arguments tests vary most up front; process_transcript takes the skip flag before the
// language.
std::string clean(std::string_view text, const CleanupOptions& options,
                  LanguageSource source = LanguageSource::unknown(), std::optional<std::string> app = std::nullopt,
                  bool skip_custom_words = false) {
  return process_transcript(text, options, skip_custom_words, source, {}, app);
}

struct RepeatCase {
  const char* input;
  const char* output;
};

// Names the case in test listings.
void PrintTo(const RepeatCase& c, std::ostream* os) { *os << c.input; }

class Repeats : public ::testing::TestWithParam<RepeatCase> {};

TEST_P(Repeats, CollapsesRunsOfThreeAndReSpaces) { EXPECT_EQ(clean(GetParam().input, everything_off()), GetParam().output); }

// A word said three or more times in a row shrinks to its first spelling, so "The THE the" gives
// "The", while two in a row stay. Case is ignored beyond ASCII too. Numbers, emoji and words
// parted by commas are not collapsed. Runs of white space, including no-break and ideographic
// spaces, become one space, and the ends are trimmed.
INSTANTIATE_TEST_SUITE_P(
    Dictation, Repeats,
    ::testing::Values(RepeatCase{"Hello\n\nworld  again", "Hello world again"},
                      RepeatCase{"the the the cat", "the cat"},
                      RepeatCase{"the the cat", "the the cat"},
                      RepeatCase{"The THE the", "The"},
                      RepeatCase{"ok, ok, ok", "ok, ok, ok"},
                      RepeatCase{"1 1 1", "1 1 1"},
                      RepeatCase{"ich ich ich weiß nicht", "ich weiß nicht"},
                      RepeatCase{"ÉTÉ été Été", "ÉTÉ"},
                      RepeatCase{"да да да конечно", "да конечно"},
                      RepeatCase{"no no no no no", "no"},
                      RepeatCase{"🙂 🙂 🙂", "🙂 🙂 🙂"},
                      RepeatCase{"hi\u00a0\u2003there\u3000", "hi there"},
                      RepeatCase{"\t  \n", ""},
                      RepeatCase{"", ""}));

TEST(Cleanup, EmptyTextWithEverythingOn) {
  CleanupOptions o;
  o.custom_words = {"OpenAI"};
  o.custom_filler_words = std::nullopt;
  o.word_replacements = {{"x", "y"}};
  EXPECT_EQ(clean("", o, LanguageSource::unknown(), std::string("code")), "");
}

TEST(Cleanup, OnlyFillers) {
  // The punctuation next to the fillers has to go as well, or stray commas and a full stop would
  // be left.
  EXPECT_EQ(clean("Uh, um, hmm.", CleanupOptions{}, LanguageSource::user_selected("en")), "");
  EXPECT_EQ(clean("Äh ähm", CleanupOptions{}, LanguageSource::user_selected("de")), "");
}

TEST(Cleanup, FillersPerLanguage) {
  CleanupOptions o;
  // Each filler takes its own following comma along, but the comma after "think" stays.
  EXPECT_EQ(clean("Um, I think, uh, yes.", o, LanguageSource::model_detected("en")), "I think, yes.");
  // The region part of the tag must not hide the language: "de-AT" uses the German fillers.
  EXPECT_EQ(clean("Äh, ich ähm weiß", o, LanguageSource::user_selected("de-AT")), "ich weiß");
  EXPECT_EQ(clean("Euh, je crois que c'est bon", o, LanguageSource::user_selected("fr")), "je crois que c'est bon");
  EXPECT_EQ(clean("Хм, ну ммм да", o, LanguageSource::user_selected("ru")), "ну да");
  // Found from the text when the engine gave no language.
  EXPECT_EQ(clean("Um, so I think we should ship the new version of the app tomorrow morning.", o),
            "so I think we should ship the new version of the app tomorrow morning.");
  o.filler_word_removal_enabled = false;
  EXPECT_EQ(clean("um uh yes", o, LanguageSource::model_detected("en")), "um uh yes");
}

TEST(Cleanup, TechnicalWordsInChatAppButNoCodeSyntax) {
  CleanupOptions o;
  std::optional<std::string> chat = std::string("com.openai.chat");
  // The chat app gets "API" but keeps "dash dash"; the same sentence for "code" also becomes
  // "--verbose".
  EXPECT_EQ(clean("call the a p i with dash dash verbose", o, LanguageSource::user_selected("en"), chat),
            "call the API with dash dash verbose");
  EXPECT_EQ(clean("call the a p i with dash dash verbose", o, LanguageSource::user_selected("en"), std::string("code")),
            "call the API with --verbose");
  // With technical words off, the code syntax is not rewritten either, even in a code app.
  o.technical_words_enabled = false;
  EXPECT_EQ(clean("call the a p i with dash dash verbose", o, LanguageSource::user_selected("en"), std::string("code")),
            "call the a p i with dash dash verbose");
}

TEST(Cleanup, SkipCustomWordsStillReSpaces) {
  CleanupOptions o = everything_off();
  o.custom_words = {"OpenAI"};
  // The skip flag leaves "open ai" as spoken despite the custom word, yet the double space and the
  // newline still become single spaces.
  EXPECT_EQ(clean("open ai  open ai\nopen ai open ai", o, LanguageSource::unknown(), std::nullopt, true),
            "open ai open ai open ai open ai");
  EXPECT_EQ(clean("open ai  is here", o), "OpenAI is here");
}

TEST(Cleanup, StagesRunInOrder) {
  CleanupOptions o;
  o.custom_words = {"Kubernetes"};
  // Collapsing has to come before this list: "going to going to going to" has no single word three
  // times in a row and would stay. The result "GitHub.com" also shows that a replacement's output
  // is not replaced again.
  o.word_replacements = {{"gonna", "going to"}, {"GitHub", "GitHub.com"}};
  // Custom word, filler, repeat collapse, technical word, code syntax, then the user's list, which
  // also sees what the technical words wrote.
  EXPECT_EQ(clean("uh I'm gonna gonna gonna deploy kubernetis to git hub with dash dash force", o,
                  LanguageSource::user_selected("en"), std::string("kitty")),
            "I'm going to deploy Kubernetes to GitHub.com with --force");
}

TEST(Cleanup, UserReplacementForASpokenFormWins) {
  CleanupOptions o;
  // The technical words would turn "git hub" into "GitHub" before the user's list runs, so a rule
  // keyed on the spoken form has to take precedence over them. Once the list is cleared, the
  // built-in spelling returns.
  o.word_replacements = {{"git hub", "the hub"}};
  EXPECT_EQ(clean("push to git hub", o), "push to the hub");
  o.word_replacements.clear();
  EXPECT_EQ(clean("push to git hub", o), "push to GitHub");
}

TEST(Cleanup, MixedScriptsAndEmoji) {
  CleanupOptions o;
  o.word_replacements = {{"привет", "Привет!"}};
  // A Cyrillic key must match, and the emoji and the Chinese word must pass through whole while
  // the English stages work around them.
  EXPECT_EQ(clean("uh привет 👋 hello hello hello 世界 a p i", o, LanguageSource::user_selected("en")),
            "Привет! 👋 hello 世界 API");
}

TEST(Cleanup, SafeFromManyThreads) {
  CleanupOptions o;
  o.custom_words = {"OpenAI"};
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> results(8);
  // The options are shared by reference and only read; i is copied because the loop goes on
  // changing it.
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] { results[i] = clean("uh the open ai a p i", o, LanguageSource::model_detected("en")); });
  // Joining first makes the results complete before they are read, and keeps the captured locals
  // alive while threads use them.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "the OpenAI API");
}

}  // namespace
}  // namespace src_audio_toolkit_text_cleanup_test
}  // namespace vorsaline::spoken_syntax
