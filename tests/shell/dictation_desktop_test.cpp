// The desktop program dictating as a person uses it: the real `vorsaline` with fresh folders and
// the bundled model, a focused text window, speech played through a PulseAudio pipe source. A take
// started and ended by holding Right Alt, by tapping it, by SIGUSR2 and by a second start with
// --toggle-transcription ends as one history row, one recording and the row's words in the window,
// with the clipboard as it was. Escape cancels a take, and is grabbed only while a take runs. A
// microphone that stops sending ends the take by itself, its words on the clipboard, not pasted; a
// silent one ends it as silent. Dictations the last run left behind are finished at the start, and
// a quit during a take keeps it for the next start.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/single_instance.h"
#include "src/dictation_journal.h"
#include "tests/platform/text_sink.h"
#include "tests/shell/key_grab_probe.h"
#include "tests/shell/program.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/src/audio_toolkit/pulse_test_util.h"
#include "tests/support/temp_dir.h"

namespace vorsaline::testing {
namespace shell_dictation_desktop_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Row {
  std::string text;
  std::string file_name;
  bool cancelled = false;
  // A take cancelled while it recorded keeps its recording under a name that says so for good; its
  // flag goes once its words are transcribed.
  bool kept_cancelled() const { return file_name.ends_with("-cancelled.wav"); }
};

// The history rows in order, read straight from the database file.
std::vector<Row> history_rows(const fs::path& db_path) {
  std::vector<Row> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT transcription_text, file_name, cancelled FROM transcription_history ORDER BY id",
                           -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), sqlite3_column_int(st, 2) != 0});
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return rows;
}

std::size_t occurrences(const std::string& text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::size_t count_files(const fs::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

class DictationDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(mic.loaded());
    SF_INFO info{};
    speech = read_s16(fixture_path("speech_16k.wav"), info);
    ASSERT_FALSE(speech.empty());
    // Until the settings window has its models section, a person picks the model once this way.
    const std::string model = program.invoke("set_active_model", R"({"modelId":"vorsaline-small-en"})");
    ASSERT_NE(model.find(R"("status":"ok")"), std::string::npos) << model;
    const std::string microphone =
        program.invoke("set_selected_microphone", "{\"deviceName\":\"" + mic.description() + "\"}");
    ASSERT_NE(microphone.find(R"("status":"ok")"), std::string::npos) << microphone;
    // What the person had on the clipboard; xclip keeps it until another client takes the selection
    // (its output goes nowhere, so the test's own output is not held open by it).
    ASSERT_EQ(std::system("printf %s 'kept on the clipboard' | xclip -i -selection clipboard >/dev/null 2>&1"), 0);

    pid = program.start({}, "vorsaline", root / "program.out");
    ASSERT_GT(pid, 0);
    reap.pid = pid;
    ASSERT_TRUE(program.wait_for_log("keffa-keys shortcuts initialized", 30s)) << program.log();
    // The settings window opens at start; the person then clicks into the window they dictate into.
    ASSERT_TRUE(eventually([] { return !command_output("xdotool search --name '^Vorsaline$'").empty(); }, 30s));
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(sink.activate());
    ASSERT_TRUE(sink.ready());
  }

  fs::path db() const { return program.data() / "history.db"; }
  std::string clipboard() { return command_output("xclip -o -selection clipboard 2>/dev/null"); }

  // One take: the speech plays once the microphone opens, then silence, so the microphone never
  // stops delivering; start once the feed runs, stop after the speech has been heard.
  void take(const std::function<void()>& start, const std::function<void()>& stop) {
    std::vector<std::int16_t> samples = speech;
    samples.resize(speech.size() + 16000 * 20, 0);
    Feeder feeder(mic.fifo(), samples);
    start();
    feeder.wait_until_fed(speech.size() + 8000);
    ASSERT_GE(feeder.fed(), speech.size()) << "the microphone never took the speech\n" << program.log();
    stop();
    const std::size_t before = rows.size();
    ASSERT_TRUE(eventually([&] { return history_rows(db()).size() > before; }, 90s))
        << "no history row\n" << program.log();
    rows = history_rows(db());
    // The paste comes after the row.
    if (!rows.back().kept_cancelled()) sink.wait_for(rows.back().text, 10s);
  }

  // The take's words are in the window, the clipboard is what it was, and the row has its recording.
  void expect_delivered(std::size_t takes) {
    ASSERT_EQ(rows.size(), takes);
    const Row& row = rows.back();
    EXPECT_FALSE(row.cancelled);
    EXPECT_FALSE(row.text.empty());
    EXPECT_EQ(sink.text(), row.text) << program.log();
    EXPECT_TRUE(fs::exists(program.data() / "recordings" / row.file_name));
    EXPECT_EQ(count_files(program.data() / "recordings"), takes);
    // The words stay on the clipboard until the window has read them (up to 8 s when it goes on
    // reading), then the old clipboard goes back.
    EXPECT_TRUE(eventually([&] { return clipboard() == "kept on the clipboard"; }, 15s))
        << "take " << takes << ": " << clipboard() << "\n"
        << program.log();
    sink.clear();
  }

  void key(const std::string& action) { ASSERT_EQ(std::system(("xdotool " + action).c_str()), 0) << action; }

  TempDir root;
  Program program{root.path()};
  PipeSource mic{"take", 16000, 1, "TakeMic"};
  std::vector<std::int16_t> speech;
  pid_t pid = -1;
  Reap reap{-1};
  TextSink sink;
  std::vector<Row> rows;
};

TEST_F(DictationDesktop, HoldingRightAltTapsTogglesSignalsAndSecondStartsEachDictateOneTake) {
  // Held for the whole take.
  take([&] { key("keydown Alt_R"); }, [&] { key("keyup Alt_R"); });
  expect_delivered(1);

  // Tapped: a short press starts a take that the next tap ends.
  take([&] { key("key Alt_R"); }, [&] { key("key Alt_R"); });
  expect_delivered(2);

  // SIGUSR2 toggles the plain dictation.
  take([&] { ASSERT_EQ(::kill(pid, SIGUSR2), 0); }, [&] { ASSERT_EQ(::kill(pid, SIGUSR2), 0); });
  expect_delivered(3);

  // A second start hands its toggle over and ends at once.
  const auto toggle = [&] {
    pid_t second = program.start({"--toggle-transcription"}, "vorsaline", root / "second.out");
    ASSERT_EQ(wait_exit(second, 15s), 0) << read_file(root / "second.out").value_or("");
  };
  take(toggle, toggle);
  expect_delivered(4);
}

TEST_F(DictationDesktop, EscapeCancelsATakeAndIsGrabbedOnlyWhileOneRuns) {
  EXPECT_TRUE(key_is_free("Escape")) << "no take runs: Escape belongs to the other applications";
  take(
      [&] {
        key("key Alt_R");
        ASSERT_TRUE(eventually([] { return !key_is_free("Escape"); }, 10s)) << "Escape is not grabbed during the take";
      },
      [&] {
        // A take that has run ten seconds (a slow machine can take that long to play the speech)
        // asks for a second press before it is thrown away; a later press arms it again.
        constexpr std::string_view kArmed = "[cancel-guard] one press on a long take";
        for (int press = 0; press < 3; ++press) {
          const std::size_t armed = occurrences(program.log(), kArmed);
          key("key Escape");
          const bool asked = eventually(
              [&] { return occurrences(program.log(), kArmed) > armed || !history_rows(db()).empty(); }, 30s);
          if (!asked || !history_rows(db()).empty()) break;
        }
      });
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows.back().kept_cancelled()) << "a cancelled take of half a second or more is kept, marked cancelled";
  EXPECT_TRUE(program.wait_for_log("Saved history entry with id 1 (cancelled take, kept)", 10s)) << program.log();
  EXPECT_TRUE(fs::exists(program.data() / "recordings" / rows.back().file_name));
  // Its words are transcribed in the background into the row, which then is an ordinary entry.
  ASSERT_TRUE(program.wait_for_log("[cancelled-take] history 1 transcribed on its own", 60s)) << program.log();
  rows = history_rows(db());
  EXPECT_FALSE(rows.back().cancelled);
  EXPECT_FALSE(rows.back().text.empty());
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sink.text(), "") << "a cancelled take pastes nothing";
  EXPECT_TRUE(eventually([] { return key_is_free("Escape"); }, 10s)) << "Escape stays grabbed after the take";
  EXPECT_EQ(clipboard(), "kept on the clipboard");
}

TEST_F(DictationDesktop, AMicrophoneThatStopsSendingEndsTheTakeAndItsWordsGoToTheClipboardNotTheWindow) {
  ASSERT_EQ(::kill(pid, SIGUSR2), 0);
  ASSERT_TRUE(program.wait_for_log("Recording requested for binding transcribe", 60s)) << program.log();
  std::chrono::steady_clock::duration gap{};
  {
    // The speech once the take records, then the writer stops: the source sends nothing more. The
    // take's end is timed from the last write into the pipe to the program's line that ends it (its
    // log file is written line by line, unbuffered).
    Feeder feeder(mic.fifo(), speech);
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (program.log().find("[interruption] MicLost during a dictation") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(10ms);
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_LT(ended, give_up) << program.log();
    ASSERT_TRUE(feeder.finished()) << "the take ended while the speech still played\n" << program.log();
    gap = ended - feeder.last_write();
  }
  const double seconds = std::chrono::duration<double>(gap).count();
  EXPECT_GE(seconds, 2.0) << "the take ended before the microphone had been quiet for 2 s";
  EXPECT_LE(seconds, 2.8) << "the take ended late";
  const std::string log = program.log();
  EXPECT_NE(log.find("[interruption] watching " + mic.description() + " (Virtual)"), std::string::npos)
      << "a pipe source is the sound server's own";
  ASSERT_TRUE(eventually([&] { return !history_rows(db()).empty(); }, 90s)) << "no history row\n" << program.log();
  rows = history_rows(db());
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_FALSE(rows[0].text.empty());
  EXPECT_TRUE(fs::exists(program.data() / "recordings" / rows[0].file_name));
  EXPECT_TRUE(eventually([&] { return clipboard() == rows[0].text; }, 15s)) << clipboard() << "\n" << program.log();
  EXPECT_TRUE(program.wait_for_log("[overlay] notice 'interrupted' for 9s", 10s)) << program.log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sink.text(), "") << "an interrupted take is never pasted";
}

// A take on a microphone that sends only exact zeros: the monitor of an output nothing plays to,
// made the default input for this test.
TEST(MicrophoneWatchDesktop, ASilentMonitorAsTheMicrophoneEndsTheTakeAsSilent) {
  NullSinkLock lock;
  const auto sink_module = pactl("load-module module-null-sink sink_name=vt_quiet sink_properties=device.description=Quiet");
  ASSERT_TRUE(sink_module);
  const auto previous = pactl("get-default-source");
  ASSERT_TRUE(previous);
  ASSERT_TRUE(pactl("set-default-source vt_quiet.monitor"));
  struct Restore {
    std::string source, module;
    ~Restore() {
      pactl("set-default-source " + source);
      pactl("unload-module " + module);
    }
  } restore{*previous, *sink_module};

  TempDir root;
  Program program(root.path());
  const std::string model = program.invoke("set_active_model", R"({"modelId":"vorsaline-small-en"})");
  ASSERT_NE(model.find(R"("status":"ok")"), std::string::npos) << model;
  const pid_t pid = program.start({}, "vorsaline", root.path() / "program.out");
  ASSERT_GT(pid, 0);
  Reap reap{pid};
  ASSERT_TRUE(program.wait_for_log("keffa-keys shortcuts initialized", 30s)) << program.log();
  // The signals are taken once the window is up, as in the takes above.
  ASSERT_TRUE(eventually([] { return !command_output("xdotool search --name '^Vorsaline$'").empty(); }, 30s));
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(pid, SIGUSR2), 0);
  ASSERT_TRUE(program.wait_for_log("[interruption] MicSilent during a dictation", 30s)) << program.log();
  EXPECT_TRUE(program.wait_for_log("[overlay] notice 'mic_silent' for 9s", 30s)) << program.log();
  const std::string log = program.log();
  EXPECT_NE(log.find("[interruption] watching none (Virtual): silent after 3.000s"), std::string::npos) << log;
  EXPECT_EQ(log.find("dictation-interrupted"), std::string::npos);
  EXPECT_TRUE(history_rows(program.data() / "history.db").empty()) << "nothing was heard, so nothing is kept";
}

// A dictation the last run left `age` ago, its words known.
std::string seed_journal(const fs::path& data, std::chrono::seconds age, const std::string& words) {
  const fs::path dir = data / dictation_journal::kFolderName;
  fs::create_directories(dir);
  const std::int64_t started_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() -
      age.count();
  const std::string id = dictation_journal::make_entry_id(started_at, std::nullopt);
  fs::copy_file(fixture_path("speech_16k.wav"), dir / (id + ".wav"));
  EXPECT_TRUE(dictation_journal::Sidecar::write(dir / (id + ".json"),
                                                {id, started_at, dictation_journal::Stage::finishing, words}));
  return id;
}

TEST(InterruptedDictationsDesktop, TheLastRunsRecentDictationIsFinishedAtStartAndAQuitKeepsTheTakeForTheNext) {
  TempDir root;
  Program program(root.path());
  PipeSource mic{"quit", 16000, 1, "QuitMic"};
  ASSERT_TRUE(mic.loaded());
  const std::string model = program.invoke("set_active_model", R"({"modelId":"vorsaline-small-en"})");
  ASSERT_NE(model.find(R"("status":"ok")"), std::string::npos) << model;
  const std::string microphone =
      program.invoke("set_selected_microphone", "{\"deviceName\":\"" + mic.description() + "\"}");
  ASSERT_NE(microphone.find(R"("status":"ok")"), std::string::npos) << microphone;
  seed_journal(program.data(), std::chrono::minutes(5), "first words");
  const std::string old = seed_journal(program.data(), std::chrono::minutes(20), "old words");
  const fs::path db = program.data() / "history.db";

  pid_t pid = program.start({}, "vorsaline", root.path() / "first.out");
  ASSERT_GT(pid, 0);
  Reap reap{pid};
  ASSERT_TRUE(program.wait_for_log("[interruption] 1 dictation(s) were cut off within the last 15 min; finishing them",
                                   30s))
      << program.log();
  ASSERT_TRUE(eventually([&] { return !history_rows(db).empty(); }, 30s)) << program.log();
  auto rows = history_rows(db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "first words");
  EXPECT_TRUE(fs::exists(program.data() / "recordings" / rows[0].file_name));
  const std::string listed = program.invoke("list_interrupted_dictations");
  EXPECT_NE(listed.find(old), std::string::npos) << listed;
  EXPECT_EQ(occurrences(listed, "\"id\""), 1u) << listed;

  // A take is running when the quit comes; the signal and the exit request both note it. The start's
  // own finishing sounded the alert once already.
  const auto alerts = [](const std::string& log) {
    return occurrences(log, "[alert] interrupted alert") + occurrences(log, "The interrupted alert");
  };
  ASSERT_TRUE(eventually([&] { return alerts(program.log()) == 1; }, 30s)) << program.log();
  const std::size_t before_quit = program.log().size();
  SF_INFO info{};
  auto speech = read_s16(fixture_path("speech_16k.wav"), info);
  speech.resize(speech.size() + 16000 * 20, 0);
  ASSERT_EQ(::kill(pid, SIGUSR2), 0);
  ASSERT_TRUE(program.wait_for_log("Recording requested for binding transcribe", 60s)) << program.log();
  {
    Feeder feeder(mic.fifo(), speech);
    feeder.wait_until_fed(16000 * 3);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    ASSERT_TRUE(wait_exit(pid, 30s)) << program.log();
  }
  const std::string quit_log = program.log().substr(before_quit);
  EXPECT_EQ(occurrences(quit_log, "[interruption] quitting during a dictation; the journal keeps the audio"), 1u);
  EXPECT_EQ(alerts(quit_log), 1u) << quit_log;
  std::vector<dictation_journal::Sidecar> cut;
  for (const auto& entry : fs::directory_iterator(program.data() / dictation_journal::kFolderName))
    if (entry.path().extension() == ".json" && entry.path().stem() != old)
      if (auto sidecar = dictation_journal::Sidecar::read(entry.path())) cut.push_back(*sidecar);
  ASSERT_EQ(cut.size(), 1u) << "the take the quit cut off stays in the journal";
  EXPECT_EQ(cut[0].stage, dictation_journal::Stage::transcribing);
  EXPECT_GE(dictation_journal::wav_duration_ms(program.data() / dictation_journal::kFolderName / (cut[0].id + ".wav"))
                .value_or(0),
            2000u);

  // The next start finishes it.
  pid = program.start({}, "vorsaline", root.path() / "second.out");
  ASSERT_GT(pid, 0);
  reap.pid = pid;
  ASSERT_TRUE(eventually([&] { return history_rows(db).size() == 2; }, 90s)) << program.log();
  EXPECT_FALSE(history_rows(db)[1].text.empty());
}

TEST(DictationRequests, AToggleForNoRunningInstanceOrOneThatRefusesEndsWithAnError) {
  TempDir root;
  Program program(root.path());
  // Nobody runs: the request reaches nothing and starts nothing.
  pid_t lone = program.start({"--toggle-transcription"}, "vorsaline", root / "lone.out");
  ASSERT_GT(lone, 0);
  Reap reap{lone};
  EXPECT_EQ(wait_exit(lone, 15s), 1);
  EXPECT_NE(read_file(root / "lone.out").value_or("").find("error: Vorsaline is not running"), std::string::npos)
      << read_file(root / "lone.out").value_or("");

  // An instance that cannot carry the request out says why, and the second start passes it on.
  auto listener = platform::acquire_single_instance(root / "run" / "vorsaline", {}, [](platform::InstanceRequest) -> Status {
    return fail("TranscriptionCoordinator not initialized");
  });
  ASSERT_TRUE(listener) << listener.error();
  pid_t refused = program.start({"--toggle-transcription"}, "vorsaline", root / "refused.out");
  ASSERT_GT(refused, 0);
  Reap reap_refused{refused};
  EXPECT_EQ(wait_exit(refused, 15s), 1);
  EXPECT_NE(read_file(root / "refused.out").value_or("").find("TranscriptionCoordinator not initialized"),
            std::string::npos)
      << read_file(root / "refused.out").value_or("");
}

}  // namespace
}  // namespace shell_dictation_desktop_test
}  // namespace vorsaline::testing
