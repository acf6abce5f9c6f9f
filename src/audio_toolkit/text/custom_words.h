#pragma once
// Custom-word correction: windows of one to three spoken words that are close to one of the
// user's custom words, by spelling (Levenshtein) and by sound (American Soundex), are written as
// that word, keeping the punctuation around the window and the capitalisation of the spoken word.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorsaline::text {

struct CustomWordKey {
  std::string key;  // a-z and 0-9 only
  std::size_t index = 0;
  bool operator==(const CustomWordKey&) const = default;
};

struct WordPunctuation {
  std::string_view prefix;
  std::string_view suffix;
};

inline constexpr double kDefaultWordCorrectionThreshold = 0.18;

std::string normalize_word(std::string_view word);
WordPunctuation split_word_punctuation(std::string_view word);
std::vector<CustomWordKey> custom_word_keys(const std::vector<std::string>& custom_words);

// Characters counted as code points; each edit costs 1.
std::size_t levenshtein(std::string_view a, std::string_view b);
// Four-character American Soundex of lowercase ASCII letters.
std::string soundex(std::string_view lowercase_letters);

// The text comes back re-spaced: its words joined by single spaces.
std::string correct_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                                 double threshold);

}  // namespace vorsaline::text
