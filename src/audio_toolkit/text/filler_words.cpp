#include "src/audio_toolkit/text/filler_words.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "src/audio_toolkit/text/language_id.h"
#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/logging.h"
#include "src/base/text.h"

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

std::optional<FillerPattern> filler_pattern(std::string_view word) {
  std::u32string chars = to_u32(trim_unicode_space(word));
  if (chars.empty()) return std::nullopt;
  icu::UnicodeString pattern;
  if (is_pattern_word_char(chars.front())) pattern.append(u"\\b");
  pattern.append(escaped(chars));
  if (is_pattern_word_char(chars.back())) pattern.append(u"\\b");
  pattern.append(u"[,.]?");
  UParseError parse_error{};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> compiled(
      icu::RegexPattern::compile(pattern, UREGEX_CASE_INSENSITIVE, parse_error, status));
  if (U_FAILURE(status)) return std::nullopt;
  std::string trimmed = to_utf8(chars);
  icu::UnicodeString folded =
      icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), static_cast<int32_t>(trimmed.size())));
  folded.foldCase();
  return FillerPattern{std::move(compiled), std::move(folded)};
}

namespace {

using Patterns = std::vector<std::shared_ptr<const FillerPattern>>;

void add_patterns(Patterns& out, const std::vector<std::string>& words) {
  for (const auto& word : words)
    if (auto p = filler_pattern(word)) out.push_back(std::make_shared<const FillerPattern>(std::move(*p)));
}

const Patterns& built_in(const std::vector<std::string>& words) {
  static const Patterns base = [] {
    Patterns p;
    add_patterns(p, BASE_FILLERS);
    return p;
  }();
  static const Patterns en = [] {
    Patterns p;
    add_patterns(p, kEnglishExtras);
    return p;
  }();
  static const Patterns de = [] {
    Patterns p;
    add_patterns(p, kGermanExtras);
    return p;
  }();
  static const Patterns fr = [] {
    Patterns p;
    add_patterns(p, kFrenchExtras);
    return p;
  }();
  static const Patterns none;
  if (&words == &BASE_FILLERS) return base;
  if (&words == &kEnglishExtras) return en;
  if (&words == &kGermanExtras) return de;
  if (&words == &kFrenchExtras) return fr;
  return none;
}

}  // namespace

std::vector<std::shared_ptr<const FillerPattern>> filler_words(
    const std::optional<std::vector<std::string>>& custom_filler_words, const std::optional<std::string>& language) {
  Patterns patterns;
  if (custom_filler_words) {
    add_patterns(patterns, *custom_filler_words);
    return patterns;
  }
  const Patterns& base = built_in(BASE_FILLERS);
  patterns.assign(base.begin(), base.end());
  if (language) {
    std::string_view code = *language;
    const Patterns& extras = built_in(filler_extras(code.substr(0, code.find_first_of("-_"))));
    patterns.insert(patterns.end(), extras.begin(), extras.end());
  }
  return patterns;
}

namespace {

// The text with its case-folded copy, and a second pair of buffers that each removal writes into
// and then swaps with, so a long take is not copied into fresh memory once per word.
struct FillerText {
  icu::UnicodeString current;
  icu::UnicodeString folded;
  icu::UnicodeString spare;
  icu::UnicodeString spare_folded;
};

// Removes every match of one pattern, left to right, like replaceAll. When the folded text lines
// up with the text unit for unit (nearly always), a match can only start where the folded word
// occurs, so only those places are tried, and the folded copy is kept in step.
void remove_matches(const FillerPattern& pattern, FillerText& t) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t k = t.folded.indexOf(pattern.folded_word);
  if (k < 0) return;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.regex->matcher(t.current, status));
  if (U_FAILURE(status)) return;
  if (t.folded.length() != t.current.length()) {
    if (!matcher->find(0, status) || U_FAILURE(status)) return;
    icu::UnicodeString next = matcher->replaceAll(icu::UnicodeString(), status);
    if (U_FAILURE(status)) return;
    matcher.reset();
    t.current = std::move(next);
    t.folded = t.current;
    t.folded.foldCase();
    return;
  }
  const int32_t length = t.current.length();
  // Room for the whole text up front, allocated once a word is found: appending piece by piece
  // would copy it again and again.
  if (t.spare.getCapacity() < length) t.spare = icu::UnicodeString(length, 0, 0);
  if (t.spare_folded.getCapacity() < length) t.spare_folded = icu::UnicodeString(length, 0, 0);
  t.spare.truncate(0);
  t.spare_folded.truncate(0);
  int32_t copied = 0;
  while (k >= 0) {
    matcher->region(k, length, status);
    matcher->useTransparentBounds(true);  // \b looks at the character before k
    if (U_SUCCESS(status) && matcher->lookingAt(status) && U_SUCCESS(status)) {
      int32_t end = matcher->end(status);
      t.spare.append(t.current, copied, k - copied);
      t.spare_folded.append(t.folded, copied, k - copied);
      copied = end;
      k = t.folded.indexOf(pattern.folded_word, end);
    } else {
      status = U_ZERO_ERROR;
      k = t.folded.indexOf(pattern.folded_word, k + 1);
    }
  }
  if (copied == 0) return;
  t.spare.append(t.current, copied, length - copied);
  t.spare_folded.append(t.folded, copied, length - copied);
  matcher.reset();
  t.current.swap(t.spare);
  t.folded.swap(t.spare_folded);
}

}  // namespace

std::string remove_fillers(std::string_view text, const std::optional<std::vector<std::string>>& custom_filler_words,
                           const std::optional<std::string>& language) {
  auto patterns = filler_words(custom_filler_words, language);
  if (text.empty() || patterns.empty()) return std::string(text);
  FillerText t;
  t.current = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // Case-insensitive matching is defined by case folding, so a word whose folded form is not in
  // the folded text cannot match.
  t.folded = t.current;
  t.folded.foldCase();
  for (const auto& pattern : patterns) remove_matches(*pattern, t);
  std::string out;
  t.current.toUTF8String(out);
  return out;
}

}  // namespace vorsaline::text
