/*
 * Turns replacement rows into rules grouped by first character, then rewrites a text in one
 * left-to-right pass. The compile step has to come first, because the pass relies on its sorted
 * rules, its index and its lowercased patterns. Matches are sought in the original text alone, so
 * inserted text is not matched again by another rule.
 */
#include "src/audio_toolkit/text/find_replace.h"

#include <algorithm>

#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/text.h"

namespace vorsaline::text {

CompiledRules compile_replacement_rules(const std::vector<WordReplacement>& replacements) {
  CompiledRules out;
  for (const auto& r : replacements) {
    // A blank search text is dropped, since front() and back() below need a character. Only this
    // check trims: spaces around a real word stay in its pattern, and " cat" is therefore no
    // whole-word rule.
    if (trim_unicode_space(r.from).empty()) continue;
    CompiledRule rule;
    std::u32string chars = to_u32(r.from);
    rule.pattern.reserve(chars.size());
    for (char32_t c : chars) rule.pattern.push_back(lower_first(c));
    rule.replacement = r.to;
    rule.whole_word = is_word_char(chars.front()) && is_word_char(chars.back());
    out.rules.push_back(std::move(rule));
  }
  // Sorting must precede the index below, which stores positions in this order. The first match
  // wins, so "new york" has to be tried before "new".
  std::stable_sort(out.rules.begin(), out.rules.end(),
                   [](const CompiledRule& a, const CompiledRule& b) { return a.pattern.size() > b.pattern.size(); });
  for (std::size_t i = 0; i < out.rules.size(); ++i) {
    char32_t first = out.rules[i].pattern.front();
    if (first < 0x80)
      out.by_ascii_first[first].push_back(i);
    else
      out.by_other_first[first].push_back(i);
  }
  return out;
}

const std::vector<std::size_t>* CompiledRules::starting_with(char32_t c) const {
  if (c < 0x80) return by_ascii_first[c].empty() ? nullptr : &by_ascii_first[c];
  auto it = by_other_first.find(c);
  return it == by_other_first.end() ? nullptr : &it->second;
}

std::string apply_compiled(std::string_view text, const CompiledRules& rules) {
  if (text.empty() || rules.rules.empty()) return std::string(text);
  // Walks the UTF-8 text directly; a long take is not copied into wider strings.
  std::string out;
  out.reserve(text.size());
  char32_t previous = 0;
  bool have_previous = false;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    char32_t c = next_code_point(text, next);
    const CompiledRule* winner = nullptr;
    std::size_t match_end = next;
    char32_t match_last = c;
    // Inside a word only rules without the whole-word flag can start.
    bool inside_word = have_previous && is_word_char(previous);
    if (const auto* candidates = rules.starting_with(lower_first(c))) {
      for (std::size_t index : *candidates) {
        const CompiledRule& rule = rules.rules[index];
        if (rule.whole_word && inside_word) continue;
        std::size_t at = next;
        std::size_t k = 1;
        char32_t last = c;
        while (k < rule.pattern.size() && at < text.size()) {
          last = next_code_point(text, at);
          if (lower_first(last) != rule.pattern[k]) break;
          ++k;
        }
        // A short k means a mismatch or that the text ran out in mid-pattern.
        if (k < rule.pattern.size()) continue;
        if (rule.whole_word) {
          if (at < text.size()) {
            // Decoding advances its offset, so a copy is used and the match end stays put.
            std::size_t after = at;
            if (is_word_char(next_code_point(text, after))) continue;
          }
        }
        winner = &rule;
        match_end = at;
        match_last = last;
        break;
      }
    }
    if (winner) {
      out += winner->replacement;
      // Boundaries follow the source text, not the replacement: after "cat" becomes "dog!", the
      // next character still counts as following a "t".
      previous = match_last;
      i = match_end;
    } else {
      out.append(text.substr(i, next - i));
      previous = c;
      i = next;
    }
    have_previous = true;
  }
  return out;
}

std::string apply_replacements(std::string_view text, const std::vector<WordReplacement>& replacements) {
  if (text.empty() || replacements.empty()) return std::string(text);
  return apply_compiled(text, compile_replacement_rules(replacements));
}

}  // namespace vorsaline::text
