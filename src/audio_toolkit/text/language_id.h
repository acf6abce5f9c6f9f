#pragma once
// Language identification of a transcript (CLD2) and the ISO 639 codes around it: which
// identifier language a code such as "pt-BR", "deu" or "zh_Hans" names, and the two-letter code of
// a detected language.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorsaline::spoken_syntax {

// A language the identifier knows (its own numbering, opaque to callers).
struct DetectorLanguage {
  int id = 0;
  bool operator==(const DetectorLanguage&) const = default;
};

// Trims, cuts at the first "-" or "_", lowercases; "zh" is Mandarin Chinese, other two-letter
// codes are read as ISO 639-1, three-letter codes as ISO 639-3. None when the identifier has no
// such language.
std::optional<DetectorLanguage> detector_language(std::string_view code);

}  // namespace vorsaline::spoken_syntax

namespace vorsaline::text {

struct LanguageGuess {
  std::optional<spoken_syntax::DetectorLanguage> language;
  // 0..1: the share of the text in that language when the identifier calls its answer reliable,
  // 0 otherwise.
  double confidence = 0.0;
};

// The language of the whole text, limited to the allowlist when it is not empty.
LanguageGuess identify_language(std::string_view text, const std::vector<spoken_syntax::DetectorLanguage>& allowlist);

// The ISO 639-1 code of a detected language ("zh" for Chinese in either script); none for
// languages without a two-letter code.
std::optional<std::string> two_letter_code(spoken_syntax::DetectorLanguage language);

// ISO 639-1 to ISO 639-3 ("de" to "deu"); none for a code that is not ISO 639-1.
std::optional<std::string> iso639_3_of(std::string_view two_letter);

}  // namespace vorsaline::text
