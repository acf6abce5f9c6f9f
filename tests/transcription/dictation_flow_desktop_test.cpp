// A whole take on the test session's PulseAudio server: a pipe source speaks the speech fixture
// as the microphone, the take runs through the transcribe action, the Parakeet test model and
// history, and ends with one paste of the words history holds.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/pulse_audio_host.h"
#include "src/actions/transcribe_action.h"
#include "src/audio_toolkit/audio/utils.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/src/audio_toolkit/pulse_test_util.h"
#include "tests/transcription/flow_host.h"

namespace flow_test {
namespace {

namespace fs = std::filesystem;
namespace vt = vorsaline::testing;

TEST(DictationFlowOnPulse, PressSpeakReleaseGivesOneRowOneRecordingAndOnePaste) {
  SF_INFO info{};
  auto fed = vt::read_s16(vt::fixture_path("speech_16k.wav"), info);
  ASSERT_FALSE(fed.empty());
  vt::PipeSource mic("flow", 16000, 1, "FlowMic");
  ASSERT_TRUE(mic.loaded());
  auto pulse = platform::PulseAudioHost::connect("vorsaline-flow-tests");
  ASSERT_TRUE(pulse) << pulse.error();
  FlowHost host(std::move(*pulse));
  host.harness.settings->change([&](settings::AppSettings& s) {
    s.selected_microphone = mic.description();
    s.vad_enabled = true;
  });
  ASSERT_TRUE(host.harness.load("parakeet-a"));

  actions::transcribe_start(host, "transcribe", "ctrl+space");
  ASSERT_TRUE(host.recording_manager()->is_recording());
  const auto journal_id = host.journal()->current_id();
  ASSERT_TRUE(journal_id);
  {
    vt::Feeder feeder(mic.fifo(), fed);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!feeder.finished() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
  }
  actions::transcribe_stop(host, "transcribe", "ctrl+space", false, false);
  host.wait_idle();

  std::vector<HistoryEntry> saved;
  for (std::int64_t id = 1; id < 5; ++id)
    if (auto e = host.history_manager()->get_entry_by_id(id); e && *e) saved.push_back(**e);
  ASSERT_EQ(saved.size(), 1u);
  auto recording = audio_toolkit::audio::utils::read_wav_samples(host.history_manager()->recordings_dir() /
                                                                saved[0].file_name);
  ASSERT_TRUE(recording) << recording.error();
  EXPECT_GT(recording->size(), fed.size() / 2) << "the recording holds the spoken take";
  EXPECT_FALSE(fs::exists(host.journal()->dir() / (*journal_id + ".wav"))) << "the journal entry is closed";
  EXPECT_TRUE(host.journal()->list_interrupted().empty());
  ASSERT_FALSE(saved[0].transcription_text.empty());
  EXPECT_EQ(host.pastes(), std::vector<std::string>{saved[0].transcription_text});
  EXPECT_EQ(host.ready_events.load(), 1) << "the microphone delivered samples";
  EXPECT_EQ(host.drained.load(), 1);
}

}  // namespace
}  // namespace flow_test
