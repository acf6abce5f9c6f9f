#pragma once
// The language of a take: the intent from the settings, the keyboard and the headless option,
// narrowed to what a model knows; the source and target of a native run; and, after the run,
// where the text's language came from.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/audio_toolkit/text/language_source.h"
#include "src/managers/model/model_manager.h"
#include "src/settings/app_settings.h"

namespace vorsaline::managers {

// From the settings, the headless mode's language option (it wins over the settings) and the
// keyboard language captured for the take.
std::string resolve_language_intent(const settings::AppSettings& settings, const std::optional<std::string>& forced,
                                    const std::optional<std::string>& keyboard);
std::string match_model_language(const std::string& intent, const std::vector<std::string>& model_languages,
                                 bool supports_language_detection);
// The intent narrowed to what the model knows.
std::string model_language_intent(const std::string& intent, const models::ModelManager& models,
                                  std::string_view model_id);

struct RunLanguages {
  std::optional<std::string> source;
  std::optional<std::string> target;
  bool translate = false;
};
RunLanguages select_run_languages(bool translate_to_english, const std::string& intent,
                                  const std::vector<std::string>& model_languages, bool can_translate);

text::LanguageSource output_language_evidence(bool translated, const std::string& selected_language,
                                              const std::optional<std::string>& detected,
                                              const std::vector<std::string>& model_languages);

// "UserSelected(\"en\")", "Unknown", ...
std::string debug_text(const text::LanguageSource& source);
// ["en", "de"]: a language list as the log lines print it.
std::string debug_text(const std::vector<std::string>& languages);

}  // namespace vorsaline::managers
