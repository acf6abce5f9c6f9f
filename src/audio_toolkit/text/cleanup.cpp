/*
 * Runs a transcript through a fixed chain of passes, each taking the whole string the previous one
 * produced. Custom words and fillers come before the collapsing of repeats, so a run that only
 * forms once a filler is gone is still closed up. The technical words then start from
 * single-spaced text, and the find-and-replace list works on the result of everything else.
 */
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
  std::string out;
  out.reserve(input.size());
  std::size_t pos = 0;
  std::optional<std::string_view> word = text::next_word(input, pos);
  while (word) {
    if (!out.empty()) out.push_back(' ');
    out.append(*word);
    std::string lower = text::to_lower(*word);
    std::optional<std::string_view> next = text::next_word(input, pos);
    // A word with a digit or a mark in it is left out of the rule, so "5 5 5" stays whole.
    if (all_alphabetic(lower)) {
      std::size_t run = 1;
      std::optional<std::string_view> after_run = next;
      // The scan ahead has its own cursor. In "no no yes" the run is two, so pos and next stay put
      // and the second "no" is written in its turn; in "no no no yes" both jump to "yes".
      std::size_t pos_after_run = pos;
      // A run of three or more loses its repetitions; a doubled word stays doubled.
      while (after_run && text::to_lower(*after_run) == lower) {
        ++run;
        after_run = text::next_word(input, pos_after_run);
      }
      if (run >= 3) {
        next = after_run;
        pos = pos_after_run;
      }
    }
    word = next;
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
    // The chat applications are in the same table as the code applications, so the first test
    // alone would let code syntax into them.
    if (is_code_app(frontmost_bundle_id) && !is_chat_app(frontmost_bundle_id)) current = apply_code_syntax(current);
  }

  if (!settings.word_replacements.empty()) current = text::apply_replacements(current, settings.word_replacements);
  return current;
}

}  // namespace vorsaline::spoken_syntax
