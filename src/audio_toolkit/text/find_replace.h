#pragma once
// Literal find-and-replace: case-insensitive, longest pattern first, whole words where the pattern
// begins and ends with a word character. The one engine for the user's list and the built-in
// technical words.
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "src/settings/records.h"

namespace vorsaline::text {

// The settings record's own find-and-replace row.
using WordReplacement = settings::WordReplacement;

struct CompiledRule {
  std::u32string pattern;  // first code point of each character's lowercase mapping
  std::string replacement;
  bool whole_word = false;
};

struct CompiledRules {
  std::vector<CompiledRule> rules;  // longest pattern first, list order among equal lengths
  // Rule indices by the first character of their pattern, in rule order; ASCII in a table.
  std::array<std::vector<std::size_t>, 128> by_ascii_first;
  std::unordered_map<char32_t, std::vector<std::size_t>> by_other_first;

  const std::vector<std::size_t>* starting_with(char32_t c) const;
};

CompiledRules compile_replacement_rules(const std::vector<WordReplacement>& replacements);

std::string apply_replacements(std::string_view text, const std::vector<WordReplacement>& replacements);
std::string apply_compiled(std::string_view text, const CompiledRules& rules);

}  // namespace vorsaline::text
