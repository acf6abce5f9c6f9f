#include "src/audio_toolkit/text/cleanup.h"

#include "src/audio_toolkit/text/code_apps.h"
#include "src/audio_toolkit/text/code_syntax.h"
#include "src/audio_toolkit/text/filler_words.h"
#include "src/audio_toolkit/text/spoken_forms.h"
#include "src/audio_toolkit/text/unicode_text.h"

namespace vorsaline::spoken_syntax {
namespace {

bool all_alphabetic(std::string_view word) {
  for (std::size_t i = 0; i < word.size();)
    if (!text::is_alphabetic(text::next_code_point(word, i))) return false;
  return true;
}

}  // namespace

std::string collapse_repeats(std::string_view input) {
  std::vector<std::string_view> words = text::split_white_space(input);
  std::string out;
  out.reserve(input.size());
  std::size_t i = 0;
  while (i < words.size()) {
    std::size_t step = 1;
    std::string lower = text::to_lower(words[i]);
    if (all_alphabetic(lower)) {
      std::size_t run = 1;
      while (i + run < words.size() && text::to_lower(words[i + run]) == lower) ++run;
      if (run >= 3) step = run;
    }
    if (!out.empty()) out.push_back(' ');
    out.append(words[i]);
    i += step;
  }
  // Words never hold white space and are joined by one space, so there is no run of white space
  // left to close and nothing to trim.
  return out;
}

std::string process_transcript(std::string_view input, const CleanupOptions& settings, bool skip_custom_words,
                               const text::LanguageSource& language_source,
                               const std::vector<std::string>& detection_languages,
                               const std::optional<std::string>& frontmost_bundle_id) {
  std::string current(input);

  if (!settings.custom_words.empty() && !skip_custom_words)
    current = text::correct_custom_words(current, settings.custom_words, settings.word_correction_threshold);

  if (settings.filler_word_removal_enabled) {
    auto language =
        text::filler_language(current, language_source, detection_languages, settings.custom_filler_words);
    current = text::remove_fillers(current, settings.custom_filler_words, language);
  }

  current = collapse_repeats(current);

  if (settings.technical_words_enabled) {
    current = replace_technical_words(current, frontmost_bundle_id, settings.word_replacements);
    if (is_code_app(frontmost_bundle_id) && !is_chat_app(frontmost_bundle_id)) current = apply_code_syntax(current);
  }

  if (!settings.word_replacements.empty()) current = text::apply_replacements(current, settings.word_replacements);
  return current;
}

}  // namespace vorsaline::spoken_syntax
