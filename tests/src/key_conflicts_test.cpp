#include "src/key_conflicts.h"

#include <unistd.h>

#include <array>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vorsaline::key_conflicts {
namespace src_key_conflicts_test {
namespace {

using Prefs = std::map<std::pair<std::string, std::string>, std::string>;

// Preferences as another program's tool would print them, and the processes that run.
ClaimSources scripted(Prefs prefs, bool macwhisper_runs, std::vector<std::string>* asked = nullptr) {
  // The lookup owns the map, but holds the log only by pointer, so the vector behind it must
  // outlive the returned sources. A query is logged before the lookup, so keys that have no value
  // show up in the log too.
  return {[prefs = std::move(prefs), asked](std::string_view domain, std::string_view key) -> std::optional<std::string> {
            if (asked) asked->push_back(std::string(domain) + " " + std::string(key));
            auto it = prefs.find({std::string(domain), std::string(key)});
            if (it == prefs.end()) return std::nullopt;
            return it->second;
          },
          [macwhisper_runs](std::string_view name) { return macwhisper_runs && name == "MacWhisper"; }};
}

// Indexing creates the "transcribe" entry when it is absent; the other settings keep what a
// default-constructed record has.
settings::AppSettings with_transcribe(const std::string& binding) {
  settings::AppSettings s;
  s.bindings["transcribe"].id = "transcribe";
  s.bindings["transcribe"].current_binding = binding;
  return s;
}

// These are the domain halves of the lookup keys. They must match what the code asks for letter by
// letter, because any other spelling finds nothing and turns an expected claim into an empty list.
const std::string mw = "com.goodsnooze.MacWhisper";
const std::string globe = "com.apple.HIToolbox";

TEST(KeyConflicts, ClaimsFromScriptedPreferences) {
  struct Case {
    const char* what;
    // Values are raw tool output, so they may carry quotes, spaces and line breaks. "1", "YES" and
    // "true" switch dictation on, while "0" and "false" switch it off. For the globe key, 1, 2 and
    // 3 give input source, emoji picker and system dictation; "0" and "12" give no claim, so the
    // value is not judged by its first character.
    Prefs prefs;
    // Feeds only the MacWhisper answer. The macOS claims are expected to be running even in rows
    // where this is false.
    bool runs;
    // An empty or unparseable binding does not suppress a claim; it only leaves the last field,
    // clashes, false. Against a claim on option_right, "option_right" and the side-neutral
    // "option" clash, while "option_left" and "option_right+k" do not.
    const char* transcribe;
    // Compared as a vector, so the order counts: MacWhisper comes before macOS even where the row
    // lists the globe preference first.
    std::vector<DictationKeyClaim> want;
  } cases[] = {
      {"dictation off", {{{mw, "dictationEnabled"}, "0"}, {{mw, "dictationKeyboardButton"}, "rightOption"}}, true,
       "option_right", {}},
      {"dictation off in words", {{{mw, "dictationEnabled"}, "false"}, {{mw, "dictationKeyboardButton"}, "fn"}}, true,
       "fn", {}},
      {"right option on the same key",
       {{{mw, "dictationEnabled"}, "1\n"}, {{mw, "dictationKeyboardButton"}, "rightOption"}}, true, "option_right",
       {{"MacWhisper", "option_right", ClaimAction::dictation, true, true}}},
      {"binding with a main key never clashes",
       {{{mw, "dictationEnabled"}, "YES"}, {{mw, "dictationKeyboardButton"}, "rightOption"}}, false, "option_right+k",
       {{"MacWhisper", "option_right", ClaimAction::dictation, false, false}}},
      {"either-side option accepts the right one",
       {{{mw, "dictationEnabled"}, "true"}, {{mw, "dictationKeyboardButton"}, "rightOption"}}, false, "option",
       {{"MacWhisper", "option_right", ClaimAction::dictation, false, true}}},
      {"left option does not", {{{mw, "dictationEnabled"}, "true"}, {{mw, "dictationKeyboardButton"}, "rightOption"}},
       false, "option_left", {{"MacWhisper", "option_right", ClaimAction::dictation, false, false}}},
      {"quoted value with a line break",
       {{{mw, "dictationEnabled"}, " \"1\" "}, {{mw, "dictationKeyboardButton"}, "\"rightCmd\"\n"}}, true, "",
       {{"MacWhisper", "command_right", ClaimAction::dictation, true, false}}},
      {"unknown button", {{{mw, "dictationEnabled"}, "1"}, {{mw, "dictationKeyboardButton"}, "leftShift"}}, true,
       "shift", {}},
      {"globe does nothing", {{{globe, "AppleFnUsageType"}, "0"}}, false, "fn", {}},
      {"globe starts system dictation", {{{globe, "AppleFnUsageType"}, "3"}}, false, "fn",
       {{"macOS", "fn", ClaimAction::system_dictation, true, true}}},
      {"globe switches input source", {{{globe, "AppleFnUsageType"}, "\"1\""}}, false, "option_right",
       {{"macOS", "fn", ClaimAction::input_source, true, false}}},
      {"globe value of two characters", {{{globe, "AppleFnUsageType"}, "12"}}, false, "fn", {}},
      {"both, MacWhisper first",
       {{{globe, "AppleFnUsageType"}, "2"}, {{mw, "dictationEnabled"}, "1"}, {{mw, "dictationKeyboardButton"}, "fn"}},
       true, "fn",
       {{"MacWhisper", "fn", ClaimAction::dictation, true, true}, {"macOS", "fn", ClaimAction::emoji_picker, true, true}}},
      {"unparseable binding", {{{globe, "AppleFnUsageType"}, "3"}}, false, "no+such+key",
       {{"macOS", "fn", ClaimAction::system_dictation, true, false}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dictation_key_conflicts(with_transcribe(c.transcribe), scripted(c.prefs, c.runs)), c.want) << c.what;
}

// The exact query log is the point here. "no" ends the MacWhisper branch after one question, so
// dictationKeyboardButton must not appear, yet the globe key is still looked up afterwards.
TEST(KeyConflicts, ButtonIsNotReadWhileDictationIsOff) {
  std::vector<std::string> asked;
  dictation_key_conflicts(with_transcribe("fn"), scripted({{{mw, "dictationEnabled"}, "no"}}, true, &asked));
  EXPECT_EQ(asked, (std::vector<std::string>{mw + " dictationEnabled", globe + " AppleFnUsageType"}));
}

// Runs with the real sources, so it holds only on a machine where no preferences tool answers. The
// binding is fn, the key a macOS claim would name.
TEST(KeyConflicts, ThisDesktopHasNoPreferencesToolSoNoClaim) {
  EXPECT_TRUE(dictation_key_conflicts(with_transcribe("fn"), system_sources()).empty());
}

TEST(KeyConflicts, CleaningDropsQuotesAndBackslashesAfterTrimming) {
  // Trimming takes the no-break space, the blanks and the line break off the ends, which leaves
  // "a\"b" in its quotes; dropping quotes and backslashes then gives ab. The next check shows that
  // a blank inside the value stays.
  EXPECT_EQ(clean_preference_value("\u00a0 \"a\\\"b\" \n"), "ab");
  EXPECT_EQ(clean_preference_value("x y"), "x y");
}

TEST(KeyConflicts, SerialisesTheClaim) {
  EXPECT_EQ(to_json({"macOS", "fn", ClaimAction::emoji_picker, true, false}),
            (Json{{"owner", "macOS"}, {"binding", "fn"}, {"action", "emoji_picker"}, {"running", true}, {"clashes", false}}));
}

// The stream is a temporary, so it is closed at the end of the statement and the text is on disk
// before the caller reads it.
void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(KeyConflicts, RunningReadsProcessNames) {
  testing::TempDir proc;
  write(proc / "12" / "comm", "MacWhisper\n");
  write(proc / "13" / "comm", "averyverylongpr\n");
  // Linux cuts comm to 15 characters, which is why process 13 shows only "averyverylongpr" there
  // and its full name has to come from cmdline. The explicit length keeps the NUL separators: 27
  // characters of path, a NUL, 6 of flag, a NUL and the literal's own terminator make 36.
  write(proc / "13" / "cmdline", std::string("/opt/x/averyverylongprogram\0--flag\0", 36));
  // A directory whose name is not a number is no process entry, so the name in it must not be
  // found.
  write(proc / "self" / "comm", "Impostor\n");
  EXPECT_TRUE(process_running("MacWhisper", proc.path()));
  // Names match whole and case-sensitively; a prefix is not enough.
  EXPECT_FALSE(process_running("MacWhisp", proc.path()));
  EXPECT_FALSE(process_running("macwhisper", proc.path()));
  EXPECT_TRUE(process_running("averyverylongprogram", proc.path()));
  // Shares its first 15 characters with process 13, so a comparison against the cut comm alone
  // would wrongly accept it.
  EXPECT_FALSE(process_running("averyverylongprogrammer", proc.path()));
  EXPECT_FALSE(process_running("Impostor", proc.path()));
  EXPECT_FALSE(process_running("MacWhisper", proc / "missing"));
}

TEST(KeyConflicts, RunningSeesThisProcessInTheRealProc) {
  std::string comm;
  // getline drops the line break that ends comm, leaving the bare name. The call below omits the
  // root and so searches the default one.
  std::getline(std::ifstream("/proc/self/comm"), comm);
  EXPECT_TRUE(process_running(comm));
}

TEST(KeyConflicts, LaptopWhenAPowerSupplyIsABattery) {
  // A battery counts when its scope file is absent or says System; Device marks one that belongs
  // to a peripheral. The type is compared with case, so "battery" does not count.
  struct Case {
    const char* what;
    std::vector<std::array<std::string, 3>> supplies;  // name, type file, scope file ("" for none)
    bool laptop;
  } cases[] = {
      {"mains and battery", {{"AC", "Mains\n", ""}, {"BAT0", "Battery\n", ""}}, true},
      {"system scope", {{"BAT0", "Battery\n", "System\n"}}, true},
      {"mains only", {{"AC", "Mains\n", ""}}, false},
      {"USB and UPS", {{"ucsi-source-psy-1", "USB\n", ""}, {"ups", "UPS\n", ""}}, false},
      {"wireless mouse", {{"AC", "Mains\n", ""}, {"hidpp_battery_0", "Battery\n", "Device\n"}}, false},
      {"type in other letters", {{"BAT0", "battery\n", ""}}, false},
      {"no supplies", {}, false},
      {"no type file", {{"BAT1", "", ""}}, false},
  };
  for (const auto& c : cases) {
    testing::TempDir root;
    for (const auto& [name, type, scope] : c.supplies) {
      // Made explicitly because write creates a folder only when there is a file to put in it; the
      // "no type file" row needs an empty BAT1 directory.
      std::filesystem::create_directories(root / name);
      if (!type.empty()) write(root / name / "type", type);
      if (!scope.empty()) write(root / name / "scope", scope);
    }
    EXPECT_EQ(is_laptop(root.path()), c.laptop) << c.what;
  }
  // A root that does not exist reads as "not a laptop" instead of raising an error.
  EXPECT_FALSE(is_laptop("/nonexistent/power_supply"));
}

}  // namespace
}  // namespace src_key_conflicts_test
}  // namespace vorsaline::key_conflicts
