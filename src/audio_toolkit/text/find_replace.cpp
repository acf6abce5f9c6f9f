#include "src/audio_toolkit/text/find_replace.h"

#include <algorithm>

#include "src/audio_toolkit/text/unicode_text.h"

namespace vorsaline::text {

CompiledRules compile_replacement_rules(const std::vector<WordReplacement>& replacements) {
  CompiledRules out;
  for (const auto& r : replacements) {
    if (trim_white_space(r.from).empty()) continue;
    CompiledRule rule;
    std::u32string chars = to_u32(r.from);
    rule.pattern.reserve(chars.size());
    for (char32_t c : chars) rule.pattern.push_back(lower_first(c));
    rule.replacement = r.to;
    rule.whole_word = is_word_char(chars.front()) && is_word_char(chars.back());
    out.rules.push_back(std::move(rule));
  }
  std::stable_sort(out.rules.begin(), out.rules.end(),
                   [](const CompiledRule& a, const CompiledRule& b) { return a.pattern.size() > b.pattern.size(); });
  for (std::size_t i = 0; i < out.rules.size(); ++i) out.by_first[out.rules[i].pattern.front()].push_back(i);
  return out;
}

std::string apply_compiled(std::string_view text, const CompiledRules& rules) {
  if (text.empty() || rules.rules.empty()) return std::string(text);
  std::u32string chars = to_u32(text);
  std::u32string lower(chars.size(), U'\0');
  for (std::size_t i = 0; i < chars.size(); ++i) lower[i] = lower_first(chars[i]);

  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < chars.size()) {
    const CompiledRule* winner = nullptr;
    if (auto it = rules.by_first.find(lower[i]); it != rules.by_first.end()) {
      for (std::size_t index : it->second) {
        const CompiledRule& rule = rules.rules[index];
        std::size_t n = rule.pattern.size();
        if (n > chars.size() - i) continue;
        if (lower.compare(i, n, rule.pattern) != 0) continue;
        if (rule.whole_word) {
          if (i > 0 && is_word_char(chars[i - 1])) continue;
          if (i + n < chars.size() && is_word_char(chars[i + n])) continue;
        }
        winner = &rule;
        break;
      }
    }
    if (winner) {
      out += winner->replacement;
      i += winner->pattern.size();
    } else {
      append_utf8(out, chars[i]);
      ++i;
    }
  }
  return out;
}

std::string apply_replacements(std::string_view text, const std::vector<WordReplacement>& replacements) {
  if (text.empty() || replacements.empty()) return std::string(text);
  return apply_compiled(text, compile_replacement_rules(replacements));
}

}  // namespace vorsaline::text
