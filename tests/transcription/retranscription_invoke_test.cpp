// The history's two transcription commands as the page sends them, through the invoke tool in a
// scratch home folder whose history.db holds a cancelled take over a speech sample, with the
// bundled model.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/base/json_util.h"
#include "src/managers/history.h"
#include "tests/src/managers/history/history_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/invoke_tool.h"

namespace transcription_retranscription_invoke_test {
namespace {

namespace fs = std::filesystem;
using vorsaline::Json;

// The payloads of history-update-payload, in order.
std::vector<Json> history_events(const vorsaline::testing::InvokeRun& run) {
  // Other events of the run are dropped, so a count of the result speaks for history updates
  // alone.
  std::vector<Json> out;
  for (const auto& e : run.events)
    if (e["event"] == "history-update-payload") out.push_back(e["payload"]);
  return out;
}

TEST(RetranscriptionInvoke, ACancelledTakeIsTranscribedAgainAndAGoneEntryIsNotFound) {
  vorsaline::testing::TempDir home;
  const fs::path data = home / "data" / "com.tollmere.vorsaline";
  fs::create_directories(data);
  // Declared outside the block because the history manager is destroyed at its closing brace,
  // before the tool runs on the same folder.
  std::int64_t id = 0;
  {
    // The events and settings objects come before the manager that is given them, so they are
    // destroyed after it.
    vorsaline::testing::RecordedEvents events;
    vorsaline::testing::MemoryHistorySettings settings;
    auto history = vorsaline::HistoryManager::create(data, events, settings);
    ASSERT_TRUE(history) << history.error();
    fs::copy_file(vorsaline::testing::source_dir() / "resources/samples/heldout-001.wav",
                  history->recordings_dir() / "vorsaline-1700000000-cancelled.wav");
    // The row names the file just copied, which the retry reads its audio from. Empty text and the
    // true flag make it a cancelled take.
    auto saved = history->save_entry("vorsaline-1700000000-cancelled.wav", "", false, std::nullopt, std::nullopt, true,
                                     std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    id = saved->id;
  }

  // The order matters: the model is selected before the retry needs it, and the entries are listed
  // after the retry so that they show its result. The database holds a single row, so id + 1
  // matches none.
  auto run = vorsaline::testing::run_invoke_tool(home, {{"set_active_model", {{"modelId", "vorsaline-small-en"}}},
                           {"retry_history_entry_transcription", {{"id", id}}},
                           {"get_history_entries", {{"cursor", nullptr}, {"limit", 10}}},
                           {"retry_history_entry_transcription", {{"id", id + 1}}},
                           {"transcribe_cancelled_take", Json::object()}});
  ASSERT_EQ(run.answers.size(), 5u);
  EXPECT_EQ(run.answers[0]["status"], "ok") << run.answers[0];
  // The retry answers with null data; the new words are seen in the listed entry and in the update
  // event.
  EXPECT_EQ(run.answers[1], (Json{{"status", "ok"}, {"data", nullptr}}));
  const Json& entry = run.answers[2]["data"]["entries"][0];
  EXPECT_EQ(entry["cancelled"], false);
  EXPECT_FALSE(entry["transcription_text"].get<std::string>().empty());
  EXPECT_EQ(run.answers[3], (Json{{"status", "error"}, {"error", fmt::format("History entry {} not found", id + 1)}}));
  // Nothing was cancelled and kept in the tool's own run.
  EXPECT_EQ(run.answers[4], (Json{{"status", "error"}, {"error", "There is no cancelled take to transcribe"}}));
  const auto updates = history_events(run);
  // One update for five commands: the successful retry sends it, while the unknown id and the
  // refused last command must send none.
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0]["action"], "updated");
  EXPECT_EQ(updates[0]["entry"]["transcription_text"], entry["transcription_text"]);
}

}  // namespace
}  // namespace transcription_retranscription_invoke_test
