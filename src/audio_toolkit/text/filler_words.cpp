#include "src/audio_toolkit/text/filler_words.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "src/audio_toolkit/text/language_id.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/logging.h"

namespace vorsaline::text {
namespace {

constexpr std::string_view kTranscriptionTarget = "keffa_app_lib::managers::transcription";

const std::vector<std::string> kEnglishExtras = {"um", "ah", "eh", "ha"};
const std::vector<std::string> kGermanExtras = {"äh", "ähm"};
const std::vector<std::string> kFrenchExtras = {"euh"};
const std::vector<std::string> kNoExtras;

// The characters the pattern engine's \b counts as word characters.
bool is_pattern_word_char(char32_t c) {
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_CONNECTOR_PUNCTUATION || type == U_NON_SPACING_MARK ||
         type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK || c == 0x200C || c == 0x200D;
}

// Every ASCII character other than a letter or digit is escaped; a backslash before ASCII
// punctuation always stands for the character itself, so user text never becomes syntax.
icu::UnicodeString escaped(std::u32string_view word) {
  icu::UnicodeString out;
  for (char32_t c : word) {
    bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c < 0x80 && !ascii_alnum) out.append(static_cast<UChar>('\\'));
    out.append(static_cast<UChar32>(c));
  }
  return out;
}

}  // namespace

const std::vector<std::string> BASE_FILLERS = {"uh", "uhm", "umm", "uhh", "uhhh", "ehh", "ehm",
                                               "ahm", "hmm", "hm", "mmm", "хм", "ммм"};

const std::vector<std::string>& filler_extras(std::string_view code) {
  if (code == "en") return kEnglishExtras;
  if (code == "de") return kGermanExtras;
  if (code == "fr") return kFrenchExtras;
  return kNoExtras;
}

std::optional<std::string> filler_language(std::string_view text, const LanguageSource& language_source,
                                           const std::vector<std::string>& detection_languages,
                                           const std::optional<std::vector<std::string>>& custom_filler_words) {
  using Kind = LanguageSource::Kind;
  switch (language_source.kind) {
    case Kind::UserSelected:
    case Kind::ModelConstrained:
    case Kind::ModelDetected:
    case Kind::TextDetected:
      return language_source.code;
    case Kind::TranslatedToEnglish:
      return std::string("en");
    case Kind::Unknown:
      break;
  }
  if (custom_filler_words) return std::nullopt;
  std::vector<spoken_syntax::DetectorLanguage> allowlist;
  for (const auto& code : detection_languages)
    if (auto lang = spoken_syntax::detector_language(code)) allowlist.push_back(*lang);
  if (!detection_languages.empty() && allowlist.empty()) return std::nullopt;
  LanguageGuess guess = identify_language(text, allowlist);
  if (!guess.language || guess.confidence <= 0.9) return std::nullopt;
  auto code = two_letter_code(*guess.language);
  if (!code) return std::nullopt;
  log::debug(kTranscriptionTarget, "Text-based language detection resolved '{}'", *code);
  return code;
}

std::unique_ptr<icu::RegexPattern> filler_pattern(std::string_view word) {
  std::u32string chars = to_u32(trim_white_space(word));
  if (chars.empty()) return nullptr;
  icu::UnicodeString pattern;
  if (is_pattern_word_char(chars.front())) pattern.append(u"\\b");
  pattern.append(escaped(chars));
  if (is_pattern_word_char(chars.back())) pattern.append(u"\\b");
  pattern.append(u"[,.]?");
  UParseError parse_error{};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(pattern, UREGEX_CASE_INSENSITIVE, parse_error, status));
  if (U_FAILURE(status)) return nullptr;
  return compiled;
}

std::vector<std::unique_ptr<icu::RegexPattern>> filler_words(
    const std::optional<std::vector<std::string>>& custom_filler_words, const std::optional<std::string>& language) {
  std::vector<std::unique_ptr<icu::RegexPattern>> patterns;
  auto add = [&](const std::vector<std::string>& words) {
    for (const auto& word : words)
      if (auto p = filler_pattern(word)) patterns.push_back(std::move(p));
  };
  if (custom_filler_words) {
    add(*custom_filler_words);
    return patterns;
  }
  add(BASE_FILLERS);
  if (language) {
    std::string_view code = *language;
    add(filler_extras(code.substr(0, code.find_first_of("-_"))));
  }
  return patterns;
}

std::string remove_fillers(std::string_view text, const std::optional<std::vector<std::string>>& custom_filler_words,
                           const std::optional<std::string>& language) {
  auto patterns = filler_words(custom_filler_words, language);
  if (text.empty() || patterns.empty()) return std::string(text);
  icu::UnicodeString current =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  for (const auto& pattern : patterns) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString next;
    {
      std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(current, status));
      if (U_FAILURE(status)) continue;
      // Most words are absent from a take; only build a new text when one is there.
      if (!matcher->find(0, status) || U_FAILURE(status)) continue;
      next = matcher->replaceAll(icu::UnicodeString(), status);
    }
    if (U_SUCCESS(status)) current = std::move(next);
  }
  std::string out;
  current.toUTF8String(out);
  return out;
}

}  // namespace vorsaline::text
