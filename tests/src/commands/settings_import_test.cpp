// The Superwhisper and VoiceInk imports over a real settings file: the merge, the chosen file's
// reading, both file formats, the search for Superwhisper's file in a temporary home folder with a
// preferences tool of the test's own, and the commands as the page calls them.
#include "src/commands/settings_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/script.h"
#include "tests/support/settings_file.h"
#include "tests/support/temp_dir.h"
#include "tests/transcription/log_capture.h"

namespace vorsaline::settings_import {
namespace src_commands_settings_import_test {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using settings::AppSettings;
using Pairs = std::vector<settings::WordReplacement>;
using Words = std::vector<std::string>;
using testing::file_text;

// Imports small dictionary files into a real settings store and compares three things: the
// returned counts, the stored lists, and the store file itself. The tests go from the inside out,
// first merging ready-made lists, then reading a chosen file, then parsing each format and
// searching a made-up home folder, and last running the commands in a separate process. Each table
// row resets the lists before merging, because anything already stored would turn an addition into
// a skip. Refused files must match one of the fixed messages here and leave the store untouched.
constexpr std::string_view kUnreadable = "Could not read the selected settings file.";
constexpr std::string_view kNotVoiceInk = "Choose a VoiceInk dictionary export or settings backup.";
constexpr std::string_view kNotSuperwhisper = "Choose a Superwhisper settings.json file.";
// Stands for a person's private word; no answer or log line may hold it.
constexpr std::string_view kPrivate = "Quillfeather-Larkspur";

// The stream is a temporary, so the file is flushed and closed before the path is returned. Binary
// mode keeps zero bytes and invalid text as given, and an existing file of the same name is
// overwritten.
std::string write(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  return path.string();
}

// The arguments are replacements added and skipped, then vocabulary added and skipped: counts(2,
// 5, 0, 0) means two rules added and five skipped. An import that read a file but added nothing
// still has found as true, so only a search without a result passes false.
DictionaryImportSummary counts(std::uint32_t ra, std::uint32_t rs, std::uint32_t va, std::uint32_t vs, bool found = true) {
  return {found, ra, rs, va, vs};
}

// Gives each test a store with both lists empty, a folder for input files and a capture of the log
// lines.
class SettingsImportTest : public testing::SettingsFileTest {
 protected:
  void SetUp() override {
    SettingsFileTest::SetUp();
    // Starting from empty lists makes the expected counts depend only on what a test itself puts
    // in.
    set_lists({}, {});
  }
  // Replaces both lists rather than adding to them. A failed assertion here leaves only this
  // helper, so the calling test would carry on with the old lists.
  void set_lists(Pairs pairs, Words words) {
    ASSERT_TRUE(store_->update([&](AppSettings& s) {
      s.word_replacements = std::move(pairs);
      s.custom_words = std::move(words);
    }));
    // Writes the change out now, so that it cannot reach the file later and look like a write made
    // by the import.
    kv_->flush();
  }
  // The store file's bytes and inode: a write replaces the file.
  std::pair<std::string, ino_t> file_state() {
    // Without the flush, a change still held in memory would go unnoticed and the file would seem
    // untouched.
    kv_->flush();
    struct stat st {};
    ::stat((dir_ / "settings_store.json").c_str(), &st);
    return {file_text(dir_ / "settings_store.json"), st.st_ino};
  }
  std::string file(std::string_view name, std::string_view content) { return write(dir_ / "files" / name, content); }

  transcription_test::LogCapture logs_;
};

TEST_F(SettingsImportTest, MergeAddsOnlyWhatIsNewAndCountsTheRest) {
  // The two numbers at the end of an input are entries the file reader had already dropped. The
  // merge adds its own skips to them.
  struct Case {
    std::string name;
    Pairs pairs_before;
    Words words_before;
    ImportedDictionary input;
    DictionaryImportSummary summary;
    Pairs pairs_after;
    Words words_after;
  };
  // Texts are trimmed and keys compared without regard to case. In the first row "TEH " meets the
  // stored "teh" and " same " equals its own replacement, which makes two skips on top of the
  // three carried in, so five. "Foo" to "foo" is kept, since only an exactly equal pair is
  // dropped. A blank original is skipped, but a blank replacement is stored as an empty text.
  const std::vector<Case> cases = {
      {"existing rules win", {{"teh", "the"}}, {},
       {{{"TEH ", "thee"}, {" \tgonna\t ", " going to\t"}, {"Foo", "foo"}, {" same ", "same"}}, {}, 3, 0},
       counts(2, 5, 0, 0), {{"teh", "the"}, {"gonna", "going to"}, {"Foo", "foo"}}, {}},
      {"blank pairs and empty replacements", {}, {},
       {{{"", "x"}, {"   ", "x"}, {"\u00a0", "x"}, {"\u3000\u3000", "x"}, {"btw", ""}, {"brb", "  "}}, {}, 0, 0},
       counts(2, 4, 0, 0), {{"btw", ""}, {"brb", ""}}, {}},
      {"the first of one key wins, an equal pair takes none", {}, {},
       {{{"A", "A"}, {"a", "b"}, {"Colour", "Color"}, {"colour", "colr"}}, {}, 0, 0}, counts(2, 2, 0, 0),
       {{"a", "b"}, {"Colour", "Color"}}, {}},
      {"words", {}, {"Kubernetes"},
       {{}, {"kubernetes", "Kubernetes\t", "", "   ", "Straße", "STRASSE", "\u200bword", "word", "ΣΊΣΥΦΟΣ", "σίσυφος"}, 0, 2},
       counts(0, 0, 5, 7), {}, {"Kubernetes", "Straße", "STRASSE", "\u200bword", "word", "ΣΊΣΥΦΟΣ"}},
      {"a word may equal a rule's text", {{"gif", "GIF"}}, {}, {{}, {"gif"}, 0, 0}, counts(0, 0, 1, 0), {{"gif", "GIF"}},
       {"gif"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_lists(c.pairs_before, c.words_before);
    // In the words row ten words come in and five are added. The two spellings of Kubernetes, the
    // two blanks and the second Greek word make five skips, and the two carried in make seven.
    // "Straße" and "STRASSE" stay apart, and a zero-width space is not trimmed, so both forms of
    // "word" are stored.
    EXPECT_EQ(merge_vocabulary(*store_, c.input), c.summary);
    const AppSettings s = stored();
    EXPECT_EQ(s.word_replacements, c.pairs_after);
    EXPECT_EQ(s.custom_words, c.words_after);
  }
}

TEST_F(SettingsImportTest, MergeOfNothingNewWritesNothingAndStillLogs) {
  set_lists({{"teh", "the"}}, {"Kubernetes"});
  const auto before = file_state();
  // "Teh" matches the stored rule, "kubernetes" matches the stored word and the empty word is
  // blank, hence one and two skips.
  EXPECT_EQ(merge_vocabulary(*store_, {{{"Teh", "x"}}, {"kubernetes", ""}, 0, 0}), counts(0, 1, 0, 2));
  EXPECT_EQ(merge_vocabulary(*store_, {}), counts(0, 0, 0, 0));
  // The inode is compared as well, so rewriting the file with the same bytes would fail here.
  EXPECT_EQ(file_state(), before);
  EXPECT_TRUE(logs_.contains(
      "keffa_app_lib::commands::settings_import info dictionary import: 0 replacements added, 1 skipped, 0 vocabulary "
      "added, 2 skipped"));
  EXPECT_TRUE(logs_.contains("dictionary import: 0 replacements added, 0 skipped, 0 vocabulary added, 0 skipped"));
}

TEST(DictionaryImportReply, MembersInOrderOrTheErrorUnchanged) {
  // The comparison is on the dumped text, so the order of the members is checked along with their
  // values.
  EXPECT_EQ(serialize_dictionary_import_summary(counts(2, 1, 3, 0))->dump(),
            "{\"found\":true,\"replacements_added\":2,\"replacements_skipped\":1,\"vocabulary_added\":3,"
            "\"vocabulary_skipped\":0}");
  EXPECT_EQ(serialize_dictionary_import_summary(fail("Choose a JSON text file.")).error(), "Choose a JSON text file.");
}

TEST_F(SettingsImportTest, ChosenFileIsReadWithinTheCapAsUtf8) {
  // The cap is inclusive: a file of exactly this size is read, and one more byte is refused.
  const std::string exact(MAX_IMPORT_FILE_BYTES, 'a');
  EXPECT_EQ(read_import_file(file("exact.json", exact)).value().size(), MAX_IMPORT_FILE_BYTES);
  EXPECT_EQ(read_import_file(file("over", exact + "a")).error(), "The settings file is too large.");
  EXPECT_EQ(read_import_file(file("over-and-binary", std::string(MAX_IMPORT_FILE_BYTES + 1, '\xff'))).error(),
            "The settings file is too large.")
      << "size is checked before the text";

  const std::string sparse = file("sparse.json", "");
  // Extending an empty file to 8 GiB this way stores almost nothing on a file system with sparse
  // files, yet reading it to the end would take long enough to break the time limit below.
  ASSERT_EQ(::truncate(sparse.c_str(), off_t{8} << 30), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(read_import_file(sparse).error(), "The settings file is too large.");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "only the cap is read";

  // Text here means valid UTF-8, which admits an empty file and embedded zero bytes. The explicit
  // length of ten in the second row is needed because the string would otherwise end at its first
  // zero.
  struct Case {
    std::string bytes;
    bool text;
  } cases[] = {
      {"\xEF\xBB\xBF{}", true},
      {std::string("{\0\"\0a\0\"\0}\0", 10), true},
      {"\xFF\xFE{\0}\0", false},
      {"caf\xE9s", false},
      {"\xC0\x80", false},
      {"\xE0\x80\x80", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"\xF0\x9F\x98\x80 \xEF\xBF\xBF", true},
      {"", true},
  };
  for (const auto& c : cases) {
    auto read = read_import_file(file("case", c.bytes));
    // A leading byte order mark is handed on too; both dictionary parsers refuse it later.
    if (c.text) EXPECT_EQ(read.value(), c.bytes) << "bytes unchanged";
    else EXPECT_EQ(read.error(), "Choose a JSON text file.") << c.bytes;
  }
}

TEST_F(SettingsImportTest, PathsThatNameNoReadableFileAnswerAtOnce) {
  const fs::path fifo = dir_ / "pipe.json";
  // An ordinary open for reading on a pipe waits until a writer appears, and none ever does here.
  // A reader that blocked would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string present = file("settings.json", "{}");
  // Besides the pipe these are a folder, an empty path, a relative path, a missing file, a path
  // with a zero byte in it and an endless device. The zero byte matters because a C call would
  // stop there and open the existing settings.json.
  const std::string cases[] = {
      fifo.string(), (dir_ / "files").string(), "", "files/settings.json", (dir_ / "missing.json").string(),
      present + std::string(1, '\0') + "x", "/dev/zero",
  };
  for (const auto& path : cases) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_import_file(path).error(), kUnreadable) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << path;
  }
  EXPECT_EQ(read_import_file(present).value(), "{}") << "a second call behaves like the first";
}

TEST_F(SettingsImportTest, SuperwhisperFileMemberPairsAndTopLevelValues) {
  auto read = [&](std::string_view text) { return read_superwhisper_dictionary(file("sw.json", text)); };
  // A rule is accepted as original/with, from/to or replace/with. Mixed pairs such as original/to
  // do not count, and member names are case-sensitive.
  auto d = read(R"({"vocabulary": ["one", 2, null, "", {"x": 1}],
                    "replacements": [{"original": "o1", "with": "w1"}, {"from": "f2", "to": "t2"},
                                     {"replace": "r3", "with": "w3"}, {"original": "x", "replacement": "y"},
                                     {"original": "x", "to": "y"}, "bare", {"original": 1, "from": "f", "to": "t"},
                                     {"original": "o", "with": "w", "from": "f", "to": "t"},
                                     {"Original": "o", "With": "w"}],
                    "other": {"ignored": true}})");
  ASSERT_TRUE(d) << d.error();
  // The reader keeps the empty string, since blanks are left for the merge to skip. Only the
  // number, the null and the object count as skipped here.
  EXPECT_EQ(d->vocabulary, (Words{"one", ""}));
  EXPECT_EQ(d->vocabulary_skipped, 3u);
  // An entry that fits two forms gives one rule: with all four members present, original/with
  // wins. Where original is a number, from/to is used instead.
  EXPECT_EQ(d->replacements, (Pairs{{"o1", "w1"}, {"f2", "t2"}, {"r3", "w3"}, {"f", "t"}, {"o", "w"}}));
  EXPECT_EQ(d->replacements_skipped, 4u);

  // One usable list is enough. The vocabulary of the wrong type is ignored without counting as a
  // skip, and the spaces around "a" stay because trimming is the merge's work.
  auto only_rules = read(R"({"vocabulary": "not a list", "replacements": [{"from": " a ", "to": "b"}]})");
  ASSERT_TRUE(only_rules);
  EXPECT_EQ(only_rules->vocabulary_skipped, 0u);
  EXPECT_EQ(only_rules->replacements, (Pairs{{" a ", "b"}}));
  EXPECT_TRUE(read(R"({"vocabulary": []})"));

  for (std::string_view text : {"", "{}", "[]", "\"settings\"", "12", "{\"vocabulary\": []} x", "{\"vocabulary\": 1}",
                                "\xEF\xBB\xBF{\"vocabulary\": []}"})
    EXPECT_EQ(read(text).error(), kNotSuperwhisper) << text;
  // The object and the vocabulary list are two levels themselves, so 256 more make 258 and are
  // refused, while the 254 below reach exactly 256 and pass.
  EXPECT_EQ(read("{\"vocabulary\": [" + std::string(256, '[') + std::string(256, ']') + "]}").error(), kNotSuperwhisper)
      << "nested deeper than 256 levels";
  EXPECT_TRUE(read("{\"vocabulary\": [" + std::string(254, '[') + std::string(254, ']') + "]}"));
  EXPECT_EQ(read("caf\xE9").error(), "Choose a JSON text file.");
}

// Adds a made-up home folder and a scripted preferences tool, so the search never looks at the
// real user's files.
class SuperwhisperSearchTest : public SettingsImportTest {
 protected:
  fs::path home() const { return dir_ / "home"; }
  std::string settings_file(const fs::path& folder, std::string_view word) {
    return write(folder / "settings" / "settings.json", R"({"vocabulary": [")" + std::string(word) + R"("]})");
  }
  // A tool that notes each run and its arguments, then does what body says.
  preferences_tool::PreferencesTool tool(const std::string& body, std::chrono::milliseconds limit = 5s) {
    // Each argument goes on its own line and is appended, so a second run would show up as extra
    // lines. The path is quoted for the shell because it becomes part of the script.
    const std::string note = "printf '%s\\n' \"$@\" >> " + testing::shell_quoted((dir_ / "tool-runs").string()) + "\n";
    return {testing::write_script(dir_ / "defaults", note + body), limit};
  }
  // The note file appears with the first run and is not removed, so this tells whether the tool
  // ran at any time in the test.
  bool tool_ran() const { return fs::exists(dir_ / "tool-runs"); }
  Result<DictionaryImportSummary> search(std::optional<preferences_tool::PreferencesTool> t = std::nullopt) {
    // The absent second argument means no file was chosen, which is what starts a search. Without
    // a tool only the folders under home are tried.
    return import_superwhisper(*store_, std::nullopt, {home().string(), std::move(t)});
  }
};

TEST_F(SuperwhisperSearchTest, HomeCandidatesInOrder) {
  fs::create_directories(home());
  EXPECT_EQ(search().value(), counts(0, 0, 0, 0, false)) << "no candidate exists";

  settings_file(home() / "Documents" / "superwhisper", "from-documents");
  EXPECT_EQ(search().value(), counts(0, 0, 1, 0));
  settings_file(home() / "superwhisper", "from-home");
  // The file in Documents still exists, yet nothing is counted as skipped. Had it been read again,
  // its word would already be stored and the last count would be 1.
  EXPECT_EQ(search().value(), counts(0, 0, 1, 0));
  EXPECT_EQ(stored().custom_words, (Words{"from-documents", "from-home"})) << "only the first existing one is read";

  fs::remove_all(home() / "superwhisper");
  // With a plain file where a folder is expected, the path below it cannot be looked up. That is
  // an error of its own and not a missing candidate, so the search does not go on to Documents.
  std::ofstream(home() / "superwhisper") << "a plain file";
  EXPECT_EQ(search().error(), "Could not read Superwhisper's settings file.");

  fs::remove(home() / "superwhisper");
  // This makes settings.json itself a folder: the candidate exists but cannot be read.
  fs::create_directories(home() / "superwhisper" / "settings" / "settings.json");
  EXPECT_EQ(search().error(), kUnreadable) << "a folder ends the search";

  EXPECT_EQ(import_superwhisper(*store_, std::nullopt, {std::nullopt, tool("exit 0")}).value(),
            counts(0, 0, 0, 0, false));
  EXPECT_FALSE(tool_ran()) << "without HOME nothing is run";
  // An empty chosen path is still a choice. It fails as unreadable instead of falling back to the
  // search.
  EXPECT_EQ(import_superwhisper(*store_, std::string(), {home().string(), tool("exit 0")}).error(), kUnreadable);
  EXPECT_EQ(import_superwhisper(*store_, (home() / "superwhisper").string(), {home().string(), tool("exit 0")}).error(),
            kUnreadable);
  EXPECT_FALSE(tool_ran()) << "a chosen path starts no search";
}

TEST_F(SuperwhisperSearchTest, TheToolsDataFolderComesFirst) {
  const fs::path data = dir_ / "data folder";
  settings_file(data / "superwhisper", "from-data");
  settings_file(home() / "superwhisper", "from-home");

  // The printed path has spaces around it and one inside, so the ends must be trimmed while the
  // inner space is kept. No skip and a single word show that the file under home was not read as
  // well.
  EXPECT_EQ(search(tool("printf '  %s \\n' " + testing::shell_quoted(data.string()))).value(), counts(0, 0, 1, 0));
  // Exactly three lines mean one run with three arguments.
  EXPECT_EQ(file_text(dir_ / "tool-runs"), "read\ncom.superduper.superwhisper\nappFolderDirectory\n");
  EXPECT_EQ(stored().custom_words, Words{"from-data"});

  // In each of these rows the tool starts but gives no usable folder, and the search goes on under
  // home as if there were no tool.
  struct Case {
    std::string name, body;
    std::chrono::milliseconds limit = 5s;
  } unknown[] = {
      {"another status", "printf '%s' " + testing::shell_quoted(data.string()) + "; exit 1"},
      {"nothing printed", ""},
      {"not UTF-8", "printf '/tmp/\\377'"},
      {"a tilde stays", "echo '~/data'"},
      {"too slow", "sleep 5", 300ms},
  };
  for (const auto& c : unknown) {
    SCOPED_TRACE(c.name);
    // Without this reset, "from-home" would already be stored from the second row on and be
    // counted as skipped.
    set_lists({}, {});
    EXPECT_EQ(search(tool(c.body, c.limit)).value(), counts(0, 0, 1, 0));
    EXPECT_EQ(stored().custom_words, Words{"from-home"});
  }
  const preferences_tool::PreferencesTool missing{(dir_ / "no-such-tool").string()};
  // A tool that cannot be started is an error, unlike one that runs and fails, even though a file
  // under home could have been found.
  EXPECT_EQ(search(missing).error(), "Could not locate Superwhisper's settings folder.");
}

TEST_F(SettingsImportTest, VoiceInkAcceptedShapes) {
  struct Case {
    std::string name, text;
    DictionaryImportSummary summary;
    Pairs pairs;
    Words words;
  };
  // Each source of an export entry becomes its own rule, so two entries with two sources give
  // four, and an entry without sources gives none and no skip. In a backup the key " teh ,hte,"
  // splits into "teh", "hte" and a blank, which is the one skip. Keys are taken in byte order,
  // which puts "Z" before "a" and "ä" last. Of two equal members the later one counts, hence "y".
  const std::vector<Case> cases = {
      {"an empty export", R"({"format": "voiceink.dictionary", "schemaVersion": 1, "vocabulary": [], "replacements": []})",
       counts(0, 0, 0, 0), {}, {}},
      {"an export in both forms",
       R"({"schemaVersion": 1, "format": "voiceink.dictionary", "exportedAt": "2024-05-01",
           "vocabulary": [{"term": "Kubernetes", "added": 3}, ["kubectl"], {"term": ""}],
           "replacements": [{"sources": ["a", "b"], "replacement": "c"}, [["teh", "hte"], "the"],
                            {"sources": [], "replacement": "x"}]})",
       counts(4, 0, 2, 1), {{"a", "c"}, {"b", "c"}, {"teh", "the"}, {"hte", "the"}}, {"Kubernetes", "kubectl"}},
      {"a backup among other settings, keys in byte order",
       R"({"schemaVersion": 1, "theme": "dark", "vocabularyWords": [{"word": " Kubernetes "}, {"word": "x", "word": "y"}, ["z"]],
           "wordReplacements": {"b": "B", "a": "A", "ä": "AE", "Z": "zz"}})",
       counts(4, 0, 3, 0), {{"Z", "zz"}, {"a", "A"}, {"b", "B"}, {"ä", "AE"}}, {"Kubernetes", "y", "z"}},
      {"a backup key split at commas",
       R"({"vocabularyWords": [], "wordReplacements": {" teh ,hte,": "the", "adn": "and"}})", counts(3, 1, 0, 0),
       {{"teh", "the"}, {"hte", "the"}, {"adn", "and"}}, {}},
      {"a backup as an array", R"([[{"word": "w"}], {"k": "v"}])", counts(1, 0, 1, 0), {{"k", "v"}}, {"w"}},
      {"a backup with no pairs", R"({"vocabularyWords": [], "wordReplacements": {}})", counts(0, 0, 0, 0), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_lists({}, {});
    auto summary = import_voiceink(*store_, file("voiceink.json", c.text));
    // A refused file stops the test here, before the summary is read from a result that has none.
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, c.summary);
    const AppSettings s = stored();
    EXPECT_EQ(s.word_replacements, c.pairs);
    EXPECT_EQ(s.custom_words, c.words);
  }
}

TEST_F(SettingsImportTest, VoiceInkRefusedShapesMergeNothing) {
  set_lists({}, {});
  // Taken after the lists are emptied, so the state compared at the end is the one every refused
  // import started from.
  const auto before = file_state();
  // This fragment would be accepted as a backup by itself. Adding any "format" member, even null,
  // makes the file count as an export, so it is judged by the export rules alone.
  const std::string valid_backup = R"("vocabularyWords": [{"word": "w"}], "wordReplacements": {"a": "b"})";
  const std::string lists = R"("vocabulary": [], "replacements": [])";
  // The version must be the integer 1: text, 1.0 and 1e0 are all refused. A single bad item
  // refuses the whole file, where the Superwhisper reader would skip it and go on.
  const std::string texts[] = {
      R"({"format": "voiceink.dictionary", "schemaVersion": 2, )" + lists + "}",
      R"({"format": "voiceink.dictionary", "schemaVersion": "1", )" + lists + "}",
      R"({"format": "voiceink.dictionary", "schemaVersion": 1.0, )" + lists + "}",
      R"({"format": "voiceink.dictionary", "schemaVersion": 1e0, )" + lists + "}",
      R"({"format": "voiceink.dictionary", )" + lists + "}",
      R"({"format": null, )" + valid_backup + "}",
      R"({"format": 1, )" + valid_backup + "}",
      R"({"format": "VoiceInk.dictionary", "schemaVersion": 1, )" + lists + ", " + valid_backup + "}",
      R"({"format": "voiceink.dictionary ", "schemaVersion": 1, )" + lists + "}",
      R"({"format": "voiceink.dictionary", "schemaVersion": 1, "vocabulary": []})",
      R"({"format": "voiceink.dictionary", "schemaVersion": 1, "vocabulary": null, "replacements": []})",
      R"({"format": "voiceink.dictionary", "schemaVersion": 1, "vocabulary": ["bare"], "replacements": []})",
      R"({"format": "voiceink.dictionary", "schemaVersion": 1, "vocabulary": [[]], "replacements": []})",
      R"({"format": "voiceink.dictionary", "schemaVersion": 1, "vocabulary": [["a", "b"]], "replacements": []})",
      R"({"format": "voiceink.dictionary", "schemaVersion": 1, "vocabulary": [], "replacements": [{"sources": [1], "replacement": "x"}]})",
      R"({"format": "voiceink.dictionary", "schemaVersion": 1, "vocabulary": [], "replacements": [{"sources": ["a"], "replacement": null}]})",
      R"({"vocabularyWords": []})",
      R"({"wordReplacements": {}})",
      R"({"vocabularyWords": [], "wordReplacements": {"a": 1}})",
      R"({"vocabularyWords": [], "wordReplacements": {"a": null}})",
      R"({"vocabularyWords": [], "wordReplacements": {"a": ["b"]}})",
      R"({"vocabularyWords": [{"word": "ok"}, {"word": 5}], "wordReplacements": {}})",
      R"([[{"word": "w"}]])",
      R"([[], {}, []])",
      "\"text\"", "1", "true", "false", "null", "",
      "{" + valid_backup + "} x",
      "\xEF\xBB\xBF{" + valid_backup + "}",
      "{\"vocabularyWords\": [" + std::string(256, '[') + std::string(256, ']') + "], \"wordReplacements\": {}}",
  };
  for (const auto& text : texts) EXPECT_EQ(import_voiceink(*store_, file("voiceink.json", text)).error(), kNotVoiceInk) << text;
  // This fails while the file is read, before its shape is looked at, so the message is the
  // general one about text.
  EXPECT_EQ(import_voiceink(*store_, file("latin1.json", "{\"vocabularyWords\": [\"caf\xE9\"]}")).error(),
            "Choose a JSON text file.");
  EXPECT_EQ(import_voiceink(*store_, "relative.json").error(), kUnreadable);
  // One comparison after all the imports is enough, since a write by any of them would have
  // changed the file.
  EXPECT_EQ(file_state(), before);
  EXPECT_FALSE(logs_.contains("dictionary import:")) << "failures are not logged";
}

TEST_F(SettingsImportTest, ASecondImportAddsNothingAndKeepsEveryTextOutOfAnswersAndLogs) {
  // The private text is placed as a whole word, as a replacement and, in the second file, inside a
  // longer word. A search for the text finds it in all three places.
  const std::string voiceink = file("backup.json", R"({"vocabularyWords": [{"word": ")" + std::string(kPrivate) +
                                                       R"("}], "wordReplacements": {"qf": ")" + std::string(kPrivate) + R"("}})");
  const std::string superwhisper = file("sw.json", R"({"vocabulary": ["Larkspur-)" + std::string(kPrivate) +
                                                       R"("], "replacements": [{"from": "ql", "to": "quill"}]})");
  std::vector<std::string> answers;
  // Keeps the answer as the page would get it and hands the counts back for comparison, so each
  // import is checked both ways.
  auto run = [&](const Result<DictionaryImportSummary>& r) {
    answers.push_back(serialize_dictionary_import_summary(r)->dump());
    return *r;
  };
  EXPECT_EQ(run(import_voiceink(*store_, voiceink)), counts(1, 0, 1, 0));
  EXPECT_EQ(run(import_superwhisper(*store_, superwhisper, {})), counts(1, 0, 1, 0));
  const auto after_first = file_state();
  // Each file now meets its own earlier entries, so what was added before is counted as skipped,
  // one rule and one word per file.
  EXPECT_EQ(run(import_voiceink(*store_, voiceink)), counts(0, 1, 0, 1));
  EXPECT_EQ(run(import_superwhisper(*store_, superwhisper, {})), counts(0, 1, 0, 1));
  EXPECT_EQ(file_state(), after_first);
  for (const auto& a : answers) EXPECT_EQ(a.find(kPrivate), std::string::npos) << a;
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(kPrivate), std::string::npos) << line;
}

// The commands as the page calls them, through the invoke tool over a temporary home folder.
std::string invoke(const fs::path& home, const std::string& args, bool with_home = true) {
  const auto h = home.string();
  // Standard error is appended, so the file collects the log lines of every run in the test. The
  // data folders are set separately from HOME, which lets HOME be removed while the store stays in
  // the same place.
  const std::string cmd = "env " + std::string(with_home ? "HOME=" + h : "-u HOME") + " XDG_DATA_HOME=" + h +
                          "/data XDG_CONFIG_HOME=" + h + "/config XDG_CACHE_HOME=" + h + "/cache XDG_STATE_HOME=" + h +
                          "/state HF_HOME=" + h + "/hf " + (testing::build_dir() / "bin" / "vorsaline-invoke").string() +
                          " " + args + " 2>>" + h + "/stderr";
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  std::string out;
  // The pieces are joined, so an answer longer than the buffer comes back whole.
  char buf[1 << 16];
  while (p && std::fgets(buf, sizeof buf, p.get())) out += buf;
  return out;
}

TEST(SettingsImportInvoke, AllFourCommandsAnswerAsThePageSeesThem) {
  testing::TempDir home;
  // The private word sits in the vocabulary here and in a replacement of the other file, so both
  // imports handle it.
  write(home / "superwhisper" / "settings" / "settings.json",
        R"({"vocabulary": [")" + std::string(kPrivate) + R"("], "replacements": [{"original": "ql", "with": "quill"}]})");
  const std::string voiceink = write(home / "Downloads" / "voiceink.json",
                                     R"({"format": "voiceink.dictionary", "schemaVersion": 1, "vocabulary": [{"term": "Larkspur"}],
                                         "replacements": [{"sources": ["qf"], "replacement": ")" +
                                         std::string(kPrivate) + R"("}]})");
  // The temporary home holds nothing for the two macwhisper commands to find, so preview and apply
  // give this same answer.
  const std::string not_found =
      R"({"status":"ok","data":{"app_rules_added":[],"folders_added":[],"folders_not_on_this_mac":0,"found":false,)"
      R"("history_limit_raised_to":null,"prompts_added":[],"replacements_added":0,"replacements_already_here":0,"sounds":null}})";
  // The first command gets no arguments and therefore searches the home folder; the second is
  // given its file.
  const std::string args = "import_superwhisper import_voiceink '{\"path\":\"" + voiceink + "\"}'";
  EXPECT_EQ(invoke(home.path(), "preview_macwhisper_import apply_macwhisper_import " + args),
            not_found + "\n" + not_found + "\n" +
                R"({"status":"ok","data":{"found":true,"replacements_added":1,"replacements_skipped":0,"vocabulary_added":1,"vocabulary_skipped":0}})"
                "\n"
                R"({"status":"ok","data":{"found":true,"replacements_added":1,"replacements_skipped":0,"vocabulary_added":1,"vocabulary_skipped":0}})"
                "\n");
  const fs::path store = home / "data" / "com.tollmere.vorsaline" / "settings_store.json";
  const std::string after_first = file_text(store);
  // A new process reads the store written by the first run, so the skips show that the entries
  // were saved and not just held in memory.
  EXPECT_EQ(invoke(home.path(), args),
            R"({"status":"ok","data":{"found":true,"replacements_added":0,"replacements_skipped":1,"vocabulary_added":0,"vocabulary_skipped":1}})"
            "\n"
            R"({"status":"ok","data":{"found":true,"replacements_added":0,"replacements_skipped":1,"vocabulary_added":0,"vocabulary_skipped":1}})"
            "\n");
  EXPECT_EQ(file_text(store), after_first);
  // The Superwhisper file is still in the folder, but without HOME there is nowhere to search,
  // which counts as not found and not as an error.
  EXPECT_EQ(invoke(home.path(), "import_superwhisper", false),
            R"({"status":"ok","data":{"found":false,"replacements_added":0,"replacements_skipped":0,"vocabulary_added":0,"vocabulary_skipped":0}})"
            "\n");
  // A path of the wrong type and a missing one are both refused by argument name, before any
  // import starts.
  const std::string refused = invoke(home.path(), "import_superwhisper '{\"path\":5}' import_voiceink '{}'");
  EXPECT_NE(refused.find("invalid args `path` for command `import_superwhisper`"), std::string::npos) << refused;
  EXPECT_NE(refused.find("invalid args `path` for command `import_voiceink`"), std::string::npos) << refused;

  const std::string logs = file_text(home / "stderr");
  // This line can only come from the first run, since the second one added nothing.
  EXPECT_NE(logs.find("dictionary import: 1 replacements added, 0 skipped, 1 vocabulary added, 0 skipped"), std::string::npos)
      << logs;
  EXPECT_EQ(logs.find(kPrivate), std::string::npos);
  // Walking a folder that does not exist throws, so this also needs the tool to have created its
  // state folder. Every regular file below it is checked, whatever its name.
  for (const auto& entry : fs::recursive_directory_iterator(home / "state"))
    if (entry.is_regular_file()) {
      EXPECT_EQ(file_text(entry.path()).find(kPrivate), std::string::npos) << entry.path();
    }
}

}  // namespace
}  // namespace src_commands_settings_import_test
}  // namespace vorsaline::settings_import
