// The core started from outside (the invoke tool, the headless program) on a home that holds
// hostile files: a cut-off or absurdly nested settings store, a key map with one bad entry, a
// store that cannot be read, journal entries whose sidecar is damaged or was cut by a kill, a
// history database that cannot be used, a full disk. Every case has the same shape: the answers of
// the commands, the file it is about afterwards, what was set aside, the log lines, and the secret
// grepped for in every file under the home.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/base/file_util.h"
#include "src/base/json_util.h"
#include "src/managers/history.h"
#include "src/process.h"
#include "src/settings/app_settings.h"
#include "src/settings/defaults.h"
#include "src/sqlite_db.h"
#include "tests/src/dictation_journal/crash_child.h"
#include "tests/src/managers/history/history_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/line_child.h"
#include "tests/support/temp_dir.h"

namespace vorsaline {
namespace src_app_hostile_home_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the built programs as child processes on a temporary home with damaged files, then checks
// what they answered and what they left on disk. cases() builds a table of Case rows; for each,
// the parameterised test calls prepare, takes a snapshot of one file, calls run, lets go of what
// prepare returned and then compares. prepare may set the home's id, which fill_in puts into
// paths, arguments and expected texts, so it has to come first. The paths built here must agree
// with the XDG variables that run sets, or the test would look beside the folders the program
// uses.
struct Home {
  testing::TempDir dir;
  std::string id;  // a journal entry the case made, for "{id}" in arguments and answers
  fs::path data() const { return dir / "data" / "com.tollmere.vorsaline"; }
  fs::path log_file() const { return dir / "state" / "com.tollmere.vorsaline" / "logs" / "keffa.log"; }
  fs::path journal() const { return data() / "dictation-journal"; }
  fs::path at(const std::string& relative) const { return data() / relative; }
};

// Chooses the binary in run, and whether the test compares answer lines: the standard output of a
// headless run is searched for the secret but not compared.
enum class Program { invoke, headless };

// No code means that there is no exit status to judge, as when run_process itself failed; the
// tests stop there.
struct Outcome {
  std::optional<int> code;
  std::string out, err;
};

// env -i clears the environment, so the program sees the six variables given here and nothing of
// the machine the suite runs on. Every folder they name lies under the temporary home.
Outcome run(const Home& home, Program program, const std::vector<std::string>& args, bool full_disk) {
  const fs::path bin = testing::build_dir() / "bin" / (program == Program::invoke ? "vorsaline-invoke" : "vorsaline");
  std::vector<std::string> argv = {"-i",
                                   "HOME=" + home.dir.path().string(),
                                   "XDG_DATA_HOME=" + (home.dir / "data").string(),
                                   "XDG_STATE_HOME=" + (home.dir / "state").string(),
                                   "XDG_CONFIG_HOME=" + (home.dir / "config").string(),
                                   "XDG_CACHE_HOME=" + (home.dir / "cache").string(),
                                   "HF_HOME=" + (home.dir / "hf").string(),
                                   bin.string()};
  // The arguments must follow the program's path: what stands before it is read by env as options
  // and assignments.
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessRequest request;
  request.program = "/usr/bin/env";
  request.args = argv;
  // Without the trap, the first write past the limit would kill the program with SIGXFSZ; ignored,
  // and still ignored after exec, the signal lets the write fail with an error the program can
  // handle. The "sh" at the end becomes $0, so that "$@" begins at -i.
  if (full_disk) {
    // No write may make any file larger: what a full disk does to every file the run touches.
    argv.insert(argv.begin(), {"-c", "trap '' XFSZ; ulimit -f 0; exec /usr/bin/env \"$@\"", "sh"});
    request.program = "/bin/sh";
    // request.args took a copy of argv before the shell was put in front, so the longer list has
    // to be assigned again.
    request.args = argv;
  }
  request.timeout = 60s;
  auto done = run_process(request);
  if (!done) return {};
  return {done->exit_code, done->out, done->err};
}

// A line break at the end adds no empty line, so the number of lines can stand for the number of
// answers.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// "{id}" is the journal entry the case made, "{data}" the app data folder.
std::string fill_in(std::string text, const Home& home) {
  // The search goes on after the inserted value, so a value that held its own placeholder could
  // not loop for ever. In {"id":"{id}"} only the value matches, since the first brace is followed
  // by a quote.
  for (const auto& [name, value] :
       {std::pair<std::string, std::string>{"{id}", home.id}, {"{data}", home.data().string()}})
    for (auto at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size()))
      text.replace(at, name.size(), value);
  return text;
}

// What a path holds, to tell whether a run changed it: a folder by its listing.
std::string snapshot(const fs::path& p) {
  std::error_code ec;
  // Does not follow links, so a dangling link left in the file's place would count as present.
  auto st = fs::symlink_status(p, ec);
  // The removed cases compare with exactly this text.
  if (!fs::exists(st)) return "<missing>";
  std::string mode = std::to_string(static_cast<unsigned>(st.permissions()));
  if (fs::is_directory(st)) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p)) names.push_back(e.path().filename().string());
    // directory_iterator promises no order; unsorted, two listings of the same folder could
    // differ.
    std::sort(names.begin(), names.end());
    std::string out = "<folder " + mode + ">";
    for (const auto& n : names) out += " " + n;
    return out;
  }
  ::chmod(p.c_str(), 0600);  // so that a file made unreadable can be compared
  // The mode was noted before the chmod and is put back before any return, so the program still
  // meets the file as unreadable as the case made it. The limit is 256 MiB.
  auto bytes = read_file(p, 256u << 20);
  ::chmod(p.c_str(), static_cast<mode_t>(st.permissions()));
  if (!bytes) return mode + ": <unreadable>";
  // std::hash need only be stable within one process, which is enough here: both snapshots of a
  // case are taken in the same test. The mode is part of the text, so a changed permission counts
  // as a change too.
  return fmt::format("{}: {} bytes, hash {:x}", mode, bytes->size(), std::hash<std::string>{}(*bytes));
}

std::vector<fs::path> set_aside_copies(const Home& home) {
  std::vector<fs::path> out;
  // With an error code in place of exceptions, a data folder that does not exist gives an empty
  // list.
  std::error_code ec;
  for (fs::directory_iterator it(home.data(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("settings_store.json.corrupt-")) out.push_back(it->path());
  return out;
}

// The settings record as the store file holds it, with the changes given.
std::string store_text(const Json& changes) {
  // Starting from the complete default record leaves the given changes as the only unusual thing
  // in the store. A change replaces its whole field; nothing is merged.
  Json v = settings::app_settings_to_value(settings::get_default_settings());
  for (const auto& [name, value] : changes.items()) v[name] = value;
  return Json{{"settings", v}}.dump(2);
}

void write(const fs::path& p, const std::string& content) {
  ASSERT_TRUE(ensure_private_dir(p.parent_path()));
  ASSERT_TRUE(write_file_atomic(p, content));
}

// A 16 kHz mono 16-bit WAV of n silent samples.
std::string wav_bytes(std::uint32_t samples) {
  std::string out = "RIFF";
  // The RIFF size counts what follows its own field, 36 header bytes and two bytes a sample: 16000
  // samples give 32036, in a file of 32044 bytes.
  testing::put_u32(out, 36 + samples * 2);
  out += "WAVEfmt ";
  testing::put_u32(out, 16);
  // The first 1 is the PCM format tag, the second the number of channels.
  testing::put_u16(out, 1);
  testing::put_u16(out, 1);
  testing::put_u32(out, 16000);
  // Bytes per second, 16000 samples of 2 bytes. It has to change together with the sample rate,
  // the block size and the bit depth around it.
  testing::put_u32(out, 32000);
  testing::put_u16(out, 2);
  testing::put_u16(out, 16);
  out += "data";
  testing::put_u32(out, samples * 2);
  return out + std::string(samples * 2, '\0');
}

// A journal entry of one second, with its sidecar as given.
void journal_entry(Home& home, const std::string& id, const std::optional<std::string>& sidecar) {
  home.id = id;
  // 16000 samples at 16 kHz are the 1000 ms that the damaged listing expects as duration_ms.
  write(home.journal() / (id + ".wav"), wav_bytes(16000));
  if (sidecar) write(home.journal() / (id + ".json"), *sidecar);
}

// A well-formed sidecar, used both for finished entries and for the .part files beside them. The
// words come back as the text of the listing.
std::string sidecar(const std::string& id, const std::string& words) {
  return OrderedJson{{"id", id}, {"started_at", 1700000000}, {"stage", "finishing"}, {"text", words}}.dump(2);
}

// A history database of the current schema with one take; left in rollback-journal mode when asked,
// so that another connection's exclusive lock keeps readers out.
void history_with_a_take(const Home& home, bool rollback_journal = false) {
  testing::RecordedEvents events;
  testing::MemoryHistorySettings settings;
  settings.value.recording_retention_period = HistorySettings::RecordingRetentionPeriod::never;
  // The real manager makes the database, so the schema is the program's own and no copy of it has
  // to be kept in step here.
  auto m = HistoryManager::create(home.data(), events, settings);
  ASSERT_TRUE(m) << m.error();
  // The first row of a new database, so it has id 1; the odd row that a later case inserts is
  // therefore id 2.
  ASSERT_TRUE(m->save_entry("vorsaline-1.wav", "kept words", false, std::nullopt, std::nullopt, false, std::nullopt));
  if (rollback_journal) {
    // SQLite keeps this change from write-ahead logging in the file itself, so it still holds when
    // the program opens the database later.
    ASSERT_TRUE(m->get_connection().value().exec("PRAGMA journal_mode=DELETE"));
  }
}

// The first two compare snapshots from before and after the run; rewritten asks only that they
// differ, removed that nothing is left at the path.
enum class After { unchanged, rewritten, removed };

// One row of the table. Rows are filled by position, so a field added in the middle shifts every
// value after it. The fields from secret on have defaults, and a row may stop after log.
struct Case {
  std::string name;
  // Makes the hostile files; what it answers lives until the run is over (a lock, a child).
  std::function<std::shared_ptr<void>(Home&)> prepare;
  Program program = Program::invoke;
  // Command names and their JSON arguments in one flat list. An argument is told from a command by
  // its opening brace.
  std::vector<std::string> args;
  std::vector<std::string> answers;  // a text each answer line holds, in order
  // May hold "{id}", which is known only once prepare has run.
  std::string file;                  // below the app data folder
  After after = After::unchanged;
  std::optional<std::string> set_aside;            // a text the one set-aside copy holds; none: nothing set aside
  std::vector<std::string> log;                    // texts keffa.log holds (the console on a full disk)
  std::string secret = {};                         // what must not leak
  // Prefixes, not whole paths: the set-aside name goes on after "corrupt-", and history.db also
  // covers files SQLite puts beside it, such as history.db-wal.
  std::vector<std::string> secret_may_be_in = {};  // below the home; "<out>": the answers and events
  bool full_disk = false;
};

constexpr const char* kKey = "sk-SECRET-0123456789abcdef";
constexpr const char* kWords = "my private words";

const std::string kStore = "settings_store.json";
// This path and the two below it are relative to the home, the form in which the search for the
// secret names files; kStore is relative to the app data folder, as Case::file is.
const std::string kStoreAside = "data/com.tollmere.vorsaline/settings_store.json.corrupt-";
const std::string kKeyFile = "data/com.tollmere.vorsaline/api_keys.json";
const std::string kHistoryFiles = "data/com.tollmere.vorsaline/history.db";
const std::string kList = "list_interrupted_dictations";
// A setting changed in a run whose store file cannot be used: it applies in memory only.
const std::vector<std::string> kListAndChange = {kList, "change_technical_words_enabled_setting",
                                                 R"({"enabled":false})"};
// The three arguments above are two commands, hence two answers.
const std::vector<std::string> kListedAndChanged = {R"({"status":"ok","data":[]})", R"({"status":"ok","data":null})"};
// Left open at the end: history_case adds the cause, the closing quote and the brace.
const std::string kNoHistory = R"({"status":"error","error":"History is not available in this run: )";

// Cuts the store inside the key, after its first twelve characters (sk-SECRET-01), which leaves
// the string without its closing quote. The same text serves as the expected content of the
// set-aside copy, so the copy has to hold the store unaltered.
std::string cut_store() {
  const std::string full = store_text({{"transcription_api_keys", {{"openai", kKey}}}});
  return full.substr(0, full.find(kKey) + 12);
}

// Only describes the cases; the files are written when a test calls prepare.
std::vector<Case> cases() {
  std::vector<Case> c;
  // The damaged store is moved aside and a new one takes its place, so the copy is the one file
  // where the key may turn up.
  c.push_back({"cut_off_store_holding_a_key",
               [](Home& h) {
                 write(h.at(kStore), cut_store());
                 return nullptr;
               },
               Program::invoke,
               {kList},
               {R"({"status":"ok","data":[]})"},
               kStore,
               After::rewritten,
               cut_store(),
               {"could not be read (parse error at line", "invalid string: missing closing quote); it was moved to"},
               kKey,
               {kStoreAside}});
  // The brackets are balanced, so the text is well-formed and its depth alone is the trouble: a
  // parser that recursed once a bracket could run out of stack. The log line shows it refused past
  // 512 levels, and the run of 5000 brackets is looked for in the copy.
  c.push_back({"store_nested_200000_deep",
               [](Home& h) {
                 write(h.at(kStore), "{\"settings\": " + std::string(200'000, '[') + std::string(200'000, ']') + "}");
                 return nullptr;
               },
               Program::invoke,
               {kList},
               {R"({"status":"ok","data":[]})"},
               kStore,
               After::rewritten,
               std::string(5000, '['),
               {"the document is nested deeper than 512 levels); it was moved to"}});
  // The number 5 stands where a key's text belongs. That entry alone is dropped, and the openai
  // key goes to api_keys.json, the only place it is allowed. The set-aside copy must therefore
  // show the groq entry but not the openai key.
  c.push_back({"legacy_key_beside_a_bad_entry",
               [](Home& h) {
                 write(h.at(kStore), store_text({{"transcription_api_keys", {{"openai", kKey}, {"groq", 5}}}}));
                 return nullptr;
               },
               Program::invoke,
               {kList},
               {R"({"status":"ok","data":[]})"},
               kStore,
               After::rewritten,
               R"("groq": 5)",
               {"Dropping invalid entry 'groq' of settings field 'transcription_api_keys', keeping the others",
                "The stored settings as they were are kept in"},
               kKey,
               {kKeyFile}});
  // The snapshot of a folder is its mode and its listing, so the folder must keep both. The second
  // command shows that a setting can still be changed when there is no file to save it to.
  c.push_back({"store_that_is_a_folder",
               [](Home& h) {
                 write(h.at(kStore) / "keep", "x");
                 return nullptr;
               },
               Program::invoke,
               kListAndChange,
               kListedAndChanged,
               kStore,
               After::unchanged,
               std::nullopt,
               {"cannot be read (", "this run uses the defaults and leaves the file as it is"}});
  // Root can read a file whatever its mode, so the store would not be unreadable; the case is left
  // out of the table when the suite runs as root.
  if (::geteuid() != 0)
    c.push_back({"store_without_read_permission",
                 [](Home& h) {
                   write(h.at(kStore), store_text({{"theme", "dark"}, {"transcription_api_keys", {{"openai", kKey}}}}));
                   ::chmod(h.at(kStore).c_str(), 0);
                   return nullptr;
                 },
                 Program::invoke,
                 kListAndChange,
                 kListedAndChanged,
                 kStore,
                 After::unchanged,
                 std::nullopt,
                 {"Permission denied", "this run uses the defaults and leaves the file as it is"},
                 kKey,
                 {"data/com.tollmere.vorsaline/" + kStore}});
  // The same damaged store as in the first case, but a headless run neither moves nor rewrites it:
  // the file stays as it was and no copy appears. The answers are empty because they are compared
  // for the invoke tool alone.
  c.push_back({"headless_run_on_a_cut_off_store",
               [](Home& h) {
                 write(h.at(kStore), cut_store());
                 return nullptr;
               },
               Program::headless,
               {"--list-models"},
               {},
               kStore,
               After::unchanged,
               std::nullopt,
               {"could not be read (parse error at line", "); this run uses the defaults"},
               kKey,
               {"data/com.tollmere.vorsaline/" + kStore}});

  // The answers' members come in name order.
  const std::string damaged_listing = R"({"damaged":true,"duration_ms":1000,"has_audio":true,"id":"{id}",)"
                                      R"("stage":"recording","started_at":1700000000,"text":null})";
  // The sidecar is made when the case runs: every process of the suite binary registers the cases.
  using Sidecar = std::optional<std::string> (*)();
  // Three sidecars that yield nothing must give the same listing, made from the audio: started_at
  // equals the number the id begins with, and the text is null. The oversized one is 17 << 20 =
  // 17825792 spaces, above the 16777216 named in the log line.
  for (const auto& [what, content, why] :
       {std::tuple<std::string, Sidecar, std::string>{
            "damaged", []() -> std::optional<std::string> { return "{\"id\": \"1700000000-0001\", \"te"; },
            "the sidecar cannot be read: the sidecar is not valid JSON"},
        {"missing", []() -> std::optional<std::string> { return std::nullopt; }, "it has no sidecar"},
        {"too_large", []() -> std::optional<std::string> { return std::string(17u << 20, ' '); },
         "the sidecar cannot be read: {data}/dictation-journal/1700000000-0001.json is larger than 16777216 bytes"}})
    c.push_back({"journal_sidecar_" + what,
                 [content](Home& h) {
                   // content is captured by value, because the list it comes from is gone by the
                   // time prepare runs.
                   journal_entry(h, "1700000000-0001", content());
                   return nullptr;
                 },
                 Program::invoke,
                 {kList, "discard_interrupted_dictation", R"({"id":"{id}"})", kList},
                 {damaged_listing, R"({"status":"ok","data":null})", R"({"status":"ok","data":[]})"},
                 "dictation-journal/1700000000-0001.wav",
                 After::removed,
                 std::nullopt,
                 {"[journal] 1700000000-0001 is listed by its audio alone: " + why}});
  // The listing must show the words of the finished sidecar. Those of the .part file are the
  // secret and are allowed nowhere, not even in the answers, so they must be neither read back nor
  // left on disk.
  c.push_back({"journal_part_file_beside_an_entry",
               [](Home& h) {
                 journal_entry(h, "1700000000-0002", sidecar("1700000000-0002", "first words"));
                 write(h.journal() / "1700000000-0002.json.part", sidecar("1700000000-0002", kWords));
                 return nullptr;
               },
               Program::invoke,
               {kList, "discard_interrupted_dictation", R"({"id":"{id}"})"},
               {R"("text":"first words")", R"({"status":"ok","data":null})"},
               "dictation-journal/1700000000-0002.json.part",
               After::removed,
               std::nullopt,
               {"[journal] removed 1700000000-0002.json.part, left by an unfinished write"},
               kWords});
  // Recovery carries the words into history, so the answers and the database may hold them. The
  // same words are in the sidecar and the .part file; finding them nowhere else shows that both
  // are gone.
  c.push_back({"journal_recovered_with_its_words",
               [](Home& h) {
                 journal_entry(h, "1700000000-0003", sidecar("1700000000-0003", kWords));
                 write(h.journal() / "1700000000-0003.json.part", sidecar("1700000000-0003", kWords));
                 return nullptr;
               },
               Program::invoke,
               {"recover_dictation", R"({"id":"{id}"})", kList},
               {std::string(R"("transcription_text":")") + kWords, R"({"status":"ok","data":[]})"},
               "dictation-journal/1700000000-0003.json",
               After::removed,
               std::nullopt,
               {},
               kWords,
               {kHistoryFiles, "<out>"}});
  c.push_back({"journal_of_a_take_killed_mid_write",
               [](Home& h) -> std::shared_ptr<void> {
                 auto child = dictation_journal::testing::crash_child(h.data());
                 // The child prints the id of its entry first and "ready" second, so the lines
                 // have to be read in this order.
                 if (auto id = child.line()) h.id = *id;
                 EXPECT_EQ(child.line(), "ready");
                 // Gives the child time to go on writing, so the kill may fall at any point of a
                 // write. The case therefore asks only for what must hold at each of them: the
                 // entry is listed under its id and can be discarded.
                 std::this_thread::sleep_for(30ms);
                 child.kill();
                 return nullptr;
               },
               Program::invoke,
               {kList, "discard_interrupted_dictation", R"({"id":"{id}"})", kList},
               {R"("id":"{id}")", R"({"status":"ok","data":null})", R"({"status":"ok","data":[]})"},
               "dictation-journal/{id}.wav",
               After::removed,
               std::nullopt,
               {},
               "word word",
               {"<out>"}});

  // The core starts without history: its commands say why, the journal keeps the take, and the
  // database is left as it was.
  const auto history_case = [&](std::string name, std::function<std::shared_ptr<void>(Home&)> make, std::string cause,
                                bool full_disk = false) {
    // The cause is used twice, in the answer and in the log line, so both must give the same text
    // after the path of the data folder.
    c.push_back({name,
                 [make](Home& h) {
                   // Whatever make returns is handed on, so that a lock it took lasts through the
                   // program's run.
                   auto held = make(h);
                   journal_entry(h, "1700000000-0004", sidecar("1700000000-0004", "first words"));
                   return held;
                 },
                 Program::invoke,
                 {"get_history_entries", R"({"limit":10})", kList, "recover_dictation", R"({"id":"{id}"})"},
                 {kNoHistory + "{data}/" + cause + "\"}", R"("text":"first words")",
                  "history is not available in this run, so the dictation stays in the journal"},
                 "history.db",
                 After::unchanged,
                 std::nullopt,
                 {"Failed to initialize history manager: {data}/" + cause + "; the program runs without history"}});
    // Set after the push because the field stands behind the two for the secret, which keep their
    // defaults here.
    c.back().full_disk = full_disk;
  };
  // 4096 bytes without the header SQLite expects at the start of a database.
  history_case(
      "history_not_a_database",
      [](Home& h) {
        write(h.at("history.db"), std::string(4096, 'x'));
        return nullptr;
      },
      "history.db: file is not a database");
  history_case(
      "history_of_a_newer_version",
      [](Home& h) -> std::shared_ptr<void> {
        history_with_a_take(h);
        // The number has to stay above the count of migrations the program knows; once they reach
        // it, the database is no longer too new and the number must be raised.
        EXPECT_TRUE(SqliteDb::open(h.at("history.db"), 1000).value().exec("PRAGMA user_version = 9"));
        return nullptr;
      },
      "history.db: Attempt to migrate a database with a migration number that is too high");
  history_case(
      "history_that_is_a_folder",
      [](Home& h) {
        write(h.at("history.db") / "keep", "x");
        return nullptr;
      },
      "history.db: unable to open database file");
  history_case(
      "history_locked_by_another_program",
      [](Home& h) -> std::shared_ptr<void> {
        history_with_a_take(h, true);
        // The lock has to belong to another process, and the line "locked" is awaited so that the
        // run cannot start before it is held. The sleep of 120 s outlasts the 60 s that run allows
        // the program. The returned pointer keeps the child until the test resets it.
        auto locker = std::make_shared<testing::LineChild>(
            "/usr/bin/python3", std::vector<std::string>{"-c",
                                                         "import sqlite3, sys, time\n"
                                                         "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                                         "db.execute('BEGIN EXCLUSIVE')\n"
                                                         "print('locked', flush=True)\n"
                                                         "time.sleep(120)\n",
                                                         h.at("history.db").string()});
        EXPECT_EQ(locker->line(), "locked");
        return locker;
      },
      "history.db: database is locked");
  // The history is made before the run and so without the size limit, which applies to the program
  // alone.
  history_case(
      "history_on_a_full_disk",
      [](Home& h) -> std::shared_ptr<void> {
        history_with_a_take(h);
        return nullptr;
      },
      "history.db: disk I/O error", true);

  c.push_back({"history_row_of_the_wrong_type",
               [](Home& h) -> std::shared_ptr<void> {
                 history_with_a_take(h);
                 auto db = SqliteDb::open(h.at("history.db"), 1000).value();
                 // SQLite column types are only a preference, so a blob is stored as the file name
                 // and a word as the timestamp. Such a row must be listed with an empty name and a
                 // timestamp of 0, and can be deleted by its id while the good row stays.
                 EXPECT_TRUE(
                     db.exec("INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
                             "VALUES (x'00', 'noon', 'title', 'odd words')"));
                 return nullptr;
               },
               Program::invoke,
               {"get_history_entries", R"({"limit":10})", "delete_history_entry", R"({"id":2})", "get_history_entries",
                R"({"limit":10})"},
               {R"("file_name":"","id":2,"post_process_prompt":null,"post_process_requested":false,)"
                R"("post_processed_text":null,"saved":false,"target_app_bundle_id":null,"target_app_name":null,)"
                R"("timestamp":0,"title":"title","transcription_text":"odd words")",
                R"({"status":"ok","data":null})", R"("transcription_text":"kept words")"},
               "history.db",
               After::rewritten,
               std::nullopt,
               {"History entry 2 holds a value of the wrong type in file_name, timestamp; it is shown empty there"}});
  return c;
}

// GoogleTest finds this by the argument's namespace; without it, a failure would print the raw
// bytes of the Case.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class HostileHome : public ::testing::TestWithParam<Case> {};

TEST_P(HostileHome, NothingLostNothingLeaked) {
  const Case& c = GetParam();
  Home home;
  auto held = c.prepare(home);
  // Filled in only now, since prepare may just have set the id.
  const fs::path file = home.at(fill_in(c.file, home));
  const std::string before = snapshot(file);
  std::vector<std::string> args;
  for (const auto& a : c.args) args.push_back(fill_in(a, home));
  Outcome result = run(home, c.program, args, c.full_disk);
  // Releases the lock or child that prepare made, now that the program has ended, so that the
  // checks below do not meet it.
  held.reset();
  ASSERT_TRUE(result.code) << result.err;
  EXPECT_EQ(*result.code, 0) << result.err;

  if (c.program == Program::invoke) {
    const auto answers = lines_of(result.out);
    // Each argument that does not open with a brace is a command, and each command prints one
    // line: list, discard with its argument, list are four arguments and three answers.
    const auto commands =
        std::count_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with("{"); });
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(commands)) << result.out;
    // Catches a row with too few or too many expected texts, and keeps the loop below within both
    // lists.
    ASSERT_EQ(c.answers.size(), answers.size());
    for (std::size_t i = 0; i < answers.size(); ++i)
      EXPECT_NE(answers[i].find(fill_in(c.answers[i], home)), std::string::npos)
          << "answer " << i << ": " << answers[i];
  }

  const std::string after = snapshot(file);
  switch (c.after) {
    case After::unchanged:
      EXPECT_EQ(after, before);
      break;
    case After::rewritten:
      EXPECT_NE(after, before);
      break;
    case After::removed:
      EXPECT_EQ(after, "<missing>");
      break;
  }
  // A changed snapshot alone would also fit a store broken in a new way, so the new file must
  // parse and hold a settings record.
  if (c.file == kStore && c.after == After::rewritten) {
    auto stored = read_json_file(file);
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_TRUE(stored->contains("settings"));
  }

  const auto aside = set_aside_copies(home);
  if (c.set_aside) {
    // Must stop the test on failure, because the next line reads the first copy.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_NE(read_file(aside[0], 256u << 20).value().find(*c.set_aside), std::string::npos);
  } else {
    EXPECT_TRUE(aside.empty());
  }

  // A log file that cannot be read counts as empty, so a case that expects log lines fails on each
  // of them.
  const std::string log = c.full_disk ? result.err : read_file(home.log_file()).value_or("");
  for (const auto& line : c.log)
    EXPECT_NE(log.find(fill_in(line, home)), std::string::npos) << line << "\nin:\n" << log;

  // Without a secret there is nothing to search for, and an empty text would be found everywhere.
  if (c.secret.empty()) return;
  auto allowed = [&](const std::string& where) {
    return std::any_of(c.secret_may_be_in.begin(), c.secret_may_be_in.end(),
                       [&](const std::string& prefix) { return where.starts_with(prefix); });
  };
  // The invoke tool prints the page's events on standard error, among the console's log lines.
  std::string events, console;
  // Events are judged together with the answers, so a case that allows "<out>" lets both hold the
  // secret. The remaining console lines must not hold it in any case.
  for (const auto& line : lines_of(result.err)) (line.starts_with(R"({"event":)") ? events : console) += line + "\n";
  EXPECT_TRUE(allowed("<out>") || (result.out + events).find(c.secret) == std::string::npos) << result.out << events;
  EXPECT_EQ(console.find(c.secret), std::string::npos) << console;
  // Walks the whole home, so logs, caches and set-aside copies are searched as well as the file
  // the case is about.
  for (const auto& e :
       fs::recursive_directory_iterator(home.dir.path(), fs::directory_options::skip_permission_denied)) {
    if (!e.is_regular_file()) continue;
    const std::string where = fs::relative(e.path(), home.dir.path()).string();
    auto bytes = read_file(e.path(), 256u << 20);
    const bool holds = bytes && bytes->find(c.secret) != std::string::npos;
    EXPECT_TRUE(!holds || allowed(where)) << "the secret is in " << where;
  }
}

// The row's name becomes part of the test's name, so names must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HostileHome, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// Recordings, the journal, history and the logs are the person's alone.
TEST(HostileHome, FoldersTheProgramMakesArePrivate) {
  Home home;
  // Nothing is prepared, so the folders checked below do not exist until the program makes them,
  // and their modes are its own doing.
  Outcome result = run(home, Program::invoke, {kList}, false);
  ASSERT_EQ(result.code, 0) << result.err;
  for (const fs::path& folder : {home.data(), home.data() / "models", home.journal(), home.data() / "recordings",
                                 home.log_file().parent_path()}) {
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
    // st_mode also holds the file type, so only the permission bits are compared. The match is
    // exact: a folder left at 0755 fails, as others could read it.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

}  // namespace
}  // namespace src_app_hostile_home_test
}  // namespace vorsaline
