// The invoke tool answers one JSON line per command, in order, as the page would see them.
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <gtest/gtest.h>

#include "src/base/file_util.h"
#include "src/base/json_util.h"

#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace src_ipc_invoke_tool_test {
namespace {

// Runs the tool with its home, data, config, cache and model-hub folders inside a fresh temporary
// folder: the core's managers keep their files there.
std::string run(const std::string& args, const vorsaline::testing::TempDir& home = vorsaline::testing::TempDir(),
                const std::string& env = "") {
  // The default folder is a temporary that lives until the end of the caller's full expression, so
  // it is there for the whole run and gone afterwards. A test that looks at files later, or runs
  // the tool twice on the same settings, must pass its own folder.
  auto h = home.path().string();
  // The shell splits this line, so args brings its own single quotes around each JSON text, and
  // env is a list of NAME=value words. The folder assignments follow env and therefore win over
  // the same names in it. The tool's error output is thrown away.
  std::string cmd = "env " + env + " HOME=" + h + " XDG_DATA_HOME=" + h + "/data XDG_CONFIG_HOME=" + h + "/config XDG_CACHE_HOME=" + h +
                    "/cache HF_HOME=" + h + "/hf " +
                    (vorsaline::testing::build_dir() / "bin" / "vorsaline-invoke").string() + " " + args + " 2>/dev/null";
  // The deleter is pclose, which waits for the tool to end. It runs before this function returns
  // to the test, so stored files can be read right after the call. The exit status is not looked
  // at.
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  // A line longer than the buffer arrives in several pieces, which the loop joins again by
  // appending.
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

// The settings record as the tool left it in the scratch data folder.
vorsaline::Json stored_settings(const vorsaline::testing::TempDir& home) {
  auto text = vorsaline::read_file(home / "data" / "com.tollmere.vorsaline" / "settings_store.json");
  EXPECT_TRUE(text);
  // A missing file fails the test through the expectation above and then gives a null value, so
  // nothing is read from an empty result.
  return text ? vorsaline::parse_json(*text).value()["settings"] : vorsaline::Json();
}

TEST(InvokeTool, PrintsOneAnswerLinePerCommandInOrder) {
  // An argument object is optional: no_such_command stands alone. The first command's error does
  // not stop the second from being answered.
  auto out = run("change_binding '{\"id\":\"transcribe\"}' no_such_command");
  EXPECT_EQ(out,
            "{\"status\":\"error\",\"error\":\"invalid args `binding` for command `change_binding`: command change_binding "
            "missing required key binding\"}\n"
            "{\"status\":\"error\",\"error\":\"Command no_such_command not found\"}\n");
}

TEST(InvokeTool, HistoryCommandsAnswerFromARealDatabase) {
  vorsaline::testing::TempDir home;
  // Four commands share one process and one database. The last three each fail for their own
  // reason: an unknown period, a file name that climbs out with "..", and an id sent as a string
  // where i64 is expected.
  auto out = run("get_history_entries '{\"limit\":10}' update_recording_retention_period '{\"period\":\"fortnight\"}' "
                 "get_audio_file_path '{\"fileName\":\"../etc/passwd\"}' toggle_history_entry_saved '{\"id\":\"1\"}'",
                 home);
  EXPECT_EQ(out,
            "{\"status\":\"ok\",\"data\":{\"entries\":[],\"has_more\":false}}\n"
            "{\"status\":\"error\",\"error\":\"Invalid retention period: fortnight\"}\n"
            "{\"status\":\"error\",\"error\":\"Invalid file path\"}\n"
            "{\"status\":\"error\",\"error\":\"invalid args `id` for command `toggle_history_entry_saved`: invalid type: a string, "
            "expected i64\"}\n");
  // Shows that the tool really worked inside the scratch folder.
  EXPECT_TRUE(std::filesystem::exists(home.path() / "data"));
}

TEST(InvokeTool, ReplacementsCommandsRoundTripThroughTheSettings) {
  vorsaline::testing::TempDir home;
  auto csv = home / "in.csv";
  {
    // The inner scope closes the stream, so the whole file is on disk before the tool opens it.
    std::ofstream f(csv);
    // Four rows follow the header. "git hub" and the quoted "open ai" are added, the second "git
    // hub" is already here, and the row with an empty first column is skipped, which gives 2, 1
    // and 1.
    f << "from,to\ngit hub,GitHub\n\"open ai\",OpenAI\ngit hub,dup\n,empty\n";
  }
  // The order matters: the export sees the two entries of the first import. The second import then
  // finds all three usable rows already here, so it answers 0, 3 and 1.
  auto out = run("import_replacements '{\"path\":\"" + csv.string() + "\"}' export_replacements '{\"path\":\"" +
                     (home / "out.csv").string() + "\"}' import_replacements '{\"path\":\"" + csv.string() +
                     "\"}' change_technical_words_enabled_setting '{\"enabled\":false}'",
                 home);
  EXPECT_EQ(out,
            "{\"status\":\"ok\",\"data\":{\"added\":2,\"already_here\":1,\"skipped\":1}}\n"
            "{\"status\":\"ok\",\"data\":2}\n"
            "{\"status\":\"ok\",\"data\":{\"added\":0,\"already_here\":3,\"skipped\":1}}\n"
            "{\"status\":\"ok\",\"data\":null}\n");
}

TEST(InvokeTool, SettersStoreInTheSettingsFile) {
  vorsaline::testing::TempDir home;
  // 499 lies just below the lower bound of 500, so it is refused and the stored value stays 0. The
  // colour is stored without its leading space and in lower case. The variable passed at the end
  // makes the update checks setter refuse.
  auto out = run("change_sound_theme_setting '{\"theme\":\"Chime\"}' change_silence_stop_setting '{\"ms\":499}' "
                 "change_overlay_recording_custom_color_setting '{\"color\":\" #A1B2C3\"}' "
                 "change_autostart_setting '{\"enabled\":true}' change_update_checks_setting '{\"enabled\":true}'",
                 home, "KEFFA_DISABLE_UPDATER=1");
  EXPECT_EQ(out,
            "{\"status\":\"ok\",\"data\":null}\n"
            "{\"status\":\"error\",\"error\":\"The silence stop is off (0) or between 500 and 30000 ms, not 499\"}\n"
            "{\"status\":\"ok\",\"data\":null}\n"
            "{\"status\":\"ok\",\"data\":null}\n"
            "{\"status\":\"error\",\"error\":\"Update checks are not available in this build yet.\"}\n");
  auto stored = stored_settings(home);
  // The answer was ok, yet the stored name differs from the "Chime" that was sent, so an ok alone
  // does not prove which value was kept.
  EXPECT_EQ(stored["sound_theme"], "marimba");
  EXPECT_EQ(stored["silence_stop_ms"], 0);
  EXPECT_EQ(stored["overlay_recording_custom_color"], "#a1b2c3");
  EXPECT_EQ(stored["autostart_enabled"], true);
  EXPECT_EQ(stored["update_checks_enabled"], false);
  // Launch at login is a real entry in the scratch configuration folder.
  EXPECT_TRUE(std::filesystem::exists(home / "config" / "autostart" / "vorsaline.desktop"));
  // The same folder is used with the variable set to off, which does not count as disabling, so
  // the setter that was refused above now succeeds.
  EXPECT_EQ(run("change_update_checks_setting '{\"enabled\":true}'", home, "KEFFA_DISABLE_UPDATER=off"),
            "{\"status\":\"ok\",\"data\":null}\n");
}

TEST(InvokeTool, DispatcherSettersResetAndThemeWithoutWindows) {
  vorsaline::testing::TempDir home;
  // Both overlay setters answer ok although "Live" and "none" are not stored as sent; the file
  // holds minimal and bottom. The refused commands must leave their settings alone, so the paste
  // delay is still 60 after 1.5 was rejected.
  auto out = run("change_overlay_style_setting '{\"style\":\"Live\"}' change_overlay_position_setting '{\"position\":\"none\"}' "
                 "change_switch_model_target_setting '{\"key\":\"local:\"}' reset_binding '{\"id\":\"nope\"}' "
                 "get_available_typing_tools change_theme_setting '{\"theme\":\"dark\"}' "
                 "change_paste_delay_ms_setting '{\"ms\":1.5}'",
                 home);
  EXPECT_EQ(out,
            "{\"status\":\"ok\",\"data\":null}\n"
            "{\"status\":\"ok\",\"data\":null}\n"
            "{\"status\":\"error\",\"error\":\"No engine is called local:\"}\n"
            "{\"status\":\"error\",\"error\":\"No binding with id 'nope'\"}\n"
            "{\"status\":\"ok\",\"data\":[\"auto\"]}\n"
            "{\"status\":\"ok\",\"data\":null}\n"
            "{\"status\":\"error\",\"error\":\"invalid args `ms` for command `change_paste_delay_ms_setting`: invalid type: "
            "a floating-point number, expected u64\"}\n");
  auto stored = stored_settings(home);
  EXPECT_EQ(stored["overlay_style"], "minimal");
  EXPECT_EQ(stored["overlay_position"], "bottom");
  // Indexing a key that is absent also gives null, so this holds whether the setting is stored as
  // null or not stored at all.
  EXPECT_EQ(stored["switch_model_target"], nullptr);
  EXPECT_EQ(stored["theme"], "dark");
  EXPECT_EQ(stored["paste_delay_ms"], 60);
}

// Without windows the menus say so; the switch lives for one run of the tool.
TEST(InvokeTool, EngineAndAcceleratorCommandsAnswer) {
  vorsaline::testing::TempDir home;
  // One shell word, quoted here because it is used twice. It names a window that does not exist in
  // the tool, so both menu commands answer with an error.
  const std::string at = "'{\"label\":\"recording_overlay\",\"x\":4,\"y\":28}'";
  // The device value passes through C++, the shell and JSON, each with its own quoting. What
  // arrives is one string that itself contains a JSON list, and it is stored as that string.
  auto out = run("get_engine_state switch_engine '{\"key\":\"local:\"}' switch_engine '{\"key\":\"api:groq:whisper-large-v3\"}' "
                 "open_engine_menu " + at + " open_microphone_menu " + at + " get_available_accelerators "
                 "change_ort_accelerator_setting '{\"accelerator\":\"coreml\"}' "
                 "change_transcribe_gpu_device '{\"device\":\"[\\\"Vulkan\\\",\\\"id\\\",\\\"0\\\"]\"}' "
                 "change_transcribe_accelerator_setting '{\"accelerator\":\"gpu\"}' "
                 "change_vad_backend_setting '{\"backend\":\"silero\"}'",
                 home);
  std::vector<vorsaline::Json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(vorsaline::parse_json(line).value());
  // Ten commands must give ten lines, and the index of a line is the place of its command. It
  // stops the test here because the lines are indexed below.
  ASSERT_EQ(lines.size(), 10u) << out;
  EXPECT_EQ(lines[0]["status"], "ok");
  EXPECT_EQ(lines[0]["data"]["switched"], false);
  EXPECT_EQ(lines[1]["error"], "No engine is called local:");
  // "local:" names no engine and changes nothing; the full key after it makes the switch, which
  // the first line still reported as false.
  EXPECT_EQ(lines[2]["data"]["switched"], true);
  EXPECT_EQ(lines[2]["data"]["active"]["label"], "Whisper Large v3");
  EXPECT_EQ(lines[3]["error"], "No window recording_overlay");
  EXPECT_EQ(lines[4]["error"], "No window recording_overlay");
  // The braces make a list with one element, so this compares with ["cpu"] and not with the plain
  // string.
  EXPECT_EQ(lines[5]["data"]["ort"], vorsaline::Json{"cpu"});
  // The value is refused while the argument is converted, before the command's own code could
  // store it.
  EXPECT_EQ(lines[6]["error"],
            "invalid args `accelerator` for command `change_ort_accelerator_setting`: unknown variant of OrtAcceleratorSetting");
  EXPECT_EQ(lines[7]["status"], "ok");
  EXPECT_EQ(lines[8]["status"], "ok");
  EXPECT_EQ(lines[9]["status"], "ok") << "the detector already stored: nothing to change";
  auto stored = stored_settings(home);
  EXPECT_EQ(stored["transcribe_accelerator"], "gpu");
  EXPECT_EQ(stored["transcribe_gpu_device"], R"(["Vulkan","id","0"])");
  // The folder is the same, so stored settings carry over to this run, but the switched engine
  // does not.
  EXPECT_EQ(run("get_engine_state", home).find("\"switched\":true"), std::string::npos) << "a new run has no switch";
}

}  // namespace
}  // namespace src_ipc_invoke_tool_test
