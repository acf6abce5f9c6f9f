// The media queue's and the watched folders' commands as the page sends them, through the invoke
// tool in a scratch home folder with the bundled model. A run ends once the job in hand is through
// (the jobs still waiting are not started), so what it leaves is its last list and the files beside
// the sources.
#include <gtest/gtest.h>

#include <cmath>

#include "src/audio_toolkit/audio/utils.h"
#include "src/base/file_util.h"
#include "src/base/json_util.h"
#include "tests/support/invoke_tool.h"

namespace src_commands_media_queue_invoke_test {
namespace {

namespace fs = std::filesystem;
using vorsaline::Json;

Json ok(Json data) { return Json{{"status", "ok"}, {"data", std::move(data)}}; }

// The lists the queue sent, in order.
std::vector<Json> queue_lists(const vorsaline::testing::InvokeRun& run) {
  std::vector<Json> out;
  for (const auto& e : run.events)
    if (e["event"] == "media-queue-changed") out.push_back(e["payload"]["state"]);
  return out;
}

fs::path speech(const vorsaline::testing::TempDir& home, const std::string& name) {
  std::vector<float> samples(16000 * 2);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * static_cast<float>(std::sin(i * 0.09));
  const auto file = home / name;
  EXPECT_TRUE(vorsaline::audio_toolkit::audio::utils::save_wav_file(file, samples));
  return file;
}

TEST(MediaQueueInvoke, AQueuedFileIsWrittenBesideItUnderAFreeName) {
  vorsaline::testing::TempDir home;
  const auto talk = speech(home, "talk.wav");
  ASSERT_TRUE(vorsaline::write_file_atomic(home / "talk.md", "kept", 0644));
  auto run = vorsaline::testing::run_invoke_tool(
      home, {{"get_media_queue", Json::object()},
             {"set_active_model", {{"modelId", "vorsaline-small-en"}}},
             {"enqueue_media", {{"sources", {talk.string(), talk.string()}}, {"format", "Markdown"}}},
             {"get_media_queue", Json::object()}});
  ASSERT_EQ(run.answers.size(), 4u);
  EXPECT_EQ(run.answers[0], ok({{"jobs", Json::array()}, {"running", false}}));
  EXPECT_EQ(run.answers[1]["status"], "ok") << run.answers[1];
  EXPECT_EQ(run.answers[2], ok(nullptr));
  const Json& listed = run.answers[3]["data"];
  ASSERT_EQ(listed["jobs"].size(), 1u) << "the same path once while it waits";
  EXPECT_EQ(listed["jobs"][0]["name"], "talk.wav");
  EXPECT_EQ(listed["running"], true);

  const auto lists = queue_lists(run);
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back(), (Json{{"jobs", Json::array({Json{{"source", talk.string()},
                                                            {"name", "talk.wav"},
                                                            {"state", "done"},
                                                            {"written_to", (home / "talk 2.md").string()},
                                                            {"error", nullptr}}})},
                                {"running", false}}));
  EXPECT_TRUE(vorsaline::read_file(home / "talk 2.md").value_or("").starts_with("# talk.wav\n\n"));
  EXPECT_EQ(vorsaline::read_file(home / "talk.md").value_or(""), "kept");
}

TEST(MediaQueueInvoke, StopAndClearLeaveNoWaitingRow) {
  vorsaline::testing::TempDir home;
  const auto first = speech(home, "first.wav");
  const auto second = speech(home, "second.wav");
  auto run = vorsaline::testing::run_invoke_tool(
      home, {{"set_active_model", {{"modelId", "vorsaline-small-en"}}},
             {"enqueue_media", {{"sources", {first.string(), second.string()}}, {"format", "txt"}}},
             {"stop_media_queue", Json::object()},
             {"get_media_queue", Json::object()},
             {"clear_media_queue", Json::object()},
             {"get_media_queue", Json::object()}});
  ASSERT_EQ(run.answers.size(), 6u);
  EXPECT_EQ(run.answers[2], ok(nullptr));
  EXPECT_EQ(run.answers[4], ok(nullptr));
  const auto state_of = [](const Json& list, const fs::path& source) -> std::string {
    for (const auto& job : list["jobs"])
      if (job["source"] == source.string()) return job["state"];
    return "gone";
  };
  // After the stop: the waiting row skipped, the first one still in hand, skipped too (the stop came
  // before the worker took it) or already failed as stopped (the worker saw the stop first).
  const Json& stopped = run.answers[3]["data"];
  EXPECT_EQ(state_of(stopped, second), "skipped") << stopped;
  const std::string first_at_stop = state_of(stopped, first);
  EXPECT_TRUE(first_at_stop == "running" || first_at_stop == "skipped" || first_at_stop == "failed") << stopped;
  if (first_at_stop == "failed") {
    for (const auto& job : stopped["jobs"]) {
      if (job["source"] == first.string()) {
        EXPECT_EQ(job["error"], "Stopped.") << stopped;
      }
    }
  }
  // After the clear: the skipped row is gone, and so is the first one unless it was still running
  // then (it may have ended since).
  const Json& cleared = run.answers[5]["data"];
  EXPECT_EQ(state_of(cleared, second), "gone") << cleared;
  const std::string first_at_clear = state_of(cleared, first);
  EXPECT_TRUE(first_at_clear != "skipped" && first_at_clear != "waiting") << cleared;

  // The page is left with the queue's last state: no worker, and the first job's end when it was
  // still on the list, done with the parts it had or failed as stopped before its decoding.
  const auto lists = queue_lists(run);
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back()["running"], false);
  const std::string first_ended = state_of(lists.back(), first);
  if (first_at_clear != "gone") {
    ASSERT_EQ(lists.back()["jobs"].size(), 1u) << lists.back();
    if (first_ended == "done") {
      EXPECT_EQ(lists.back()["jobs"][0]["written_to"], (home / "first.txt").string());
      EXPECT_TRUE(fs::exists(home / "first.txt"));
    } else {
      EXPECT_EQ(first_ended, "failed") << lists.back();
      EXPECT_EQ(lists.back()["jobs"][0]["error"], "Stopped.");
      EXPECT_FALSE(fs::exists(home / "first.txt"));
    }
  } else {
    EXPECT_TRUE(lists.back()["jobs"].empty()) << lists.back();
  }
  if (first_at_stop != "running") {
    EXPECT_FALSE(fs::exists(home / "first.txt"));
  }
  EXPECT_FALSE(fs::exists(home / "second.txt"));
}

TEST(MediaQueueInvoke, ARelativeSourceFailsAndWatchedFoldersAreStoredAsGiven) {
  vorsaline::testing::TempDir home;
  const Json folders = Json::array({Json{{"path", "/media/in"}}, Json{{"path", "/media/subs"}, {"format", "SRT"}, {"enabled", false}}});
  auto run = vorsaline::testing::run_invoke_tool(
      home, {{"update_watched_folders", {{"folders", Json::array({Json{{"format", "md"}}})}}},
             {"update_watched_folders", {{"folders", folders}}},
             {"enqueue_media", {{"sources", {"talk.wav"}}, {"format", "txt"}}}});
  ASSERT_EQ(run.answers.size(), 3u);
  const auto lists = queue_lists(run);
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists.back(), (Json{{"jobs", Json::array({Json{{"source", "talk.wav"},
                                                            {"name", "talk.wav"},
                                                            {"state", "failed"},
                                                            {"written_to", nullptr},
                                                            {"error", "There is no file at talk.wav."}}})},
                                {"running", false}}));
  EXPECT_EQ(run.answers[0]["status"], "error");
  EXPECT_NE(run.answers[0]["error"].get<std::string>().find("missing field `path`"), std::string::npos)
      << run.answers[0];
  EXPECT_EQ(run.answers[1], ok(nullptr));
  auto text = vorsaline::read_file(home / "data" / "com.tollmere.vorsaline" / "settings_store.json");
  ASSERT_TRUE(text);
  EXPECT_EQ(vorsaline::parse_json(*text).value()["settings"]["watched_folders"],
            (Json::array({Json{{"path", "/media/in"}, {"format", "txt"}, {"enabled", true}},
                          Json{{"path", "/media/subs"}, {"format", "SRT"}, {"enabled", false}}})));
}

}  // namespace
}  // namespace src_commands_media_queue_invoke_test
