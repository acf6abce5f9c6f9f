/*
 * Checks how the interface language is chosen from the values of LANGUAGE, LC_ALL, LC_MESSAGES and
 * LANG, which are passed in, so the machine's own environment plays no part. The result is a
 * hyphenated tag, or "en" when nothing usable is found.
 */
#include "src/settings/app_language.h"

#include <gtest/gtest.h>

namespace vorsaline::settings {
namespace src_settings_app_language_test {
namespace {

TEST(AppLanguage, FromTheLocale) {
  using O = std::optional<std::string_view>;
  // Unset and empty are separate inputs but mean the same here: with an empty LC_ALL, LANG still
  // decides.
  const O unset;
  struct Case {
    // In the locale variables the first that is set wins, in this order. What follows a dot or an
    // @ is cut and underscores become hyphens: de_DE.ISO-8859-1@euro gives de-DE.
    O language, lc_all, lc_messages, lang;
    const char* expected;
  } cases[] = {
      {unset, O("pt_BR.UTF-8"), O("de_DE.UTF-8"), O("fr_FR.UTF-8"), "pt-BR"},
      {unset, unset, O("de_DE.UTF-8"), O("fr_FR.UTF-8"), "de-DE"},
      {unset, O(""), unset, O("fr_FR.UTF-8"), "fr-FR"},
      {unset, unset, unset, O("zh_Hant_TW"), "zh-Hant-TW"},
      {unset, unset, unset, O("en-GB"), "en-GB"},
      {unset, unset, unset, O("zh-Hans-CN"), "zh-Hans-CN"},
      {unset, unset, unset, O("de_DE.ISO-8859-1@euro"), "de-DE"},
      {unset, unset, unset, O("sr_RS@latin"), "sr-RS"},
      {unset, unset, unset, O("C.UTF-8"), "en"},
      {unset, O("POSIX"), unset, O("de_DE"), "en"},
      {unset, unset, unset, unset, "en"},
      {unset, unset, unset, O(".UTF-8"), "en"},
      {unset, unset, unset, O("\xff\xfe"), "en"},
      // LANGUAGE's first usable entry comes before the locale.
      {O("de_AT:de:en"), unset, unset, O("fr_FR.UTF-8"), "de-AT"},
      {O(":nl"), O("fr_FR.UTF-8"), unset, unset, "nl"},
      {O("sv"), unset, unset, unset, "sv"},
      {O(""), unset, unset, O("fr_FR.UTF-8"), "fr-FR"},
      {O("C:"), unset, unset, O("it_IT.UTF-8"), "it-IT"},
      // A C locale turns the list off.
      {O("de"), O("C"), unset, unset, "en"},
      {O("de"), unset, unset, O("POSIX"), "en"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_language_from_locale(c.language, c.lc_all, c.lc_messages, c.lang), c.expected)
        << (c.language ? std::string(*c.language) : "-") << " / " << (c.lang ? std::string(*c.lang) : "-");
}

}  // namespace
}  // namespace src_settings_app_language_test
}  // namespace vorsaline::settings
