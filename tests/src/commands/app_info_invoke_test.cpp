// The information commands as the page calls them, through the invoke tool over a settings file in
// a scratch home folder.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/file_util.h"
#include "src/base/json_util.h"
#include "tests/support/fixtures.h"
#include "tests/support/invoke_tool.h"
#include "tests/support/temp_dir.h"

namespace src_commands_app_info_invoke_test {
namespace {

using vorsaline::Json;

using Calls = std::vector<std::pair<std::string, Json>>;

// Each answer of the tool, in order.
std::vector<Json> invoke(const vorsaline::testing::TempDir& home, const Calls& calls,
                         const std::vector<std::string>& env = {}) {
  // The tool also reports the events it saw, as its other users show; this helper keeps only the
  // answers, so the tests here can't tell whether a command sent one.
  return vorsaline::testing::run_invoke_tool(home, calls, env).answers;
}

// Gives each name an empty argument object and keeps the order, so the position of a name in the
// list is the index of its answer. Putting a name in the middle shifts the indexes checked after
// it.
Calls calls_without_arguments(const std::vector<std::string>& names) {
  Calls calls;
  for (const auto& name : names) calls.emplace_back(name, Json::object());
  return calls;
}

// The two shapes an answer takes: a status with either data or an error text. A command that
// returns nothing still carries data, as null, which is why ok(nullptr) appears below.
Json ok(Json data) { return Json{{"status", "ok"}, {"data", std::move(data)}}; }
Json error(const std::string& text) { return Json{{"status", "error"}, {"error", text}}; }

// Reads the settings back from disk after the tool has run, so the tests check what was really
// persisted. An unreadable file is reported by the expectation and then gives a null value, so the
// caller's comparison fails without an empty optional being dereferenced.
Json stored(const vorsaline::testing::TempDir& home) {
  auto text = vorsaline::read_file(home / "data" / "com.tollmere.vorsaline" / "settings_store.json");
  EXPECT_TRUE(text);
  return text ? vorsaline::parse_json(*text).value()["settings"] : Json();
}

TEST(AppInfoInvoke, LogLevelTakesNamesAndPositionsAndRefusesTheRest) {
  vorsaline::testing::TempDir home;
  // One run, where only the first call is valid. Positions 0 and 6 lie outside the range, 2.5 and
  // -3 are no positions, "INFO" fails because names are matched in lower case, and true is not
  // taken as 1.
  auto out = invoke(home, {{"set_log_level", {{"level", 1}}},
                           {"set_log_level", {{"level", 0}}},
                           {"set_log_level", {{"level", 6}}},
                           {"set_log_level", {{"level", 2.5}}},
                           {"set_log_level", {{"level", -3}}},
                           {"set_log_level", {{"level", "INFO"}}},
                           {"set_log_level", {{"level", true}}}});
  // The indexes below need this count, so the test stops here if it is wrong.
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0], ok(nullptr));
  // Starts at 1 to pass over the accepted call. Only the start of the text is compared, as the
  // reason after it differs with the value.
  for (std::size_t i = 1; i < out.size(); ++i) {
    EXPECT_EQ(out[i]["status"], "error") << i;
    EXPECT_TRUE(out[i]["error"].get<std::string>().starts_with("invalid args `level` for command `set_log_level`: "))
        << out[i];
  }
  // Position 1 is trace. That it is still stored after six refused calls shows that a refusal
  // leaves the setting alone.
  EXPECT_EQ(stored(home)["log_level"], "trace");
  // A second run over the same home folder: position 3 replaces the stored trace with info.
  EXPECT_EQ(invoke(home, {{"set_log_level", {{"level", 3}}}}), std::vector<Json>{ok(nullptr)});
  EXPECT_EQ(stored(home)["log_level"], "info");
  // A lower-case name and a position are both accepted, and position 5 is the same level as the
  // name "error".
  EXPECT_EQ(invoke(home, {{"set_log_level", {{"level", "error"}}}, {"set_log_level", {{"level", 5}}}}),
            (std::vector<Json>{ok(nullptr), ok(nullptr)}));
  EXPECT_EQ(stored(home)["log_level"], "error");
}

TEST(AppInfoInvoke, PrivacyPostureFollowsTheStoredSettings) {
  vorsaline::testing::TempDir home;
  // What a fresh home folder answers: no hosts in use, each given as null and not left out.
  const Json local{{"local_only", true}, {"audio_host", nullptr}, {"text_host", nullptr}, {"command_host", nullptr}};
  EXPECT_EQ(invoke(home, {{"get_privacy_posture", Json::object()}}), std::vector<Json>{ok(local)});
  // The posture is asked for twice within one run, once before and once after the wake phrase is
  // set, so the difference between answers 2 and 4 comes from the phrase alone.
  auto out = invoke(home, {{"change_command_mode_setting", {{"enabled", true}}},
                           {"change_command_mode_target_setting", {{"target", "https://Hooks.Example.net/run"}}},
                           {"get_privacy_posture", Json::object()},
                           {"change_command_mode_wake_phrase_setting", {{"phrase", "hey computer"}}},
                           {"get_privacy_posture", Json::object()}});
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[2], ok(local)) << "no wake phrase yet";
  EXPECT_EQ(out[4], ok(Json{{"local_only", false}, {"audio_host", nullptr}, {"text_host", nullptr},
                            {"command_host", "hooks.example.net"}}));
}

TEST(AppInfoInvoke, AppRulesReplaceTheListOrLeaveIt) {
  vorsaline::testing::TempDir home;
  // The first list is valid. The second has a rule without its bundle_id, the third a style that
  // is not known, and either one refuses the whole call.
  auto out = invoke(home, {{"update_app_rules", Json::parse(R"({"rules":[{"bundle_id":"XTerm"},
                             {"bundle_id":"Gimp","name":"GIMP","style":"formatted","prompt_id":"p1"}]})")},
                           {"update_app_rules", Json::parse(R"({"rules":[{"name":"no id"}]})")},
                           {"update_app_rules", Json::parse(R"({"rules":[{"bundle_id":"X","style":"loud"}]})")}});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], ok(nullptr));
  EXPECT_EQ(out[1]["status"], "error");
  EXPECT_EQ(out[2]["status"], "error");
  // The first list is still there after the two refusals. Members left out were filled in when it
  // was stored: an empty name, the default style and a null prompt_id.
  EXPECT_EQ(stored(home)["app_rules"], Json::parse(R"([
    {"bundle_id":"XTerm","name":"","style":"default","prompt_id":null},
    {"bundle_id":"Gimp","name":"GIMP","style":"formatted","prompt_id":"p1"}])"));
  // An empty list is a valid replacement and clears the rules; it is not read as "no change".
  EXPECT_EQ(invoke(home, {{"update_app_rules", {{"rules", Json::array()}}}}), std::vector<Json>{ok(nullptr)});
  EXPECT_EQ(stored(home)["app_rules"], Json::array());
}

TEST(AppInfoInvoke, FoldersSettingsAndFlagsOfThisBuild) {
  vorsaline::testing::TempDir home;
  // The variable is set for this run so that the update check reports itself as locked at index
  // 10. The expectations below follow the order of these names.
  auto out = invoke(home, calls_without_arguments({"get_app_dir_path", "get_log_dir_path", "get_cli_command_path", "is_portable",
                                                "open_app_data_dir", "open_recordings_folder", "open_log_dir",
                                                "get_dictation_key_conflicts", "cancel_operation", "show_main_window_command",
                                                "is_update_checks_locked", "trigger_update_check"}),
                    {"KEFFA_DISABLE_UPDATER=1"});
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[0], ok((home / "data" / "com.tollmere.vorsaline").string()));
  EXPECT_EQ(out[1]["status"], "ok");
  // Only the beginning is checked: the log folder must lie inside the scratch home, wherever in
  // it.
  EXPECT_TRUE(out[1]["data"].get<std::string>().starts_with(home.path().string())) << out[1];
  // The shell command is found beside the build's programs, not in the home folder.
  EXPECT_EQ(out[2], ok((vorsaline::testing::build_dir() / "bin" / "vorsaline").string()));
  EXPECT_EQ(out[3], ok(false));
  // The tool has no desktop to open folders with, so these three fail, each with its own folder in
  // the text.
  EXPECT_EQ(out[4], error("Failed to open app data directory: no desktop shell"));
  EXPECT_EQ(out[5], error("Failed to open recordings folder: no desktop shell"));
  EXPECT_EQ(out[6], error("Failed to open log directory: no desktop shell"));
  EXPECT_EQ(out[7], ok(Json::array()));
  EXPECT_EQ(out[8], ok(nullptr));
  EXPECT_EQ(out[9], ok(nullptr));
  EXPECT_EQ(out[10], ok(true));
  // A locked update check still answers with success; the page learns of the lock from the command
  // before it.
  EXPECT_EQ(out[11], ok(nullptr));
}

TEST(AppInfoInvoke, SettingsCarryNoKeys) {
  vorsaline::testing::TempDir home;
  auto out = invoke(home, calls_without_arguments({"get_app_settings", "get_default_settings"}));
  ASSERT_EQ(out.size(), 2u);
  // The defaults go through the same check as the stored settings. Both key members must stay
  // present as empty objects, so the page can read them without testing for their absence.
  for (const auto& answer : out) {
    ASSERT_EQ(answer["status"], "ok") << answer;
    EXPECT_EQ(answer["data"]["post_process_api_keys"], Json::object());
    EXPECT_EQ(answer["data"]["transcription_api_keys"], Json::object());
    EXPECT_TRUE(answer["data"].contains("bindings"));
  }
}

TEST(AppInfoInvoke, KeyInjectorWithoutAnXServerFailsAndIsTriedAgain) {
  vorsaline::testing::TempDir home;
  // Each command is called twice in the same process, because the second call shows what the first
  // one left behind.
  auto out = invoke(home, calls_without_arguments({"initialize_key_injector", "initialize_key_injector",
                                                "initialize_shortcuts", "initialize_shortcuts"}));
  ASSERT_EQ(out.size(), 4u);
  // The second attempt gives the same error and not a success, so a failed start is not remembered
  // as done.
  for (int i : {0, 1}) {
    ASSERT_EQ(out[i]["status"], "error") << out[i];
    EXPECT_TRUE(out[i]["error"].get<std::string>().starts_with(
        "Failed to initialize input system: Failed to initialize XTest key output: "))
        << out[i];
  }
  // The shortcuts don't depend on the injector: they answer with success after it failed, and
  // again when repeated.
  EXPECT_EQ(out[2], ok(nullptr));
  EXPECT_EQ(out[3], ok(nullptr));
}

}  // namespace
}  // namespace src_commands_app_info_invoke_test
