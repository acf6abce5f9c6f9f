// A media job long enough for two parts, transcribed by a real engine: ten minutes of audio per
// part takes the engine seconds.
#include <gtest/gtest.h>

#include <cmath>

#include "src/audio_toolkit/audio/utils.h"
#include "src/commands/media.h"
#include "tests/support/temp_dir.h"
#include "tests/transcription/manager_support.h"

namespace {

namespace media = vorsaline::media;

TEST(MediaSlow, AModelUnloadedAfterEachPartIsLoadedAgainForTheNext) {
  media::CANCEL_FLAG = false;
  transcription_test::Harness harness{{"parakeet-a"}};
  harness.settings->change([](auto& s) { s.model_unload_timeout = vorsaline::settings::ModelUnloadTimeout::immediately; });
  vorsaline::testing::TempDir dir;
  std::vector<float> samples(610 * 16000);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * i / 16000.0));
  ASSERT_TRUE(vorsaline::audio_toolkit::audio::utils::save_wav_file(dir / "long.wav", samples));
  samples.clear();

  vorsaline::ipc::RecordingEventSink events;
  const media::MediaApp app{[s = harness.settings] { return s->get(); }, harness.manager, &events, std::nullopt};
  auto transcript = media::transcribe_source(app, (dir / "long.wav").string());
  ASSERT_TRUE(transcript) << transcript.error();
  const auto last = events.events().back().payload;
  EXPECT_EQ(last.at("stage"), "done");
  EXPECT_EQ(last.at("done"), 2);
  EXPECT_FALSE(harness.manager->is_model_loaded()) << "unloaded again after the last part";
}

}  // namespace
