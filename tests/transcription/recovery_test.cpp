// Finishing interrupted dictations from the journal: the words (kept, or transcribed from the
// audio), a history row, the audio moved into the recordings folder without replacing another
// take's file, the words on the clipboard, and the journal entry cleared only once history holds
// the take and its audio.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/audio_toolkit/audio/utils.h"
#include "src/base/file_util.h"
#include "src/commands/recovery.h"
#include "tests/support/command_reply.h"
#include "tests/transcription/flow_host.h"

namespace flow_test {
namespace transcription_recovery_test {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> files_in_journal(FlowHost& host) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(host.journal()->dir())) out.push_back(e.path());
  return out;
}

// The answer of one command, or its error text.
std::pair<Json, std::string> call(ipc::Dispatcher& dispatcher, std::string name, Json args) {
  auto reply = std::make_shared<vorsaline::testing::CommandReply>();
  EXPECT_TRUE(dispatcher.dispatch_command(ipc::CommandRequest{std::move(name), std::move(args), {"main"}, reply}));
  return reply->wait();
}

// A take the journal kept for recovery, as a take whose history save failed leaves it.
std::string interrupted_take(FlowHost& host, std::optional<std::string> words) {
  auto journal = host.journal();
  journal->begin(std::chrono::steady_clock::now());
  const auto audio = transcription_test::test_signal(1.5);
  journal->append_samples(audio);
  journal->flush_current();
  const std::string id = *journal->current_id();
  if (words) journal->set_stage(id, dictation_journal::Stage::finishing, words);
  EXPECT_EQ(journal->take_current(), std::optional<std::string>(id));
  return id;
}

TEST(Recovery, AnEntryWithWordsGoesToHistoryAsItIsWithoutAModel) {
  FlowHost host;
  const auto id = interrupted_take(host, "the kept words");
  auto listed = host.journal()->list_interrupted();
  ASSERT_EQ(listed.size(), 1u);
  // A recording of the same second already exists: it keeps its file.
  const auto taken = host.history_manager()->recordings_dir() / fmt::format("vorsaline-{}.wav", listed[0].started_at);
  ASSERT_TRUE(vorsaline::write_file_atomic(taken, "another take"));

  auto entry = recovery::recover_dictation(host, id);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->transcription_text, "the kept words");
  EXPECT_FALSE(entry->cancelled);
  EXPECT_EQ(entry->file_name, fmt::format("vorsaline-{}-2.wav", listed[0].started_at));
  EXPECT_EQ(*vorsaline::read_file(taken), "another take");
  auto moved = audio_toolkit::audio::utils::read_wav_samples(host.history_manager()->recordings_dir() / entry->file_name);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_EQ(moved->size(), 24000u);
  EXPECT_FALSE(host.harness.manager->is_model_loaded()) << "words already there need no model";
  EXPECT_EQ(host.clipboard_writes(), std::vector<std::string>{"the kept words"});
  EXPECT_TRUE(host.journal()->list_interrupted().empty());
  EXPECT_TRUE(files_in_journal(host).empty());
}

TEST(Recovery, AnEntryWithoutWordsIsTranscribed) {
  FlowHost host;
  ASSERT_TRUE(host.harness.load("parakeet-a"));
  const auto id = interrupted_take(host, std::nullopt);
  auto entry = recovery::recover_dictation(host, id);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_FALSE(entry->transcription_text.empty());
  EXPECT_TRUE(fs::exists(host.history_manager()->recordings_dir() / entry->file_name));
  EXPECT_TRUE(host.journal()->list_interrupted().empty());
}

TEST(Recovery, FailuresLeaveTheEntryListedWithItsAudio) {
  FlowHost host;
  const auto id = interrupted_take(host, "words to keep");
  EXPECT_EQ(recovery::recover_dictation(host, "1700000000-0001").error(), "there is no interrupted dictation with that id");
  // History cannot be written.
  ASSERT_TRUE(vorsaline::write_file_atomic(host.history_manager()->db_path(), std::string(4096, 'x')));
  EXPECT_FALSE(recovery::recover_dictation(host, id));
  auto listed = host.journal()->list_interrupted();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed[0].has_audio) << "the audio went back to the journal";
  EXPECT_TRUE(host.journal()->find_interrupted(id));
}

TEST(Recovery, AudioThatCannotBeMovedStaysInTheJournalBesideTheSavedRow) {
  FlowHost host;
  vorsaline::testing::LogRecorder log;
  const auto id = interrupted_take(host, "words to keep");
  const auto started_at = host.journal()->list_interrupted().at(0).started_at;
  // (Permissions would not stop a test that runs as root: the folder is replaced instead.)
  fs::remove_all(host.history_manager()->recordings_dir());
  ASSERT_TRUE(vorsaline::write_file_atomic(host.history_manager()->recordings_dir(), "not a folder"));

  auto entry = recovery::recover_dictation(host, id);
  ASSERT_TRUE(entry) << entry.error();
  EXPECT_EQ(entry->transcription_text, "words to keep");
  EXPECT_EQ(entry->file_name, fmt::format("vorsaline-{}.wav", started_at));
  EXPECT_TRUE(log.has_containing(fmt::format("[recovery] could not move the audio of {}: ", id)));
  EXPECT_EQ(host.clipboard_writes(), std::vector<std::string>{"words to keep"});
  // The journal's copy is the take's only audio, so the entry stays listed with it.
  auto listed = host.journal()->list_interrupted();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, id);
  EXPECT_TRUE(listed[0].has_audio);
  EXPECT_EQ(audio_toolkit::audio::utils::read_wav_samples(*host.journal()->find_interrupted(id)).value().size(),
            24000u);
}

TEST(Recovery, TheCommandsListFinishAndDelete) {
  FlowHost host;
  ipc::Dispatcher dispatcher([](std::function<void()> job) { job(); });
  std::shared_ptr<actions::DictationHost> app(&host, [](actions::DictationHost*) {});
  ASSERT_TRUE(recovery::register_recovery_commands(dispatcher, app));
  dispatcher.state().manage("journal", host.journal());
  const auto kept = interrupted_take(host, "first");
  const auto dropped = interrupted_take(host, "second");

  auto [list, error] = call(dispatcher, "list_interrupted_dictations", Json::object());
  ASSERT_EQ(error, "");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(call(dispatcher, "discard_interrupted_dictation", {{"id", "../x.y"}}).second, "that is not a dictation id");
  EXPECT_EQ(call(dispatcher, "discard_interrupted_dictation", {{"id", dropped}}).second, "");
  auto [entry, recover_error] = call(dispatcher, "recover_dictation", {{"id", kept}});
  ASSERT_EQ(recover_error, "");
  EXPECT_EQ(entry.at("transcription_text"), "first");
  EXPECT_EQ(call(dispatcher, "recover_dictation", {{"id", kept}}).second, "there is no interrupted dictation with that id");
  EXPECT_TRUE(call(dispatcher, "list_interrupted_dictations", Json::object()).first.empty());
}

}  // namespace
}  // namespace transcription_recovery_test
}  // namespace flow_test
