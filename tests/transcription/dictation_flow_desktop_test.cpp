// Whole takes on the test session's PulseAudio server: a pipe source speaks the speech fixture as
// the microphone, the take runs through the transcribe action, a Parakeet test model and history,
// and ends with one paste of the words history holds.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/pulse_audio_host.h"
#include "src/actions/transcribe_action.h"
#include "src/audio_toolkit/audio/utils.h"
#include "src/managers/transcription.h"
#include "src/managers/transcription/language.h"
#include "tests/src/audio_toolkit/audio_test_util.h"
#include "tests/src/audio_toolkit/pulse_test_util.h"
#include "tests/transcription/flow_host.h"

namespace flow_test {
namespace transcription_dictation_flow_desktop_test {
namespace {

namespace fs = std::filesystem;
namespace vt = vorsaline::testing;

// Drives whole takes through a real PulseAudio server, with a pipe source as the microphone and
// FlowHost as the application around the transcribe action. Both tests follow one path: load the
// source, name it in the settings, load a model, start the take, feed the fifo, stop, and wait for
// idle before reading history, pastes and events. The source has to exist before the settings name
// it, and the results are settled only after the wait. The second test then replays the samples
// its stream received through a separate model and compares the two texts.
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
    // The take has to record from the pipe source and not from the server's default input, so the
    // setting carries the source's own description.
    s.selected_microphone = mic.description();
    s.vad_enabled = true;
  });
  ASSERT_TRUE(host.harness.load("parakeet-a"));

  actions::transcribe_start(host, "transcribe", "ctrl+space");
  ASSERT_TRUE(host.recording_manager()->is_recording());
  // Read while the take is open: the file check further down needs the id of an entry that is
  // expected to be closed by then.
  const auto journal_id = host.journal()->current_id();
  ASSERT_TRUE(journal_id);
  {
    // The feeder lives only in this block, so it is gone before the take is stopped.
    vt::Feeder feeder(mic.fifo(), fed);
    // The deadline keeps a stalled pipe from hanging the test; after 30 s the loop ends and the
    // checks below report the short take.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!feeder.finished() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    // Leaves time for audio still on its way through the fifo and the server to reach the
    // recorder; an immediate stop could cut off the end of the speech.
    std::this_thread::sleep_for(300ms);
  }
  actions::transcribe_stop(host, "transcribe", "ctrl+space", false, false);
  host.wait_idle();

  std::vector<HistoryEntry> saved;
  // Probes ids 1 to 4 so that a duplicate row would be seen too. `e` tells whether the read worked
  // and `*e` whether that id has a row, so both are tested.
  for (std::int64_t id = 1; id < 5; ++id)
    if (auto e = host.history_manager()->get_entry_by_id(id); e && *e) saved.push_back(**e);
  ASSERT_EQ(saved.size(), 1u);
  auto recording = audio_toolkit::audio::utils::read_wav_samples(host.history_manager()->recordings_dir() /
                                                                saved[0].file_name);
  ASSERT_TRUE(recording) << recording.error();
  // Voice detection is on and may drop quiet stretches, so the length is only bounded from below:
  // for 48000 samples fed, more than 24000 must be recorded.
  EXPECT_GT(recording->size(), fed.size() / 2) << "the recording holds the spoken take";
  EXPECT_FALSE(fs::exists(host.journal()->dir() / (*journal_id + ".wav"))) << "the journal entry is closed";
  EXPECT_TRUE(host.journal()->list_interrupted().empty());
  ASSERT_FALSE(saved[0].transcription_text.empty());
  // Comparing the whole list catches a second paste as well as a wrong text.
  EXPECT_EQ(host.pastes(), std::vector<std::string>{saved[0].transcription_text});
  EXPECT_EQ(host.ready_events.load(), 1) << "the microphone delivered samples";
  EXPECT_EQ(host.drained.load(), 1);
}

// A streaming model (a chunked RNN-T Parakeet) transcribes the take while it is spoken: the text
// delivered is the stream's final text, and no batch pass runs over the recording.
TEST(DictationFlowOnPulse, AStreamingModelDeliversItsFinalizedStreamTextWithoutABatchPass) {
  SF_INFO info{};
  auto fed = vt::read_s16(vt::fixture_path("speech_16k.wav"), info);
  ASSERT_FALSE(fed.empty());
  vt::PipeSource mic("flow_stream", 16000, 1, "FlowStreamMic");
  ASSERT_TRUE(mic.loaded());
  auto pulse = platform::PulseAudioHost::connect("vorsaline-flow-tests");
  ASSERT_TRUE(pulse) << pulse.error();
  // The callback gets the models folder while the host is being set up; the copied file's name
  // without its extension is the model id used below.
  FlowHost host(std::move(*pulse), [](const fs::path& models) {
    fs::copy_file(transcription_test::parakeet_stream_fixture(), models / "parakeet-stream.gguf");
  });
  host.harness.settings->change([&](settings::AppSettings& s) {
    s.selected_microphone = mic.description();
    s.selected_model = "parakeet-stream";
    s.overlay_style = settings::OverlayStyle::live;
  });
  ASSERT_TRUE(host.harness.load("parakeet-stream"));
  ASSERT_TRUE(host.model_manager()->get_model_info("parakeet-stream")->supports_streaming);
  // Must exist before the take starts, because the stream's opening line is among those checked.
  vt::LogRecorder log;

  actions::transcribe_start(host, "transcribe", "ctrl+space");
  ASSERT_TRUE(host.recording_manager()->is_recording());
  {
    vt::Feeder feeder(mic.fifo(), fed);
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!feeder.finished() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
  }
  actions::transcribe_stop(host, "transcribe", "ctrl+space", false, false);
  host.wait_idle();
  // The stream worker has a wait of its own besides wait_idle; the log, the events and the
  // streamed samples are read only after both.
  host.harness.wait_for_stream_worker();

  std::vector<HistoryEntry> saved;
  for (std::int64_t id = 1; id < 5; ++id)
    if (auto e = host.history_manager()->get_entry_by_id(id); e && *e) saved.push_back(**e);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(host.pastes(), std::vector<std::string>{saved[0].transcription_text});
  EXPECT_TRUE(log.has_containing("Live streaming transcription started (model 'parakeet-stream'"));
  // This fragment stands for the log line of a batch pass, so its absence shows that the text came
  // from the stream alone.
  EXPECT_FALSE(log.has_containing("s of audio (")) << "no batch pass";
  bool shown = false;
  for (const auto& e : host.harness.events.events()) shown = shown || e.name == "stream-text-event";
  EXPECT_TRUE(shown) << "the overlay saw the words while they were spoken";

  // The audio the stream was fed, streamed in one piece through a model of its own, ends in the
  // same text: the engine's stream does not depend on how the audio is cut.
  const auto streamed = host.hooks->streamed();
  // Guards the comparison below: a replay of almost no audio would prove little.
  ASSERT_GT(streamed.size(), fed.size() / 2);
  auto model = stenari::Model::load(transcription_test::parakeet_stream_fixture().string(), stenari::Backend::cpu);
  ASSERT_TRUE(model) << model.error().display();
  auto session = model->create_session(1);
  ASSERT_TRUE(session) << session.error().display();
  auto stream = stenari::Stream::begin(*session);
  ASSERT_TRUE(stream) << stream.error().display();
  // One feed call takes all the samples, while the live take got them piece by piece. The text is
  // read after finalize, since only then is it the final one.
  ASSERT_TRUE(stream->feed(streamed));
  ASSERT_TRUE(stream->finalize());
  const std::string final_text = stream->text().text;
  ASSERT_FALSE(final_text.empty());
  const auto languages = model->capabilities().languages;
  const auto evidence = managers::output_language_evidence(false, "auto", std::nullopt, languages);
  // History holds post-processed text, so the replay's raw text has to go through the same step,
  // with the same settings and target application, before the two can be equal.
  EXPECT_EQ(saved[0].transcription_text, managers::post_process_text_safely(final_text, host.settings(), false, evidence,
                                                                           languages, std::string("org.gnome.gedit")));
}

}  // namespace
}  // namespace transcription_dictation_flow_desktop_test
}  // namespace flow_test
