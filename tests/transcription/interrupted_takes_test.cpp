// Takes a crash, a quit or a lost microphone cut off: the last run's dictations of its last 15
// minutes are finished at the next start and their words copied together, older ones stay listed; a
// take of this run whose stop found no recording is finished from its journal entry, or said to
// have captured nothing; a quit during a take completes the journal's audio and plays the alert,
// once however often it is asked.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/actions/interruption.h"
#include "src/actions/transcribe_action.h"
#include "src/audio_toolkit/audio/utils.h"
#include "src/dictation_journal.h"
#include "tests/transcription/flow_host.h"

namespace flow_test {
namespace transcription_interrupted_takes_test {
namespace {

namespace fs = std::filesystem;
using vorsaline::testing::FakeFeeder;
using vorsaline::testing::LogRecorder;

// The alert's own log line, whether or not this machine can play it.
int alerts(const LogRecorder& log) {
  int n = 0;
  for (const auto& m : log.messages())
    n += m.starts_with("[alert] interrupted alert") || m.starts_with("The interrupted alert");
  return n;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A dictation the last run left in the journal `age` ago, with its words when the model had
// answered.
std::string seed(const fs::path& app_data_dir, std::chrono::seconds age, std::optional<std::string> words) {
  const fs::path dir = app_data_dir / dictation_journal::kFolderName;
  fs::create_directories(dir);
  const std::int64_t started_at = now_seconds() - age.count();
  const std::string id = dictation_journal::make_entry_id(started_at, std::nullopt);
  EXPECT_TRUE(audio_toolkit::audio::utils::save_wav_file(dir / (id + ".wav"), transcription_test::test_signal(1.0)));
  EXPECT_TRUE(dictation_journal::Sidecar::write(dir / (id + ".json"),
                                                {id, started_at,
                                                 words ? dictation_journal::Stage::finishing
                                                       : dictation_journal::Stage::transcribing,
                                                 std::move(words)}));
  return id;
}

TEST(InterruptedTakes, TheLastRunsRecentDictationsAreFinishedAtStartAndCopiedTogether) {
  std::string recent, earlier, old;
  FlowHost host(nullptr, [&](const fs::path& models) {
    recent = seed(models.parent_path(), std::chrono::minutes(5), "first words");
    earlier = seed(models.parent_path(), std::chrono::minutes(6), "second words");
    old = seed(models.parent_path(), std::chrono::minutes(20), "old words");
  });
  LogRecorder log;
  ASSERT_EQ(host.journal()->list_interrupted().size(), 3u);
  std::shared_ptr<actions::DictationHost> app(&host, [](actions::DictationHost*) {});
  const auto begun = std::chrono::steady_clock::now();
  interruption::spawn_finish_interrupted(app, host.scheduler, host.journal()->list_interrupted());
  EXPECT_TRUE(log.has(log::Level::warn,
                      "[interruption] 2 dictation(s) were cut off within the last 15 min; finishing them"));
  EXPECT_TRUE(host.clipboard_writes().empty()) << "nothing before 1.5 s";
  for (int i = 0; i < 1000 && host.events().empty(); ++i) std::this_thread::sleep_for(10ms);
  host.scheduler.drain();
  host.wait_idle();
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 1500ms);

  // Each in history with its recording; the old one still listed.
  std::vector<std::string> texts;
  for (std::int64_t id = 1; id <= 3; ++id)
    if (auto e = host.history_manager()->get_entry_by_id(id); e && *e) {
      texts.push_back((*e)->transcription_text);
      EXPECT_TRUE(fs::exists(host.history_manager()->recordings_dir() / (*e)->file_name));
    }
  EXPECT_EQ(texts, (std::vector<std::string>{"first words", "second words"}));
  const auto listed = host.journal()->list_interrupted();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, old);
  // Copied together as one dictation the quit cut off.
  ASSERT_FALSE(host.clipboard_writes().empty());
  EXPECT_EQ(host.clipboard_writes().back(), "first words\n\nsecond words");
  ASSERT_EQ(host.events().size(), 1u);
  EXPECT_EQ(host.events()[0].first, "dictation-interrupted");
  EXPECT_EQ(host.events()[0].second, (Json{{"text", "first words\n\nsecond words"}, {"cause", "relaunch"}}));
  ASSERT_FALSE(host.notices().empty());
  EXPECT_EQ(host.notices().back().code, "interrupted");
  EXPECT_EQ(alerts(log), 1);
}

TEST(InterruptedTakes, NothingLeftToFinishSaysSo) {
  std::string future;
  FlowHost host(nullptr, [&](const fs::path& models) {
    // Dated in the future: its unsigned age is huge, so it is left alone.
    future = seed(models.parent_path(), std::chrono::seconds(-120), "from the future");
  });
  LogRecorder log;
  std::shared_ptr<actions::DictationHost> app(&host, [](actions::DictationHost*) {});
  interruption::spawn_finish_interrupted(app, host.scheduler, host.journal()->list_interrupted());
  EXPECT_EQ(host.scheduler.pending_timers(), 0u);
  EXPECT_EQ(host.journal()->list_interrupted().size(), 1u);

  // An entry that cannot be finished leaves nothing to copy: the quit's own notice says so.
  dictation_journal::RecoveredDictation unknown;
  unknown.id = "1700000000-0001";
  interruption::finish_interrupted_from_last_run(host, {unknown});
  host.wait_idle();
  EXPECT_TRUE(log.has(log::Level::warn, "[interruption] could not finish 1700000000-0001: there is no interrupted "
                                        "dictation with that id"));
  ASSERT_EQ(host.notices().size(), 1u);
  EXPECT_EQ(host.notices()[0].code, "interrupted_empty_quit");
  EXPECT_TRUE(host.events().empty());
  EXPECT_TRUE(host.clipboard_writes().empty());
  EXPECT_EQ(alerts(log), 1);
}

TEST(InterruptedTakes, ATakeCutOffInThisRunIsFinishedFromItsJournalEntryOrSaysNothingWasCaptured) {
  struct Case {
    const char* name;
    bool listed;
    std::optional<std::string> words;  // the words the entry kept
    interruption::InterruptionCause cause;
    bool finished;
    std::string notice;
  };
  const Case cases[] = {
      {"its words are known", true, "the words so far", interruption::InterruptionCause::MicLost, true, "interrupted"},
      {"its audio cannot be transcribed", true, std::nullopt, interruption::InterruptionCause::MicLost, false,
       "interrupted_empty"},
      {"there is no such entry", false, std::nullopt, interruption::InterruptionCause::Relaunch, false,
       "interrupted_empty_quit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "1700000000-0001";
    FlowHost host(nullptr, [&](const fs::path& models) {
      if (c.listed) id = seed(models.parent_path(), std::chrono::seconds(30), c.words);
    });
    // No model to transcribe with.
    host.harness.settings->change([](settings::AppSettings& s) { s.selected_model = "no-such-model"; });
    LogRecorder log;
    interruption::finish_interrupted_take(host, id, c.cause);
    host.wait_idle();
    const std::string cause(interruption::cause_name(c.cause));
    ASSERT_EQ(host.notices().size(), 1u);
    EXPECT_EQ(host.notices()[0].code, c.notice);
    EXPECT_EQ(host.notices()[0].duration, 9s);
    if (c.finished) {
      auto row = host.history_manager()->get_entry_by_id(1);
      ASSERT_TRUE(row && *row);
      EXPECT_EQ((*row)->transcription_text, *c.words);
      EXPECT_TRUE(fs::exists(host.history_manager()->recordings_dir() / (*row)->file_name));
      EXPECT_TRUE(host.journal()->list_interrupted().empty());
      ASSERT_FALSE(host.clipboard_writes().empty());
      EXPECT_EQ(host.clipboard_writes().back(), *c.words);
      ASSERT_EQ(host.events().size(), 1u);
      EXPECT_EQ(host.events()[0].second, (Json{{"text", *c.words}, {"cause", "mic_lost"}}));
      EXPECT_TRUE(log.has(log::Level::warn, "[interruption] " + cause + ": copied the captured words and said so"));
    } else {
      EXPECT_TRUE(log.has_containing("[interruption] could not finish " + id + ": "));
      EXPECT_TRUE(log.has(log::Level::warn, "[interruption] " + cause + ": nothing had been captured"));
      EXPECT_TRUE(host.events().empty());
      EXPECT_TRUE(host.clipboard_writes().empty());
      EXPECT_EQ(host.journal()->list_interrupted().size(), c.listed ? 1u : 0u) << "a failed finishing keeps the entry";
    }
  }
}

TEST(InterruptedTakes, AStopThatFindsNoRecordingHandsTheJournalledTakeToTheFinishing) {
  using interruption::InterruptionCause;
  struct Case {
    const char* name;
    std::optional<InterruptionCause> cause;
    bool journalled;
    std::optional<std::string> notice;
    std::size_t rows;
  };
  const Case cases[] = {
      {"the microphone was lost", InterruptionCause::MicLost, true, "interrupted", 1},
      {"the program is quitting", InterruptionCause::Relaunch, true, "interrupted", 1},
      {"lost with nothing journalled", InterruptionCause::MicLost, false, "interrupted_empty", 0},
      {"a silent microphone", InterruptionCause::MicSilent, true, "mic_silent", 0},
      {"no cause", std::nullopt, true, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowHost host;
    ASSERT_TRUE(host.harness.load("parakeet-a"));
    LogRecorder log;
    FakeFeeder feeder(host.audio_host, transcription_test::test_signal_sample, 160);
    actions::transcribe_start(host, "transcribe", "ctrl+space");
    ASSERT_TRUE(host.recording_manager()->is_recording());
    feeder.wait_for(24000);
    // The recording ended before this take's stop came, its samples gone with it; the journal has
    // the audio.
    auto rm = host.recording_manager();
    ASSERT_TRUE(rm->stop_recording("transcribe", rm->cancel_generation()));
    if (!c.journalled) host.journal()->finish_current();
    if (c.cause) host.interruption_state().set_cause(*c.cause);
    actions::transcribe_stop(host, "transcribe", "ctrl+space", false, false);
    host.wait_idle();

    EXPECT_TRUE(log.has(log::Level::debug, "No samples retrieved from recording stop"));
    EXPECT_FALSE(host.interruption_state().take_cause()) << "the stop took the cause";
    std::optional<std::string> notice;
    if (!host.notices().empty()) notice = host.notices().back().code;
    EXPECT_EQ(notice, c.notice);
    EXPECT_TRUE(host.pastes().empty());
    EXPECT_EQ(host.drained.load(), 1);
    EXPECT_TRUE(host.journal()->list_interrupted().empty());
    EXPECT_TRUE(fs::is_empty(host.journal()->dir())) << "finished, or handed over and cleared";
    std::vector<HistoryEntry> rows;
    for (std::int64_t id = 1; id <= 3; ++id)
      if (auto e = host.history_manager()->get_entry_by_id(id); e && *e) rows.push_back(**e);
    ASSERT_EQ(rows.size(), c.rows);
    if (c.rows == 1) {
      // Transcribed from the journal's audio, in history with its recording, the words copied.
      EXPECT_FALSE(rows[0].transcription_text.empty());
      EXPECT_FALSE(rows[0].cancelled);
      EXPECT_GE(dictation_journal::wav_duration_ms(host.history_manager()->recordings_dir() / rows[0].file_name)
                    .value_or(0),
                1000u);
      ASSERT_FALSE(host.clipboard_writes().empty());
      EXPECT_EQ(host.clipboard_writes().back(), rows[0].transcription_text);
      ASSERT_EQ(host.events().size(), 1u);
      EXPECT_EQ(host.events()[0].second.at("cause"), std::string(interruption::cause_value(*c.cause)));
    } else {
      EXPECT_TRUE(host.clipboard_writes().empty());
      EXPECT_TRUE(host.events().empty());
    }
  }
}

TEST(InterruptedTakes, TwoQuitsDuringATakeFlushTheJournalAndPlayTheAlertOnce) {
  FlowHost host;
  LogRecorder log;
  // No take records: nothing happens.
  interruption::note_quit_during_dictation(host);
  EXPECT_FALSE(log.has_containing("quitting during a dictation"));

  FakeFeeder feeder(host.audio_host, [](std::uint64_t i) { return 0.2f * static_cast<float>(i % 50) / 50.0f; }, 160);
  actions::transcribe_start(host, "transcribe", "ctrl+space");
  ASSERT_TRUE(host.recording_manager()->is_recording());
  // Half a second more than the WAV must hold: fed is not yet through the recorder to the journal.
  feeder.wait_for(24000);
  const std::string id = *host.journal()->current_id();
  interruption::note_quit_during_dictation(host);
  interruption::note_quit_during_dictation(host);
  EXPECT_EQ(alerts(log), 1);
  int lines = 0;
  for (const auto& m : log.messages()) lines += m == "[interruption] quitting during a dictation; the journal keeps the audio";
  EXPECT_EQ(lines, 1);
  // The WAV is complete and the sidecar says the take was being transcribed.
  const fs::path dir = host.journal()->dir();
  EXPECT_GE(dictation_journal::wav_duration_ms(dir / (id + ".wav")).value_or(0), 1000u);
  auto sidecar = dictation_journal::Sidecar::read(dir / (id + ".json"));
  ASSERT_TRUE(sidecar) << sidecar.error();
  EXPECT_EQ(sidecar->stage, dictation_journal::Stage::transcribing);
  // Cancelled, the take is kept in history on a thread of its own; the test waits for it.
  host.harness.settings->change([](settings::AppSettings& s) { s.transcribe_cancelled_takes = false; });
  host.recording_manager()->cancel_recording();
  for (int i = 0; i < 500 && !fs::is_empty(dir); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fs::is_empty(dir));
}

}  // namespace
}  // namespace transcription_interrupted_takes_test
}  // namespace flow_test
