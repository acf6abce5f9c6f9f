// Takes on a model that streams, driven as the coordinator drives them, with the live preview's
// stream scripted: the overlay it shows at the start and the stop, the stream's text as the take's
// transcript without a batch pass, and the batch path whenever the stream gives nothing or fails.
#include <gtest/gtest.h>

#include "src/actions/transcribe_action.h"
#include "src/managers/transcription.h"
#include "tests/transcription/flow_host.h"
#include "tests/transcription/scripted_stream.h"

namespace flow_test {
namespace transcription_live_preview_flow_test {
namespace {

using vorsaline::testing::FakeFeeder;
using vorsaline::testing::LogRecorder;
using transcription_test::test_signal_sample;

// A host whose loaded model the catalog lists as streaming, and whose stream follows a script.
struct StreamingHost {
  explicit StreamingHost(settings::OverlayStyle style = settings::OverlayStyle::live) {
    host.harness.open_stream = transcription_test::scripted_streams(script);
    EXPECT_TRUE(host.harness.load("parakeet-a"));
    host.harness.models->update_model_capabilities("parakeet-a", true, false, false, {});
    host.harness.settings->change([&](settings::AppSettings& s) { s.overlay_style = style; });
  }

  void start() {
    actions::transcribe_start(host, "transcribe", "ctrl+space");
    ASSERT_TRUE(host.recording_manager()->is_recording());
    feeder.wait_for(16000);
  }
  void stop() { actions::transcribe_stop(host, "transcribe", "ctrl+space", false, false); }

  std::vector<HistoryEntry> rows() {
    std::vector<HistoryEntry> out;
    for (std::int64_t id = 1; id < 5; ++id)
      if (auto e = host.history_manager()->get_entry_by_id(id); e && *e) out.push_back(**e);
    return out;
  }
  std::vector<Json> events_named(std::string_view name) {
    std::vector<Json> out;
    for (const auto& [n, payload] : host.events())
      if (n == name) out.push_back(payload);
    return out;
  }
  // The stream's final text as the take's own clean-up turns it into the transcript.
  std::string cleaned(const std::string& text) {
    return managers::post_process_text_safely(text, host.settings(), false, text::LanguageSource::unknown(), {},
                                              std::string("org.gnome.gedit"));
  }

  std::shared_ptr<transcription_test::StreamScript> script = std::make_shared<transcription_test::StreamScript>();
  FlowHost host;
  FakeFeeder feeder{host.audio_host, test_signal_sample, 160};
};

bool batch_ran(const LogRecorder& log) { return log.has_containing("s of audio ("); }

TEST(LivePreviewFlow, AStreamedTakeDeliversTheStreamsTextWithoutABatchPass) {
  struct Case {
    settings::OverlayStyle style;
    const char* first_overlay;
    bool spinner;  // the stop switches the streaming card to its spinner instead of "transcribing"
  };
  for (const Case& c : {Case{settings::OverlayStyle::live, "streaming", true},
                        Case{settings::OverlayStyle::minimal, "recording", false}}) {
    SCOPED_TRACE(c.first_overlay);
    LogRecorder log;
    StreamingHost s(c.style);
    s.start();
    s.stop();
    s.host.wait_idle();
    s.host.harness.wait_for_stream_worker();

    const std::string streamed = s.script->last_final();
    ASSERT_FALSE(streamed.empty());
    // The manager shows the live text through its own event sink.
    bool shown = false;
    for (const auto& e : s.host.harness.events.events()) shown = shown || e.name == "stream-text-event";
    EXPECT_TRUE(shown);
    auto rows = s.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].transcription_text, s.cleaned(streamed));
    EXPECT_EQ(s.host.pastes(), std::vector<std::string>{rows[0].transcription_text});
    EXPECT_FALSE(batch_ran(log)) << "the stream's text needs no second pass";
    EXPECT_EQ(s.host.overlays().front(), c.first_overlay);
    const auto phases = s.events_named("stream-phase-event");
    const auto overlays = s.host.overlays();
    const bool transcribing = std::find(overlays.begin(), overlays.end(), "transcribing") != overlays.end();
    if (c.spinner) {
      ASSERT_EQ(phases.size(), 1u);
      EXPECT_EQ(phases[0], (Json{{"phase", "working"}, {"kind", "transcribing"}}));
      EXPECT_FALSE(transcribing);
    } else {
      EXPECT_TRUE(phases.empty());
      EXPECT_TRUE(transcribing);
    }
    EXPECT_FALSE(s.host.harness.manager->stream_worker_active());
    EXPECT_EQ(s.host.drained.load(), 1);
  }
}

TEST(LivePreviewFlow, AStreamWithNoTextOrAFailedFinishGoesToBatch) {
  struct Case {
    const char* name;
    std::function<void(transcription_test::StreamScript&)> script;
  };
  const Case cases[] = {
      {"only white space", [](auto& s) { s.final_text = " \n "; }},
      {"finalize failed", [](auto& s) { s.finalize_error = "scripted"; }},
      {"begin refused", [](auto& s) { s.begin_error = "scripted"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogRecorder log;
    StreamingHost s;
    c.script(*s.script);
    s.start();
    s.stop();
    s.host.wait_idle();
    auto rows = s.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(batch_ran(log));
    // The test model's random weights still emit tokens for this signal.
    EXPECT_FALSE(rows[0].transcription_text.empty());
    EXPECT_EQ(s.host.pastes(), std::vector<std::string>{rows[0].transcription_text});
  }
}

TEST(LivePreviewFlow, AStreamThatDoesNotAnswerInThirtySecondsFailsTheTake) {
  LogRecorder log;
  StreamingHost s;
  ManualClock take_clock;
  s.host.take_clock = &take_clock;
  s.script->hold_finalize();
  s.start();
  s.stop();
  for (int i = 0; i < 20000 && take_clock.sleepers() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(take_clock.sleepers(), 1) << "the task waits for the stream's answer";
  take_clock.advance(std::chrono::seconds(29));
  take_clock.advance(std::chrono::seconds(1));
  s.host.wait_idle();

  const auto errors = s.events_named("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], Json("Timed out waiting 30s for live transcription to finalize"));
  auto rows = s.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].transcription_text.empty()) << "a failed entry keeps the recording";
  EXPECT_TRUE(s.host.pastes().empty());
  EXPECT_FALSE(batch_ran(log));
  EXPECT_FALSE(s.host.harness.manager->live_stream_running());

  s.script->release_finalize();
  s.host.harness.wait_for_stream_worker();
  EXPECT_TRUE(s.host.harness.manager->is_model_loaded()) << "the late stream still gives its engine back";
}

TEST(LivePreviewFlow, ATakeCancelledBeforeItsStopDiscardsTheStream) {
  StreamingHost s;
  // A kept take transcribed on its own becomes an ordinary entry, on a thread this test does not
  // wait for; without that pass the row stays the cancelled take it was kept as.
  s.host.harness.settings->change([](settings::AppSettings& a) { a.transcribe_cancelled_takes = false; });
  s.start();
  s.host.recording_manager()->cancel_recording();
  s.stop();
  s.host.wait_idle();
  s.host.harness.wait_for_stream_worker();
  // The take is kept as a cancelled take on a thread of its own.
  for (int i = 0; i < 500 && s.rows().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.rows().size(), 1u);
  EXPECT_TRUE(s.rows()[0].cancelled);
  EXPECT_EQ(s.script->resets.load(), 1);
  EXPECT_EQ(s.script->finalizes.load(), 0);
  EXPECT_TRUE(s.host.pastes().empty());
  EXPECT_FALSE(s.host.harness.manager->stream_worker_active());
}

}  // namespace
}  // namespace transcription_live_preview_flow_test
}  // namespace flow_test
