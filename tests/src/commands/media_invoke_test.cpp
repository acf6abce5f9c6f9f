// The media commands as the page calls them, through the invoke tool in a scratch home folder with
// the bundled model.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/audio_toolkit/audio/utils.h"
#include "src/base/json_util.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"

namespace src_commands_media_invoke_test {
namespace {

namespace fs = std::filesystem;
using vorsaline::Json;

// Runs the built invoke tool once with several commands on one command line and checks what comes
// back on two channels. Standard output carries one JSON answer per line, while standard error
// goes to a log file from which the progress events are picked. The log is read only after the
// tool has ended. The test then matches answers to commands by position and compares the last
// event with the transcript it announces.
struct Invoked {
  std::vector<Json> answers;
  std::vector<Json> events;  // the media progress events, in order
};

Invoked invoke(const vorsaline::testing::TempDir& home, const std::string& args) {
  const auto h = home.path().string();
  // Standard error goes to a file so that progress and log lines cannot mix with the answers on
  // the pipe.
  const auto err = home / "stderr.log";
  const std::string cmd = "env PATH=/usr/bin:/bin TMPDIR=" + h + "/tmp HOME=" + h + " XDG_DATA_HOME=" + h +
                          "/data XDG_CONFIG_HOME=" + h + "/config XDG_CACHE_HOME=" + h + "/cache XDG_STATE_HOME=" + h +
                          "/state HF_HOME=" + h + "/hf " +
                          (vorsaline::testing::build_dir() / "bin" / "vorsaline-invoke").string() + " " + args + " 2>" +
                          err.string();
  Invoked out;
  {
    // Closing the pipe at the end of this block waits for the tool, so the log opened next is
    // complete.
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    // A line of 65536 bytes or more would be split over two reads and counted as two answers. A
    // line that does not parse becomes null, which keeps later answers at their index.
    char buf[1 << 16];
    while (p && std::fgets(buf, sizeof buf, p.get())) out.answers.push_back(vorsaline::parse_json(buf).value_or(Json()));
  }
  std::ifstream log(err);
  for (std::string line; std::getline(log, line);) {
    // The match is on raw text, so it depends on "event" being the first member of the line.
    if (!line.starts_with("{\"event\":\"media-transcription-progress\"")) continue;
    out.events.push_back(vorsaline::parse_json(line).value_or(Json())["payload"]);
  }
  return out;
}

TEST(MediaInvoke, ToolsATranscriptAndItsProgress) {
  vorsaline::testing::TempDir home;
  fs::create_directories(home / "tmp");
  std::vector<float> samples(16000 * 2);
  // This is a steady tone of about 229 Hz at 16000 samples a second, not speech, so the test
  // checks the text's type and not its words.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3f * static_cast<float>(std::sin(i * 0.09));
  const auto file = home / "short talk.wav";
  ASSERT_TRUE(vorsaline::audio_toolkit::audio::utils::save_wav_file(file, samples));
  const Json source{{"source", file.string()}};
  const Json missing{{"source", (home / "gone.wav").string()}};

  auto out = invoke(home, "get_media_tools set_active_model '{\"modelId\":\"vorsaline-small-en\"}' "
                          "cancel_media_transcription transcribe_media '" + source.dump() + "' transcribe_media '" +
                              missing.dump() + "'");
  ASSERT_EQ(out.answers.size(), 5u);
  // The exact paths follow from the PATH set in the command, so both tools must be installed in
  // /usr/bin.
  EXPECT_EQ(out.answers[0], (Json{{"status", "ok"}, {"data", {{"ffmpeg", "/usr/bin/ffmpeg"}, {"yt_dlp", "/usr/bin/yt-dlp"}}}}));
  EXPECT_EQ(out.answers[1]["status"], "ok") << out.answers[1];
  EXPECT_EQ(out.answers[2], (Json{{"status", "ok"}, {"data", nullptr}}));
  // The stop asked for before the job does not stop it: a job starts by clearing it.
  ASSERT_EQ(out.answers[3]["status"], "ok") << out.answers[3];
  const Json& transcript = out.answers[3]["data"];
  EXPECT_EQ(transcript["title"], "short talk.wav");
  EXPECT_TRUE(transcript["text"].is_string());
  EXPECT_TRUE(transcript["segments"].is_array());
  EXPECT_EQ(out.answers[4],
            (Json{{"status", "error"}, {"error", "There is no file at " + (home / "gone.wav").string() + "."}}));

  // All three events belong to the first job; the missing file fails without sending one.
  ASSERT_EQ(out.events.size(), 3u);
  std::vector<std::string> stages;
  for (const auto& e : out.events) stages.push_back(fmt::format("{} {}/{}", e["stage"].get<std::string>(),
                                                                e["done"].get<int>(), e["total"].get<int>()));
  EXPECT_EQ(stages, (std::vector<std::string>{"reading 0/0", "transcribing 0/1", "done 1/1"}));
  EXPECT_EQ(out.events[2]["text"], transcript["text"]);
  EXPECT_EQ(out.events[2]["title"], "short talk.wav");
  EXPECT_TRUE(fs::is_empty(home / "tmp")) << "no temporary folder is left";
}

}  // namespace
}  // namespace src_commands_media_invoke_test
