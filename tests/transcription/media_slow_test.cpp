// Media jobs transcribed by real engines: the bundled model on a thirty-second video, and a job
// long enough for two parts, whose ten minutes per part take an engine seconds.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "src/audio_toolkit/audio/utils.h"
#include "src/commands/media.h"
#include "src/process.h"
#include "tests/src/http/local_server.h"
#include "tests/support/fixtures.h"
#include "tests/support/temp_dir.h"
#include "tests/transcription/manager_support.h"

namespace transcription_media_slow_test {
namespace {

namespace fs = std::filesystem;
namespace media = vorsaline::media;
using vorsaline::testing::ScopedEnv;

// Both tests write a generated 220 Hz tone to a WAV, pass a path to transcribe_source and judge
// the run by the returned transcript, the progress events a recording sink kept and the state the
// manager is left in. Settings are changed before the job starts, because the job reads them
// through the callback in MediaApp. tone() makes 16000 samples for each second, so tone(30) holds
// 480000.
std::vector<float> tone(double seconds) {
  std::vector<float> x(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * i / 16000.0));
  return x;
}

// Turns each event into text such as "transcribing 0/1". The fields are read with at(), which
// throws on a missing key, so an event of another shape fails the test.
std::vector<std::string> stages(const vorsaline::ipc::RecordingEventSink& events) {
  std::vector<std::string> out;
  for (const auto& e : events.events())
    out.push_back(fmt::format("{} {}/{}", e.payload.at("stage").get<std::string>(), e.payload.at("done").get<int>(),
                              e.payload.at("total").get<int>()));
  return out;
}

TEST(MediaSlow, AThirtySecondVideoIsOnePartWithTheBundledModel) {
  // The flag is global to the process, so a cancel left set by another test would otherwise carry
  // into this job.
  media::CANCEL_FLAG = false;
  vorsaline::testing::TempDir tmp;
  vorsaline::testing::TempDir dir;
  transcription_test::Harness harness{{}, [](const fs::path& models) {
    fs::copy_file(vorsaline::testing::source_dir() / "resources/models/vorsaline-small-en.gguf",
                  models / "vorsaline-small-en.gguf");
  }};
  // Set after dir and the harness are constructed, so what their constructors create stays out of
  // tmp, which has to be empty at the end.
  ScopedEnv tmpdir{{"TMPDIR", tmp.path().string()}};
  harness.settings->change([](auto& s) { s.selected_model = "vorsaline-small-en"; });
  ASSERT_TRUE(vorsaline::audio_toolkit::audio::utils::save_wav_file(dir / "voice.wav", tone(30)));
  vorsaline::ProcessRequest encode;
  encode.program = "/usr/bin/ffmpeg";
  // Two frames a second for 30 seconds gives 60 tiny black frames, just enough picture to make the
  // tone a video.
  encode.args = {"-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=16x16:r=2:d=30", "-i",
                 (dir / "voice.wav").string(), "-c:v", "mpeg4", "-c:a", "aac", "-shortest", (dir / "talk.mp4").string()};
  auto encoded = vorsaline::run_process(encode);
  ASSERT_TRUE(encoded && encoded->exit_code == 0) << (encoded ? encoded->err : encoded.error());

  vorsaline::ipc::RecordingEventSink events;
  const media::MediaApp app{[s = harness.settings] { return s->get(); }, harness.manager, &events, std::nullopt};
  // The blanks and the newline around the path must be stripped, or the file would not be found.
  auto transcript = media::transcribe_source(app, "  " + (dir / "talk.mp4").string() + "\n");
  ASSERT_TRUE(transcript) << transcript.error();
  EXPECT_EQ(transcript->title, "talk.mp4");
  EXPECT_EQ(stages(events), (std::vector<std::string>{"reading 0/0", "transcribing 0/1", "done 1/1"}));
  const auto last = events.events().back().payload;
  EXPECT_EQ(last.at("title"), "talk.mp4");
  EXPECT_EQ(last.at("text"), transcript->text);
  EXPECT_EQ(last.at("segments").size(), transcript->segments.size());
  EXPECT_EQ(harness.manager->get_current_model(), "vorsaline-small-en");
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "the temporary folder is removed";
}

TEST(MediaSlow, AModelUnloadedAfterEachPartIsLoadedAgainForTheNext) {
  media::CANCEL_FLAG = false;
  transcription_test::Harness harness{{"parakeet-a"}};
  harness.settings->change([](auto& s) { s.model_unload_timeout = vorsaline::settings::ModelUnloadTimeout::immediately; });
  vorsaline::testing::TempDir dir;
  // 610 s splits into 600 s for the first part and 10 s for the second, hence "done 2/2" below.
  ASSERT_TRUE(vorsaline::audio_toolkit::audio::utils::save_wav_file(dir / "long.wav", tone(610)));

  vorsaline::ipc::RecordingEventSink events;
  const media::MediaApp app{[s = harness.settings] { return s->get(); }, harness.manager, &events, std::nullopt};
  auto transcript = media::transcribe_source(app, (dir / "long.wav").string());
  ASSERT_TRUE(transcript) << transcript.error();
  EXPECT_EQ(stages(events).back(), "done 2/2");
  EXPECT_FALSE(harness.manager->is_model_loaded()) << "unloaded again after the last part";
}

}  // namespace
}  // namespace transcription_media_slow_test
