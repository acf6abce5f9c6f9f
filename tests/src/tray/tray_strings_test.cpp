// The native menus' string table: which row a language tag finds, and that the compiled table is
// exactly the settings window's tray bundles.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/base/file_util.h"
#include "src/base/json_util.h"
#include "src/tray/tray.h"
#include "src/tray_i18n/tray_i18n.h"
#include "tests/support/fixtures.h"

namespace vorsaline::testing {
namespace src_tray_strings_test {
namespace {

using tray_i18n::normalize_locale;
using tray_i18n::tray_strings;
using tray_i18n::translations;

// The result of `find` is dereferenced without a check against `end()`, so a code passed here must
// be one the table holds. The `row` column of the cases below keeps to such codes.
const tray_i18n::TrayStrings& row(std::string_view code) { return translations().find(code)->second; }

// A missing, empty or unknown tag ends at the English row. For Chinese, a script subtag outranks
// the region: `zh_HK` finds `zh-TW`, but `zh-Hans-HK` finds `zh`. `yue` counts as traditional
// unless it says `Hans`. Case and the choice of `_` or `-` make no difference.
TEST(TrayStrings, TagsFindTheirRow) {
  struct Case {
    std::optional<std::string_view> tag;
    std::string_view row;
  };
  const Case cases[] = {
      {std::nullopt, "en"}, {"", "en"},       {"xx", "en"},         {"pt-BR", "pt"},      {"EN_us", "en"},
      {"de_DE", "de"},      {"zh-Hant", "zh-TW"}, {"zh-TW", "zh-TW"}, {"zh_HK", "zh-TW"},   {"zh-MO", "zh-TW"},
      {"zh", "zh"},         {"zh-CN", "zh"},  {"zh-Hans-HK", "zh"}, {"zh-SG", "zh"},      {"yue", "zh-TW"},
      {"yue-HK", "zh-TW"},  {"yue-Hans", "zh"}, {"zh-tw", "zh-TW"}, {"ja", "ja"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tray_strings(c.tag), row(c.row)) << (c.tag ? std::string(*c.tag) : "(none)") << " -> " << c.row;
}

TEST(TrayStrings, NormalizeLocaleGivesTagAndBase) {
  struct Case {
    std::optional<std::string_view> tag;
    std::string_view normalized, base;
  };
  // The normalized tag is lower case with hyphens, while the base is spelled as a table code, so
  // `zh_Hant_TW` gives `zh-hant-tw` and `zh-TW`. Only a missing tag becomes `en` here; an empty
  // one stays empty, and its English row comes from the later lookup.
  const Case cases[] = {
      {std::nullopt, "en", "en"}, {"De_AT", "de-at", "de"},   {"zh_Hant_TW", "zh-hant-tw", "zh-TW"},
      {"zh-Hans-TW", "zh-hans-tw", "zh"}, {"yue", "yue", "zh-TW"}, {"fil-PH", "fil-ph", "fil"},
      {"", "", ""},               {"ÉS", "és", "és"},
  };
  for (const auto& c : cases) {
    auto [normalized, base] = normalize_locale(c.tag);
    EXPECT_EQ(normalized, c.normalized);
    EXPECT_EQ(base, c.base) << normalized;
  }
}

TEST(TrayStrings, TableIsTheTrayBundles) {
  const auto folder = source_dir() / "frontend/src/lib/i18n/tray";
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".json") continue;
    ++files;
    const std::string code = entry.path().stem().string();
    auto bundle = parse_json(*read_file(entry.path()));
    ASSERT_TRUE(bundle) << code;
    // The file's stem is the language code, so renaming a bundle changes the row it is compared
    // with.
    auto it = translations().find(code);
    ASSERT_NE(it, translations().end()) << code;
    const auto& r = it->second;
    // Pairs each bundle key with the member that must hold its text. A key left out of this list
    // is not compared at all.
    const std::pair<const char*, const std::string*> fields[] = {
        {"cancel", &r.cancel}, {"changeDefault", &r.change_default}, {"checkUpdates", &r.check_updates},
        {"copyLastTranscript", &r.copy_last_transcript}, {"defaultStays", &r.default_stays},
        {"defaultSuffix", &r.default_suffix}, {"microphoneNextTake", &r.microphone_next_take}, {"model", &r.model},
        {"onThisMac", &r.on_this_mac}, {"quit", &r.quit}, {"secureInputWarning", &r.secure_input_warning},
        {"settings", &r.settings}, {"soundSettings", &r.sound_settings},
        {"systemDefaultMicrophone", &r.system_default_microphone}, {"unloadModel", &r.unload_model}};
    for (auto [key, text] : fields) EXPECT_EQ((*bundle)[key].get<std::string>(), *text) << code << " " << key;
    // The rules every row keeps; on this desktop the local group is "this computer", never the Mac.
    EXPECT_NE(r.default_stays.find("{{name}}"), std::string::npos) << code;
    EXPECT_NE(r.default_suffix.find("{{name}}"), std::string::npos) << code;
    EXPECT_TRUE(r.secure_input_warning.starts_with("⚠ ")) << code;
    // The key is `onThisMac`, but the text must not name a Mac in any language.
    EXPECT_EQ(r.on_this_mac.find("Mac"), std::string::npos) << code;
  }
  // The loop proves that each file has a row, and the equal counts prove that no row lacks a file.
  // Adding a language means changing both numbers.
  EXPECT_EQ(files, 26u);
  EXPECT_EQ(translations().size(), 26u);
}

TEST(TrayStrings, GermanDefaultRowReadsStandard) {
  engine_switch::EngineOption parakeet{"local:parakeet", engine_switch::LocalEngine{"parakeet"}, "Parakeet", "local",
                                       "parakeet", true, true};
  auto entries = tray::engine_menu_items({parakeet}, tray_strings("de"));
  // Stops the test before the indexing below when the header or the option is absent.
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(std::get<tray::Header>(entries[0]).text, "Auf diesem Computer");
  EXPECT_EQ(std::get<tray::CheckItem>(entries[1]).text, "Parakeet (Standard)");
}

}  // namespace
}  // namespace src_tray_strings_test
}  // namespace vorsaline::testing
