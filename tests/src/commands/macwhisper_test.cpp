// The MacWhisper import commands through the dispatcher, over a real settings file and a
// preferences tool of the test's own that prints a property list written with libplist.
#include "src/commands/macwhisper.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/command_reply.h"
#include "tests/support/plist_fixture.h"
#include "tests/support/script.h"
#include "tests/support/settings_file.h"
#include "tests/support/temp_dir.h"
#include "tests/transcription/log_capture.h"

namespace vorsaline::commands {
namespace src_commands_macwhisper_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using settings::AppSettings;
using settings::AppStyle;
using testing::file_text;

// Stands for a person's private replacement; no answer or log line may hold it.
constexpr std::string_view kPrivate = "Dr. Quillfeather, 12 Larkspur Lane";

// The full answer when there are no preferences to import. The tests compare whole answers, so a
// member that is added to the summary or changes its empty value must change here too.
Json not_found() {
  return Json{{"found", false},
              {"replacements_added", 0},
              {"replacements_already_here", 0},
              {"prompts_added", Json::array()},
              {"app_rules_added", Json::array()},
              {"folders_added", Json::array()},
              {"folders_not_on_this_mac", 0},
              {"sounds", nullptr},
              {"history_limit_raised_to", nullptr}};
}

// A found summary: zero counts, nothing listed, the history limit raised from its default.
Json found(Json changes = Json::object()) {
  // Starts from the empty answer, so a test names only what differs.
  Json s = not_found();
  s["found"] = true;
  s["history_limit_raised_to"] = 50;
  // Applied last, so a test can also undo what was set above, as the case with a limit of 50 does
  // by passing null.
  for (auto& [k, v] : changes.items()) s[k] = v;
  return s;
}

// Runs the commands against the settings file of the base fixture and a shell script in the same
// scratch folder that plays the preferences tool.
class MacWhisperCommandsTest : public testing::SettingsFileTest {
 protected:
  void SetUp() override {
    // Must come first, as the registration below uses the store.
    SettingsFileTest::SetUp();
    // Only the path of the tool is handed over. The script is written later, and a test can
    // replace it between two calls without registering again.
    ASSERT_TRUE(register_macwhisper_commands(dispatcher_, *store_, preferences_tool::PreferencesTool{tool_path()}));
  }

  std::string tool_path() const { return (dir_ / "defaults").string(); }
  // The tool prints the text and ends with the status.
  void tool_prints(const std::string& text, int status = 0) {
    // The text goes through a file that the script prints, so the property list never has to be
    // quoted for the shell. Binary mode keeps its bytes, and the stream is closed at the end of
    // the statement, before the script can run.
    std::ofstream(dir_ / "export.out", std::ios::binary) << text;
    testing::write_script(tool_path(), "cat " + testing::shell_quoted((dir_ / "export.out").string()) +
                                           "\nexit " + std::to_string(status));
  }
  // Writes the value as a property list and ends with status 0, the ordinary successful export.
  void tool_exports(const Json& root) { tool_prints(testing::plist_xml(root)); }

  // Gives the value and the error text, the latter empty on success. The commands take no
  // arguments.
  std::pair<Json, std::string> call(const std::string& name) {
    auto reply = std::make_shared<testing::CommandReply>();
    EXPECT_TRUE(dispatcher_.dispatch_command({name, Json::object(), {"main"}, reply}));
    return reply->wait();
  }
  // Makes a real folder, since the import looks at the disk to decide whether a watched folder can
  // be added.
  std::string folder(const std::string& name) {
    fs::create_directories(dir_ / name);
    return (dir_ / name).string();
  }

  ipc::Dispatcher dispatcher_{[](std::function<void()> task) { task(); }};
  // Collects the log lines for the tests that look for the summary line or for private text.
  transcription_test::LogCapture logs_;
};

// Entries inside the preferences are often strings that hold JSON. This makes such a string, while
// entries passed without it reach the property list as dictionaries; the import accepts both.
std::string json_text(const Json& v) { return v.dump(); }

TEST_F(MacWhisperCommandsTest, ApplyMapsEachFixtureOntoTheSettings) {
  const std::string recordings = folder("Recordings");
  const std::string disabled = folder("Disabled");
  // The link and the plain file serve the folders case: a link to a folder can be watched, a file
  // can't.
  fs::create_symlink(recordings, dir_ / "linked");
  std::ofstream(dir_ / "plain-file") << "x";
  // Wraps a list of replacements in the preferences key that holds them.
  const auto key = [](const Json& pairs) { return Json{{"globalReplaceList", pairs}}; };
  const auto rep = [](const char* o, const char* r) { return json_text(Json{{"original", o}, {"replacement", r}}); };

  // One import with its starting settings and expected result. Leaving out "before" starts from
  // the plain defaults; leaving out "check" demands that the settings file stays the same to the
  // byte.
  struct Case {
    std::string name;
    std::function<void()> arrange;  // the tool's output
    std::function<void(AppSettings&)> before;
    Json answer;  // the summary, or the error text's beginning as a string
    std::function<void(const AppSettings&)> check;
  };
  // The first three cases mark off failure from absence. A nonzero status counts as not found even
  // though the output is a valid list, and so does an empty root, but XML cut off after 200
  // characters is an error. A root with only foreign keys is found, and still raises the history
  // limit.
  std::vector<Case> cases = {
      {"nonzero exit", [&] { tool_prints(testing::plist_xml(key(Json::array({rep("a", "b")}))), 1); }, {}, not_found(),
       {}},
      {"empty root", [&] { tool_exports(Json::object()); }, {}, not_found(), {}},
      {"cut-off XML", [&] { tool_prints(testing::plist_xml(key(Json::array({rep("a", "b")}))).substr(0, 200)); }, {},
       "could not read MacWhisper's preferences: ", {}},
      {"root without the keys", [&] { tool_exports(Json{{"SomethingElse", 1}}); }, {}, found(),
       [](const AppSettings& s) {
         EXPECT_TRUE(s.word_replacements.empty());
         EXPECT_EQ(s.history_limit, 50u);
       }},
      {"a string that is not JSON",
       [&] { tool_exports(key(Json::array({rep("one", "1"), "{not json", rep("three", "3")}))); }, {},
       found({{"replacements_added", 2}}),
       [](const AppSettings& s) {
         // The string that can't be parsed is passed over and its neighbours are kept, so one bad
         // entry does not stop the import.
         EXPECT_EQ(s.word_replacements, (std::vector<settings::WordReplacement>{{"one", "1"}, {"three", "3"}}));
       }},
      {"member defaults",
       [&] {
         // "btw" has no replacement and "asap" has a number for one; both get an empty text. That
         // "btw" is switched off does not keep it out. "42" is valid JSON but no object and is
         // skipped, and prompts given as one string instead of an array add nothing.
         tool_exports(Json{{"globalReplaceList", Json::array({json_text({{"original", "btw"}, {"enabled", false}}), "42",
                                                               Json{{"original", "asap"}, {"replacement", 7}}})},
                           {"dictationPrompts", "[{\"id\":\"x\",\"prompt\":\"p\"}]"}});
       },
       {}, found({{"replacements_added", 2}}),
       [](const AppSettings& s) {
         EXPECT_EQ(s.word_replacements, (std::vector<settings::WordReplacement>{{"btw", ""}, {"asap", ""}}));
       }},
      {"the replacement rules",
       [&] {
         // " Teh " is trimmed and matches the stored "teh" without regard to case; "colour"
         // likewise meets the "Colour" added just before it. "Foo" to "foo" is added, as a change
         // of case is a real replacement, while "same" to " same " is not. An original made of a
         // blank and a no-break space counts as blank. Of seven pairs, three are added and three
         // counted as already here.
         tool_exports(key(Json::array({rep(" Teh ", "the"), rep("Colour", "Color"), rep("colour", "colr"),
                                       rep("same", " same "), rep("Foo", "foo"), rep(" \u00a0", "x"), rep("gonna", " \t")})));
       },
       [](AppSettings& s) { s.word_replacements = {{"teh", "thee"}}; },
       found({{"replacements_added", 3}, {"replacements_already_here", 3}}),
       [](const AppSettings& s) {
         // The stored "thee" wins over the imported "the", and new pairs follow in their order.
         // The blank replacement for "gonna" is kept as an empty text, which removes the word.
         EXPECT_EQ(s.word_replacements, (std::vector<settings::WordReplacement>{
                                            {"teh", "thee"}, {"Colour", "Color"}, {"Foo", "foo"}, {"gonna", ""}}));
       }},
      {"the prompt rules",
       [&] {
         // Ids are compared in lower case, so "abc" repeats "ABC" and is dropped, as is the prompt
         // with blank text. A blank title becomes "Prompt". The last entry is a dictionary, not a
         // string, and is read the same way.
         tool_exports(Json{{"dictationPrompts",
                            Json::array({json_text({{"id", "ABC"}, {"title", " "}, {"prompt", " Tidy ${output} "}}),
                                         json_text({{"id", "abc"}, {"title", "Again"}, {"prompt", "other"}}),
                                         json_text({{"id", "blank"}, {"title", "Blank"}, {"prompt", " \n"}}),
                                         Json{{"id", "Mail"}, {"title", " Mail "}, {"prompt", "Write it as a letter."}}})}});
       },
       {}, found({{"prompts_added", Json::array({"Prompt", "Mail"})}}),
       [](const AppSettings& s) {
         // The new prompts are looked for at the end of the list, because the default settings can
         // bring prompts of their own. The size is asserted first, so that the index below can't
         // wrap around.
         ASSERT_GE(s.post_process_prompts.size(), 2u);
         const auto& a = s.post_process_prompts[s.post_process_prompts.size() - 2];
         const auto& b = s.post_process_prompts.back();
         // The stored id is the lower-case id behind a prefix, and the title gets a suffix that
         // the answer leaves out. The blanks around the prompt's text are kept, unlike those
         // around a title.
         EXPECT_EQ(a, (settings::LLMPrompt{"macwhisper-abc", "Prompt (MacWhisper)", " Tidy ${output} "}));
         EXPECT_EQ(b, (settings::LLMPrompt{"macwhisper-mail", "Mail (MacWhisper)", "Write it as a letter."}));
       }},
      {"the rule rules",
       [&] {
         // Six rules, three added. " com.Editor " is trimmed, shows its id for want of a name, and
         // finds its prompt although the case differs. "org.Mail" names a prompt that does not
         // exist and is added without one. "ORG.TERM" is already in the settings, "com.editor"
         // repeats the first and the blank id is dropped. "net.old" finds a prompt that was in the
         // settings before.
         tool_exports(Json{
             {"dictationPrompts", Json::array({json_text({{"id", "Code"}, {"title", "Code"}, {"prompt", "p"}})})},
             {"appSpecificPromptApps",
              Json::array({json_text({{"bundleIdentifier", " com.Editor "}, {"name", ""}, {"prompt", {{"id", "CODE"}}}}),
                           json_text({{"bundleIdentifier", "org.Mail"}, {"name", "Mail"}, {"prompt", {{"id", "gone"}}}}),
                           json_text({{"bundleIdentifier", "ORG.TERM"}, {"name", "Term"}}),
                           json_text({{"bundleIdentifier", "com.editor"}, {"name", "Twice"}}),
                           json_text({{"bundleIdentifier", " "}, {"name", "Nobody"}}),
                           json_text({{"bundleIdentifier", "net.old"}, {"prompt", {{"id", "Earlier"}}}})})}});
       },
       [](AppSettings& s) {
         // The rule is there to be met again in another case; the prompt has the id an import
         // would give "Earlier", so a rule can refer to it without the prompt being in this
         // export.
         s.app_rules = {{"org.term", "Terminal", AppStyle::default_, std::nullopt}};
         s.post_process_prompts.push_back({"macwhisper-earlier", "Earlier (MacWhisper)", "kept"});
       },
       found({{"prompts_added", Json::array({"Code"})}, {"app_rules_added", Json::array({"com.Editor", "Mail", "net.old"})}}),
       [](const AppSettings& s) {
         // The stored rule keeps its name and style. A rule whose prompt is found becomes
         // formatted and carries the prompt's id; one without becomes as_spoken with no prompt.
         EXPECT_EQ(s.app_rules, (std::vector<settings::AppRule>{
                                    {"org.term", "Terminal", AppStyle::default_, std::nullopt},
                                    {"com.Editor", "com.Editor", AppStyle::formatted, "macwhisper-code"},
                                    {"org.Mail", "Mail", AppStyle::as_spoken, std::nullopt},
                                    {"net.old", "net.old", AppStyle::formatted, "macwhisper-earlier"}}));
       }},
      {"folders on disk, trailing slashes, isEnabled as a string",
       [&] {
         // Nine entries, three added. The slashes after the first path are removed. The text
         // "false" does not switch a folder off, but the real boolean on the link does. A plain
         // file, a relative path and paths that don't exist add nothing.
         tool_exports(Json{
             {"watchedFolders",
              Json::array({json_text({{"path", recordings + "//"}}), json_text({{"path", disabled}, {"isEnabled", "false"}}),
                           Json{{"path", (dir_ / "linked").string()}, {"isEnabled", false}},
                           json_text({{"path", (dir_ / "missing").string()}}), json_text({{"path", (dir_ / "missing").string()}}),
                           json_text({{"path", (dir_ / "plain-file").string()}}), json_text({{"path", "Recordings"}}),
                           json_text({{"path", (dir_ / "watched-but-gone").string()}}), json_text({{"path", "///"}})})}});
       },
       [&](AppSettings& s) { s.watched_folders = {{(dir_ / "watched-but-gone").string(), "md", true}}; },
       found({{"folders_added", Json::array({"Recordings", "Disabled", "linked"})}, {"folders_not_on_this_mac", 4}}),
       [&](const AppSettings& s) {
         // The folder watched before stays first with its own format, even though it is gone from
         // the disk. New ones get "txt", and the link is stored under its own path, not its
         // target's.
         EXPECT_EQ(s.watched_folders, (std::vector<settings::WatchedFolder>{{(dir_ / "watched-but-gone").string(), "md", true},
                                                                            {recordings, "txt", true},
                                                                            {disabled, "txt", true},
                                                                            {(dir_ / "linked").string(), "txt", false}}));
       }},
      {"sounds as an integer", [&] { tool_exports(Json{{"dictationSoundsEnabled", 1}}); },
       [](AppSettings& s) { s.audio_feedback = true; }, found(), [](const AppSettings& s) { EXPECT_TRUE(s.audio_feedback); }},
      {"sounds switched off", [&] { tool_exports(Json{{"dictationSoundsEnabled", false}}); },
       [](AppSettings& s) { s.audio_feedback = true; }, found({{"sounds", false}}),
       [](const AppSettings& s) { EXPECT_FALSE(s.audio_feedback); }},
      {"history limit 49", [&] { tool_exports(Json{{"x", true}}); }, [](AppSettings& s) { s.history_limit = 49; }, found(),
       [](const AppSettings& s) { EXPECT_EQ(s.history_limit, 50u); }},
      {"history limit 50", [&] { tool_exports(Json{{"x", true}}); }, [](AppSettings& s) { s.history_limit = 50; },
       found({{"history_limit_raised_to", nullptr}}), [](const AppSettings& s) { EXPECT_EQ(s.history_limit, 50u); }},
  };
  // The table's last two cases sit on either side of the history limit: 49 is raised to 50 and
  // reported, while 50 stays and the answer holds null.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the defaults back before each case, so that nothing imported by the case before it
    // counts as already here.
    ASSERT_TRUE(store_->update([&](AppSettings& s) {
      s = settings::get_default_settings();
      if (c.before) c.before(s);
    }));
    // The comma operator flushes first and reads second. Without the flush a write still pending
    // from the reset could land after this copy was taken and look like a change made by the
    // import.
    const std::string before = (kv_->flush(), file_text(dir_ / "settings_store.json"));
    c.arrange();
    auto [answer, error] = call("apply_macwhisper_import");
    // A string stands for an expected error, and only its beginning is compared.
    if (c.answer.is_string()) {
      EXPECT_TRUE(error.starts_with(c.answer.get<std::string>())) << error;
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(answer, c.answer);
    }
    // A case without a check must leave the file exactly as copied above, flushed again so that a
    // late write would show.
    if (c.check) c.check(stored());
    else EXPECT_EQ((kv_->flush(), file_text(dir_ / "settings_store.json")), before) << "the settings stay as they were";
  }
}

TEST_F(MacWhisperCommandsTest, ASecondApplyAddsNothingWritesNothingAndLogsFourZeros) {
  const std::string recordings = folder("Recordings");
  // One new item of each kind, so a second import has something to recognise in each. The rule
  // refers to prompt "P" as "p", which the comparison in lower case still finds.
  tool_exports(Json{
      {"globalReplaceList", Json::array({json_text({{"original", "qf"}, {"replacement", kPrivate}})})},
      {"dictationPrompts", Json::array({json_text({{"id", "P"}, {"title", "Polish"}, {"prompt", "polish it"}})})},
      {"appSpecificPromptApps", Json::array({json_text({{"bundleIdentifier", "org.Gimp"}, {"prompt", {{"id", "p"}}}})})},
      {"watchedFolders", Json::array({json_text({{"path", recordings}})})},
      {"dictationSoundsEnabled", true}});
  const Json first = found({{"replacements_added", 1},
                            {"prompts_added", Json::array({"Polish"})},
                            {"app_rules_added", Json::array({"org.Gimp"})},
                            {"folders_added", Json::array({"Recordings"})},
                            {"sounds", true}});
  EXPECT_EQ(call("preview_macwhisper_import"), std::make_pair(first, std::string()));
  // Had the first preview stored anything, the replacement would now be counted as already here.
  EXPECT_EQ(call("preview_macwhisper_import"), std::make_pair(first, std::string())) << "a preview stores nothing";
  EXPECT_FALSE(logs_.contains("macwhisper import:")) << "a preview logs nothing";
  // Apply answers with what the preview announced.
  EXPECT_EQ(call("apply_macwhisper_import"), std::make_pair(first, std::string()));
  // The line holds counts only, not the imported texts.
  EXPECT_TRUE(logs_.contains("keffa_app_lib::commands::macwhisper info macwhisper import: 1 replacements, 1 prompts, 1 app "
                             "rules, 1 folders"));

  // The first import must be on disk before the file is measured, or its own late write would look
  // like one made by the second.
  kv_->flush();
  struct stat a {};
  ASSERT_EQ(::stat((dir_ / "settings_store.json").c_str(), &a), 0);
  const std::string after_first = file_text(dir_ / "settings_store.json");
  // Only the replacement is reported as already here; the known prompt, rule and folder just leave
  // their lists empty. Sounds and the history limit are null because they already have the wanted
  // values.
  EXPECT_EQ(call("apply_macwhisper_import"),
            std::make_pair(found({{"replacements_already_here", 1}, {"history_limit_raised_to", nullptr}}), std::string()));
  EXPECT_TRUE(logs_.contains("macwhisper import: 0 replacements, 0 prompts, 0 app rules, 0 folders"));
  // Brings any write of the second import to disk before the comparison.
  kv_->flush();
  struct stat b {};
  ASSERT_EQ(::stat((dir_ / "settings_store.json").c_str(), &b), 0);
  EXPECT_EQ(file_text(dir_ / "settings_store.json"), after_first);
  // Writing the same text again would pass the comparison above. The inode number also shows that
  // no new file has taken the old one's place.
  EXPECT_EQ(a.st_ino, b.st_ino) << "the file was not written again";

  // Looks through the captured lines one by one, since the private text could slip into a line
  // other than the summary.
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(kPrivate), std::string::npos) << line;
  // The preview now meets the replacement as a known one, and must report that without quoting it.
  EXPECT_EQ(json_text(call("preview_macwhisper_import").first).find(kPrivate), std::string::npos);
}

TEST_F(MacWhisperCommandsTest, ReaderFailuresAnswerTheirTextAndTouchNothing) {
  // Sleeps far longer than the time limit set below, so the reader has to give up on it.
  testing::write_script(tool_path(), "sleep 5");
  // Calls the function directly, not through the dispatcher, to pass a limit of 300 milliseconds
  // in place of the one registered in the setup.
  auto timed = [&] { return preview_macwhisper_import(*store_, preferences_tool::PreferencesTool{tool_path(), 300ms}); };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(timed().error(), "could not run defaults: timed out");
  // Three seconds leaves room for a slow machine but is still less than the script's five, so
  // waiting for the script to end would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  const preferences_tool::PreferencesTool missing{(dir_ / "no-such-tool").string()};
  // A tool that can't be started is an error with the system's own text, unlike a tool that ends
  // with a nonzero status, which counts as nothing found.
  EXPECT_EQ(apply_macwhisper_import(*store_, missing).error(), "could not run defaults: No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ / "settings_store.json")) << "the settings were neither read nor written";
  EXPECT_FALSE(logs_.contains("macwhisper import:"));

  // Having no tool at all is no error: the answer is a success with the empty summary, and the
  // settings file is still not created.
  EXPECT_EQ(apply_macwhisper_import(*store_, std::nullopt).value(), macwhisper_import::ImportSummary{})
      << "no preferences tool on this desktop";
  EXPECT_FALSE(fs::exists(dir_ / "settings_store.json"));
}

TEST(MacWhisperSummary, EncodesNineKeysInOrderWithNullsKept) {
  macwhisper_import::ImportSummary s;
  // Compares the printed text, so the order of the keys and the printed nulls are fixed along with
  // the values.
  EXPECT_EQ(to_json(s).dump(),
            "{\"found\":false,\"replacements_added\":0,\"replacements_already_here\":0,\"prompts_added\":[],"
            "\"app_rules_added\":[],\"folders_added\":[],\"folders_not_on_this_mac\":0,\"sounds\":null,"
            "\"history_limit_raised_to\":null}");
  s.found = true;
  s.prompts_added = {"A"};
  // False must be printed as false: it says that the sounds were switched off, where null says
  // that there is no change to report.
  s.sounds = false;
  s.history_limit_raised_to = 50;
  EXPECT_EQ(to_json(s).dump(),
            "{\"found\":true,\"replacements_added\":0,\"replacements_already_here\":0,\"prompts_added\":[\"A\"],"
            "\"app_rules_added\":[],\"folders_added\":[],\"folders_not_on_this_mac\":0,\"sounds\":false,"
            "\"history_limit_raised_to\":50}");
}

}  // namespace
}  // namespace src_commands_macwhisper_test
}  // namespace vorsaline::commands
