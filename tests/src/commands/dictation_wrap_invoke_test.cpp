// The dictation wraps' commands through the invoke tool, as the settings page sends them: the list's
// limits and what is stored, the preview of one entry, and the stamp override with its flips. No X
// server: no application is in front.
#include <cstdio>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "src/base/file_util.h"
#include "src/base/json_util.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using vorsaline::Json;

struct Run {
  std::vector<Json> answers;
  std::vector<std::string> events;  // the names of the events, in order
};

// The commands are written to a file and handed over by the shell, so no argument needs quoting.
Run invoke(const vorsaline::testing::TempDir& home, const std::vector<std::pair<std::string, Json>>& calls) {
  const auto h = home.path().string();
  std::string args;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto file = home / ("args" + std::to_string(i) + ".json");
    std::ofstream(file) << calls[i].second.dump();
    args += " " + calls[i].first + " \"$(cat '" + file.string() + "')\"";
  }
  const auto errors = home / "stderr.txt";
  const std::string cmd = "env -u DISPLAY HOME=" + h + " XDG_DATA_HOME=" + h + "/data XDG_CONFIG_HOME=" + h +
                          "/config XDG_CACHE_HOME=" + h + "/cache XDG_STATE_HOME=" + h + "/state HF_HOME=" + h +
                          "/hf " + (vorsaline::testing::build_dir() / "bin" / "vorsaline-invoke").string() + args +
                          " 2>'" + errors.string() + "'";
  Run run;
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  char buf[1 << 16];
  while (p && std::fgets(buf, sizeof buf, p.get())) run.answers.push_back(vorsaline::parse_json(buf).value_or(Json()));
  p.reset();
  std::ifstream err(errors);
  for (std::string line; std::getline(err, line);)
    if (auto parsed = vorsaline::parse_json(line); parsed && parsed->is_object() && parsed->contains("event"))
      run.events.push_back((*parsed)["event"]);
  return run;
}

Json ok(Json data) { return Json{{"status", "ok"}, {"data", std::move(data)}}; }
Json error(const char* text) { return Json{{"status", "error"}, {"error", text}}; }

Json wrap(std::string before, Json extra = Json::object()) {
  Json w{{"enabled", true}, {"before", std::move(before)}, {"after", ""}};
  w.update(extra);
  return w;
}

Json stored_wraps(const vorsaline::testing::TempDir& home) {
  auto text = vorsaline::read_file(home / "data" / "com.tollmere.vorsaline" / "settings_store.json");
  if (!text) return Json();
  return vorsaline::parse_json(*text).value()["settings"]["dictation_wraps"];
}

TEST(DictationWrapInvoke, TheListIsStoredWithinItsLimits) {
  vorsaline::testing::TempDir home;
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\u00e9";
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back(wrap(i == 0 ? wide : std::to_string(i)));
  Json twenty_one = twenty;
  twenty_one.push_back(wrap(std::string(2001, 'x')));
  Json too_long = Json::array({wrap("ok", {{"after", std::string(2001, 'x')}})});

  auto run = invoke(home, {{"update_dictation_wraps", {{"wraps", twenty_one}}},
                           {"update_dictation_wraps", {{"wraps", too_long}}},
                           {"update_dictation_wraps", {{"wraps", twenty}}}});
  ASSERT_EQ(run.answers.size(), 3u);
  EXPECT_EQ(run.answers[0], error("At most 20 entries"));
  EXPECT_EQ(run.answers[1], error("At most 2000 characters on each side"));
  EXPECT_EQ(run.answers[2], ok(nullptr));
  EXPECT_EQ(run.events, std::vector<std::string>{"hud-look-changed"});
  const Json stored = stored_wraps(home);
  ASSERT_EQ(stored.size(), 20u);
  EXPECT_EQ(stored[0]["before"], wide);
  EXPECT_EQ(stored[19]["before"], "19");

  // Minimums of any size and an empty list are stored as sent; an entry of the wrong shape is not.
  run = invoke(home, {{"update_dictation_wraps", {{"wraps", Json::array({wrap("", {{"min_words", 4294967295u}})})}}},
                      {"update_dictation_wraps", {{"wraps", Json::array({{{"min_words", "five"}}})}}}});
  ASSERT_EQ(run.answers.size(), 2u);
  EXPECT_EQ(run.answers[0], ok(nullptr));
  EXPECT_EQ(run.answers[1]["status"], "error");
  EXPECT_EQ(stored_wraps(home)[0]["min_words"], 4294967295u);
  run = invoke(home, {{"update_dictation_wraps", {{"wraps", Json::array()}}}});
  EXPECT_EQ(run.answers, std::vector<Json>{ok(nullptr)});
  EXPECT_EQ(stored_wraps(home), Json::array());
}

TEST(DictationWrapInvoke, ThePreviewShowsTheEntryOnASampleTake) {
  vorsaline::testing::TempDir home;
  const Json entry = wrap("[{duration}] {nope} ", {{"after", " {start:} ({words} words in {app})"},
                                                    {"enabled", false},
                                                    {"min_words", 3},
                                                    {"apps_mode", "only"},
                                                    {"apps", Json::array({"Firefox"})}});
  auto run = invoke(home, {{"preview_dictation_wrap", {{"wrap", entry}, {"sample", "One, two, three."}, {"seconds", 75}}},
                           {"preview_dictation_wrap", {{"wrap", entry}, {"sample", "One two."}, {"seconds", 0}}}});
  ASSERT_EQ(run.answers.size(), 2u);
  EXPECT_EQ(run.answers[0], ok(Json{{"before", "[1:15] {nope} "},
                                    {"after", " {start:} (3 words in Text Editor)"},
                                    {"issues",
                                     {{{"kind", "unknown_token"}, {"token", "{nope}"}},
                                      {{"kind", "bad_time_format"}, {"token", "{start:}"}}}},
                                    {"applies", true}}));
  EXPECT_EQ(run.answers[1]["data"]["applies"], false);
  EXPECT_TRUE(run.events.empty());
  const Json stored = stored_wraps(home);
  EXPECT_TRUE(stored.is_null() || stored.empty()) << stored;
}

TEST(DictationWrapInvoke, TheStampFlipsAgainstWhatTheSettingsWouldDo) {
  vorsaline::testing::TempDir home;
  const Json none = Json::object();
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
  EXPECT_EQ(run.answers[4], ok(true));
  EXPECT_EQ(run.answers[5], ok("auto"));
  EXPECT_EQ(run.answers[6], ok("skip"));
  EXPECT_EQ(run.answers[7], ok("skip"));
  // "only" with nothing in front applies nowhere.
  EXPECT_EQ(run.answers[9], ok(false));
  EXPECT_EQ(run.answers[10], ok(nullptr));
  EXPECT_EQ(run.events, (std::vector<std::string>{"stamp-override", "hud-look-changed", "stamp-override",
                                                  "stamp-override", "hud-look-changed", "menu-navigate",
                                                  "settings-anchor"}));
}

}  // namespace
