#pragma once
// What the transcription service knows of a take's language when it hands the text over.
#include <string>

namespace vorsaline::text {

struct LanguageSource {
  enum class Kind { UserSelected, ModelConstrained, ModelDetected, TextDetected, TranslatedToEnglish, Unknown };
  Kind kind = Kind::Unknown;
  std::string code;  // set for the first four kinds

  static LanguageSource user_selected(std::string c) { return {Kind::UserSelected, std::move(c)}; }
  static LanguageSource model_constrained(std::string c) { return {Kind::ModelConstrained, std::move(c)}; }
  static LanguageSource model_detected(std::string c) { return {Kind::ModelDetected, std::move(c)}; }
  static LanguageSource text_detected(std::string c) { return {Kind::TextDetected, std::move(c)}; }
  static LanguageSource translated_to_english() { return {Kind::TranslatedToEnglish, {}}; }
  static LanguageSource unknown() { return {Kind::Unknown, {}}; }
};

}  // namespace vorsaline::text
