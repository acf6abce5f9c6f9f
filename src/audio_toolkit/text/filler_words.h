#pragma once
// Filler-word removal: hesitation sounds ("uh", "ähm", "хм") go, with one comma or full stop right
// behind them. The built-in list has a common part and a few words per language; the user may
// replace it with an own list, whose words are always matched literally.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "src/audio_toolkit/text/language_source.h"

namespace vorsaline::text {

extern const std::vector<std::string> BASE_FILLERS;
// Extra words for "en", "de" and "fr", added after BASE_FILLERS; none for other codes.
const std::vector<std::string>& filler_extras(std::string_view code);

std::optional<std::string> filler_language(std::string_view text, const LanguageSource& language_source,
                                           const std::vector<std::string>& detection_languages,
                                           const std::optional<std::vector<std::string>>& custom_filler_words);

struct FillerPattern {
  std::unique_ptr<icu::RegexPattern> regex;
  icu::UnicodeString folded_word;  // the word case-folded: a text without it cannot match
};

// The pattern of one word: case-insensitive, whole word on each edge that is a word character,
// one optional "," or "." behind. None for a word that is empty after trimming.
std::optional<FillerPattern> filler_pattern(std::string_view word);

// The patterns in the order they are applied. The built-in words are compiled once per process
// (they never change); the user's words on every call.
std::vector<std::shared_ptr<const FillerPattern>> filler_words(
    const std::optional<std::vector<std::string>>& custom_filler_words, const std::optional<std::string>& language);

std::string remove_fillers(std::string_view text, const std::optional<std::vector<std::string>>& custom_filler_words,
                           const std::optional<std::string>& language);

}  // namespace vorsaline::text
