// The history's two transcription commands as the page sends them, through the invoke tool in a
// scratch home folder whose history.db holds a cancelled take over a speech sample, with the
// bundled model.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "src/base/json_util.h"
#include "src/managers/history.h"
#include "tests/src/managers/history/history_fixture.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using vorsaline::Json;

struct Run {
  std::vector<Json> answers;
  std::vector<Json> history_events;  // the payloads of history-update-payload, in order
};

Run invoke(const vorsaline::testing::TempDir& home, const std::vector<std::pair<std::string, Json>>& calls) {
  const auto h = home.path().string();
  std::string args;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto file = home / ("args" + std::to_string(i) + ".json");
    std::ofstream(file) << calls[i].second.dump();
    args += " " + calls[i].first + " \"$(cat '" + file.string() + "')\"";
  }
  const auto errors = home / "stderr.txt";
  const std::string cmd = "env -u DISPLAY HOME=" + h + " XDG_DATA_HOME=" + h + "/data XDG_CONFIG_HOME=" + h +
                          "/config XDG_CACHE_HOME=" + h + "/cache XDG_STATE_HOME=" + h + "/state HF_HOME=" + h +
                          "/hf " + (vorsaline::testing::build_dir() / "bin" / "vorsaline-invoke").string() + args +
                          " 2>'" + errors.string() + "'";
  Run run;
  {
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    char buf[1 << 16];
    while (p && std::fgets(buf, sizeof buf, p.get())) run.answers.push_back(vorsaline::parse_json(buf).value_or(Json()));
  }
  std::ifstream err(errors);
  for (std::string line; std::getline(err, line);)
    if (auto parsed = vorsaline::parse_json(line); parsed && parsed->is_object() && parsed->value("event", "") == "history-update-payload")
      run.history_events.push_back((*parsed)["payload"]);
  return run;
}

TEST(RetranscriptionInvoke, ACancelledTakeIsTranscribedAgainAndAGoneEntryIsNotFound) {
  vorsaline::testing::TempDir home;
  const fs::path data = home / "data" / "com.tollmere.vorsaline";
  fs::create_directories(data);
  std::int64_t id = 0;
  {
    vorsaline::testing::RecordedEvents events;
    vorsaline::testing::MemoryHistorySettings settings;
    auto history = vorsaline::HistoryManager::create(data, events, settings);
    ASSERT_TRUE(history) << history.error();
    fs::copy_file(vorsaline::testing::source_dir() / "resources/samples/heldout-001.wav",
                  history->recordings_dir() / "vorsaline-1700000000-cancelled.wav");
    auto saved = history->save_entry("vorsaline-1700000000-cancelled.wav", "", false, std::nullopt, std::nullopt, true,
                                     std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    id = saved->id;
  }

  auto run = invoke(home, {{"set_active_model", {{"modelId", "vorsaline-small-en"}}},
                           {"retry_history_entry_transcription", {{"id", id}}},
                           {"get_history_entries", {{"cursor", nullptr}, {"limit", 10}}},
                           {"retry_history_entry_transcription", {{"id", id + 1}}},
                           {"transcribe_cancelled_take", Json::object()}});
  ASSERT_EQ(run.answers.size(), 5u);
  EXPECT_EQ(run.answers[0]["status"], "ok") << run.answers[0];
  EXPECT_EQ(run.answers[1], (Json{{"status", "ok"}, {"data", nullptr}}));
  const Json& entry = run.answers[2]["data"]["entries"][0];
  EXPECT_EQ(entry["cancelled"], false);
  EXPECT_FALSE(entry["transcription_text"].get<std::string>().empty());
  EXPECT_EQ(run.answers[3], (Json{{"status", "error"}, {"error", fmt::format("History entry {} not found", id + 1)}}));
  // Nothing was cancelled and kept in the tool's own run.
  EXPECT_EQ(run.answers[4], (Json{{"status", "error"}, {"error", "There is no cancelled take to transcribe"}}));
  ASSERT_EQ(run.history_events.size(), 1u);
  EXPECT_EQ(run.history_events[0]["action"], "updated");
  EXPECT_EQ(run.history_events[0]["entry"]["transcription_text"], entry["transcription_text"]);
}

}  // namespace
