#include "src/audio_toolkit/text/custom_words.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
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

// Levenshtein distance of two code-unit sequences, or limit when it is limit or more. Only the
// band of cells with |i - j| < limit can stay below the limit, so only that band is computed, and
// the walk stops once a whole row has reached the limit.
template <typename Char>
std::size_t bounded_levenshtein(std::basic_string_view<Char> x, std::basic_string_view<Char> y, std::size_t limit) {
  const std::size_t n = x.size();
  const std::size_t m = y.size();
  limit = std::min(limit, std::max(n, m) + 1);
  if ((n > m ? n - m : m - n) >= limit) return limit;
  constexpr std::size_t kStack = 128;
  std::array<std::size_t, kStack> stack_row;  // filled below; zeroing it first costs more than the work
  std::vector<std::size_t> heap_row;
  std::size_t* row = stack_row.data();
  if (m + 1 > kStack) {
    heap_row.resize(m + 1);
    row = heap_row.data();
  }
  for (std::size_t j = 0; j <= m; ++j) row[j] = std::min(j, limit);
  for (std::size_t i = 1; i <= n; ++i) {
    std::size_t lo = i >= limit ? i - limit + 1 : 1;
    std::size_t hi = std::min(m, i + limit - 1);
    std::size_t diagonal = row[lo - 1];
    row[lo - 1] = lo == 1 ? std::min(i, limit) : limit;
    std::size_t row_min = row[lo - 1];
    for (std::size_t j = lo; j <= hi; ++j) {
      std::size_t above = row[j];
      std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost, limit});
      diagonal = above;
      row_min = std::min(row_min, row[j]);
    }
    if (row_min >= limit) return limit;
  }
  return std::min(row[m], limit);
}

// Which of a-z and 0-9 occur in a key text. Every character that occurs on one side only needs an
// edit of its own, so the larger of the two one-sided counts is a lower bound of the distance.
std::uint64_t char_mask(std::string_view key_text) {
  std::uint64_t mask = 0;
  for (char c : key_text) mask |= std::uint64_t{1} << (c >= 'a' ? c - 'a' : 26 + (c - '0'));
  return mask;
}

std::size_t distance_floor(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::size_t>(std::max(std::popcount(a & ~b), std::popcount(b & ~a)));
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
  return bounded_levenshtein(std::u32string_view(x), std::u32string_view(y), std::numeric_limits<std::size_t>::max());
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
  std::vector<std::uint64_t> key_mask;
  key_soundex.reserve(keys.size());
  key_mask.reserve(keys.size());
  for (const auto& k : keys) {
    key_soundex.push_back(letters_only(k.key) ? soundex(k.key) : std::string());
    key_mask.push_back(char_mask(k.key));
  }

  // Windows look at most three words ahead, so the words are read as the walk needs them and
  // only the last four are kept.
  struct WordFacts {
    std::string_view word;
    std::string normalized;
    WordPunctuation punctuation;
  };
  std::array<WordFacts, 4> ring;
  std::size_t read = 0;
  std::size_t pos = 0;
  auto has = [&](std::size_t index) {
    while (read <= index) {
      auto word = next_word(text, pos);
      if (!word) return false;
      WordFacts& slot = ring[read % ring.size()];
      slot.word = *word;
      slot.normalized = normalize_word(*word);
      slot.punctuation = split_word_punctuation(*word);
      ++read;
    }
    return true;
  };
  auto facts = [&](std::size_t index) -> const WordFacts& { return ring[index % ring.size()]; };

  std::string out;
  out.reserve(text.size());
  auto emit = [&](std::string_view piece) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  };

  std::size_t p = 0;
  while (has(p)) {
    Candidate candidate;
    bool have = false;
    for (std::size_t n = 3; n >= 1; --n) {
      if (!has(p + n - 1)) continue;
      // A window never spans a mark between its words, on either side of the gap.
      bool split_by_mark = false;
      for (std::size_t k = 0; k + 1 < n; ++k)
        if (!facts(p + k).punctuation.suffix.empty() || !facts(p + k + 1).punctuation.prefix.empty())
          split_by_mark = true;
      if (split_by_mark) continue;
      std::string joined;
      for (std::size_t k = 0; k < n; ++k) joined += facts(p + k).normalized;
      if (joined.empty() || joined.size() > kMaxJoined || !is_key_text(joined)) continue;
      bool joined_letters = letters_only(joined);
      std::string joined_soundex = joined_letters ? soundex(joined) : std::string();
      std::uint64_t joined_mask = char_mask(joined);

      double best = std::numeric_limits<double>::max();
      std::size_t best_word = 0;
      bool found = false;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        double a = static_cast<double>(joined.size());
        double b = static_cast<double>(keys[k].key.size());
        double m = std::max(a, b);
        if (std::abs(a - b) > std::max(m / 4.0, 2.0)) continue;
        double factor = (joined_letters && !key_soundex[k].empty() && joined_soundex == key_soundex[k]) ? 0.3 : 1.0;
        // Only a distance below this can beat both the threshold and the best score so far.
        double bound = std::min(threshold, best) * m / factor;
        if (!(bound > 0)) continue;  // also a threshold that is not a number
        // One past the largest distance that may pass, with room for rounding; the score test
        // below decides.
        auto limit = static_cast<std::size_t>(std::floor(std::min(bound, 1e9) + 1e-9)) + 1;
        if (distance_floor(joined_mask, key_mask[k]) >= limit) continue;
        std::size_t distance =
            bounded_levenshtein(std::string_view(joined), std::string_view(keys[k].key), limit);
        if (distance >= limit) continue;
        double score = m == 0 ? 1.0 : static_cast<double>(distance) / m;
        score *= factor;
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
      std::string word(facts(p).punctuation.prefix);
      word += in_case_of(facts(p).word, custom_words[candidate.word]);
      word += facts(p + candidate.size - 1).punctuation.suffix;
      emit(word);
      p += candidate.size;
    } else {
      emit(facts(p).word);
      p += 1;
    }
  }
  return out;
}

}  // namespace vorsaline::text
