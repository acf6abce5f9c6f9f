// The live preview's worker over a scripted stream on a real loaded model: what it shows, what it
// answers, that the engine always goes back (or is dropped when the model changed), and that the
// next take can stream again whatever happened to the last.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "src/managers/transcription.h"
#include "tests/support/fixtures.h"
#include "tests/transcription/log_capture.h"
#include "tests/transcription/manager_support.h"
#include "tests/transcription/scripted_stream.h"

namespace transcription_test {
namespace transcription_live_stream_test {
namespace {

using namespace std::chrono_literals;
using vorsaline::managers::LiveStreamMessage;
using vorsaline::managers::LiveStreamReply;
using vorsaline::managers::LiveStreamReplyReceiver;
using vorsaline::text::LanguageSource;

// A harness whose model is loaded and whose live preview streams from a script.
struct Live {
  // `ids` must name at least one model, since only the first is loaded here; a second one is there
  // for a test that switches models. The scripted stream factory is set before the load.
  explicit Live(const std::vector<std::string>& ids = {"parakeet-a"}) : h(ids) {
    h.open_stream = scripted_streams(script);
    EXPECT_TRUE(h.load(ids.front()));
  }

  // `n` chunks of 10 ms, as the recorder's callback hands them on.
  void feed(int n) {
    // At 16 kHz, 160 samples make 10 ms, so feeding 4 chunks is 0.04 s of audio.
    const std::vector<float> chunk(160, 0.1f);
    for (int i = 0; i < n; ++i) h.live_stream->feed_live_stream(chunk);
  }

  // Sends `Finish` as the take's task does; the answer, or none when the worker answered nothing.
  std::optional<LiveStreamReply> finish() {
    // Taking the sender moves the stream's handle out of the manager, so a second call for the
    // same take finds none. An empty handle means that the take has no stream to finish and
    // belongs to batch.
    auto sender = h.manager->take_live_stream();
    if (!sender) return std::nullopt;
    auto [reply_to, reply] = vorsaline::managers::make_live_stream_reply(vorsaline::system_clock());
    if (!sender->send(LiveStreamMessage{LiveStreamMessage::Finish{std::move(reply_to)}})) return std::nullopt;
    // This side lets go of its handle before it blocks, so the wait rests on the worker's reply
    // alone.
    sender.reset();
    // The 20 s limit runs on the real clock, so a worker that never replies makes the test fail
    // instead of hang.
    if (reply.wait_until(vorsaline::system_clock().now() + 20s) != LiveStreamReplyReceiver::Outcome::received)
      return std::nullopt;
    return reply.take();
  }

  // A missing answer and a fallback both come out as no text, so comparing with an expected text
  // fails for either; tests that care which one it was use `is_fallback`.
  static std::optional<std::string> text_of(const std::optional<LiveStreamReply>& reply) {
    if (!reply) return std::nullopt;
    auto* t = std::get_if<LiveStreamReply::Transcript>(&reply->reply);
    if (!t) return std::nullopt;
    return t->text;
  }
  static bool is_fallback(const std::optional<LiveStreamReply>& reply) {
    return reply && std::holds_alternative<LiveStreamReply::Fallback>(reply->reply);
  }

  std::vector<vorsaline::Json> text_events() {
    std::vector<vorsaline::Json> out;
    for (const auto& e : h.events.events())
      if (e.name == "stream-text-event") out.push_back(e.payload);
    return out;
  }

  // The worker ended with the engine back in its slot and its ids released.
  void expect_idle_with_engine_back() {
    // The worker has to end before the checks, because it holds the engine while it streams.
    // `WhenHeld::fail` then reports an engine that is still out as an error instead of waiting for
    // it, and the engine is put back so that the harness stays usable.
    h.wait_for_stream_worker();
    EXPECT_FALSE(h.manager->stream_worker_active());
    EXPECT_FALSE(h.manager->live_stream_running());
    auto engine = h.manager->take_engine(vorsaline::managers::TranscriptionManager::WhenHeld::fail);
    ASSERT_TRUE(engine) << engine.error();
    h.manager->return_engine(std::move(*engine));
  }

  // A fresh take streams and answers with its text.
  void expect_next_take_streams() {
    // Clears what an earlier part of the test scripted, so that a failure here comes from state
    // the manager kept. The expected "w1" also shows that the word count starts again with each
    // stream, however many chunks the last take had.
    script->streaming = true;
    script->begin_error.reset();
    script->finalize_error.reset();
    script->failing_feeds.clear();
    script->quiet_feeds.clear();
    h.manager->start_stream();
    feed(1);
    EXPECT_EQ(text_of(finish()), std::optional<std::string>("w1"));
    expect_idle_with_engine_back();
  }

  // Declared before the harness, so it is built first and destroyed last; the constructor hands it
  // to the stream factory.
  std::shared_ptr<StreamScript> script = std::make_shared<StreamScript>();
  Harness h;
};

TEST(LiveStream, ATakeIsShownWhileSpokenAndItsStreamGivesTheTranscript) {
  LogCapture log;
  Live live;
  // The third feed leaves the text unchanged, so its word never appears: four chunks give "w1 w2
  // w4", not a renumbered "w3".
  live.script->quiet_feeds = {3};
  live.script->detected_language = "de";
  live.h.manager->start_stream();
  EXPECT_TRUE(live.h.manager->stream_worker_active());
  live.feed(4);

  auto reply = live.finish();
  ASSERT_TRUE(reply && std::holds_alternative<LiveStreamReply::Transcript>(reply->reply));
  const auto& transcript = std::get<LiveStreamReply::Transcript>(reply->reply);
  EXPECT_EQ(transcript.text, "w1 w2 w4");
  // Nothing told the language before the run, so the model's detection does.
  EXPECT_EQ(transcript.language_source.kind, LanguageSource::Kind::ModelDetected);
  EXPECT_EQ(transcript.language_source.code, "de");

  // One event per feed that changed the text; the quiet one showed nothing.
  const auto events = live.text_events();
  // The newest word is tentative and those before it are committed. After the fourth feed that
  // makes "w1 w2" committed and "w4" tentative, while the first event has nothing committed yet.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (vorsaline::Json{{"committed", ""}, {"tentative", "w1"}}));
  EXPECT_EQ(events[2], (vorsaline::Json{{"committed", "w1 w2"}, {"tentative", "w4"}}));
  EXPECT_EQ(live.script->finalizes.load(), 1);
  EXPECT_EQ(live.script->resets.load(), 0);
  EXPECT_TRUE(log.contains("Live preview: model 'parakeet-a' arch='parakeet' variant='scripted' supports_streaming=true "
                           "supports_translate=false languages=[]"));
  EXPECT_TRUE(log.contains("Live streaming transcription started (model 'parakeet-a', backend 'scripted')"));
  // Frames count the quiet chunk but updates do not, hence 4 and 3. The final text "w1 w2 w4" is
  // three two-letter words and two spaces, 8 characters.
  EXPECT_TRUE(log.contains("4 frames fed, 3 updates emitted, 8 chars"));
  live.expect_idle_with_engine_back();
  live.expect_next_take_streams();
}

TEST(LiveStream, AFailedFeedLosesOnlyItsChunk) {
  LogCapture log;
  Live live;
  // Feeds are numbered from 1 and a failed one still uses up its number, so the chunk after it
  // gives "w3" and "w2" is simply missing.
  live.script->failing_feeds = {2};
  live.h.manager->start_stream();
  live.feed(3);
  EXPECT_EQ(Live::text_of(live.finish()), std::optional<std::string>("w1 w3"));
  EXPECT_TRUE(log.contains("stream feed failed: scripted feed failure"));
  EXPECT_EQ(live.text_events().size(), 2u) << "the chunk after the failure still updates the overlay";
}

TEST(LiveStream, AStreamThatCannotStartOrFinishSendsTheTakeToBatchAndTheNextTakeStreams) {
  struct Case {
    const char* name;
    std::function<void(StreamScript&)> script;
    bool answers;  // the take's finish is answered (with batch); otherwise the handle was cleared
    std::size_t shown;
    const char* line;
  };
  // The counts follow from where each stream breaks off: a refused begin shows nothing, while a
  // failed finalize comes after both chunks have already reached the overlay. A model that cannot
  // stream ends the worker before any of this and leaves no handle to finish.
  const Case cases[] = {
      {"begin refused", [](StreamScript& s) { s.begin_error = "a stream is already active on this model"; }, true, 0,
       "Failed to begin stream: a stream is already active on this model"},
      {"finalize failed", [](StreamScript& s) { s.finalize_error = "stream finalize: backend error (status 6)"; }, true, 2,
       "stream finalize failed: stream finalize: backend error (status 6); falling back to batch transcription"},
      {"cannot stream", [](StreamScript& s) { s.streaming = false; }, false, 0, "supports_streaming=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Live live;
    c.script(*live.script);
    live.h.manager->start_stream();
    live.feed(2);
    if (c.answers) {
      EXPECT_TRUE(Live::is_fallback(live.finish()));
    } else {
      // The worker clears the handle on its own thread, so asking before it has ended could still
      // find one.
      live.h.wait_for_stream_worker();
      EXPECT_FALSE(live.h.manager->take_live_stream()) << "the take goes straight to batch";
    }
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(live.text_events().size(), c.shown);
    live.expect_idle_with_engine_back();
    live.expect_next_take_streams();
  }
}

TEST(LiveStream, AFinalizeThatFailedReportsNoCharacters) {
  LogCapture log;
  Live live;
  live.script->finalize_error = "scripted";
  live.h.manager->start_stream();
  live.feed(2);
  EXPECT_TRUE(Live::is_fallback(live.finish()));
  // Feeds and updates keep their counts, but the characters are those of the final text, which a
  // failed finalize does not give, even though words were shown.
  EXPECT_TRUE(log.contains("2 frames fed, 2 updates emitted, 0 chars"));
}

TEST(LiveStream, AModelThatIsNotNativeOrNotLoadedNeverStreams) {
  {
    LogCapture log;
    // The empty id list leaves the copied ONNX folder as the model to select and load. It loads
    // like any other model, so the stream is turned down for its engine family and not for a
    // failed load.
    Harness h({}, [](const std::filesystem::path& models) {
      std::filesystem::copy(vorsaline::testing::fixture_path("onnx/parakeet"), models / "pk-onnx");
    });
    h.settings->change([](auto& s) { s.selected_model = "pk-onnx"; });
    ASSERT_TRUE(h.load("pk-onnx"));
    h.manager->start_stream();
    h.wait_for_stream_worker();
    EXPECT_FALSE(h.manager->take_live_stream());
    EXPECT_TRUE(log.contains("Live preview: model 'pk-onnx' is not a stenari model; streaming is unavailable, using batch "
                             "transcription"));
    EXPECT_TRUE(h.manager->is_model_loaded()) << "the engine is back";
    for (const auto& e : h.events.events()) EXPECT_NE(e.name, "stream-text-event");
  }
  {
    LogCapture log;
    // Nothing is loaded in this harness, so the worker finds no engine to take. It must still
    // release its claim on this early way out, or later takes would be refused as a second stream.
    Harness h;
    h.manager->start_stream();
    h.wait_for_stream_worker();
    EXPECT_FALSE(h.manager->take_live_stream());
    EXPECT_TRUE(log.contains("Live preview: model '' was unloaded before streaming could begin; falling back to batch "
                             "transcription"));
    EXPECT_FALSE(h.manager->stream_worker_active()) << "the next take may stream";
  }
}

TEST(LiveStream, ACancelledTakeResetsTheStreamWithoutAnswer) {
  LogCapture log;
  Live live;
  live.h.manager->start_stream();
  live.feed(2);
  live.h.manager->stop_live_stream();
  // The counts below are read after this wait because the reset happens on the worker's thread,
  // some time after `stop_live_stream` asks for it.
  live.expect_idle_with_engine_back();
  EXPECT_EQ(live.script->resets.load(), 1);
  EXPECT_EQ(live.script->finalizes.load(), 0);
  EXPECT_FALSE(log.contains("Live preview finalized"));
  EXPECT_FALSE(live.h.manager->take_live_stream());
  live.expect_next_take_streams();
}

TEST(LiveStream, AModelSwitchedWhileStreamingDropsTheStreamsEngine) {
  LogCapture log;
  Live live({"parakeet-a", "parakeet-b"});
  live.h.manager->start_stream();
  live.feed(1);
  // The switch must begin once the stream holds the engine; started earlier, it could replace the
  // model before the worker took it, and nothing stale would be left to drop. The loop gives up
  // after about 20 s.
  for (int i = 0; i < 20000 && !live.h.manager->live_stream_running(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(live.h.manager->live_stream_running());
  // The load waits until the streaming engine is gone before it builds the next one.
  std::thread switcher([&] { EXPECT_TRUE(live.h.load("parakeet-b")); });
  // No current model means that the load has let go of the old one, so the next chunk is fed in
  // the middle of the switch.
  for (int i = 0; i < 20000 && live.h.manager->get_current_model(); ++i) std::this_thread::sleep_for(1ms);
  live.feed(1);
  // The take in progress keeps its engine to the end and loses no words to the switch.
  EXPECT_EQ(Live::text_of(live.finish()), std::optional<std::string>("w1 w2"));
  switcher.join();
  EXPECT_TRUE(log.contains("dropping stale engine (was 'parakeet-a')"));
  EXPECT_EQ(live.h.manager->get_current_model(), std::optional<std::string>("parakeet-b"));
  // One engine alive is the new model's; the old one was destroyed instead of going back into the
  // slot.
  EXPECT_EQ(vorsaline::managers::LoadedEngine::alive(), 1);
  live.expect_idle_with_engine_back();
}

TEST(LiveStream, ASecondTakeWhileTheFirstStillFinishesGoesToBatch) {
  LogCapture log;
  Live live;
  live.script->hold_finalize();
  live.h.manager->start_stream();
  live.feed(2);
  std::optional<LiveStreamReply> first;
  // `finish` blocks while finalize is held, so it runs on another thread. Waiting for the finalize
  // count ensures that the first take has given up its handle and that its worker is still busy
  // when the second take starts.
  std::thread task([&] { first = live.finish(); });
  for (int i = 0; i < 20000 && live.script->finalizes.load() == 0; ++i) std::this_thread::sleep_for(1ms);

  live.h.manager->start_stream();
  EXPECT_TRUE(log.contains("start_stream called while a stream worker is already active"));
  EXPECT_FALSE(live.h.manager->take_live_stream()) << "the second take is transcribed in batch";

  // The release has to come before the join, since the task is waiting for the reply that the held
  // finalize keeps back.
  live.script->release_finalize();
  task.join();
  // The refused second start left the first take's stream and its answer alone.
  EXPECT_EQ(Live::text_of(first), std::optional<std::string>("w1 w2"));
  live.expect_idle_with_engine_back();
  live.expect_next_take_streams();
}

TEST(LiveStream, ChunksQueuedDuringASlowLoadAreAllFed) {
  Live live;
  // Kept in an optional so that the test can end the pretended load with `reset` at a chosen
  // point.
  std::optional<vorsaline::managers::LoadingGuard> loading;
  {
    auto guard = live.h.manager->begin_loading();
    ASSERT_TRUE(guard) << guard.error();
    loading.emplace(std::move(*guard));
  }
  live.h.manager->start_stream();
  live.feed(5);
  std::optional<LiveStreamReply> reply;
  // The answer cannot come while the loading guard is held, so the finish waits on a thread and
  // the guard is released here. Whether the finish is queued before or after the release, it comes
  // behind the five chunks, so the text is the same.
  std::thread task([&] { reply = live.finish(); });
  loading.reset();
  task.join();
  EXPECT_EQ(Live::text_of(reply), std::optional<std::string>("w1 w2 w3 w4 w5"));
}

TEST(LiveStream, ThePerformanceLineComesEveryFiveSecondsOfTheClockAndTheModelNeverLooksIdle) {
  LogCapture log;
  Live live;
  live.script->clock = &live.h.clock;
  // Each feed and the finalize move the harness's clock on by one second, with no real waiting.
  // The performance line is therefore due at the fifth feed, and the sixth comes too soon for
  // another.
  live.script->compute = 1s;
  live.h.manager->start_stream();
  live.feed(6);
  ASSERT_TRUE(Live::text_of(live.finish()));
  std::vector<std::string> perf;
  for (const auto& line : log.lines())
    if (line.find("Live preview perf: ") != std::string::npos) perf.push_back(line);
  ASSERT_EQ(perf.size(), 1u);
  // Five chunks are 0.05 s of audio for 5 s of compute, 0.01x real-time. Committed audio is one
  // chunk behind because the newest word is still tentative.
  EXPECT_NE(perf[0].find("debug Live preview perf: 0.05s streamed audio, 5.00s model compute (0.01x real-time), "
                         "input_received=0.05s, committed_audio=0.04s, buffered=0ms, revision=5, 5 frames fed, "
                         "5 updates emitted"),
            std::string::npos)
      << perf[0];
  // Six feeds and the finalize make 7 s, and the finalize commits the last chunk, so 0.06 s is
  // both received and committed. Six two-letter words with five spaces are 17 characters.
  EXPECT_TRUE(log.contains("Live preview finalized in 7.00s model compute for 0.06s streamed audio (0.01x real-time): "
                           "input_received=0.06s, committed_audio=0.06s, buffered=0ms, revision=6, 6 frames fed, "
                           "6 updates emitted, 17 chars"));
  // Every chunk refreshed the last activity, at the wall time of the clock it came at.
  const auto wall_ms = std::chrono::duration_cast<std::chrono::milliseconds>(live.h.clock.wall_now().time_since_epoch());
  // The last feed and the finalize account for 2 s, so a stamp taken as the last chunk arrived is
  // still in range. Adding the margin on the left avoids an unsigned subtraction that could wrap.
  EXPECT_GE(live.h.manager->last_activity_ms() + 2000, static_cast<std::uint64_t>(wall_ms.count()));
}

}  // namespace
}  // namespace transcription_live_stream_test
}  // namespace transcription_test
