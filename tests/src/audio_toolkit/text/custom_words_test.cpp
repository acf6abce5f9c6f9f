/*
 * Checks how dictated text is corrected against a user's word list, from full sentences down to
 * the helpers underneath. Neighbouring spoken words are joined into windows, normalised and
 * compared with keys derived from the list. A score is the edit distance divided by the longer
 * length, times 0.3 when the Soundex codes agree, and the lowest score under the threshold wins.
 * The table runs full sentences; the later tests pin normalisation, keys, distances and threshold
 * limits on their own, so a failing sentence can be traced to its step.
 */
#include "src/audio_toolkit/text/custom_words.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cmath>

namespace vorsaline::text {
namespace src_audio_toolkit_text_custom_words_test {
namespace {

struct Case {
  const char* name;
  // Order matters here: on equal scores the earlier entry is written, so Pytorch listed before
  // PyTorch turns "pytorch" into "Pytorch".
  std::vector<std::string> words;
  const char* input;
  const char* output;
};

// Names the case in test listings.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CustomWords : public ::testing::TestWithParam<Case> {};

TEST_P(CustomWords, Corrects) {
  const auto& c = GetParam();
  EXPECT_EQ(correct_custom_words(c.input, c.words, kDefaultWordCorrectionThreshold), c.output) << c.name;
}

// Two rows show the scoring. "tensor flo" joins to tensorflo, 1 edit in 10, discounted to 0.03,
// while "tensor flo now" needs 2 edits in 12, discounted to 0.05, so the shorter window wins and
// "now" survives. In "open, ai" the comma stops the join, yet "open" alone shares o150 with openai
// and scores 2/6 * 0.3 = 0.1. Punctuation before the first word and after the last is put back
// around the replacement.
INSTANTIATE_TEST_SUITE_P(
    Dictation, CustomWords,
    ::testing::Values(
        Case{"two-word window", {"OpenAI"}, "open ai is here", "OpenAI is here"},
        Case{"capitalised, comma kept", {"OpenAI"}, "Open AI, please", "OpenAI, please"},
        Case{"all uppercase", {"Kubernetes"}, "KUBERNETIS", "KUBERNETES"},
        Case{"ampersand key", {"AT&T"}, "at and t", "AT&T"},
        Case{"comma splits the window, soundex saves one word", {"OpenAI"}, "open, ai", "OpenAI, ai"},
        Case{"accented custom word never matches", {"Müller"}, "muller mueller", "muller mueller"},
        Case{"one letter too far", {"ab"}, "a", "a"},
        Case{"earlier word wins a tie", {"Pytorch", "PyTorch"}, "pytorch", "Pytorch"},
        Case{"re-spaces", {"Zanzibar"}, "hello\nworld\t again", "hello world again"},
        Case{"a closer two-word window beats a three-word one", {"TensorFlow"}, "we use tensor flo now", "we use TensorFlow now"},
        Case{"brackets around the window kept", {"Vorsaline"}, "(vorsa line)", "(Vorsaline)"},
        Case{"no window across an opening mark", {"OpenAI"}, "open (ai)", "OpenAI (ai)"},
        Case{"german sentence", {"Kubernetes"}, "Wir nutzen cubernetes im Büro.", "Wir nutzen Kubernetes im Büro."},
        Case{"french sentence", {"Mistral"}, "J'aime bien mistrale, oui.", "J'aime bien Mistral, oui."},
        Case{"cyrillic words are left alone", {"Yandex"}, "Привет яндекс", "Привет яндекс"},
        Case{"emoji stay", {"OpenAI"}, "🎉 open ai 🎉", "🎉 OpenAI 🎉"},
        Case{"empty text", {"OpenAI"}, "", ""},
        Case{"digits skip soundex", {"GPT4"}, "gpt 4", "GPT4"}));

TEST(CustomWordParts, NormalizeAndPunctuation) {
  EXPECT_EQ(normalize_word("Hello,"), "hello");
  EXPECT_EQ(normalize_word("Straße!"), "straße");
  EXPECT_EQ(normalize_word("İ"), "i\u0307");
  EXPECT_EQ(normalize_word("¿?"), "");
  auto p = split_word_punctuation("«Bonjour»,");
  EXPECT_EQ(p.prefix, "«");
  EXPECT_EQ(p.suffix, "»,");
  // With no letter or digit to separate them, prefix and suffix both hold the whole token, so
  // joining the two would double it.
  auto none = split_word_punctuation("--");
  EXPECT_EQ(none.prefix, "--");
  EXPECT_EQ(none.suffix, "--");
}

TEST(CustomWordParts, Keys) {
  auto keys = custom_word_keys({"AT&T", "Müller", "Node.js", "&"});
  // The number is the index in the original list, so entries without a key leave gaps. "AT&T" gets
  // one key with the ampersand dropped and one with it spelled out, "Müller" gets none because of
  // its accent, and a lone "&" keeps just the spelled-out form.
  std::vector<CustomWordKey> expected = {{"att", 0}, {"atandt", 0}, {"nodejs", 2}, {"and", 3}};
  EXPECT_EQ(keys, expected);
}

TEST(CustomWordParts, SoundexAndLevenshtein) {
  EXPECT_EQ(soundex("robert"), "r163");
  EXPECT_EQ(soundex("rupert"), "r163");
  // Equal codes for "openai" and "open" are what let the sentence tests repair a word whose last
  // syllable was split off.
  EXPECT_EQ(soundex("openai"), "o150");
  EXPECT_EQ(soundex("open"), "o150");
  EXPECT_EQ(soundex("ashcraft"), "a261");  // h between s and c: they merge
  EXPECT_EQ(soundex("pfister"), "p123");   // the first letter never merges with the next digit
  EXPECT_EQ(soundex("a"), "a000");
  EXPECT_EQ(levenshtein("kitten", "sitting"), 3u);
  EXPECT_EQ(levenshtein("", "abc"), 3u);
  EXPECT_EQ(levenshtein("straße", "strasse"), 2u);
}

// The correction prunes distances it cannot use; these choices were worked out by hand ("open"
// alone scores 0.1 and beats "open eye" at 0.129).
TEST(CustomWordParts, PruningKeepsTheBestWindow) {
  // "a t and t" needs a four-word window to reach the key atandt. "cubernetes" gets no discount,
  // as Soundex keeps the first letter and c165 differs from k165, but its plain 1/10 is still
  // below 0.18.
  std::vector<std::string> words = {"OpenAI", "TensorFlow", "Kubernetes", "PyTorch", "Grafana", "AT&T", "Ollama"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"open eye and tensor flow on cubernetes", "OpenAI eye and TensorFlow on Kubernetes"},
      {"pie torch graph ana o lama", "PyTorch Grafana Ollama"},
      {"pi torch grafan a t and t", "PyTorch Grafana AT&T"},
  };
  for (const auto& [spoken, written] : cases) EXPECT_EQ(correct_custom_words(spoken, words, 0.18), written) << spoken;
  // The distance must not depend on argument order, also for empty strings and for 36-character
  // ones of equal length.
  for (std::string a : {"", "a", "kitten", "tensorflo", "abcdefghijklmnopqrstuvwxyz0123456789"})
    for (std::string b : {"", "b", "sitting", "tensorflow", "zyxwvutsrqponmlkjihgfedcba9876543210"})
      EXPECT_EQ(levenshtein(a, b), levenshtein(b, a)) << a << " / " << b;
}

TEST(CustomWordParts, ThresholdIsStrict) {
  // "kubernetis" against "kubernetes": 1 edit in 10, same Soundex: 0.1 * 0.3 = 0.03.
  EXPECT_EQ(correct_custom_words("kubernetis", {"Kubernetes"}, 0.029), "kubernetis");
  EXPECT_EQ(correct_custom_words("kubernetis", {"Kubernetes"}, 0.031), "Kubernetes");
  // Thresholds a hand-edited settings file may hold.
  EXPECT_EQ(correct_custom_words("kubernetis", {"Kubernetes"}, -1.0), "kubernetis");
  // Comparisons with NaN are false, so no score counts as below the threshold and the text stays.
  EXPECT_EQ(correct_custom_words("kubernetis", {"Kubernetes"}, std::nan("")), "kubernetis");
  // "x" against kubernetes scores 10/10 = 1.0, far below 1e300, and still stays, so the threshold
  // is not the sole limit on a match.
  EXPECT_EQ(correct_custom_words("kubernetis x", {"Kubernetes"}, 1e300), "Kubernetes x");
}

}  // namespace
}  // namespace src_audio_toolkit_text_custom_words_test
}  // namespace vorsaline::text
