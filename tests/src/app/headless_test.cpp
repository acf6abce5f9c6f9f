// The headless mode's printed forms: device and model lists, the reports, and the values the run
// takes from its options and environment.
#include "src/app/headless.h"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "src/base/json_util.h"
#include "tests/support/golden.h"
#include "tests/support/temp_dir.h"

namespace src_app_headless_test {
namespace {

using namespace vorsaline::app::headless;
using vorsaline::models::ModelInfo;

// Calls the headless helpers directly on hand-filled structs and compares the returned strings,
// either inline or with golden files under app/. sample_report supplies the LocalReport that the
// layout, second look, spoken command and command mode tests each change in part before printing
// it, so a new value there shows up in the golden file as well. JSON reports are parsed into an
// ordered document, so that the printed key order can be compared too. The command mode test
// starts real processes, small shell scripts in a temporary folder. The last two tests cover how
// the language and the API key are read.
TEST(HeadlessOutput, DeviceList) {
  EXPECT_EQ(device_list_text({}), "No stenari compute devices registered.\n");
  stenari::DeviceInfo cpu;
  cpu.index = 0;
  cpu.name = "CPU";
  cpu.description = "AMD EPYC";
  cpu.backend = "cpu";
  // One byte short of 3 MiB prints as 2MB: the size is cut down to whole units of 1048576 bytes,
  // not rounded.
  cpu.memory_total = 3 * 1048576 - 1;
  // Neither index nor description is set here, so the line prints index=- and falls back to the
  // name, while the CPU above prints its description in place of its name.
  stenari::DeviceInfo gpu;
  gpu.name = "Vulkan0";
  gpu.backend = "vulkan";
  // The shift passes 32 bits, hence the ull: 8589934592 / 1048576 gives the 8192MB below.
  gpu.memory_total = 8ull << 30;
  EXPECT_EQ(device_list_text({cpu, gpu}),
            "stenari compute devices:\n"
            "  index=0 kind=cpu name=AMD EPYC memory=2MB\n"
            "  index=- kind=vulkan name=Vulkan0 memory=8192MB\n");
}

// The golden text and JSON lists are made from exactly these values, so a change here means
// updating both files. The ids are not in alphabetical order, which would expose a list that sorts
// them, and the third name holds a two-byte UTF-8 letter.
std::vector<ModelInfo> three_models() {
  ModelInfo a;
  a.id = "parakeet";
  a.name = "Parakeet";
  a.is_downloaded = true;
  a.is_recommended = true;
  ModelInfo b;
  b.id = "whisper-large-v3-turbo";
  b.name = "Whisper Large v3 Turbo";
  ModelInfo c;
  c.id = "mine";
  c.name = "Mine \xce\xbb";
  c.is_downloaded = true;
  c.accuracy_score = 0.79f;
  return {a, b, c};
}

TEST(HeadlessOutput, ModelListText) {
  EXPECT_EQ(model_list_text({}), "No models available.\n");
  EXPECT_TRUE(vorsaline::testing::matches_golden(model_list_text(three_models()), "app/model_list.txt"));
}

TEST(HeadlessOutput, ModelListJsonKeepsTheDeclaredOrder) {
  EXPECT_EQ(*model_list_json({}), "[]");
  auto text = model_list_json(three_models());
  ASSERT_TRUE(text);
  EXPECT_TRUE(vorsaline::testing::matches_golden(*text + "\n", "app/model_list.json"));
  auto bad = three_models();
  // The byte 0xff cannot occur in UTF-8, so this name has no JSON form; the whole list is then
  // refused instead of being printed with a damaged name.
  bad[0].name = "broken \xff";
  EXPECT_FALSE(model_list_json(bad));
}

TEST(HeadlessOutput, RealTimeFactorUsesTheFastestRun) {
  LocalReport r;
  r.audio_secs = 5.2359375;
  r.transcribe_ms = {420, 300, 350};
  EXPECT_EQ(best_ms(r), 300u);
  // Milliseconds become seconds first: 5.2359375 s of audio in 0.3 s is about 17.45 times real
  // time.
  EXPECT_DOUBLE_EQ(real_time_factor(r.audio_secs, 300), 5.2359375 / 0.3);
  // A run of 0 ms would divide by zero; the answer is 0, as it is for audio of no length.
  EXPECT_EQ(real_time_factor(r.audio_secs, 0), 0.0);
  EXPECT_EQ(real_time_factor(0.0, 10), 0.0);
}

// The text holds quotes, a tab and a non-ASCII letter, so that JSON escaping is exercised.
// second_look, spoken_commands and command_mode stay unset for the tests that need them to fill
// in.
LocalReport sample_report() {
  LocalReport r;
  r.model = "vorsaline-small-en";
  r.requested_device = "index 0";
  r.bound_backend = "CPU";
  r.audio_secs = 5.2359375;
  r.load_ms = 17;
  r.transcribe_ms = {420, 300, 350};
  r.text = "hello \"world\"\tü";
  return r;
}

TEST(HeadlessOutput, LocalReportLayouts) {
  LocalReport r = sample_report();
  // false gives the plain layout and true the JSON one. All four outputs go into one golden file,
  // so the order of the calls matters.
  std::string both = local_report(r, false) + local_report(r, true);
  r.bound_backend.reset();
  r.transcribe_ms = {0};
  r.requested_device = "settings";
  both += local_report(r, false) + local_report(r, true);
  EXPECT_TRUE(vorsaline::testing::matches_golden(both, "app/local_report.txt"));
}

TEST(HeadlessOutput, JsonReportsSortTheirKeysAndWriteNonFiniteAsNull) {
  LocalReport r = sample_report();
  // NaN has no JSON form, and the factor derived from this length is NaN as well, so both fields
  // must come out as null.
  r.audio_secs = std::nan("");
  auto doc = vorsaline::parse_ordered_json(local_report(r, true));
  ASSERT_TRUE(doc);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  // second_look, spoken_commands and command_mode are listed although sample_report leaves them
  // unset: the keys are printed even when there is nothing to say.
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_secs", "best_ms", "bound_backend", "command_mode", "load_ms", "model",
                                            "requested_device", "rtf", "second_look", "spoken_commands", "text",
                                            "transcribe_ms"}));
  EXPECT_TRUE((*doc)["audio_secs"].is_null());
  EXPECT_TRUE((*doc)["rtf"].is_null());
  EXPECT_EQ((*doc)["transcribe_ms"], vorsaline::OrderedJson::parse("[420,300,350]"));

  // An API report has a single timing, which the JSON gives both as best_ms and as a transcribe_ms
  // list of one.
  ApiReport api{"api:openai:whisper-1", 1.5, 812, "from the cloud"};
  EXPECT_EQ(api_report(api, false), "model=api:openai:whisper-1 audio=1.50s took=812ms\ntext: from the cloud\n");
  EXPECT_EQ(api_report(api, true),
            "{\"audio_secs\":1.5,\"best_ms\":812,\"model\":\"api:openai:whisper-1\",\"text\":\"from the cloud\","
            "\"transcribe_ms\":[812]}\n");
}

TEST(HeadlessOutput, TheSecondLookObjectSaysWhatItDidAndWhy) {
  using vorsaline::second_look::Outcome;
  using vorsaline::second_look::Script;
  vorsaline::second_look::SecondLookResult kept;
  kept.outcome = Outcome::second_kept;
  kept.first_script = Script::Cyrillic;
  kept.second_model = "other";
  kept.second_text = "hello";
  // These come out as Latin, Greek, Kana, which is neither the order given here nor the
  // alphabetical one, so the report has a fixed order of its own.
  kept.expected_scripts = {Script::Kana, Script::Latin, Script::Greek};
  vorsaline::second_look::SecondLookResult empty;
  empty.outcome = Outcome::no_second_model;
  const std::pair<vorsaline::second_look::SecondLookResult, std::string> cases[] = {
      {kept,
       R"({"expected_scripts":["Latin","Greek","Kana"],"first_text":"привет","outcome":"second_kept",)"
       R"("reason":"unexpected_script","second_model":"other"})"},
      {empty, R"({"expected_scripts":[],"first_text":"привет","outcome":"no_second_model","reason":"empty","second_model":null})"},
      {{}, R"({"expected_scripts":[],"first_text":"привет","outcome":"stands","reason":null,"second_model":null})"},
  };
  // The reason follows from the result: a first script that was found gives unexpected_script, no
  // script with another outcome than stands gives empty, and a default result gives null.
  for (const auto& [look, expected] : cases) {
    LocalReport r = sample_report();
    r.second_look = second_look_report(look, "привет");
    auto doc = vorsaline::parse_ordered_json(local_report(r, true));
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["second_look"].dump(), expected);
  }
}

TEST(HeadlessOutput, SpokenCommandsCarriedOutWithTheModelsPiecesAndReported) {
  LocalReport r = sample_report();
  r.text = "Hello new line how are you";
  // The call edits r.text in place and returns the counts. Three pieces mean two model cuts; "new
  // line" is a piece of its own, so it becomes one break and the word after it gets a capital.
  r.spoken_commands = carry_out_spoken_commands(r.text, {"Hello", "new line", "how are you"});
  EXPECT_EQ(r.text, "Hello\nHow are you");
  auto doc = vorsaline::parse_ordered_json(local_report(r, true));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["text"], "Hello\nHow are you");
  EXPECT_EQ((*doc)["spoken_commands"].dump(),
            "{\"breaks\":1,\"first_text\":\"Hello new line how are you\",\"model_cuts\":2,\"scratch_without_target\":0,"
            "\"scratched\":0,\"whole_take_scratch\":false}");

  // A take that is only the command is reported as such; the text stays as said.
  std::string text = "Scratch that.";
  // A single piece has no cut inside it, and nothing stands before the command for it to remove,
  // so it counts as a scratch without a target.
  const auto whole = carry_out_spoken_commands(text, {"Scratch that."});
  EXPECT_TRUE(whole.whole_take_scratch);
  EXPECT_EQ(whole.scratch_without_target, 1u);
  EXPECT_EQ(whole.model_cuts, 0u);
  EXPECT_EQ(text, "Scratch that.");
}

TEST(HeadlessOutput, CommandModeReadingRunsTheTargetOnlyForAMatchAndReportsWhatCameBack) {
  vorsaline::testing::TempDir dir;
  const auto target = [&](const std::string& name, const std::string& body) {
    const auto path = dir / name;
    // The stream is a temporary and closes at the semicolon, so the script is complete before
    // anything runs it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    return path.string();
  };
  const auto answers = target("answers", "cat > /dev/null; echo \"Noon.\"");
  const auto fails = target("fails", "exit 2");
  const auto marker = dir / "ran";
  // Leaves a file behind when it runs, so that a missing file proves the target was not started.
  const auto marks = target("marks", "touch '" + marker.string() + "'");
  const std::string take = "Computer what time is it";
  const std::vector<std::string> pieces = {"Computer", "what time is it"};
  const auto json = [](const CommandModeReport& cm) {
    LocalReport r = sample_report();
    r.command_mode = cm;
    return (*vorsaline::parse_ordered_json(local_report(r, true)))["command_mode"].dump();
  };

  // The wake word ends the take instead of opening it, so there is no match and no request.
  auto no_match = read_command_mode("Good morning, computer", {}, "computer", marks);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(json(no_match), "{\"first_text\":\"Good morning, computer\",\"matched\":false,\"model_cuts\":0,\"ran\":false,"
                            "\"request\":null,\"wake\":\"computer\"}");
  EXPECT_EQ(json(read_command_mode(take, pieces, "computer", std::nullopt)),
            "{\"first_text\":\"Computer what time is it\",\"matched\":true,\"model_cuts\":1,\"ran\":false,"
            "\"request\":\"what time is it\",\"wake\":\"computer\"}");
  // Without the model's cut the phrase runs on into the request.
  EXPECT_FALSE(read_command_mode(take, {}, "computer", answers).request);

  auto answered = read_command_mode(take, pieces, "computer", answers);
  EXPECT_EQ(json(answered), "{\"answer\":\"Noon.\",\"first_text\":\"Computer what time is it\",\"matched\":true,"
                            "\"model_cuts\":1,\"notice\":\"command_answer\",\"ran\":true,\"request\":\"what time is it\","
                            "\"wake\":\"computer\"}");
  // A target that ran and failed still counts as ran; its answer is null and the exit status goes
  // into failure.
  auto failed = read_command_mode(take, pieces, "computer", fails);
  EXPECT_TRUE(failed.ran);
  EXPECT_EQ(failed.notice, "command_failed");
  EXPECT_EQ(failed.failure, "'" + fails + "' exited with exit status 2");
  EXPECT_NE(json(failed).find("\"answer\":null"), std::string::npos);
  // The opening quote is never closed, so no program can be read from the target: nothing runs,
  // and there is a failure text but no notice.
  auto unreadable = read_command_mode(take, pieces, "computer", "\"" + answers);
  EXPECT_FALSE(unreadable.ran);
  EXPECT_FALSE(unreadable.notice);
  EXPECT_EQ(unreadable.failure, "target: a quote is not closed");
}

TEST(HeadlessOptions, LanguageIsTrimmedAndBlankMeansNone) {
  EXPECT_EQ(language_for_run(std::nullopt), std::nullopt);
  EXPECT_EQ(language_for_run("  "), std::nullopt);
  EXPECT_EQ(language_for_run(""), std::nullopt);
  EXPECT_EQ(language_for_run(" en\t"), "en");
  // "auto" is handed on as written, not turned into none.
  EXPECT_EQ(language_for_run("auto"), "auto");
}

TEST(HeadlessOptions, ApiKeyFromTheEnvironment) {
  // The outer result tells success from error, the inner optional a key from none. An unset or
  // blank variable is a success without a key.
  EXPECT_EQ(*api_key_from_env(nullptr), std::nullopt);
  EXPECT_EQ(*api_key_from_env(" \t\n"), std::nullopt);
  EXPECT_EQ(*api_key_from_env("sk-123"), "sk-123");
  // Trimming comes before the check for control characters: a line break at the end is cut off,
  // one in the middle is refused.
  EXPECT_EQ(*api_key_from_env("sk-123\r\n"), "sk-123");
  // The last literal is split because a hex escape takes in every hex digit that follows, and b is
  // one.
  for (const char* bad : {"sk\r\nX-Injected: 1", "sk\x01", "a\x7f" "b"}) {
    auto key = api_key_from_env(bad);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "VORSALINE_TRANSCRIPTION_API_KEY holds a control character; it must hold the key alone");
    EXPECT_EQ(key.error().find("sk"), std::string::npos);
  }
}

}  // namespace
}  // namespace src_app_headless_test
