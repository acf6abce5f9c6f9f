/*
 * Runs CLD2 over a transcript and translates between CLD2's language numbers and ISO 639 codes.
 * Incoming codes are brought to three letters and looked up in a table built from CLD2's own list;
 * the resulting ids can form the allowlist that limits a detection. A detected id goes back out as
 * a two-letter code. Both directions share the ISO pair list and the renaming of withdrawn codes,
 * and the two Chinese ids are merged so that plain equality works on results.
 */
#include "src/audio_toolkit/text/language_id.h"

// The CLD2 header uses FILE without including stdio itself.
#include <cstdio>

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "src/audio_toolkit/text/unicode_text.h"
#include "src/base/text.h"

namespace vorsaline {
namespace {

struct Iso639Pair {
  const char* two;
  const char* three;
};

// ISO 639-1 codes with their ISO 639-3 counterparts (macrolanguage codes where 639-1 names one).
constexpr Iso639Pair kIso639[] = {
    {"aa", "aar"}, {"ab", "abk"}, {"ae", "ave"}, {"af", "afr"}, {"ak", "aka"}, {"am", "amh"}, {"an", "arg"},
    {"ar", "ara"}, {"as", "asm"}, {"av", "ava"}, {"ay", "aym"}, {"az", "aze"}, {"ba", "bak"}, {"be", "bel"},
    {"bg", "bul"}, {"bi", "bis"}, {"bm", "bam"}, {"bn", "ben"}, {"bo", "bod"}, {"br", "bre"}, {"bs", "bos"},
    {"ca", "cat"}, {"ce", "che"}, {"ch", "cha"}, {"co", "cos"}, {"cr", "cre"}, {"cs", "ces"}, {"cu", "chu"},
    {"cv", "chv"}, {"cy", "cym"}, {"da", "dan"}, {"de", "deu"}, {"dv", "div"}, {"dz", "dzo"}, {"ee", "ewe"},
    {"el", "ell"}, {"en", "eng"}, {"eo", "epo"}, {"es", "spa"}, {"et", "est"}, {"eu", "eus"}, {"fa", "fas"},
    {"ff", "ful"}, {"fi", "fin"}, {"fj", "fij"}, {"fo", "fao"}, {"fr", "fra"}, {"fy", "fry"}, {"ga", "gle"},
    {"gd", "gla"}, {"gl", "glg"}, {"gn", "grn"}, {"gu", "guj"}, {"gv", "glv"}, {"ha", "hau"}, {"he", "heb"},
    {"hi", "hin"}, {"ho", "hmo"}, {"hr", "hrv"}, {"ht", "hat"}, {"hu", "hun"}, {"hy", "hye"}, {"hz", "her"},
    {"ia", "ina"}, {"id", "ind"}, {"ie", "ile"}, {"ig", "ibo"}, {"ii", "iii"}, {"ik", "ipk"}, {"io", "ido"},
    {"is", "isl"}, {"it", "ita"}, {"iu", "iku"}, {"ja", "jpn"}, {"jv", "jav"}, {"ka", "kat"}, {"kg", "kon"},
    {"ki", "kik"}, {"kj", "kua"}, {"kk", "kaz"}, {"kl", "kal"}, {"km", "khm"}, {"kn", "kan"}, {"ko", "kor"},
    {"kr", "kau"}, {"ks", "kas"}, {"ku", "kur"}, {"kv", "kom"}, {"kw", "cor"}, {"ky", "kir"}, {"la", "lat"},
    {"lb", "ltz"}, {"lg", "lug"}, {"li", "lim"}, {"ln", "lin"}, {"lo", "lao"}, {"lt", "lit"}, {"lu", "lub"},
    {"lv", "lav"}, {"mg", "mlg"}, {"mh", "mah"}, {"mi", "mri"}, {"mk", "mkd"}, {"ml", "mal"}, {"mn", "mon"},
    {"mr", "mar"}, {"ms", "msa"}, {"mt", "mlt"}, {"my", "mya"}, {"na", "nau"}, {"nb", "nob"}, {"nd", "nde"},
    {"ne", "nep"}, {"ng", "ndo"}, {"nl", "nld"}, {"nn", "nno"}, {"no", "nor"}, {"nr", "nbl"}, {"nv", "nav"},
    {"ny", "nya"}, {"oc", "oci"}, {"oj", "oji"}, {"om", "orm"}, {"or", "ori"}, {"os", "oss"}, {"pa", "pan"},
    {"pi", "pli"}, {"pl", "pol"}, {"ps", "pus"}, {"pt", "por"}, {"qu", "que"}, {"rm", "roh"}, {"rn", "run"},
    {"ro", "ron"}, {"ru", "rus"}, {"rw", "kin"}, {"sa", "san"}, {"sc", "srd"}, {"sd", "snd"}, {"se", "sme"},
    {"sg", "sag"}, {"sh", "hbs"}, {"si", "sin"}, {"sk", "slk"}, {"sl", "slv"}, {"sm", "smo"}, {"sn", "sna"},
    {"so", "som"}, {"sq", "sqi"}, {"sr", "srp"}, {"ss", "ssw"}, {"st", "sot"}, {"su", "sun"}, {"sv", "swe"},
    {"sw", "swa"}, {"ta", "tam"}, {"te", "tel"}, {"tg", "tgk"}, {"th", "tha"}, {"ti", "tir"}, {"tk", "tuk"},
    {"tl", "tgl"}, {"tn", "tsn"}, {"to", "ton"}, {"tr", "tur"}, {"ts", "tso"}, {"tt", "tat"}, {"tw", "twi"},
    {"ty", "tah"}, {"ug", "uig"}, {"uk", "ukr"}, {"ur", "urd"}, {"uz", "uzb"}, {"ve", "ven"}, {"vi", "vie"},
    {"vo", "vol"}, {"wa", "wln"}, {"wo", "wol"}, {"xh", "xho"}, {"yi", "yid"}, {"yo", "yor"}, {"za", "zha"},
    {"zh", "zho"}, {"zu", "zul"}
};

// CLD2 still writes a few withdrawn ISO 639-1 codes.
std::string_view current_two_letter(std::string_view code) {
  // The pair list holds only the current codes. Without this step CLD2's "iw" would find no
  // partner there, and Hebrew would be missing from the lookup table and get no two-letter code.
  // Other codes pass through unchanged.
  if (code == "iw") return "he";
  if (code == "jw") return "jv";
  if (code == "in") return "id";
  return code;
}

bool is_real_language(CLD2::Language lang) {
  return lang != CLD2::UNKNOWN_LANGUAGE && lang != CLD2::TG_UNKNOWN_LANGUAGE;
}

// ISO 639-3 code to identifier language, built once from the identifier's own code list.
const std::unordered_map<std::string, CLD2::Language>& by_iso639_3() {
  // A function-local static is initialised on first use, and only once even when several threads
  // arrive together; afterwards the table is only read.
  static const auto table = [] {
    std::unordered_map<std::string, CLD2::Language> map;
    for (int i = 0; i < CLD2::NUM_LANGUAGES; ++i) {
      auto lang = static_cast<CLD2::Language>(i);
      if (!is_real_language(lang)) continue;
      std::string_view code = CLD2::LanguageCode(lang);
      if (code.size() == 2) {
        // emplace keeps an existing entry, so if two CLD2 languages lead to the same three-letter
        // code, the one with the lower number stays. Codes of any other length are left out of the
        // table.
        if (auto three = text::iso639_3_of(current_two_letter(code))) map.emplace(*three, lang);
      } else if (code.size() == 3 && code != "xxx") {
        map.emplace(std::string(code), lang);
      }
    }
    return map;
  }();
  return table;
}

// Traditional Chinese has its own CLD2 id. Folding it into CHINESE lets a detection match an
// allowlist entry made from "zh", "zh-TW" or "zh_Hans", which detector_language turns into CHINESE
// as well.
CLD2::Language same_language(CLD2::Language lang) { return lang == CLD2::CHINESE_T ? CLD2::CHINESE : lang; }

}  // namespace

namespace spoken_syntax {

std::optional<DetectorLanguage> detector_language(std::string_view code) {
  std::string_view trimmed = trim_unicode_space(code);
  trimmed = trimmed.substr(0, trimmed.find_first_of("-_"));
  // Input such as "-BR" has nothing left after the cut and names no language.
  if (trimmed.empty()) return std::nullopt;
  std::string lower = ascii_lower(trimmed);
  if (lower == "zh") return DetectorLanguage{CLD2::CHINESE};
  std::string three;
  if (lower.size() == 2) {
    // For example "pt-BR" is cut to "pt", becomes "por" here and is then looked up in the CLD2
    // table.
    auto mapped = text::iso639_3_of(lower);
    if (!mapped) return std::nullopt;
    three = *mapped;
  } else if (lower.size() == 3) {
    three = lower;
  } else {
    return std::nullopt;
  }
  const auto& table = by_iso639_3();
  if (auto it = table.find(three); it != table.end()) return DetectorLanguage{it->second};
  // Individual languages the identifier knows under their macrolanguage.
  if (three == "cmn") return DetectorLanguage{CLD2::CHINESE};
  // "nb" arrives here too: the pair list turns it into "nob", while CLD2 lists Norwegian under
  // "no", which is stored as "nor".
  if (three == "nob") return DetectorLanguage{CLD2::NORWEGIAN};
  return std::nullopt;
}

}  // namespace spoken_syntax

namespace text {

std::optional<std::string> iso639_3_of(std::string_view two_letter) {
  // The comparison is case-sensitive, so callers pass lowercase; detector_language lowercases
  // first.
  for (const auto& pair : kIso639)
    if (two_letter == pair.two) return std::string(pair.three);
  return std::nullopt;
}

LanguageGuess identify_language(std::string_view text, const std::vector<spoken_syntax::DetectorLanguage>& allowlist) {
  std::array<CLD2::Language, 3> top{};
  std::array<int, 3> percent{};
  std::array<double, 3> scores{};
  int text_bytes = 0;
  int valid_prefix = 0;
  bool reliable = false;
  CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
  // The text is passed as plain text without hints. CLD2 fills up to three languages with their
  // percentages, and its summary is a separate verdict that need not be the first of them.
  CLD2::Language summary = CLD2::ExtDetectLanguageSummaryCheckUTF8(
      text.data(), static_cast<int>(text.size()), true, &hints, 0, top.data(), percent.data(), scores.data(), nullptr,
      &text_bytes, &reliable, &valid_prefix);

  LanguageGuess guess;
  if (allowlist.empty()) {
    if (!is_real_language(summary)) return guess;
    guess.language = spoken_syntax::DetectorLanguage{same_language(summary)};
    // The search uses the raw summary id, because top holds unmerged ids: a Traditional Chinese
    // summary would not be found as CHINESE. A summary absent from top gets share 0.
    auto at = std::find(top.begin(), top.end(), summary);
    int share = at == top.end() ? 0 : percent[static_cast<std::size_t>(at - top.begin())];
    // An unreliable answer keeps its language but has confidence 0. filler_language accepts only
    // values above 0.9, so 95 percent passes and exactly 90 does not.
    guess.confidence = reliable ? share / 100.0 : 0.0;
    return guess;
  }
  // The first allowed language in CLD2's order wins and keeps its share of the whole text. With
  // English at 60 percent, German at 35 and only German allowed, the result is German at 0.35;
  // shares are not rescaled to the allowlist.
  for (std::size_t i = 0; i < top.size(); ++i) {
    if (!is_real_language(top[i])) continue;
    spoken_syntax::DetectorLanguage candidate{same_language(top[i])};
    if (std::find(allowlist.begin(), allowlist.end(), candidate) == allowlist.end()) continue;
    guess.language = candidate;
    guess.confidence = reliable ? percent[i] / 100.0 : 0.0;
    return guess;
  }
  // No candidate was allowed, so the guess has no language and confidence 0.
  return guess;
}

std::optional<std::string> two_letter_code(spoken_syntax::DetectorLanguage language) {
  auto lang = same_language(static_cast<CLD2::Language>(language.id));
  if (!is_real_language(lang)) return std::nullopt;
  if (lang == CLD2::CHINESE) return std::string("zh");
  std::string_view code = CLD2::LanguageCode(lang);
  // CLD2 also has longer codes, for languages without a two-letter one.
  if (code.size() != 2) return std::nullopt;
  code = current_two_letter(code);
  // The lookup serves as a check only: a two-letter code missing from the pair list is not
  // returned.
  if (!iso639_3_of(code)) return std::nullopt;
  return std::string(code);
}

}  // namespace text
}  // namespace vorsaline
