/*
 * Rewrites spoken flags and case-style phrases in one walk from left to right over tokens read on
 * demand. At each token apply_code_syntax tries flag_patch and then case_patch; a match names an
 * inclusive range of tokens and its replacement, and the walk goes on behind it. Everything
 * between patches is copied by byte offset, so the offsets in a token must refer to the same text
 * that is being rewritten. The word lists keep ordinary prose from matching, and the gap tests
 * stop a phrase at punctuation.
 */
#include "src/audio_toolkit/text/code_syntax.h"

#include <algorithm>
#include <array>
#include <deque>
#include <optional>

#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/text.h"

namespace vorsaline::spoken_syntax {
namespace {

// These end an identifier and cannot name a flag: "snake case user id and" gives "user_id and". As
// "a" is among them, "dash a" stays as spoken.
constexpr std::array<std::string_view, 25> kConnectorWords = {
    "then", "and", "or", "please", "thanks", "now", "in", "with", "for", "into", "using", "via", "at",
    "on", "before", "after", "to", "of", "the", "a", "an", "is", "it", "so", "but"};
// A number or unit on either side of a dash blocks the flag rule, so "five dash ten" is left
// alone.
constexpr std::array<std::string_view, 29> kNumberWords = {
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve", "twenty",
    "hundred", "first", "second", "third", "half", "hour", "hours", "minute", "minutes", "step", "steps", "day",
    "days", "week", "weeks"};
// After one of these the style itself is the subject, as in "use camel case here", and nothing is
// rewritten.
constexpr std::array<std::string_view, 31> kCasePreceders = {
    "the", "a", "an", "no", "not", "of", "about", "in", "use", "using", "uses", "used", "prefer", "prefers", "like",
    "likes", "with", "is", "are", "was", "were", "be", "for", "as", "its", "their", "this", "that", "more", "less",
    "than"};
// "dash" and "hyphen" are listed so that a refused phrase is not picked up halfway: in "the dash
// dash verbose" the first dash is refused for "the" and the second for the dash before it.
constexpr std::array<std::string_view, 20> kDashPreceders = {
    "a", "e", "an", "no", "of", "em", "en", "the", "not", "dot", "mad", "last", "dash", "about", "point", "quick",
    "final", "little", "hyphen", "percent"};
constexpr std::array<std::string_view, 7> kStyleWords = {"pascal", "hyphen", "screaming", "dash",
                                                         "camel", "kebab", "snake"};
// A seventh word after the style phrase stays in the text as an ordinary word.
constexpr std::size_t kMaxStyleWords = 6;

template <std::size_t N>
bool in(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool is_syntax_word_char(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

bool is_dash_word(const Token& t) { return t.lower == "dash" || t.lower == "hyphen"; }

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool single_ascii_letter(std::string_view s) { return s.size() == 1 && s[0] >= 'a' && s[0] <= 'z'; }

std::string join(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += separator;
    out += words[i];
  }
  return out;
}

// Tokens read on demand and dropped once the walk is past them, so a long take never holds all of
// its tokens at once. Indices are those of the whole text.
class TokenStream {
 public:
  explicit TokenStream(std::string_view text) : text_(text) {}

  // Reads ahead until index is in the window. Call it before operator[], which checks nothing; it
  // also answers false for a token already dropped.
  bool has(std::size_t index) {
    while (index >= base_ + window_.size()) {
      auto token = next_token(text_, pos_);
      if (!token) return false;
      window_.push_back(std::move(*token));
    }
    return index >= base_;
  }
  const Token& operator[](std::size_t index) const { return window_[index - base_]; }
  // base_ grows with each token removed, which keeps the whole-text indices right for the ones
  // that remain.
  void drop_before(std::size_t index) {
    while (base_ < index && !window_.empty()) {
      window_.pop_front();
      ++base_;
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t base_ = 0;
  // A deque gives up tokens at the front cheaply, and reading more at the back leaves references
  // to the held ones valid.
  std::deque<Token> window_;
};

std::optional<SyntaxPatch> flag_patch(std::string_view text, TokenStream& tokens, std::size_t t) {
  if (!is_dash_word(tokens[t])) return std::nullopt;
  if (t > 0) {
    const std::string& before = tokens[t - 1].lower;
    if (in(kNumberWords, before) || all_digits(before) || in(kDashPreceders, before)) return std::nullopt;
  }
  std::size_t dashes = 1;
  std::size_t last_dash = t;
  auto next_dash = [&](std::size_t at) {
    return tokens.has(at + 1) && is_dash_word(tokens[at + 1]) &&
           gap_is_space(text, tokens[at].end, tokens[at + 1].start);
  };
  if (next_dash(t)) {
    dashes = 2;
    last_dash = t + 1;
    if (next_dash(t + 1)) {
      dashes = 3;
      last_dash = t + 2;
    }
  }
  // At most three dashes are counted. A fourth would stand at w, where is_flag_word refuses it,
  // and the phrase stays as spoken.
  std::size_t w = last_dash + 1;
  if (!tokens.has(w) || !gap_is_space(text, tokens[last_dash].end, tokens[w].start)) return std::nullopt;
  if (!is_flag_word(tokens[w])) return std::nullopt;

  SyntaxPatch patch;
  patch.first = t;
  if (dashes >= 2) {
    patch.text = std::string(dashes, '-') + tokens[w].lower;
    std::size_t j = w;
    // Each further dash and word extends a long flag. In "dash dash dry dash run" j starts at
    // token 2 with "--dry", moves to token 4 and leaves "--dry-run".
    while (tokens.has(j + 2) && is_dash_word(tokens[j + 1]) &&
           gap_is_space(text, tokens[j].end, tokens[j + 1].start) &&
           gap_is_space(text, tokens[j + 1].end, tokens[j + 2].start) && is_flag_word(tokens[j + 2])) {
      patch.text += "-" + tokens[j + 2].lower;
      j += 2;
    }
    patch.last = j;
    return patch;
  }
  const Token& name = tokens[w];
  patch.text = "-";
  // A one-letter flag keeps the case it has in the text, since -v and -V can mean different
  // things; a longer name is lowercased.
  if (name.end - name.start == 1)
    patch.text += text.substr(name.start, 1);
  else
    patch.text += name.lower;
  std::size_t j = w + 1;
  if (text::to_u32(name.lower).size() == 1) {
    // Single letters join a one-letter flag, so "dash x v f" gives "-xvf". A lone "a" ends the
    // group because it may be the article.
    while (tokens.has(j) && single_ascii_letter(tokens[j].lower) && tokens[j].lower != "a" &&
           gap_is_space(text, tokens[j - 1].end, tokens[j].start)) {
      patch.text += text.substr(tokens[j].start, tokens[j].end - tokens[j].start);
      ++j;
    }
  }
  patch.last = j - 1;
  return patch;
}

std::optional<SyntaxPatch> case_patch(std::string_view text, TokenStream& tokens, std::size_t t) {
  // The hyphen is allowed here so that "camel-case" works like "camel case".
  if (!tokens.has(t + 1) || !gap_is_space_or_hyphen(text, tokens[t].end, tokens[t + 1].start)) return std::nullopt;
  const std::string& a = tokens[t].lower;
  const std::string& b = tokens[t + 1].lower;
  CaseStyle style;
  std::size_t phrase_end = t + 1;
  if (b == "case" && a == "camel") {
    style = CaseStyle::camel;
  } else if (b == "case" && a == "pascal") {
    style = CaseStyle::pascal;
  } else if (b == "case" && a == "kebab") {
    style = CaseStyle::kebab;
  } else if (b == "case" && a == "snake") {
    style = CaseStyle::snake;
  } else if (a == "screaming" && b == "snake") {
    style = CaseStyle::screaming_snake;
    // "case" is optional in this style: "screaming snake max size" and "screaming snake case max
    // size" both give "MAX_SIZE".
    if (tokens.has(t + 2) && tokens[t + 2].lower == "case" &&
        gap_is_space_or_hyphen(text, tokens[t + 1].end, tokens[t + 2].start))
      phrase_end = t + 2;
  } else {
    return std::nullopt;
  }
  if (t > 0 && in(kCasePreceders, tokens[t - 1].lower)) return std::nullopt;

  std::vector<std::string> words;
  std::size_t j = phrase_end + 1;
  // The plain-space test ends the identifier at a mark: "camel case user name, please" gives
  // "userName, please". A word that is not ASCII ends it too.
  while (words.size() < kMaxStyleWords && tokens.has(j) &&
         gap_is_space(text, tokens[j - 1].end, tokens[j].start) && tokens[j].ascii &&
         !in(kConnectorWords, tokens[j].lower) && !in(kStyleWords, tokens[j].lower)) {
    words.emplace_back(text.substr(tokens[j].start, tokens[j].end - tokens[j].start));
    ++j;
  }
  // A style phrase with no usable word behind it, such as "camel case and", is not a command.
  if (words.empty()) return std::nullopt;

  SyntaxPatch patch;
  patch.first = t;
  patch.last = j - 1;
  switch (style) {
    case CaseStyle::camel: patch.text = camel_case(words); break;
    case CaseStyle::pascal: patch.text = pascal_case(words); break;
    case CaseStyle::kebab: patch.text = join(lower_words(words), "-"); break;
    case CaseStyle::snake: patch.text = join(lower_words(words), "_"); break;
    case CaseStyle::screaming_snake: patch.text = join(upper_words(words), "_"); break;
  }
  return patch;
}

}  // namespace

Token make_token(std::string_view text, std::size_t start, std::size_t end) {
  // The offsets, not the size of lower, give the length in the text, because lowercasing can
  // change how many bytes a character takes.
  std::string_view run = text.substr(start, end - start);
  return Token{text::to_lower(run), start, end, text::is_ascii(run)};
}

std::optional<Token> next_token(std::string_view text, std::size_t& pos) {
  std::size_t start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t at = pos;
    char32_t c = text::next_code_point(text, pos);
    if (is_syntax_word_char(c)) {
      if (start == std::string_view::npos) start = at;
    } else if (start != std::string_view::npos) {
      // pos is already behind the character that ended the token. Nothing is lost, since that
      // character cannot begin one.
      return make_token(text, start, at);
    }
  }
  if (start != std::string_view::npos) return make_token(text, start, text.size());
  return std::nullopt;
}

// Needs from no greater than to, and from within the text, or substr throws. An empty gap passes.
bool gap_is_space(std::string_view text, std::size_t from, std::size_t to) {
  std::string_view gap = text.substr(from, to - from);
  for (std::size_t i = 0; i < gap.size();)
    if (!text::is_white_space(text::next_code_point(gap, i))) return false;
  return true;
}

bool gap_is_space_or_hyphen(std::string_view text, std::size_t from, std::size_t to) {
  return text.substr(from, to - from) == "-" || gap_is_space(text, from, to);
}

bool is_flag_word(const Token& token) {
  return token.ascii && token.lower != "dash" && token.lower != "hyphen" && !in(kConnectorWords, token.lower) &&
         !in(kNumberWords, token.lower) && !all_digits(token.lower);
}

// Lowers the rest of the word as well, so "NAME" becomes "Name"; a leading digit stays as it is.
std::string capitalize_ascii(std::string_view word) {
  std::string out = ascii_lower(word);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string camel_case(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) out += i == 0 ? ascii_lower(words[i]) : capitalize_ascii(words[i]);
  return out;
}

std::string pascal_case(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += capitalize_ascii(w);
  return out;
}

std::vector<std::string> lower_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(ascii_lower(w));
  return out;
}

std::vector<std::string> upper_words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) {
    std::string up(w);
    for (char& c : up)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(std::move(up));
  }
  return out;
}

std::string apply_code_syntax(std::string_view text) {
  TokenStream tokens(text);
  if (!tokens.has(0)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  std::size_t t = 0;
  while (tokens.has(t)) {
    // Both rules look one token back at most.
    if (t > 0) tokens.drop_before(t - 1);
    // The order of the two rules does not matter: one starts only at "dash" or "hyphen", the other
    // only at a style word.
    auto patch = flag_patch(text, tokens, t);
    if (!patch) patch = case_patch(text, tokens, t);
    if (!patch) {
      ++t;
      continue;
    }
    // copied is the input offset up to which the output is complete. For "run dash v now" this
    // adds "run " and then "-v", copied becomes 10, and the final append brings " now".
    out.append(text.substr(copied, tokens[patch->first].start - copied));
    out += patch->text;
    copied = tokens[patch->last].end;
    // The next pass still keeps the last token of this patch, as the rules check the word before a
    // phrase.
    t = patch->last + 1;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace vorsaline::spoken_syntax
