#pragma once
// The first clean-up of every transcript: custom words, filler words, repeated words and spacing,
// technical words, code-editor syntax, then the user's find-and-replace list. A pure function of
// its inputs; it reads no file, window or network.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/audio_toolkit/text/custom_words.h"
#include "src/audio_toolkit/text/find_replace.h"
#include "src/audio_toolkit/text/language_source.h"

namespace vorsaline::spoken_syntax {

// The settings the clean-up reads, under the names of the settings record's fields.
struct CleanupOptions {
  std::vector<std::string> custom_words;
  double word_correction_threshold = text::kDefaultWordCorrectionThreshold;
  bool filler_word_removal_enabled = true;
  std::optional<std::vector<std::string>> custom_filler_words;
  bool technical_words_enabled = true;
  std::vector<text::WordReplacement> word_replacements;
};

// Words are runs of non-White_Space; a run of three or more words with the same lowercase form,
// all letters, keeps its first word. The words are joined by single spaces.
std::string collapse_repeats(std::string_view text);

std::string process_transcript(std::string_view text, const CleanupOptions& settings, bool skip_custom_words,
                               const text::LanguageSource& language_source,
                               const std::vector<std::string>& detection_languages,
                               const std::optional<std::string>& frontmost_bundle_id);

}  // namespace vorsaline::spoken_syntax
