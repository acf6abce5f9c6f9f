/*
 * Cuts text into the pieces within which the tokenizer later merges symbols. The text is decoded
 * once into code points with their byte offsets; a rule function then looks at the current
 * position and returns the length of the piece there, and split_pieces copies those bytes and
 * moves on. Within a rule function the order of the tests matters, as the first one that matches
 * decides the piece.
 */
#include "pretokenizer.h"

#include <cstdint>

#include "unicode.h"

namespace transcribe {
namespace {

using unicode::codepoint_flags;

struct Text {
  std::vector<std::uint32_t> cps;
  std::vector<std::size_t> offsets;  // byte offset of each code point, plus the end

  std::size_t size() const { return cps.size(); }
  // Past the end this gives a value no character equals, and flags gives 0, so the rules can look
  // one or two code points ahead without a bounds check.
  std::uint32_t at(std::size_t i) const { return i < cps.size() ? cps[i] : 0xFFFFFFFFu; }
  std::uint16_t flags(std::size_t i) const { return i < cps.size() ? codepoint_flags(cps[i]) : 0; }
  bool letter(std::size_t i) const { return flags(i) & unicode::kLetter; }
  bool number(std::size_t i) const { return flags(i) & unicode::kNumber; }
  bool space(std::size_t i) const { return flags(i) & unicode::kWhitespace; }
  // Neither whitespace, letter nor number, and a real code point.
  bool other(std::size_t i) const {
    const std::uint16_t f = flags(i);
    return f != 0 && !(f & (unicode::kWhitespace | unicode::kLetter | unicode::kNumber));
  }
  bool newline(std::size_t i) const { return at(i) == '\r' || at(i) == '\n'; }
};

Text decode(const std::string& s) {
  Text t;
  std::size_t pos = 0;
  while (pos < s.size()) {
    t.offsets.push_back(pos);
    t.cps.push_back(unicode::decode_utf8(s, pos));
  }
  // The extra entry lets the last piece find its end offset in the same way as the others.
  t.offsets.push_back(s.size());
  return t;
}

std::uint32_t lower(std::uint32_t c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// 's 't 'm 'd 're 've 'll: the length of the contraction at i, or 0.
std::size_t contraction(const Text& t, std::size_t i, bool any_case) {
  if (t.at(i) != '\'') return 0;
  const auto fold = [&](std::size_t j) { return any_case ? lower(t.at(j)) : t.at(j); };
  const std::uint32_t a = fold(i + 1);
  if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
  const std::uint32_t b = fold(i + 2);
  if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return 3;
  return 0;
}

// Length of the piece that starts at i under the qwen2 rules (granite: digits in threes, no
// line breaks after a punctuation run).
std::size_t qwen2_piece(const Text& t, std::size_t i, bool granite) {
  const std::size_t n = t.size();
  if (std::size_t c = contraction(t, i, true)) return c;
  // One leading character that is neither a digit nor a line break joins the letters after it: "
  // hello" and "(abc" are single pieces.
  if (!t.newline(i) && !t.number(i) && (t.letter(i) || t.letter(i + 1))) {
    std::size_t end = i + 1;
    while (end < n && t.letter(end)) ++end;
    return end - i;
  }
  if (t.number(i)) {
    if (!granite) return 1;
    // "12345" becomes "123" and "45".
    std::size_t end = i + 1;
    while (end < n && end - i < 3 && t.number(end)) ++end;
    return end - i;
  }
  const std::size_t look = t.at(i) == ' ' && i + 1 < n ? i + 1 : i;
  if (t.other(look)) {
    std::size_t end = look + 1;
    while (end < n && t.other(end)) ++end;
    if (!granite)
      while (end < n && t.newline(end)) ++end;
    return end - i;
  }
  if (t.space(i)) {
    std::size_t end = i + 1;
    while (end < n && t.space(end)) ++end;
    // A run holding line breaks is cut after the last one. Otherwise its final character is left
    // to the next piece, unless the text ends there: two spaces, a newline, two spaces and "x"
    // give the first three characters, then one space, then " x".
    for (std::size_t j = end; j > i; --j)
      if (t.newline(j - 1)) return j - i;
    if (end == n) return end - i;
    return end - i >= 2 ? end - i - 1 : 1;
  }
  return 1;
}

std::size_t gpt2_piece(const Text& t, std::size_t i) {
  const std::size_t n = t.size();
  if (std::size_t c = contraction(t, i, false)) return c;
  const std::size_t start = t.at(i) == ' ' ? i + 1 : i;
  for (bool (Text::*in)(std::size_t) const : {&Text::letter, &Text::number, &Text::other}) {
    if (start < n && (t.*in)(start)) {
      std::size_t end = start + 1;
      while (end < n && (t.*in)(end)) ++end;
      return end - i;
    }
  }
  if (t.space(i)) {
    std::size_t end = i + 1;
    while (end < n && t.space(end)) ++end;
    return end == n ? end - i : 1;
  }
  return 1;
}

}  // namespace

std::vector<std::string> split_pieces(const std::string& text, PreTokenizer rules) {
  const Text t = decode(text);
  std::vector<std::string> pieces;
  // Each rule returns at least 1, which keeps the loop moving, and no more than the code points
  // left, which keeps i + len inside offsets.
  for (std::size_t i = 0; i < t.size();) {
    const std::size_t len = rules == PreTokenizer::gpt2 ? gpt2_piece(t, i) : qwen2_piece(t, i, rules == PreTokenizer::granite);
    pieces.push_back(text.substr(t.offsets[i], t.offsets[i + len] - t.offsets[i]));
    i += len;
  }
  return pieces;
}

}  // namespace transcribe
