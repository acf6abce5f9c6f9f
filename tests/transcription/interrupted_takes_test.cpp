// Takes a crash or a quit cut off: the last run's dictations of its last 15 minutes are finished at
// the next start and their words copied together, older ones stay listed; a quit during a take
// completes the journal's audio and plays the alert, once however often it is asked.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/actions/interruption.h"
#include "src/actions/transcribe_action.h"
#include "src/audio_toolkit/audio/utils.h"
#include "src/dictation_journal.h"
#include "tests/transcription/flow_host.h"

namespace flow_test {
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

// A dictation the last run left in the journal `age` ago, with its words.
std::string seed(const fs::path& app_data_dir, std::chrono::seconds age, const std::string& words) {
  const fs::path dir = app_data_dir / dictation_journal::kFolderName;
  fs::create_directories(dir);
  const std::int64_t started_at = now_seconds() - age.count();
  const std::string id = dictation_journal::make_entry_id(started_at, std::nullopt);
  EXPECT_TRUE(audio_toolkit::audio::utils::save_wav_file(dir / (id + ".wav"), transcription_test::test_signal(1.0)));
  EXPECT_TRUE(dictation_journal::Sidecar::write(dir / (id + ".json"),
                                                {id, started_at, dictation_journal::Stage::finishing, words}));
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
}  // namespace flow_test
