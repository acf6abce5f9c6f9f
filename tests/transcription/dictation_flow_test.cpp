// A take driven the way the coordinator drives it: the transcribe action's start, audio from the
// fake microphone, its stop, and the take's transcription task to the paste. What must hold on
// every path: one history row per kept take, its recording on disk, the journal entry closed only
// once the audio lives elsewhere, the paste asked exactly once, and the pipeline drained.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/actions/action_table.h"
#include "src/actions/cancelled_take.h"
#include "src/actions/transcribe_action.h"
#include "src/audio_toolkit/audio/utils.h"
#include "src/base/file_util.h"
#include "src/transcription_coordinator.h"
#include "tests/transcription/flow_host.h"

namespace flow_test {
namespace transcription_dictation_flow_test {
namespace {

namespace fs = std::filesystem;
using vorsaline::testing::FakeFeeder;
using vorsaline::testing::LogRecorder;
using transcription_test::test_signal_sample;

// Runs takes on a fake microphone and checks what each outcome leaves in history, the recordings
// folder, the journal, the pastes and the host's events. Take::dictate presses, waits for a number
// of samples, runs an optional hook, releases and waits for idle; rows, files_in and has_event
// then read the results. Tests arrange a failure, a cancel or a setting on a fresh FlowHost before
// the take, or from the hook while it is still recording. Work that goes on in threads of its own
// after a cancel is polled for with a bounded loop. CoordinatedApp puts the real coordinator and
// action table in front of the same host for takes started by toggle presses.
struct Take {
  explicit Take(FlowHost& host) : host(host), feeder(host.audio_host, test_signal_sample, 160) {}
  // Press, `seconds` of audio, release; returns once the take's task has run.
  void dictate(double seconds, const std::function<void()>& before_stop = {}) {
    actions::transcribe_start(host, "transcribe", "ctrl+space");
    // A fatal assertion leaves only this function, so after a refused start the calling test goes
    // on to its own checks.
    ASSERT_TRUE(host.recording_manager()->is_recording());
    // Seconds become samples at 16 kHz: 1.5 gives 24000. The feeder may have delivered more by the
    // time the stop runs, so tests treat this as a lower bound.
    feeder.wait_for(static_cast<std::uint64_t>(seconds * 16000));
    // The hook runs between the last awaited sample and the release, so a cancel made here lands
    // while the take is still recording.
    if (before_stop) before_stop();
    // The release is sent even if the hook has cancelled the take, just as a user still lets go of
    // the key.
    actions::transcribe_stop(host, "transcribe", "ctrl+space", false, false);
    host.wait_idle();
  }
  // Held by reference, so the FlowHost has to be declared before the Take and outlive it.
  FlowHost& host;
  FakeFeeder feeder;
};

// Collects the rows with ids 1 to 19 in ascending order and skips gaps. A failed read counts as a
// missing row, so a broken database gives an empty list and not a test error.
std::vector<HistoryEntry> rows(FlowHost& host) {
  std::vector<HistoryEntry> out;
  for (std::int64_t id = 1; id < 20; ++id)
    if (auto e = host.history_manager()->get_entry_by_id(id); e && *e) out.push_back(**e);
  return out;
}

std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // With the error code overload, a folder that cannot be opened yields an empty list where the
  // plain constructor would throw.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path());
  return out;
}

// Compares names only; tests that care about a payload read host.events() themselves.
bool has_event(FlowHost& host, std::string_view name) {
  for (const auto& [n, p] : host.events())
    if (n == name) return true;
  return false;
}

TEST(DictationFlow, ATakeEndsAsOneHistoryRowOneRecordingAndOnePaste) {
  FlowHost host;
  ASSERT_TRUE(host.harness.load("parakeet-a"));
  LogRecorder log;
  Take take(host);
  take.dictate(1.5);

  auto saved = rows(host);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_FALSE(saved[0].cancelled);
  EXPECT_EQ(saved[0].target_app_bundle_id, std::optional<std::string>("org.gnome.gedit"));
  const fs::path recording = host.history_manager()->recordings_dir() / saved[0].file_name;
  auto samples = audio_toolkit::audio::utils::read_wav_samples(recording);
  ASSERT_TRUE(samples) << samples.error();
  // 1.5 s at 16 kHz are 24000 samples; the recording may be longer because the microphone keeps
  // running until the stop.
  EXPECT_GE(samples->size(), 24000u);
  // The mask is compared for equality, so a single permission bit for group or others fails the
  // test, as does a missing owner bit.
  EXPECT_EQ((fs::status(recording).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);

  EXPECT_TRUE(files_in(host.journal()->dir()).empty()) << "history holds the take, so the journal entry is gone";
  // The test model's random weights still emit tokens for this signal.
  ASSERT_FALSE(saved[0].transcription_text.empty());
  EXPECT_EQ(host.pastes(), std::vector<std::string>{saved[0].transcription_text});
  EXPECT_TRUE(log.has_containing("Text pasted successfully in "));
  EXPECT_EQ(host.drained.load(), 1);
  // The full sequence is pinned: a skipped, repeated or reordered tray state fails here, while for
  // the overlay only the first state is checked.
  EXPECT_EQ(host.trays(), (std::vector<actions::TrayState>{actions::TrayState::recording,
                                                           actions::TrayState::transcribing, actions::TrayState::idle}));
  EXPECT_EQ(host.overlays().front(), "recording");
  EXPECT_EQ(host.ready_events.load(), 1);
  EXPECT_EQ(host.secure_starts.load(), 1);
  EXPECT_EQ(host.secure_resets.load(), 1);
  EXPECT_EQ(host.cancel_registrations.load(), 1) << "the cancel key (a bare Escape) is held for the take only";
  // This check has meaning only because the text was asserted to be non-empty above: an empty text
  // is contained in every line.
  EXPECT_FALSE(log.has_containing(saved[0].transcription_text)) << "a take's words never reach the log";
  EXPECT_TRUE(log.has_containing("Transcription completed in"));
}

TEST(DictationFlow, AStartTheRecorderRefusesIsReportedAndLeavesNothingBehind) {
  FlowHost host;
  // Makes the fake host fail when the input stream is built; the error text then travels through
  // the classification into the event's error_type and detail.
  host.audio_host->fail_build("No input device found");
  actions::transcribe_start(host, "transcribe", "ctrl+space");
  EXPECT_FALSE(host.recording_manager()->is_recording());
  auto events = host.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "recording-error");
  EXPECT_EQ(events[0].second.at("error_type"), "no_input_device");
  // Searched for and not compared, so the recorder may wrap the message in words of its own.
  EXPECT_NE(events[0].second.at("detail").get<std::string>().find("No input device found"), std::string::npos);
  // Only the last tray and overlay states are checked, since a start may show recording before it
  // learns of the failure.
  EXPECT_EQ(host.trays().back(), actions::TrayState::idle);
  EXPECT_EQ(host.overlays().back(), "hidden");
  EXPECT_TRUE(files_in(host.journal()->dir()).empty());
}

TEST(DictationFlow, AFailedStartLeavesAnEarlierTakesKeptJournalEntryAlone) {
  FlowHost host;
  ASSERT_TRUE(host.harness.load("parakeet-a"));
  // Only the feeder is used here. dictate would run start and stop as one unit, and the second
  // start has to fall between them.
  Take take(host);
  actions::transcribe_start(host, "transcribe", "ctrl+space");
  // Half a second of audio, so the running take has something to keep when the second start fails.
  take.feeder.wait_for(8000);
  ASSERT_TRUE(host.journal()->current_id());
  // A second start while recording fails with "Already recording".
  actions::transcribe_start(host, "transcribe", "ctrl+space");
  auto events = host.events();
  ASSERT_FALSE(events.empty());
  // The refusal is the newest event, and its text has no class of its own, so the type is
  // "unknown".
  EXPECT_EQ(events.back().second, (Json{{"error_type", "unknown"}, {"detail", "Already recording"}}));
  EXPECT_TRUE(host.journal()->current_id()) << "the running take's entry stays open";
  actions::transcribe_stop(host, "transcribe", "ctrl+space", false, false);
  host.wait_idle();
  // The refused start must not have spoiled the running take, which still ends as one ordinary
  // row.
  EXPECT_EQ(rows(host).size(), 1u);
}

TEST(DictationFlow, ErrorsKeepTheTakesAudioInHistoryOrInTheJournal) {
  struct Case {
    const char* what;
    // Runs after the model is loaded and before the take starts, so the damage meets a host that
    // was set up normally.
    std::function<void(FlowHost&)> arrange;
    bool load_model;
    // The number of history rows expected after the take. It is independent of the journal: a row
    // can be saved while the audio stays in the journal.
    std::size_t rows;
    bool journal_keeps_audio;
    bool transcription_error;
  };
  const Case cases[] = {
      {"model missing: a failed row names the recording", [](FlowHost& h) {
         // With no such model the transcription fails, but the recording has already been made, so
         // a row still points to it and the journal entry can close.
         h.harness.settings->change([](settings::AppSettings& s) { s.selected_model = "no-such-model"; });
       }, false, 1, false, true},
      // (Permissions would not stop a test that runs as root: the files are replaced instead.)
      {"history cannot be written: the journal keeps the take", [](FlowHost& h) {
         // Overwrites the database file with 4096 bytes that are no database, so the row cannot be
         // saved and rows() finds nothing.
         ASSERT_TRUE(vorsaline::write_file_atomic(h.history_manager()->db_path(), std::string(4096, 'x')));
       }, true, 0, true, false},
      {"recording cannot be written: the row is saved, the journal keeps the audio", [](FlowHost& h) {
         // The folder has to go first so that a plain file can take its path; after that no
         // recording can be created below it.
         fs::remove_all(h.history_manager()->recordings_dir());
         ASSERT_TRUE(vorsaline::write_file_atomic(h.history_manager()->recordings_dir(), "not a folder"));
       }, true, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh host for each case, because the counters and row ids checked below start with it and
    // the arranged damage must not carry over.
    FlowHost host;
    if (c.load_model) {
      ASSERT_TRUE(host.harness.load("parakeet-a"));
    }
    c.arrange(host);
    Take take(host);
    take.dictate(1.2);
    EXPECT_EQ(rows(host).size(), c.rows);
    EXPECT_EQ(has_event(host, "transcription-error"), c.transcription_error);
    EXPECT_EQ(host.journal()->list_interrupted().size(), c.journal_keeps_audio ? 1u : 0u);
    // If the journal no longer has the audio, it must be somewhere else: exactly one row, whose
    // file exists on disk.
    if (!c.journal_keeps_audio) {
      ASSERT_EQ(rows(host).size(), 1u);
      EXPECT_TRUE(fs::exists(host.history_manager()->recordings_dir() / rows(host)[0].file_name));
    }
    if (c.transcription_error) {
      EXPECT_TRUE(host.pastes().empty());
    }
    // The drain has to be reported after a failure as well; the coordinator relies on it before it
    // lets another take begin.
    EXPECT_EQ(host.drained.load(), 1);
    EXPECT_EQ(host.trays().back(), actions::TrayState::idle);
  }
}

TEST(DictationFlow, ACancelAtEachStageKeepsALongTakeAsCancelled) {
  struct Case {
    const char* what;
    // Holds the stop open long enough for a cancel to land inside it: the canceller waits 150 ms
    // of the 400 ms.
    std::uint64_t extra_buffer_ms;
    bool cancel_while_recording;  // the cancel key before the release
    bool cancel_in_stop;          // during the extra recording buffer
    bool cancel_in_text_stage;    // after the transcription
  };
  const Case cases[] = {
      {"cancel while recording", 0, true, false, false},
      {"cancel during the stop", 400, false, true, false},
      {"cancel after the transcription", 0, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FlowHost host;
    ASSERT_TRUE(host.harness.load("parakeet-a"));
    // Without the background transcription, which would clear the flag.
    host.harness.settings->change([&](settings::AppSettings& s) {
      s.extra_recording_buffer_ms = c.extra_buffer_ms;
      s.transcribe_cancelled_takes = false;
    });
    auto rm = host.recording_manager();
    // The frontmost application is asked for once the transcription is done, so this callback
    // serves as the way into the text stage.
    if (c.cancel_in_text_stage) host.on_frontmost_app = [rm] { rm->cancel_recording(); };
    // Declared outside the hook so that it can be joined after dictate returns; in the two cases
    // that start no thread it is not joinable.
    std::thread canceller;
    Take take(host);
    take.dictate(1.0, [&] {
      if (c.cancel_while_recording) rm->cancel_recording();
      // The thread starts just before the release and sleeps, so its cancel comes after the stop
      // has begun. Cancelling directly here would repeat the first case.
      if (c.cancel_in_stop) canceller = std::thread([rm] {
        std::this_thread::sleep_for(150ms);
        rm->cancel_recording();
      });
    });
    if (canceller.joinable()) canceller.join();
    // keep_cancelled_take runs on a thread of its own.
    for (int i = 0; i < 500 && rows(host).empty(); ++i) std::this_thread::sleep_for(10ms);
    auto saved = rows(host);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].cancelled);
    EXPECT_TRUE(fs::exists(host.history_manager()->recordings_dir() / saved[0].file_name));
    EXPECT_TRUE(host.pastes().empty());
    EXPECT_EQ(host.drained.load(), 1);
    // The "-cancelled" file name is required only when the cancel came before the release; the
    // later stages are not held to it.
    if (c.cancel_while_recording) {
      EXPECT_NE(saved[0].file_name.find("-cancelled"), std::string::npos) << saved[0].file_name;
    }
    // The journal entry may be removed a little after the row becomes visible, so this gets a wait
    // of its own of up to 2 s.
    for (int i = 0; i < 200 && !files_in(host.journal()->dir()).empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(files_in(host.journal()->dir()).empty()) << "history holds the take";
    EXPECT_EQ(host.last_kept_cancelled_take().load(), saved[0].id);
  }
}

TEST(DictationFlow, AKeptCancelledTakeGetsItsWordsInTheBackgroundWhenTheSettingSaysSo) {
  for (const bool transcribe : {true, false}) {
    SCOPED_TRACE(transcribe);
    FlowHost host;
    ASSERT_TRUE(host.harness.load("parakeet-a"));
    host.harness.settings->change([&](settings::AppSettings& s) { s.transcribe_cancelled_takes = transcribe; });
    LogRecorder log;
    auto rm = host.recording_manager();
    Take take(host);
    // 2.2 s are 35200 samples; the cancel follows while the recorder is still running.
    take.dictate(2.2, [&] { rm->cancel_recording(); });
    // keep_cancelled_take runs on a thread of its own, and starts the background run from there.
    for (int i = 0; i < 500 && !log.has_containing("[cancelled-take] kept a cancelled take"); ++i)
      std::this_thread::sleep_for(10ms);
    // The `transcribe` condition ends the loop at once when the setting is off; otherwise that
    // case would wait the full 5 s for a line that is not expected.
    for (int i = 0; i < 500 && transcribe && !log.has_containing("transcribed on its own"); ++i)
      std::this_thread::sleep_for(10ms);
    // The notice is awaited separately, since the log lines do not show that it has been posted.
    for (int i = 0; i < 500 && host.notices().empty(); ++i) std::this_thread::sleep_for(10ms);
    host.wait_idle();
    auto saved = rows(host);
    ASSERT_EQ(saved.size(), 1u);
    ASSERT_FALSE(host.notices().empty());
    EXPECT_EQ(host.notices().back().code, transcribe ? "cancelled_kept_words" : "cancelled_kept");
    // Getting its words turns the row into an ordinary one: with the setting on the cancelled mark
    // is gone and the text filled, with it off the mark stays and the text is empty.
    EXPECT_EQ(saved[0].cancelled, !transcribe);
    EXPECT_EQ(saved[0].transcription_text.empty(), !transcribe);
    // The words wait in history: nothing is pasted or copied.
    EXPECT_TRUE(host.pastes().empty());
    EXPECT_TRUE(host.clipboard_writes().empty());
    if (transcribe) {
      EXPECT_TRUE(log.has_containing(fmt::format("[cancelled-take] history {} transcribed on its own (", saved[0].id)));
    }
  }
}

TEST(DictationFlow, ATakeCancelledAfterCaptureIsTranscribedInTheBackgroundOnlyWhenItHasNoWords) {
  struct Case {
    const char* name;
    // Distinguishes no text at all from a text that may be blank; both lead to a background run
    // when the setting is on.
    std::optional<std::string> words;
    bool setting;
    bool background;
  };
  const Case cases[] = {
      {"no words, the setting on", std::nullopt, true, true},
      {"words made only of spaces count as none", "  ", true, true},
      {"words, the setting on", "the words so far", true, false},
      {"no words, the setting off", std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowHost host;
    ASSERT_TRUE(host.harness.load("parakeet-a"));
    host.harness.settings->change([&](settings::AppSettings& s) { s.transcribe_cancelled_takes = c.setting; });
    LogRecorder log;
    // The take's journal entry and its recording, as the transcription task has them by then.
    auto journal = host.journal();
    // Builds by hand the state a finished capture leaves behind, so keep_after_capture can be
    // called directly without a recorder or a cancel timed against one.
    journal->begin(std::chrono::steady_clock::now());
    const auto audio = transcription_test::test_signal(1.5);
    journal->append_samples(audio);
    journal->flush_current();
    // Reserving yields only the name to use; the samples are written under it by the save below,
    // before the take is handed over.
    auto name = host.history_manager()->reserve_recording_file(1700000000, false);
    ASSERT_TRUE(name) << name.error();
    ASSERT_TRUE(audio_toolkit::audio::utils::save_wav_file(host.history_manager()->recordings_dir() / *name, audio));

    cancelled_take::keep_after_capture(host, *journal, *name, c.words, true);
    host.wait_idle();
    auto saved = rows(host);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(host.last_kept_cancelled_take().load(), saved[0].id);
    EXPECT_TRUE(files_in(journal->dir()).empty()) << "history holds the take and its recording";
    // Either outcome line counts, so `ran` says that a background run was attempted. Whether it
    // produced words is checked separately through the row.
    const bool ran = log.has_containing(fmt::format("[cancelled-take] history {} transcribed on its own (", saved[0].id)) ||
                     log.has_containing(fmt::format("[cancelled-take] history {} not transcribed", saved[0].id));
    EXPECT_EQ(ran, c.background);
    EXPECT_EQ(saved[0].cancelled, !c.background);
    if (c.background) {
      EXPECT_FALSE(saved[0].transcription_text.empty());
    } else {
      // Without a run the row keeps exactly the words handed in, and missing words are stored as
      // an empty text.
      EXPECT_EQ(saved[0].transcription_text, c.words.value_or(""));
    }
    // Nothing is pasted or copied.
    EXPECT_TRUE(host.pastes().empty());
    EXPECT_TRUE(host.clipboard_writes().empty());
  }
}

TEST(DictationFlow, ATakeThatCannotReachTheMainThreadIsRescuedToTheClipboard) {
  FlowHost host;
  ASSERT_TRUE(host.harness.load("parakeet-a"));
  // Makes the host turn down jobs for the main thread, where the paste would run. The
  // transcription is unaffected, so the row still gets its text.
  host.refuse_main = true;
  LogRecorder log;
  Take take(host);
  take.dictate(1.5);
  auto saved = rows(host);
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_FALSE(saved[0].transcription_text.empty());
  EXPECT_TRUE(log.has_containing("Failed to run paste on main thread: "));
  ASSERT_EQ(host.rescues().size(), 1u);
  // The rescue must carry the same words as history, so nothing is lost when the paste cannot be
  // made.
  EXPECT_EQ(host.rescues()[0].first, saved[0].transcription_text);
  EXPECT_EQ(host.rescues()[0].second, paste_rescue::RescueReason::failed);
  EXPECT_EQ(host.drained.load(), 1);
}

// The application as the coordinator and the action table see it, over the flow's host.
class CoordinatedApp final : public shortcut::ShortcutHost,
                             public transcription_coordinator::CoordinatorEnv,
                             public actions::ActionServices {
 public:
  // The coordinator gets *this while the constructor runs. That works because the members,
  // actions_ included, are initialised before this body. The drain callback is set last, when
  // there is a coordinator to notify.
  explicit CoordinatedApp(FlowHost& host) : host_(host) {
    coordinator_ = transcription_coordinator::TranscriptionCoordinator::start(*this, system_clock());
    host_.on_drained = [this] { coordinator_->notify_pipeline_drained(); };
  }
  // The callback is cleared first so that a late drain cannot reach a coordinator that is gone.
  // The coordinator is then destroyed while host_ and actions_, which it reaches through this
  // object, still exist.
  ~CoordinatedApp() override {
    host_.on_drained = {};
    coordinator_.reset();
  }
  // ShortcutHost
  settings::AppSettings shortcut_settings() override { return host_.settings(); }
  shortcut::TranscriptionCoordinator* coordinator() override { return coordinator_.get(); }
  shortcut::ShortcutAction* action(std::string_view id) override { return actions::find_action(actions_, id); }
  bool is_recording() override { return host_.recording_manager()->is_recording(); }
  bool overlay_available() override { return false; }
  bool post_to_main_thread(std::function<void()> job) override { return host_.post_to_main_thread(std::move(job)); }
  void emit_cancel_armed(const std::string&) override {}
  shortcut::CancelGuard& cancel_guard() override { return host_.cancel_guard(); }
  const Clock& clock() override { return system_clock(); }
  std::atomic<std::uint64_t>& modifier_chord_count() override { return host_.chords; }
  // CoordinatorEnv
  shortcut::ShortcutHost& app() override { return *this; }
  std::uint64_t current_take() override { return host_.recording_manager()->current_take_id(); }
  bool overlay_enabled() override { return false; }
  void post_hands_free() override {}
  void cancel_current_operation() override {}
  transcription_coordinator::SharedPressTimeline& press_timeline() override { return host_.press_timeline(); }
  // ActionServices
  void transcribe_start(shortcut::ShortcutHost&, std::string_view id, std::string_view chord, bool, bool) override {
    // The host, the id and the chord are passed on; the two unnamed flags have no counterpart in
    // this call.
    actions::transcribe_start(host_, id, chord);
  }
  void transcribe_stop(shortcut::ShortcutHost&, std::string_view id, std::string_view chord, bool post, bool command) override {
    actions::transcribe_stop(host_, id, chord, post, command);
  }
  void cancel_current_operation(shortcut::ShortcutHost&) override {}
  void undo_last_insertion(shortcut::ShortcutHost&) override {}
  void flip_stamp(shortcut::ShortcutHost&) override {}
  void switch_model(shortcut::ShortcutHost&) override {}

  std::unique_ptr<transcription_coordinator::TranscriptionCoordinator> coordinator_;

 private:
  FlowHost& host_;
  // The action map wants a shared_ptr, but this object lives on the test's stack. The deleter that
  // does nothing keeps the map from deleting it when it lets go of the pointer.
  const actions::ActionMap actions_ = actions::make_action_map(std::shared_ptr<actions::ActionServices>(this, [](auto*) {}));
};

TEST(DictationFlow, TheCoordinatorRunsTwoTakesInARowFromTogglePresses) {
  FlowHost host;
  ASSERT_TRUE(host.harness.load("parakeet-a"));
  CoordinatedApp app(host);
  FakeFeeder feeder(host.audio_host, test_signal_sample, 160);
  const auto toggle = [&] {
    // The same input serves for both presses: the first starts a take and the next one ends it.
    shortcut::ShortcutInput press{"transcribe", "CLI", true, settings::ShortcutActivation::toggle, {}, true};
    app.coordinator()->send_input(press);
  };
  for (int take = 1; take <= 2; ++take) {
    SCOPED_TRACE(take);
    toggle();
    // The press is handled apart from this thread, so the recording is polled for, up to 5 s, and
    // not assumed once send_input returns.
    for (int i = 0; i < 500 && !host.recording_manager()->is_recording(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(host.recording_manager()->is_recording());
    feeder.wait_for(20000);
    toggle();
    // The next take can start only once the coordinator heard that this one's pipeline drained.
    for (int i = 0; i < 1000 && host.drained.load() < take; ++i) std::this_thread::sleep_for(10ms);
    host.wait_idle();
    // The host is shared by both takes, so the row count and the drain count grow with the loop: 1
    // after the first, 2 after the second.
    EXPECT_EQ(rows(host).size(), static_cast<std::size_t>(take));
  }
  EXPECT_EQ(host.pastes().size(), 2u);
}

TEST(DictationFlow, AShortTakeInAScriptNoKeyboardWritesIsHeardAgainOnAnotherModel) {
  FlowHost host(nullptr, [](const fs::path& models) {
    fs::copy_file(transcription_test::parakeet_fixture(), models / "parakeet-b.gguf");
  });
  // Declares "ru" as the copy's only language, which makes it a candidate for a second look when
  // Cyrillic is expected.
  host.harness.models->update_model_capabilities("parakeet-b", false, false, true, {"ru"});
  // The expected script comes from the keyboards: with only "ru" present, a text in Latin letters
  // is one that no keyboard here writes.
  host.keyboards = {"ru"};
  ASSERT_TRUE(host.harness.load("parakeet-a"));
  LogRecorder log;
  Take take(host);
  take.dictate(1.5);

  auto saved = rows(host);
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_FALSE(saved[0].transcription_text.empty());
  // The other copy has the same weights and writes the same Latin letters, so the first text stands.
  EXPECT_TRUE(log.has_containing("[second-look] short Auto take came back in Latin (expected Cyrillic); parakeet-b did "
                                 "not write an expected script either, so the first text stands (keyboards [\"ru\"])"));
  EXPECT_TRUE(log.has_containing("Second run on 'parakeet-b' took "));
  EXPECT_EQ(host.pastes(), std::vector<std::string>{saved[0].transcription_text});
  // The second run must not change which model is current, and its engine must be released again,
  // which leaves one alive.
  EXPECT_EQ(host.harness.manager->get_current_model(), "parakeet-a");
  EXPECT_EQ(managers::LoadedEngine::alive(), 1);
}

TEST(DictationFlow, RecordingErrorsAreClassifiedForThePage) {
  struct Case {
    const char* error;
    const char* type;
  };
  // The pairs show that letter case does not matter and that "failed to fetch preferred config"
  // alone is not enough: it counts as a missing device only when CoreAudio is named as well.
  const Case cases[] = {
      {"No input device found", "no_input_device"},
      {"NO INPUT DEVICE FOUND for the default", "no_input_device"},
      {"failed to fetch preferred config: CoreAudio said no", "no_input_device"},
      {"failed to fetch preferred config", "unknown"},
      {"permission denied", "microphone_permission_denied"},
      {"Already recording", "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(actions::classify_recording_error(c.error), c.type) << c.error;
}

}  // namespace
}  // namespace transcription_dictation_flow_test
}  // namespace flow_test
