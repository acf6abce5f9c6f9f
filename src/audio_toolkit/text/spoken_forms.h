#pragma once
// Spoken forms of technical words ("a p i" → "API", "git hub" → "GitHub") from a rules file built
// into the program. Each rule applies everywhere or only in code applications; the user's own
// find-and-replace entry for the same spoken form wins over a rule.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/audio_toolkit/text/find_replace.h"

namespace vorsaline::spoken_syntax {

enum class Gate { everywhere, code_apps };

struct Rule {
  std::string target;
  Gate gate = Gate::everywhere;
  std::vector<std::string> spokenForms;
};

// Reads a rules document; any fault (bad JSON, a missing or mistyped member, a repeated key, an
// unknown gate, a schemaVersion other than 1) gives an empty list.
std::vector<Rule> parse_rules(std::string_view json);
std::vector<Rule> load_rules();
// The process-wide rules, loaded once on first use.
const std::vector<Rule>& RULES();

std::vector<std::pair<std::string, std::string>> technical_pairs(const std::vector<Rule>& rules, bool code);

std::string replace_technical_words(std::string_view text, const std::optional<std::string>& frontmost_bundle_id,
                                    const std::vector<text::WordReplacement>& word_replacements);

}  // namespace vorsaline::spoken_syntax
