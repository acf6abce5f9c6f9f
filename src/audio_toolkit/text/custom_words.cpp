#include "src/audio_toolkit/text/custom_words.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "src/audio_toolkit/text/unicode_text.h"

namespace vorsaline::text {
namespace {

constexpr std::size_t kMaxJoined = 50;

bool is_key_text(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

bool letters_only(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

char soundex_digit(char c) {
  switch (c) {
    case 'b': case 'f': case 'p': case 'v': return '1';
    case 'c': case 'g': case 'j': case 'k': case 'q': case 's': case 'x': case 'z': return '2';
    case 'd': case 't': return '3';
    case 'l': return '4';
    case 'm': case 'n': return '5';
    case 'r': return '6';
    case 'h': case 'w': return '\0';
    default: return '0';
  }
}

bool all_uppercase(std::string_view word) {
  if (word.empty()) return false;
  for (std::size_t i = 0; i < word.size();)
    if (!is_uppercase(next_code_point(word, i))) return false;
  return true;
}

bool starts_uppercase(std::string_view word) {
  if (word.empty()) return false;
  std::size_t i = 0;
  return is_uppercase(next_code_point(word, i));
}

std::string in_case_of(std::string_view spoken, const std::string& custom) {
  if (all_uppercase(spoken)) return to_upper(custom);
  if (starts_uppercase(spoken) && !custom.empty()) {
    std::size_t i = 0;
    char32_t first = next_code_point(custom, i);
    std::string out;
    append_utf8(out, upper_first(first));
    out.append(custom, i);
    return out;
  }
  return custom;
}

struct Candidate {
  std::size_t size = 0;
  std::size_t word = 0;
  double score = std::numeric_limits<double>::max();
};

}  // namespace

std::string normalize_word(std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < word.size();) {
    char32_t c = next_code_point(word, i);
    if (!is_alphanumeric(c)) continue;
    if (c < 0x80) {
      out.push_back(static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c));
    } else {
      for (char32_t m : lower_full(c)) append_utf8(out, m);
    }
  }
  return out;
}

WordPunctuation split_word_punctuation(std::string_view word) {
  std::size_t first = std::string_view::npos;
  std::size_t after_last = 0;
  for (std::size_t i = 0; i < word.size();) {
    std::size_t at = i;
    if (is_alphanumeric(next_code_point(word, i))) {
      if (first == std::string_view::npos) first = at;
      after_last = i;
    }
  }
  if (first == std::string_view::npos) return {word, word};
  return {word.substr(0, first), word.substr(after_last)};
}

std::vector<CustomWordKey> custom_word_keys(const std::vector<std::string>& custom_words) {
  std::vector<CustomWordKey> keys;
  for (std::size_t k = 0; k < custom_words.size(); ++k) {
    const std::string& word = custom_words[k];
    std::string key1 = normalize_word(word);
    if (is_key_text(key1)) keys.push_back({key1, k});
    if (word.find('&') != std::string::npos) {
      std::string spelled;
      for (char c : word) {
        if (c == '&')
          spelled += " and ";
        else
          spelled.push_back(c);
      }
      std::string key2 = normalize_word(spelled);
      if (is_key_text(key2) && key2 != key1) keys.push_back({key2, k});
    }
  }
  return keys;
}

std::size_t levenshtein(std::string_view a, std::string_view b) {
  std::u32string x = to_u32(a);
  std::u32string y = to_u32(b);
  std::vector<std::size_t> row(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j) {
      std::size_t above = row[j];
      std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[y.size()];
}

std::string soundex(std::string_view s) {
  if (s.empty()) return {};
  // Entries after the first letter; the first letter never merges with a digit.
  std::string code(1, s[0]);
  char previous = '\0';
  for (std::size_t i = 1; i < s.size(); ++i) {
    char d = soundex_digit(s[i]);
    if (d == '\0') continue;
    if (d != previous) code.push_back(d);
    previous = d;
  }
  std::string out(1, code[0]);
  for (std::size_t i = 1; i < code.size() && out.size() < 4; ++i)
    if (code[i] != '0') out.push_back(code[i]);
  while (out.size() < 4) out.push_back('0');
  return out;
}

std::string correct_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                                 double threshold) {
  std::vector<CustomWordKey> keys = custom_word_keys(custom_words);
  std::vector<std::string> key_soundex;
  key_soundex.reserve(keys.size());
  for (const auto& k : keys) key_soundex.push_back(letters_only(k.key) ? soundex(k.key) : std::string());

  std::vector<std::string_view> words = split_white_space(text);
  std::vector<std::string> normalized;
  std::vector<WordPunctuation> punctuation;
  normalized.reserve(words.size());
  punctuation.reserve(words.size());
  for (auto w : words) {
    normalized.push_back(normalize_word(w));
    punctuation.push_back(split_word_punctuation(w));
  }

  std::string out;
  out.reserve(text.size());
  auto emit = [&](std::string_view piece) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  };

  std::size_t p = 0;
  while (p < words.size()) {
    Candidate candidate;
    bool have = false;
    for (std::size_t n = 3; n >= 1; --n) {
      if (words.size() - p < n) continue;
      // A window never spans a mark between its words, on either side of the gap.
      bool split_by_mark = false;
      for (std::size_t k = 0; k + 1 < n; ++k)
        if (!punctuation[p + k].suffix.empty() || !punctuation[p + k + 1].prefix.empty()) split_by_mark = true;
      if (split_by_mark) continue;
      std::string joined;
      for (std::size_t k = 0; k < n; ++k) joined += normalized[p + k];
      if (joined.empty() || joined.size() > kMaxJoined || !is_key_text(joined)) continue;
      bool joined_letters = letters_only(joined);
      std::string joined_soundex = joined_letters ? soundex(joined) : std::string();

      double best = std::numeric_limits<double>::max();
      std::size_t best_word = 0;
      bool found = false;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        double a = static_cast<double>(joined.size());
        double b = static_cast<double>(keys[k].key.size());
        double m = std::max(a, b);
        if (std::abs(a - b) > std::max(m / 4.0, 2.0)) continue;
        double score = m == 0 ? 1.0 : static_cast<double>(levenshtein(joined, keys[k].key)) / m;
        if (joined_letters && !key_soundex[k].empty() && joined_soundex == key_soundex[k]) score *= 0.3;
        if (score < threshold && score < best) {
          best = score;
          best_word = keys[k].index;
          found = true;
        }
      }
      if (found && (!have || best < candidate.score)) {
        candidate = {n, best_word, best};
        have = true;
      }
    }
    if (have) {
      std::string word(punctuation[p].prefix);
      word += in_case_of(words[p], custom_words[candidate.word]);
      word += punctuation[p + candidate.size - 1].suffix;
      emit(word);
      p += candidate.size;
    } else {
      emit(words[p]);
      p += 1;
    }
  }
  return out;
}

}  // namespace vorsaline::text
