#include "src/settings/app_language.h"

#include <gtest/gtest.h>

namespace vorsaline::settings {
namespace {

TEST(AppLanguage, FromTheLocale) {
  using O = std::optional<std::string_view>;
  struct Case {
    O lc_all, lc_messages, lang;
    const char* expected;
  } cases[] = {
      {O("pt_BR.UTF-8"), O("de_DE.UTF-8"), O("fr_FR.UTF-8"), "pt-BR"},
      {std::nullopt, O("de_DE.UTF-8"), O("fr_FR.UTF-8"), "de-DE"},
      {O(""), std::nullopt, O("fr_FR.UTF-8"), "fr-FR"},
      {std::nullopt, std::nullopt, O("zh_Hant_TW"), "zh-Hant-TW"},
      {std::nullopt, std::nullopt, O("en-GB"), "en-GB"},
      {std::nullopt, std::nullopt, O("zh-Hans-CN"), "zh-Hans-CN"},
      {std::nullopt, std::nullopt, O("de_DE.ISO-8859-1@euro"), "de-DE"},
      {std::nullopt, std::nullopt, O("sr_RS@latin"), "sr-RS"},
      {std::nullopt, std::nullopt, O("C.UTF-8"), "en"},
      {O("POSIX"), std::nullopt, O("de_DE"), "en"},
      {std::nullopt, std::nullopt, std::nullopt, "en"},
      {std::nullopt, std::nullopt, O(".UTF-8"), "en"},
      {std::nullopt, std::nullopt, O("\xff\xfe"), "en"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_language_from_locale(c.lc_all, c.lc_messages, c.lang), c.expected)
        << (c.lang ? std::string(*c.lang) : "-");
}

}  // namespace
}  // namespace vorsaline::settings
