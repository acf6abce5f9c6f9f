// The dictation wraps' commands through the invoke tool, as the settings page sends them: the list's
// limits and what is stored, the preview of one entry, and the stamp override with its flips. No X
// server: no application is in front.
#include <gtest/gtest.h>

#include "src/base/file_util.h"
#include "src/base/json_util.h"
#include "tests/support/invoke_tool.h"

namespace src_commands_dictation_wrap_invoke_test {
namespace {

using vorsaline::Json;

struct Run {
  std::vector<Json> answers;
  std::vector<std::string> events;  // the names of the events, in order
};

// Reduces the tool's result to answers and event names, so a test can compare the whole sequence
// of events without their payloads.
Run invoke(const vorsaline::testing::TempDir& home, const std::vector<std::pair<std::string, Json>>& calls) {
  auto tool = vorsaline::testing::run_invoke_tool(home, calls);
  Run run{std::move(tool.answers), {}};
  for (const auto& e : tool.events) run.events.push_back(e["event"]);
  return run;
}

Json ok(Json data) { return Json{{"status", "ok"}, {"data", std::move(data)}}; }
Json error(const char* text) { return Json{{"status", "error"}, {"error", text}}; }

// Builds an enabled entry with an empty text after the take. The extra members are merged last, so
// they can replace these defaults, as the preview test does with "enabled", as well as add new
// members.
Json wrap(std::string before, Json extra = Json::object()) {
  Json w{{"enabled", true}, {"before", std::move(before)}, {"after", ""}};
  w.update(extra);
  return w;
}

// Gives null when no settings file exists and reports no failure, because the preview test expects
// that nothing was stored.
Json stored_wraps(const vorsaline::testing::TempDir& home) {
  auto text = vorsaline::read_file(home / "data" / "com.tollmere.vorsaline" / "settings_store.json");
  if (!text) return Json();
  return vorsaline::parse_json(*text).value()["settings"]["dictation_wraps"];
}

TEST(DictationWrapInvoke, TheListIsStoredWithinItsLimits) {
  vorsaline::testing::TempDir home;
  std::string wide;
  // Each round adds one character that takes two bytes in UTF-8, so the text is 2000 characters
  // but 4000 bytes. Its acceptance shows that the limit counts characters.
  for (int i = 0; i < 2000; ++i) wide += "\u00e9";
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back(wrap(i == 0 ? wide : std::to_string(i)));
  Json twenty_one = twenty;
  // This list breaks both limits at once, with 21 entries and a text of 2001 characters. The
  // answer names the number of entries, so that limit is checked first.
  twenty_one.push_back(wrap(std::string(2001, 'x')));
  // The text before the take is short here, so the refusal comes from the text after it.
  Json too_long = Json::array({wrap("ok", {{"after", std::string(2001, 'x')}})});

  auto run = invoke(home, {{"update_dictation_wraps", {{"wraps", twenty_one}}},
                           {"update_dictation_wraps", {{"wraps", too_long}}},
                           {"update_dictation_wraps", {{"wraps", twenty}}}});
  ASSERT_EQ(run.answers.size(), 3u);
  EXPECT_EQ(run.answers[0], error("At most 20 entries"));
  EXPECT_EQ(run.answers[1], error("At most 2000 characters on each side"));
  EXPECT_EQ(run.answers[2], ok(nullptr));
  // One event for three calls: the refused updates announce nothing.
  EXPECT_EQ(run.events, std::vector<std::string>{"hud-look-changed"});
  const Json stored = stored_wraps(home);
  // The texts at both ends show that the full list was kept in its order.
  ASSERT_EQ(stored.size(), 20u);
  EXPECT_EQ(stored[0]["before"], wide);
  EXPECT_EQ(stored[19]["before"], "19");

  // Minimums of any size and an empty list are stored as sent; an entry of the wrong shape is not.
  run = invoke(home, {{"update_dictation_wraps", {{"wraps", Json::array({wrap("", {{"min_words", 4294967295u}})})}}},
                      {"update_dictation_wraps", {{"wraps", Json::array({{{"min_words", "five"}}})}}}});
  ASSERT_EQ(run.answers.size(), 2u);
  EXPECT_EQ(run.answers[0], ok(nullptr));
  EXPECT_EQ(run.answers[1]["status"], "error");
  // The value is the largest that 32 unsigned bits hold, and it is stored without being lowered.
  // It also shows that the refused second call left the first list in place.
  EXPECT_EQ(stored_wraps(home)[0]["min_words"], 4294967295u);
  run = invoke(home, {{"update_dictation_wraps", {{"wraps", Json::array()}}}});
  EXPECT_EQ(run.answers, std::vector<Json>{ok(nullptr)});
  EXPECT_EQ(stored_wraps(home), Json::array());
}

TEST(DictationWrapInvoke, ThePreviewShowsTheEntryOnASampleTake) {
  vorsaline::testing::TempDir home;
  // Disabled and limited to Firefox on purpose: the preview still says below that the entry
  // applies, so neither setting counts there. The minimum of three words does count.
  const Json entry = wrap("[{duration}] {nope} ", {{"after", " {start:} ({words} words in {app})"},
                                                    {"enabled", false},
                                                    {"min_words", 3},
                                                    {"apps_mode", "only"},
                                                    {"apps", Json::array({"Firefox"})}});
  auto run = invoke(home, {{"preview_dictation_wrap", {{"wrap", entry}, {"sample", "One, two, three."}, {"seconds", 75}}},
                           {"preview_dictation_wrap", {{"wrap", entry}, {"sample", "One two."}, {"seconds", 0}}}});
  ASSERT_EQ(run.answers.size(), 2u);
  // 75 seconds become 1:15, and the sample has three words, which just meets the minimum. The two
  // tokens that can't be filled in stay in the text as typed, and each is listed with its kind of
  // issue.
  EXPECT_EQ(run.answers[0], ok(Json{{"before", "[1:15] {nope} "},
                                    {"after", " {start:} (3 words in Text Editor)"},
                                    {"issues",
                                     {{{"kind", "unknown_token"}, {"token", "{nope}"}},
                                      {{"kind", "bad_time_format"}, {"token", "{start:}"}}}},
                                    {"applies", true}}));
  // "One two." has two words, one below the minimum of three.
  EXPECT_EQ(run.answers[1]["data"]["applies"], false);
  EXPECT_TRUE(run.events.empty());
  // Either no file at all or no entries will do; what matters is that the previewed entry was not
  // saved.
  const Json stored = stored_wraps(home);
  EXPECT_TRUE(stored.is_null() || stored.empty()) << stored;
}

TEST(DictationWrapInvoke, TheStampFlipsAgainstWhatTheSettingsWouldDo) {
  vorsaline::testing::TempDir home;
  const Json none = Json::object();
  // The eleven calls share one process, because each flip depends on the override the calls before
  // it left.
  auto run = invoke(home, {{"stamp_override", none},
                           {"stamp_would_apply", none},
                           {"flip_stamp_for_this_take", none},
                           {"update_dictation_wraps", {{"wraps", Json::array({wrap("[x] ")})}}},
                           {"stamp_would_apply", none},
                           {"flip_stamp_for_this_take", none},
                           {"flip_stamp_for_this_take", none},
                           {"stamp_override", none},
                           {"update_dictation_wraps",
                            {{"wraps", Json::array({wrap("[x] ", {{"apps_mode", "only"}, {"apps", Json::array({"Firefox"})}})})}}},
                           {"stamp_would_apply", none},
                           {"open_settings_from_hud", none}});
  ASSERT_EQ(run.answers.size(), 11u);
  EXPECT_EQ(run.answers[0], ok("auto"));
  EXPECT_EQ(run.answers[1], ok(false));
  // Nothing would go around the take: the flip forces it; the next flip goes back to auto.
  EXPECT_EQ(run.answers[2], ok("force"));
  // With the entry now stored and enabled, and no limit on applications, the settings would put
  // the stamp on.
  EXPECT_EQ(run.answers[4], ok(true));
  // The override is still "force" from the first flip, so this flip returns to auto whatever the
  // settings say.
  EXPECT_EQ(run.answers[5], ok("auto"));
  // From auto, the flip goes against the settings: they would stamp now, so it skips, where
  // earlier they would not and it forced.
  EXPECT_EQ(run.answers[6], ok("skip"));
  // Reading the override gives the last flip's result and does not change it.
  EXPECT_EQ(run.answers[7], ok("skip"));
  // "only" with nothing in front applies nowhere.
  EXPECT_EQ(run.answers[9], ok(false));
  EXPECT_EQ(run.answers[10], ok(nullptr));
  // Three flips and two updates of the list each send one event, and opening the settings sends
  // the last two, in that order. The calls that only ask send nothing.
  EXPECT_EQ(run.events, (std::vector<std::string>{"stamp-override", "hud-look-changed", "stamp-override",
                                                  "stamp-override", "hud-look-changed", "menu-navigate",
                                                  "settings-anchor"}));
}

}  // namespace
}  // namespace src_commands_dictation_wrap_invoke_test
