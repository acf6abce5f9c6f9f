// The MacWhisper preferences reader: how the preferences tool is run, how the export's values
// reach the JSON model, the nesting limits, and faults told without the export's text.
#include "src/macwhisper_import.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/support/plist_fixture.h"
#include "tests/support/script.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::macwhisper_import {
namespace src_macwhisper_import_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, so a script that never ran shows up as a
// mismatch in the comparison.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// With depth 2 and inner "x" the result is <array><array>x</array></array>; inner sits at the
// deepest level.
std::string nested_arrays(std::size_t depth, std::string_view inner = "") {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "<array>";
  out += inner;
  for (std::size_t i = 0; i < depth; ++i) out += "</array>";
  return out;
}

// The body goes in unchecked and by length, so callers can pass unbalanced tags or NUL bytes on
// purpose.
std::string plist_document(std::string_view body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + std::string(body) + "</plist>";
}

TEST(MacWhisperReader, RunsTheToolWithTheExportArgumentsAndNoInput) {
  testing::TempDir dir;
  const fs::path seen = dir / "seen";
  const std::string tool = testing::write_script(
      dir / "defaults", "printf '%s\\n' \"$@\" > " + testing::shell_quoted(seen.string()) + "\nreadlink /proc/self/fd/0 >> " +
                            testing::shell_quoted(seen.string()) + "\nprintf '%s' " +
                            testing::shell_quoted(testing::plist_xml(Json{{"dictationSoundsEnabled", true}})));
  auto prefs = read_macwhisper_prefs(preferences_tool::PreferencesTool{tool});
  ASSERT_TRUE(prefs) << prefs.error();
  // Two layers are unwrapped: the outer result says whether reading worked, the inner optional
  // whether there was anything to import.
  ASSERT_TRUE(*prefs);
  EXPECT_EQ((*prefs)->sounds_enabled, true);
  EXPECT_EQ(file_text(seen), "export\ncom.goodsnooze.MacWhisper\n-\n/dev/null\n");
}

TEST(MacWhisperReader, ToolFaultsAndOversizedOutput) {
  testing::TempDir dir;
  struct Case {
    std::string body;
    // Empty means no fault is expected: the read succeeds but yields no preferences. That covers a
    // tool killed by a signal and one that exits with 1, even though the latter printed a
    // well-formed list first.
    std::string error;
    // The sleeping script gets 300 ms instead. The size row prints 17,000,000 bytes, just above
    // the 16 MiB limit of 16,777,216.
    std::chrono::milliseconds limit = 5s;
  } cases[] = {
      {"head -c 17000000 /dev/zero", "could not read MacWhisper's preferences: the export is larger than 16 MiB"},
      {"sleep 5", "could not run defaults: timed out", 300ms},
      {"kill -9 $$", ""},
      {"echo '<plist><dict><key>a</key><true/></dict></plist>' ; exit 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string tool = testing::write_script(dir / "defaults", c.body);
    const auto start = std::chrono::steady_clock::now();
    auto prefs = read_macwhisper_prefs(preferences_tool::PreferencesTool{tool, c.limit});
    // The sleeping script would take 5 seconds if left alone, so staying under 3 shows that the
    // time limit really ends the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    if (c.error.empty()) {
      ASSERT_TRUE(prefs) << prefs.error();
      EXPECT_FALSE(*prefs) << "another ending means nothing to import";
    } else {
      EXPECT_EQ(prefs.error(), c.error);
    }
  }
}

TEST(MacWhisperReader, FaultsAreToldByKindWithoutTheExportsText) {
  // Planted in several of the broken exports. The messages are compared whole, so any piece of it
  // leaking into an error fails the test.
  constexpr std::string_view secret = "sk-other-app-key-0042";
  const std::string good = testing::plist_xml(Json{{"apiKey", secret}, {"dictationSoundsEnabled", false}});
  struct Case {
    // A std::string and not a character pointer, because one row holds a NUL byte in the middle
    // that has to reach the reader.
    std::string xml;
    std::string error;
  } cases[] = {
      {"", "the export is empty"},
      {good.substr(0, good.size() - 20), "the export is not an XML property list"},
      {"bplist00" + std::string(secret), "the export is not an XML property list"},
      {plist_document("<dict><key>k</key><string>" + std::string(secret) + "</strin></dict>"),
       "the export is not an XML property list"},
      {plist_document("<dict><key>k</key><string>a" + std::string(1, '\0') + "b</string></dict>"),
       "the export is not an XML property list"},
      {plist_document("<dict><key>deep</key>" + nested_arrays(256) + "</dict>"),
       "the property list is nested deeper than 256 levels"},
  };
  for (const auto& c : cases) {
    auto prefs = prefs_from_export(c.xml);
    ASSERT_FALSE(prefs) << c.error;
    EXPECT_EQ(prefs.error(), "could not read MacWhisper's preferences: " + c.error);
  }
  // 255 arrays inside the root dictionary make 256 levels and pass; the last row of the table has
  // 256 arrays, makes 257 and is refused.
  auto read = prefs_from_export(plist_document("<dict><key>deep</key>" + nested_arrays(255) + "</dict>"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(*read) << "256 levels, the root dictionary included, are read";
  auto whole = prefs_from_export(good);
  ASSERT_TRUE(whole && *whole);
  // The same document that failed with its last 20 characters cut off reads well when whole, and
  // an explicit false arrives as false.
  EXPECT_EQ((*whole)->sounds_enabled, false);
}

// Freeing a parsed tree recurses once per level, so 300,000 levels (about 4.5 MB, under the output cap)
// would overflow the stack: they are refused before anything is parsed, however the closing tags are
// hidden from the count.
TEST(MacWhisperReader, DeepNestingIsRefusedBeforeItIsParsed) {
  constexpr std::size_t levels = 300000;
  const auto repeated = [](std::string_view unit) {
    std::string out;
    for (std::size_t i = 0; i < levels; ++i) out += unit;
    return out;
  };
  // Each disguised row offers text that a simple tag count could take for a closing or
  // self-closing tag, which would keep the counted depth low. In the attribute row the slashes are
  // a quoted value and one not directly before the bracket, so the tag still opens a level.
  const std::pair<const char*, std::string> deep[] = {
      {"closed arrays", plist_document("<dict><key>deep</key>" + nested_arrays(levels) + "</dict>")},
      {"dictionaries left open", plist_document(repeated("<dict><key>k</key>"))},
      {"closing tags inside strings", plist_document(repeated("<array><string></array></string>"))},
      {"closing tags inside comments", plist_document(repeated("<array><!-- </array> -->"))},
      {"closing tags inside CDATA", plist_document(repeated("<array><string><![CDATA[</array>]]></string>"))},
      {"closing tags inside a declaration", plist_document(repeated("<array><!X [ > </array> ]>"))},
      {"closing tags with something else in them", plist_document(repeated("<array></array x>"))},
      {"opening tags with attributes", plist_document(repeated("<array a='/'/ >"))},
  };
  for (const auto& [name, xml] : deep) {
    auto prefs = prefs_from_export(xml);
    ASSERT_FALSE(prefs) << name;
    // Some rows are not well-formed XML, such as the dictionaries left open, yet the nesting
    // message is expected and not the one for a broken list. That pins the order: depth is judged
    // before the parser sees the text.
    EXPECT_EQ(prefs.error(), "could not read MacWhisper's preferences: the property list is nested deeper than 256 levels")
        << name;
  }
  // Empty containers side by side nest nothing.
  auto wide = prefs_from_export(
      plist_document("<dict><key>list</key><array>" + repeated("<array/><dict/>") + "</array></dict>"));
  // 300,000 pairs of siblings never go deeper than the root dictionary, the array and one empty
  // child, so the limit concerns depth and not the number of elements.
  ASSERT_TRUE(wide) << wide.error();
  EXPECT_TRUE(*wide);
}

TEST(MacWhisperReader, EntriesReadFromJsonTextAndFromPropertyListValuesAlike) {
  // A string element is parsed as JSON text, any other element is converted directly. Of the
  // eight, five survive: the padded object, its property-list twin, the mixed dictionary, the
  // 256-level array and the quoted string. An element that does not parse is skipped without
  // failing the rest.
  const Json root{{"watchedFolders",
                   Json::array({
                       R"( {"path": "/a/", "isEnabled": false} )",
                       Json{{"path", "/a/"}, {"isEnabled", false}},
                       Json{{"when", Json{{"$date", 725857445}}},
                            {"bytes", Json{{"$data", std::string("\x00\x01\xff", 3)}}},
                            {"n", -5},
                            {"r", 1.5},
                            {"list", Json::array({true, "x"})}},
                       "\xEF\xBB\xBF{}",
                       "{} trailing",
                       std::string(256, '[') + std::string(256, ']'),
                       std::string(257, '[') + std::string(257, ']'),
                       "\"a string\"",
                   })}};
  const std::string xml = testing::plist_xml(root);
  plist_t raw = nullptr;
  // Allocates a tree the test owns and has to release with plist_free.
  plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &raw);
  ASSERT_NE(raw, nullptr);
  const auto entries = json_entries(raw, "watchedFolders");
  EXPECT_TRUE(json_entries(raw, "WatchedFolders").empty()) << "keys match case-sensitively";
  // Released before the next ASSERT, since a failing ASSERT returns from the test at once and
  // would leak the tree. The entries are JSON values of their own and stay usable.
  plist_free(raw);
  ASSERT_EQ(entries.size(), 5u) << "a mark, trailing text and 257 levels of JSON are dropped";
  EXPECT_EQ(entries[0], entries[1]);
  // Property-list dates count seconds from the start of 2001 UTC: 725857445 is 8401 days, which
  // reaches 2 January 2024, plus 11045 seconds, or 03:04:05. Binary data becomes an array of byte
  // values.
  EXPECT_EQ(entries[2], (Json{{"when", "2024-01-02T03:04:05Z"},
                              {"bytes", Json::array({0, 1, 255})},
                              {"n", -5},
                              {"r", 1.5},
                              {"list", Json::array({true, "x"})}}));
  EXPECT_EQ(entries[4], "a string");

  auto prefs = prefs_from_export(xml);
  ASSERT_TRUE(prefs && *prefs);
  // Elements that are not objects, here the array and the string, still produce a folder each, so
  // the count equals that of the entries.
  ASSERT_EQ((*prefs)->watched_folders.size(), 5u);
  // The trailing slash of "/a/" is removed on the way in.
  EXPECT_EQ((*prefs)->watched_folders[0].path, "/a");
  EXPECT_FALSE((*prefs)->watched_folders[0].enabled);
  EXPECT_FALSE((*prefs)->watched_folders[1].enabled);
  // An object without the expected keys is kept, with an empty path and enabled by default.
  EXPECT_EQ((*prefs)->watched_folders[2].path, "");
  EXPECT_TRUE((*prefs)->watched_folders[2].enabled);
}

TEST(MacWhisperReader, AppPromptIdOnlyFromAnObjectWithAStringId) {
  const Json root{{"appSpecificPromptApps", Json::array({
                                                R"({"bundleIdentifier":"a","name":"A","prompt":{"id":"P1"}})",
                                                R"({"bundleIdentifier":"b","name":"B","prompt":{"id":7}})",
                                                R"({"bundleIdentifier":"c","name":"C","prompt":"P1"})",
                                                R"({"bundleIdentifier":"d"})",
                                            })},
                  {"globalReplaceList", "[{\"original\":\"a\",\"replacement\":\"b\"}]"}};
  auto prefs = prefs_from_export(testing::plist_xml(root));
  ASSERT_TRUE(prefs && *prefs);
  const auto& apps = (*prefs)->app_prompts;
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[0].prompt_id, "P1");
  // A numeric id, a prompt that is a plain string and a missing prompt all leave the id unset, but
  // the app itself stays in the list with its other fields.
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(apps[i].prompt_id, std::nullopt) << i;
  EXPECT_EQ(apps[1].name, "B");
  EXPECT_EQ(apps[3].bundle_identifier, "d");
  // JSON text is decoded for the elements of a list, not for the value of the key as a whole.
  EXPECT_TRUE((*prefs)->replacements.empty()) << "a string holding an array is no array";
}

TEST(MacWhisperPlan, FolderDisplayNames) {
  // The name is the last real component, after trailing slashes and "." parts are passed over:
  // "/a//Recordings/./" gives Recordings. Where no such component ends the path, as with "..", "/"
  // or "./.", the path is returned as it was given.
  struct Case {
    std::string_view path, name;
  } cases[] = {
      {"/Users/me/Recordings", "Recordings"}, {"/Users/me/Recordings/.", "Recordings"}, {"/a//Recordings/./", "Recordings"},
      {"/Users/me/..", "/Users/me/.."},       {"/", "/"},                               {"./.", "./."},
      {"Notes", "Notes"},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_display_name(c.path), c.name) << c.path;
}

TEST(MacWhisperPlan, LeavesItsInputAloneAndFindsWhatItAddedItself) {
  settings::AppSettings settings = settings::get_default_settings();
  settings.history_limit = 500;
  MacWhisperPrefs prefs;
  prefs.replacements = {{"Straße", "a"}, {"STRASSE", "b"}, {"ΣΊΣΥΦΟΣ", "c"}, {"σίσυφος", "d"}, {"İ", "e"}, {"i̇", "f"}};
  const settings::AppSettings before = settings;
  auto [planned, summary] = plan_import(settings, prefs);
  EXPECT_EQ(settings, before);
  EXPECT_EQ(summary.replacements_added, 4u) << "full lower case: final sigma and the dotted capital I map; no folding";
  EXPECT_EQ(summary.replacements_already_here, 2u);
  EXPECT_EQ(summary.history_limit_raised_to, std::nullopt);
  ASSERT_EQ(planned.word_replacements.size(), settings.word_replacements.size() + 4);
  // The last addition keeps the spelling it came with, and its lower-case twin, which follows it
  // in the input, adds nothing.
  EXPECT_EQ(planned.word_replacements.back().from, "İ");
}

}  // namespace
}  // namespace src_macwhisper_import_test
}  // namespace vorsaline::macwhisper_import
