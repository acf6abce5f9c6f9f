// History entries transcribed again from their recordings, on a real history.db with the bundled
// model and a speech sample: the new texts and the cleared cancelled flag, the row as it was after
// every failure before the write, an entry deleted while it was transcribed, and the two commands
// (the retry button, and the overlay's Transcribe button for the take just cancelled and kept).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "src/actions/retranscription.h"
#include "src/audio_toolkit/audio/utils.h"
#include "src/commands/history.h"
#include "src/ipc/dispatcher.h"
#include "tests/support/command_reply.h"
#include "tests/transcription/flow_host.h"

namespace flow_test {
namespace transcription_retranscription_test {
namespace {

namespace fs = std::filesystem;
using vorsaline::testing::LogRecorder;

constexpr const char* kModel = "vorsaline-small-en";

// The bundled model beside the test model, selected.
struct BundledHost {
  BundledHost()
      : host(nullptr, [](const fs::path& models) {
          fs::copy_file(vorsaline::testing::source_dir() / "resources/models/vorsaline-small-en.gguf",
                        models / "vorsaline-small-en.gguf");
        }) {
    host.harness.settings->change([](settings::AppSettings& s) { s.selected_model = kModel; });
  }
  HistoryManager& history() { return *host.history_manager(); }

  // A history row over a copy of a speech sample (or the given samples), cancelled or not.
  HistoryEntry entry(bool cancelled, std::string_view name = "take.wav", const std::vector<float>* samples = nullptr) {
    const fs::path path = history().recordings_dir() / name;
    if (samples)
      EXPECT_TRUE(audio_toolkit::audio::utils::save_wav_file(path, *samples));
    else
      fs::copy_file(vorsaline::testing::source_dir() / "resources/samples/heldout-001.wav", path);
    auto saved = history().save_entry(name, cancelled ? "" : "old words", false, std::nullopt, std::nullopt, cancelled,
                                      std::nullopt);
    EXPECT_TRUE(saved) << saved.error();
    return *saved;
  }
  HistoryEntry row(std::int64_t id) { return **history().get_entry_by_id(id); }

  Result<std::string> retranscribe(std::int64_t id) {
    return actions::retranscribe_history_entry(host, history(), host.transcription_manager(), id);
  }

  FlowHost host;
};

std::pair<Json, std::string> call(ipc::Dispatcher& dispatcher, std::string name, Json args = Json::object()) {
  auto reply = std::make_shared<vorsaline::testing::CommandReply>();
  EXPECT_TRUE(dispatcher.dispatch_command(ipc::CommandRequest{std::move(name), std::move(args), {"main"}, reply}));
  return reply->wait();
}

TEST(Retranscription, ACancelledTakeGetsItsWordsAndBecomesAnOrdinaryEntry) {
  BundledHost world;
  LogRecorder log;
  const HistoryEntry before = world.entry(true);
  world.host.history_events.payloads.clear();

  auto text = world.retranscribe(before.id);
  ASSERT_TRUE(text) << text.error();
  EXPECT_FALSE(text->empty());
  const HistoryEntry after = world.row(before.id);
  EXPECT_EQ(after.transcription_text, *text);
  EXPECT_FALSE(after.cancelled);
  EXPECT_EQ(after.post_processed_text, std::nullopt);
  // What the take was stays as it was.
  EXPECT_EQ(after.title, before.title);
  EXPECT_EQ(after.timestamp, before.timestamp);
  EXPECT_EQ(after.file_name, before.file_name);
  EXPECT_TRUE(log.has(log::Level::debug, fmt::format("Updated transcription for history entry {}", before.id)));
  // The page is told with the row as stored, its length read from the recording.
  ASSERT_EQ(world.host.history_events.payloads.size(), 1u);
  const auto& payload = world.host.history_events.payloads[0];
  EXPECT_EQ(payload["action"], "updated");
  EXPECT_EQ(payload["entry"]["transcription_text"], *text);
  EXPECT_EQ(payload["entry"]["cancelled"], false);
  EXPECT_TRUE(payload["entry"]["duration_ms"].is_number());
  // An entry with words is transcribed again over them.
  const HistoryEntry worded = world.entry(false, "second.wav");
  ASSERT_TRUE(world.retranscribe(worded.id));
  EXPECT_NE(world.row(worded.id).transcription_text, "old words");
}

TEST(Retranscription, FailuresBeforeTheWriteLeaveTheRowAsItWas) {
  BundledHost world;
  const std::vector<float> none;
  const HistoryEntry gone = world.entry(false, "gone.wav");
  fs::remove(world.history().recordings_dir() / "gone.wav");
  const HistoryEntry empty = world.entry(false, "empty.wav", &none);

  const HistoryEntry outside = world.entry(false, "outside.wav");
  fs::copy_file(world.history().recordings_dir() / "outside.wav", world.history().recordings_dir() / "../outside.wav");
  {
    auto db = world.history().get_connection();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(fmt::format("UPDATE transcription_history SET file_name = '../outside.wav' WHERE id = {}",
                                     outside.id)));
  }
  world.host.history_events.payloads.clear();

  EXPECT_EQ(world.retranscribe(999).error(), "History entry 999 not found");
  EXPECT_TRUE(world.retranscribe(gone.id).error().starts_with("Failed to load audio: ")) << world.retranscribe(gone.id).error();
  EXPECT_TRUE(world.retranscribe(outside.id).error().starts_with("Failed to load audio: "));
  EXPECT_EQ(world.retranscribe(empty.id).error(), "Recording has no audio samples");
  for (const auto& e : {gone, empty, outside}) EXPECT_EQ(world.row(e.id).transcription_text, "old words");
  EXPECT_TRUE(world.host.history_events.payloads.empty());
}

TEST(Retranscription, ARecordingThatComesBackWithoutWordsLeavesTheRowAsItWas) {
  // The test model, whose random weights answer a second of silence with a few letters.
  FlowHost host;
  ASSERT_TRUE(host.harness.load("parakeet-a"));
  auto& history = *host.history_manager();
  ASSERT_TRUE(audio_toolkit::audio::utils::save_wav_file(history.recordings_dir() / "quiet.wav",
                                                         std::vector<float>(16000, 0.0f)));
  auto saved = history.save_entry("quiet.wav", "", false, std::nullopt, std::nullopt, true, std::nullopt);
  ASSERT_TRUE(saved) << saved.error();
  const auto retranscribe = [&] {
    return actions::retranscribe_history_entry(host, history, host.transcription_manager(), saved->id);
  };
  auto heard = retranscribe();
  ASSERT_TRUE(heard) << heard.error();
  // Those letters are taken for filler words now, so nothing is left of the transcription.
  host.harness.settings->change([&](settings::AppSettings& s) {
    s.filler_word_removal_enabled = true;
    std::vector<std::string> words;
    std::istringstream in(*heard);
    for (std::string w; in >> w;) words.push_back(w);
    s.custom_filler_words = words;
  });
  host.history_events.payloads.clear();
  EXPECT_EQ(retranscribe().error(), "Recording contains no speech");
  EXPECT_EQ((*history.get_entry_by_id(saved->id))->transcription_text, *heard);
  EXPECT_TRUE(host.history_events.payloads.empty());
}

TEST(Retranscription, AnEntryDeletedWhileItIsTranscribedIsNotWritten) {
  BundledHost world;
  const HistoryEntry entry = world.entry(true);
  // The text stage asks for the application in front once the words are in: the row goes then.
  world.host.on_frontmost_app = [&] {
    auto db = world.history().get_connection();
    ASSERT_TRUE(db->exec(fmt::format("DELETE FROM transcription_history WHERE id = {}", entry.id)));
  };
  world.host.history_events.payloads.clear();
  EXPECT_EQ(world.retranscribe(entry.id).error(), fmt::format("History entry {} not found", entry.id));
  EXPECT_FALSE(*world.history().get_entry_by_id(entry.id));
  EXPECT_TRUE(world.host.history_events.payloads.empty());
}

TEST(Retranscription, TheRetryAndTheCancelledTakeCommands) {
  BundledHost world;
  LogRecorder log;
  ipc::Dispatcher dispatcher([](std::function<void()> job) { job(); });
  std::shared_ptr<actions::DictationHost> app(&world.host, [](actions::DictationHost*) {});
  ASSERT_TRUE(commands::register_retranscription_commands(dispatcher, app));
  dispatcher.state().manage("historyManager", world.host.history_manager());
  dispatcher.state().manage("transcriptionManager", world.host.transcription_manager());

  // Nothing kept in this run yet: nothing is shown.
  EXPECT_EQ(call(dispatcher, "transcribe_cancelled_take").second, "There is no cancelled take to transcribe");
  EXPECT_TRUE(world.host.overlays().empty());

  const HistoryEntry worded = world.entry(false, "worded.wav");
  EXPECT_EQ(call(dispatcher, "retry_history_entry_transcription", {{"id", worded.id}}),
            (std::pair<Json, std::string>(nullptr, "")));
  EXPECT_NE(world.row(worded.id).transcription_text, "old words");
  EXPECT_EQ(call(dispatcher, "retry_history_entry_transcription", {{"id", 4242}}).second, "History entry 4242 not found");

  const HistoryEntry kept = world.entry(true, "kept.wav");
  world.host.last_kept_cancelled_take().store(kept.id);
  EXPECT_EQ(call(dispatcher, "transcribe_cancelled_take"), (std::pair<Json, std::string>(nullptr, "")));
  const std::string words = world.row(kept.id).transcription_text;
  EXPECT_EQ(world.host.clipboard_writes(), std::vector<std::string>{words});
  EXPECT_TRUE(world.host.pastes().empty());
  EXPECT_EQ(world.host.overlays(), std::vector<std::string>{"transcribing"});
  ASSERT_EQ(world.host.notices().size(), 1u);
  EXPECT_EQ(world.host.notices()[0].code, "copied");
  EXPECT_TRUE(log.has(log::Level::info, fmt::format("[cancelled-take] history {} transcribed and copied", kept.id)));
  // The id stays: the button transcribes the same entry again.
  EXPECT_EQ(world.host.last_kept_cancelled_take().load(), kept.id);

  // Its recording gone: the overlay goes away again and the error is the answer.
  fs::remove(world.history().recordings_dir() / "kept.wav");
  const std::string error = call(dispatcher, "transcribe_cancelled_take").second;
  EXPECT_TRUE(error.starts_with("Failed to load audio: ")) << error;
  EXPECT_EQ(world.host.overlays(), (std::vector<std::string>{"transcribing", "transcribing", "hidden"}));
  EXPECT_TRUE(log.has(log::Level::error,
                      fmt::format("[cancelled-take] could not transcribe history {}: {}", kept.id, error)));
}

}  // namespace
}  // namespace transcription_retranscription_test
}  // namespace flow_test
