// The language intent of a take, its narrowing to a model, the languages of a native run and the
// evidence of the output language.
#include <gtest/gtest.h>

#include "src/managers/transcription/language.h"
#include "src/settings/app_settings.h"

namespace transcription_language_test {
namespace {

using namespace vorsaline::managers;
using vorsaline::settings::AppSettings;
using vorsaline::text::LanguageSource;

AppSettings with_language(std::string selected, bool follows) {
  AppSettings s = vorsaline::settings::get_default_settings();
  s.selected_language = std::move(selected);
  s.language_follows_keyboard = follows;
  return s;
}

// The keyboard's language is taken only when following is on and the selection is "auto" or empty;
// a chosen language such as "de" beats a French keyboard.
TEST(LanguageIntent, FollowsTheKeyboardOnlyForAutoOrEmpty) {
  struct Case {
    std::string selected;
    bool follows;
    std::optional<std::string> keyboard;
    std::string intent;
  };
  // A region is cut off, except that Chinese becomes a script: TW and HK give Hant in either
  // letter case, and an explicit Hant outranks the region CN. With an underscore, "zh_TW" is not
  // read as Taiwan and ends as zh-Hans. A blank keyboard counts as none.
  const Case cases[] = {
      {"auto", true, "pt-BR", "pt"},     {"auto", true, "zh-TW", "zh-Hant"}, {"auto", true, "zh_TW", "zh-Hans"},
      {"auto", true, "ZH-HK", "zh-Hant"}, {"auto", true, "zh-Hant-CN", "zh-Hant"}, {"", true, "zh", "zh-Hans"},
      {"auto", true, "  ", "auto"},     {"de", true, "fr", "de"},           {"auto", false, "fr", "auto"},
      {"auto", true, std::nullopt, "auto"}, {"", false, std::nullopt, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_language_intent(with_language(c.selected, c.follows), std::nullopt, c.keyboard), c.intent)
        << c.selected << " / " << c.keyboard.value_or("none");
}

TEST(LanguageIntent, HeadlessOverrideWinsTrimmed) {
  EXPECT_EQ(resolve_language_intent(with_language("auto", true), "  fr ", "de"), "fr");
  // An override of spaces only counts as absent, so the selection "es" stands, and being a real
  // choice it also keeps the keyboard's "de" out.
  EXPECT_EQ(resolve_language_intent(with_language("es", true), "   ", "de"), "es");
  EXPECT_EQ(resolve_language_intent(with_language("es", false), " it ", std::nullopt), "it");
}

TEST(LanguageIntent, NarrowedToTheModel) {
  struct Case {
    std::string intent;
    std::vector<std::string> languages;
    bool detection;
    std::string expected;
  };
  // A match may ignore the region or use an alias (fil and tl, nb and no). An unsupported "ja"
  // becomes "auto" if the model detects languages, else its English entry as spelled there, even
  // when listed second. "auto" without detection also prefers English, then takes the model's own
  // language, with zh-Hant shortened to "zh". An empty list leaves the intent as it is.
  const Case cases[] = {
      {"pt-BR", {"en", "pt"}, false, "pt"},
      {"fil", {"en", "tl"}, false, "tl"},
      {"nb", {"no"}, false, "no"},
      {"ja", {"en", "pt"}, true, "auto"},
      {"ja", {"en", "pt"}, false, "en"},
      {"ja", {"pt", "en-US"}, false, "en-US"},
      {"zh-Hant", {"zh-Hans", "en"}, false, "zh-Hant"},
      {"auto", {"zh-Hans", "en"}, false, "en"},
      {"auto", {"zh-Hant"}, false, "zh"},
      {"auto", {"de"}, false, "de"},
      {"de", {}, false, "de"},
  };
  for (const auto& c : cases) EXPECT_EQ(match_model_language(c.intent, c.languages, c.detection), c.expected) << c.intent;
}

TEST(LanguageIntent, RunLanguagesOfANativeModel) {
  struct Case {
    bool translate;
    std::string intent;
    std::vector<std::string> languages;
    bool can_translate;
    std::optional<std::string> source, target;
  };
  // A source is left unset when the model lists no languages or the intent is "auto". Translation
  // sets the target "en" only if the model can translate and the speech is not already English;
  // the source is kept in both of those refusals.
  const Case cases[] = {
      {false, "de", {}, true, std::nullopt, std::nullopt},
      {false, "auto", {"de", "en"}, true, std::nullopt, std::nullopt},
      {false, "zh-Hans", {"zh", "en"}, true, "zh", std::nullopt},
      {false, "pt-BR", {"pt"}, true, std::nullopt, std::nullopt},
      {true, "en", {"en", "de"}, true, "en", std::nullopt},
      {true, "de", {"en", "de"}, true, "de", "en"},
      {true, "auto", {"en", "de"}, true, std::nullopt, "en"},
      {true, "de", {"en", "de"}, false, "de", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto run = select_run_languages(c.translate, c.intent, c.languages, c.can_translate);
    EXPECT_EQ(run.source, c.source) << c.intent;
    EXPECT_EQ(run.target, c.target) << c.intent;
    // The flag follows the target, not the request: "en" to English, or a model that cannot
    // translate, ends with `translate` false although it was asked for.
    EXPECT_EQ(run.translate, c.target.has_value());
  }
}

TEST(LanguageIntent, OutputLanguageEvidence) {
  struct Case {
    bool translated;
    std::string selected;
    std::optional<std::string> detected;
    std::vector<std::string> languages;
    std::string expected;
  };
  // Translation outweighs everything else. A detected "auto" or empty string counts as no
  // detection, and then only a model with a single language settles the matter. A detected
  // language is credited to the user when it agrees with the selection, region and alias aside:
  // en-US with "en", fil with "tl". Otherwise, as with "fr" chosen and "de" detected, it is
  // credited to the model.
  const Case cases[] = {
      {true, "de", "de", {}, "TranslatedToEnglish"},
      {false, "auto", std::nullopt, {"en"}, "ModelConstrained(\"en\")"},
      {false, "auto", "auto", {"en", "de"}, "Unknown"},
      {false, "auto", "", {}, "Unknown"},
      {false, "en-US", "en", {}, "UserSelected(\"en\")"},
      {false, "auto", "de", {}, "ModelConstrained(\"de\")"},
      {false, "fr", "de", {}, "ModelConstrained(\"de\")"},
      {false, "fil", "tl", {}, "UserSelected(\"tl\")"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(debug_text(output_language_evidence(c.translated, c.selected, c.detected, c.languages)), c.expected)
        << c.selected << " / " << c.detected.value_or("none");
}

}  // namespace
}  // namespace transcription_language_test
