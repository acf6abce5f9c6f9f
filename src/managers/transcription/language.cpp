/*
 * Turns the user's language wish into codes that a model run can use, and afterwards says how the
 * language of the text is known. The intent is resolved first, then narrowed to the model's list,
 * then split into the source and target of a native run. "auto" means that no language is fixed.
 * The functions keep no state, so the result depends on the arguments alone.
 */
#include "src/managers/transcription/language.h"

#include <algorithm>

#include <fmt/format.h>

#include "src/base/text.h"

namespace vorsaline::managers {
namespace {

// "pt-BR" gives "pt", "en_US" gives "en", and a code without a separator comes back whole. The
// result is a view into the argument and must not outlive it.
std::string_view base_of(std::string_view code) {
  auto at = code.find_first_of("-_");
  return at == std::string_view::npos ? code : code.substr(0, at);
}

// Treats two pairs of codes as one language each: "fil" equals "tl", and "nb-NO" equals "no".
std::string_view lenient_base(std::string_view code) {
  auto b = base_of(code);
  if (b == "fil") return "tl";
  if (b == "nb") return "no";
  return b;
}

bool is_zh_script(std::string_view code) { return code == "zh-Hans" || code == "zh-Hant"; }

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// The forced language wins, then a selected one; the keyboard counts only when the selection is
// "auto" or empty and the setting allows it. Blank forced or keyboard values are passed over.
std::string resolve_language_intent(const settings::AppSettings& settings, const std::optional<std::string>& forced,
                                    const std::optional<std::string>& keyboard) {
  if (forced && !is_unicode_blank(*forced)) return std::string(trim_unicode_space(*forced));
  const std::string& selected = settings.selected_language;
  if ((selected == "auto" || selected.empty()) && settings.language_follows_keyboard) {
    if (keyboard && !is_unicode_blank(*keyboard)) {
      const std::string lower = ascii_lower(*keyboard);
      // Chinese keeps its script, which base_of would cut off: "zh-TW" and "zh-Hant-HK" give
      // "zh-Hant", while "zh" and "zh-CN" give "zh-Hans".
      if (lower.starts_with("zh")) {
        if (lower.find("hant") != std::string::npos ||
            (lower.size() > 2 && (ends_with(lower, "-tw") || ends_with(lower, "-hk"))))
          return "zh-Hant";
        return "zh-Hans";
      }
      return std::string(base_of(lower));
    }
  }
  return selected;
}

std::string match_model_language(const std::string& intent, const std::vector<std::string>& model_languages,
                                 bool supports_language_detection) {
  if (model_languages.empty()) return intent;
  if (intent != "auto") {
    // The strict pass comes first so that a model listing both "no" and "nb" gives "nb" for the
    // intent "nb"; the lenient pass alone would stop at "no".
    auto match = std::find_if(model_languages.begin(), model_languages.end(),
                              [&](const std::string& l) { return base_of(l) == base_of(intent); });
    if (match == model_languages.end())
      match = std::find_if(model_languages.begin(), model_languages.end(),
                           [&](const std::string& l) { return lenient_base(l) == lenient_base(intent); });
    // The model's own spelling is returned, "en-US" for the intent "en". A Chinese script intent
    // is kept instead, because a plain "zh" from the list would lose the script.
    if (match != model_languages.end()) return is_zh_script(intent) ? intent : *match;
  }
  // Nothing matched, or the intent was "auto": detection is preferred, then English, then the
  // model's first language.
  if (supports_language_detection) return "auto";
  for (const auto& l : model_languages)
    if (base_of(l) == "en") return l;
  const std::string& first = model_languages.front();
  return is_zh_script(first) ? "zh" : first;
}

std::string model_language_intent(const std::string& intent, const models::ModelManager& models,
                                  std::string_view model_id) {
  if (auto info = models.get_model_info(model_id))
    return match_model_language(intent, info->supported_languages, info->supports_language_detection);
  return intent;
}

RunLanguages select_run_languages(bool translate_to_english, const std::string& intent,
                                  const std::vector<std::string>& model_languages, bool can_translate) {
  RunLanguages out;
  if (intent != "auto") {
    // The list is searched for the exact code, so both Chinese scripts are looked up as "zh". A
    // language that is not listed leaves the source empty.
    std::string source = is_zh_script(intent) ? "zh" : intent;
    if (std::find(model_languages.begin(), model_languages.end(), source) != model_languages.end())
      out.source = std::move(source);
  }
  // An empty source also differs from "en", so a take of unknown language is still translated;
  // only a known English source is not.
  if (translate_to_english && can_translate && out.source != "en") out.target = "en";
  out.translate = out.target.has_value();
  return out;
}

text::LanguageSource output_language_evidence(bool translated, const std::string& selected_language,
                                              const std::optional<std::string>& detected,
                                              const std::vector<std::string>& model_languages) {
  if (translated) return text::LanguageSource::translated_to_english();
  // A missing, empty or "auto" detection says nothing, but a model with a single language still
  // settles the matter.
  if (!detected || detected->empty() || *detected == "auto") {
    if (model_languages.size() == 1) return text::LanguageSource::model_constrained(model_languages.front());
    return text::LanguageSource::unknown();
  }
  if (selected_language == "auto") return text::LanguageSource::model_constrained(*detected);
  // The detected code is passed on, not the selected one: selected "nb" with detected "no" gives
  // user_selected("no").
  if (lenient_base(selected_language) == lenient_base(*detected)) return text::LanguageSource::user_selected(*detected);
  return text::LanguageSource::model_constrained(*detected);
}

std::string debug_text(const std::vector<std::string>& languages) {
  std::string out = "[";
  for (std::size_t i = 0; i < languages.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", languages[i]);
  return out + "]";
}

std::string debug_text(const text::LanguageSource& source) {
  using Kind = text::LanguageSource::Kind;
  switch (source.kind) {
    case Kind::UserSelected: return fmt::format("UserSelected(\"{}\")", source.code);
    case Kind::ModelConstrained: return fmt::format("ModelConstrained(\"{}\")", source.code);
    case Kind::ModelDetected: return fmt::format("ModelDetected(\"{}\")", source.code);
    case Kind::TextDetected: return fmt::format("TextDetected(\"{}\")", source.code);
    case Kind::TranslatedToEnglish: return "TranslatedToEnglish";
    case Kind::Unknown: break;
  }
  return "Unknown";
}

}  // namespace vorsaline::managers
