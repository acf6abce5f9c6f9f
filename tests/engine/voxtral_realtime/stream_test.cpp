// Realtime Voxtral streaming through the engine's stream calls: the same tokens as the whole clip
// however the audio is cut and however often it is processed (with the encoder cache compacted on
// a long stream), the stream record's delays and intervals, interval gating, the published text's
// stable prefix, an end token first, the decoder's position limit and reset.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/records.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/voxtral_realtime/realtime_support.h"
#include "tests/support/temp_dir.h"
#include "voxtral_realtime/run.h"
#include "voxtral_realtime/stream.h"

namespace engine_voxtral_realtime_stream_test {
namespace {

namespace vr = transcribe::voxtral_realtime;
using realtime_test::chain;

// Builds the stream extension record. The size and the tag identify it to the engine, and the
// other fields start at zero. A delay or interval of -1 asks for the default.
transcribe_voxtral_realtime_stream_ext record(int32_t delay, int32_t interval) {
  transcribe_voxtral_realtime_stream_ext e{};
  e.struct_size = sizeof e;
  e.tag = transcribe::make_tag("VRST");
  e.delay_tokens = delay;
  e.interval_ms = interval;
  return e;
}

// Starts a stream with default run parameters. A null `ext` is allowed and leaves the delay and
// the interval at their defaults.
transcribe_status begin(const realtime_test::Loaded& l, const transcribe_voxtral_realtime_stream_ext* ext) {
  transcribe_stream_params sp;
  // The init fills in the whole struct, so the extension has to be set after it.
  transcribe_stream_params_init(&sp);
  sp.ext = ext;
  return transcribe_stream_begin(l.session.get(), nullptr, &sp);
}

// The audio fed `piece` samples at a time, then finalized; the generated ids.
std::vector<int32_t> stream(const realtime_test::Loaded& l, const std::vector<float>& audio, size_t piece,
                            int32_t interval) {
  // The delay of -1 takes the model's default, the same one the whole-clip runs are given.
  // Otherwise the tokens couldn't be compared.
  const auto ext = record(-1, interval);
  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value.
  EXPECT_EQ(begin(l, &ext), TRANSCRIBE_STATUS_OK);
  for (size_t i = 0; i < audio.size(); i += piece) {
    // The last piece may be shorter: 20000 samples in pieces of 7000 are fed as 7000, 7000 and
    // 6000.
    const int n = static_cast<int>(std::min(piece, audio.size() - i));
    EXPECT_EQ(transcribe_stream_feed(l.session.get(), audio.data() + i, n, nullptr), TRANSCRIBE_STATUS_OK);
  }
  EXPECT_EQ(transcribe_stream_finalize(l.session.get(), nullptr), TRANSCRIBE_STATUS_OK);
  // The ids are still in the session after the finalize and are returned as a copy. There is no
  // reset, so a following call begins its stream on a session with a finished one.
  return l.s().stream.generated;
}

TEST(VoxtralRealtimeStream, SameTokensAsTheClipHoweverTheAudioComes) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(realtime_test::make_models(dir.path(), {{"m", realtime_test::config()},
                                                      {"narrow", realtime_test::config(R"("window":9,"seed":8)")}}));
  for (const char* name : {"m", "narrow"}) {
    SCOPED_TRACE(name);
    realtime_test::Loaded l = realtime_test::open(dir / (std::string(name) + ".gguf"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const auto audio = engine_test::test_signal(20000);
    std::vector<int32_t> offline;
    // The baseline is the whole clip without drafts, at the delay the streams will use.
    ASSERT_EQ(vr::transcribe_clip(l.s(), l.m(), audio.data(), static_cast<int>(audio.size()),
                                  l.m().hparams.default_num_delay_tokens, 0, offline),
              TRANSCRIBE_STATUS_OK);
    const std::string text = vr::tokens_to_text(l.m(), offline);
    const struct {
      size_t piece;
      // An interval of 0 makes each feed a pass. At -1 the default second holds back 1600-sample
      // pieces until the tenth. At 250 ms, or 4000 samples, the first pass comes with the 13th
      // piece of 333, since twelve make 3996. The last case brings the whole clip in one feed.
      int32_t interval;
    } feeds[] = {{1600, 0}, {1600, -1}, {7000, 0}, {333, 250}, {20000, -1}};
    for (const auto& f : feeds) {
      SCOPED_TRACE(testing::Message() << f.piece << " samples, interval " << f.interval);
      EXPECT_EQ(stream(l, audio, f.piece, f.interval), offline);
      EXPECT_EQ(std::string(transcribe_full_text(l.session.get())), text);
    }
  }
}

TEST(VoxtralRealtimeStream, CompactedEncoderCacheKeepsTheTokens) {
  // 36 s make 1800 encoder frames, past the cache's 1536 rows.
  vorsaline::testing::TempDir dir;
  // The window of 9 frames is far below the cache's rows, so old rows can be dropped without
  // changing what attention sees.
  ASSERT_TRUE(realtime_test::make_models(dir.path(), {{"m", realtime_test::config(R"("window":9,"layers":1)")}}));
  realtime_test::Loaded l = realtime_test::open(dir / "m.gguf");
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto audio = engine_test::test_signal(36 * 16000);
  std::vector<int32_t> offline;
  ASSERT_EQ(vr::transcribe_clip(l.s(), l.m(), audio.data(), static_cast<int>(audio.size()),
                                l.m().hparams.default_num_delay_tokens, 0, offline),
            TRANSCRIBE_STATUS_OK);
  // One-second pieces at the default interval of one second, so the cache fills gradually over
  // many passes.
  EXPECT_EQ(stream(l, audio, 16000, -1), offline);
  // Shows that rows were really dropped. Without it, equal tokens would say nothing about
  // compaction.
  EXPECT_GT(l.s().stream.enc_dropped, 0);
  EXPECT_LE(l.s().stream.enc_kv.n_ctx, vr::kEncoderCacheRows);
  // Decoded embeddings and consumed audio are not kept.
  EXPECT_LT(l.s().stream.pcm.size(), 16000u);
  // The queue holds dec_hidden floats per embedding, so this allows fewer than 64 embeddings to be
  // waiting at the end.
  EXPECT_LT(l.s().stream.queue.size(), size_t{64} * static_cast<size_t>(l.m().hparams.dec_hidden));
}

class VoxtralRealtimeStreamChains : public ::testing::Test {
 protected:
  // Writes the models once for the whole suite, and the tests open the files they need. The
  // directory is a static pointer because this runs before a fixture object exists.
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    // "loop" emits "a" without end, "silent" emits the end token first, and "short_context" is the
    // loop with 60 decoder positions.
    ASSERT_TRUE(realtime_test::make_models(dir_->path(),
                                           {{"loop", chain({{"[STREAMING_PAD]", "a"}})},
                                            {"silent", chain({{"[STREAMING_PAD]", "</s>"}})},
                                            {"short_context", chain({{"[STREAMING_PAD]", "a"}}, R"("max_positions":60)")}}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path path(const char* name) { return *dir_ / (std::string(name) + ".gguf"); }
  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* VoxtralRealtimeStreamChains::dir_ = nullptr;

TEST_F(VoxtralRealtimeStreamChains, RecordDelaysAndIntervals) {
  realtime_test::Loaded l = realtime_test::open(path("loop"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // The range runs past both ends of the accepted values: 0 and 16 border the run from 1 to 15,
  // while 29 and 31 border the lone 30.
  for (int32_t d = -3; d <= 32; ++d) {
    const auto ext = record(d, -1);
    const bool valid = d == -1 || d == 30 || (d >= 1 && d <= 15);
    ASSERT_EQ(begin(l, &ext), valid ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_INVALID_ARGUMENT) << d;
    if (valid) {
      EXPECT_EQ(l.s().stream.delay, d == -1 ? l.m().hparams.default_num_delay_tokens : d);
      // The delay-conditioned norms are already in place for this delay when begin returns, before
      // audio arrives.
      EXPECT_EQ(l.s().ada_delay, l.s().stream.delay);
    }
    // Called after refused begins too, so that the next value starts from an idle session.
    transcribe_stream_reset(l.session.get());
  }
  for (const auto& [interval, expected] : std::vector<std::pair<int32_t, transcribe_status>>{
           {-2, TRANSCRIBE_STATUS_INVALID_ARGUMENT}, {-1, TRANSCRIBE_STATUS_OK}, {0, TRANSCRIBE_STATUS_OK}}) {
    const auto ext = record(-1, interval);
    EXPECT_EQ(begin(l, &ext), expected) << interval;
    if (expected == TRANSCRIBE_STATUS_OK) {
      // -1 is replaced by 1000 ms, while 0 is kept as it is and turns the gating off.
      EXPECT_EQ(l.s().stream.interval_ms, interval == -1 ? 1000 : 0);
    }
    transcribe_stream_reset(l.session.get());
  }
  EXPECT_EQ(begin(l, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.s().stream.interval_ms, 1000);
  transcribe_stream_reset(l.session.get());
  auto other = record(-1, -1);
  // The size and the fields are valid and only the tag is foreign, so the refusal rests on the
  // tag.
  other.tag = transcribe::make_tag("PKST");
  EXPECT_NE(begin(l, &other), TRANSCRIBE_STATUS_OK);
  transcribe_stream_reset(l.session.get());
  // The reset puts the delay back to unset and releases the encoder cache's memory.
  EXPECT_EQ(l.s().stream.delay, -1);
  EXPECT_EQ(l.s().stream.enc_kv.buffer, nullptr);
}

TEST_F(VoxtralRealtimeStreamChains, IntervalGatingAndTheStablePrefix) {
  realtime_test::Loaded l = realtime_test::open(path("loop"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto audio = engine_test::test_signal(48000);
  // The default second of new audio between passes.
  ASSERT_EQ(begin(l, nullptr), TRANSCRIBE_STATUS_OK);
  // One second is 16000 samples, so 15999 stay buffered and nothing is consumed. The single sample
  // fed next completes the interval and starts the pass.
  ASSERT_EQ(transcribe_stream_feed(l.session.get(), audio.data(), 15999, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.s().stream.consumed, 0);
  ASSERT_EQ(transcribe_stream_feed(l.session.get(), audio.data() + 15999, 1, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_GT(l.s().stream.consumed, 0);
  transcribe_stream_reset(l.session.get());

  // Every 100 ms piece is a pass; with the default agreement window of three nothing is stable
  // before the third hypothesis.
  const auto ext = record(-1, 0);
  ASSERT_EQ(begin(l, &ext), TRANSCRIBE_STATUS_OK);
  int hypotheses = 0;
  // 48000 samples in pieces of 1600 make 30 passes.
  for (size_t i = 0; i < audio.size(); i += 1600) {
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(transcribe_stream_feed(l.session.get(), audio.data() + i, 1600, &u), TRANSCRIBE_STATUS_OK);
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    ASSERT_EQ(transcribe_stream_get_text(l.session.get(), &t), TRANSCRIBE_STATUS_OK);
    // Passes before the first text don't count as hypotheses.
    if (t.text_len == 0) continue;
    ++hypotheses;
    if (hypotheses < 3) {
      EXPECT_EQ(t.stable_len, 0u) << hypotheses;
    }
  }
  // Makes sure the loop got as far as a third hypothesis, which the check of the stable prefix
  // below depends on.
  EXPECT_GE(hypotheses, 3);
  transcribe_stream_text t;
  transcribe_stream_text_init(&t);
  ASSERT_EQ(transcribe_stream_get_text(l.session.get(), &t), TRANSCRIBE_STATUS_OK);
  EXPECT_GT(t.stable_len, 0u);
  // The finalize reports where the stream's time went when asked to.
  engine_test::LogCapture log;
  // Set just before the finalize, which reads it, and unset right after so that later tests in
  // this process don't report timings.
  setenv("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING", "1", 1);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(transcribe_stream_finalize(l.session.get(), &u), TRANSCRIBE_STATUS_OK);
  unsetenv("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING");
  EXPECT_EQ(u.is_final, 1);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "[stream-timing] mel="));
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "audio-embeds="));
  // 48000 samples at 640 per token are 75 tokens, and 45 of padding bring the total to 120.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "(vs 120 total tokens)"));
  // One token per audio embedding after the prompt: 75 tokens of audio and 45 of padding.
  EXPECT_EQ(std::string(transcribe_full_text(l.session.get())), std::string(75 + 45 - 35 + 1, 'a'));
}

TEST_F(VoxtralRealtimeStreamChains, EndTokenFirstAndThePositionLimit) {
  realtime_test::Loaded s = realtime_test::open(path("silent"));
  ASSERT_EQ(s.status, TRANSCRIBE_STATUS_OK);
  const auto audio = engine_test::test_signal(16000);
  const auto ext = record(-1, 0);
  // Finalized at once, and after a second of audio: an end token first finishes the stream.
  for (size_t n : {size_t{0}, audio.size()}) {
    ASSERT_EQ(begin(s, &ext), TRANSCRIBE_STATUS_OK);
    if (n > 0) {
      ASSERT_EQ(transcribe_stream_feed(s.session.get(), audio.data(), static_cast<int>(n), nullptr), 0);
    }
    ASSERT_EQ(transcribe_stream_finalize(s.session.get(), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(s.session.get()), "");
    EXPECT_TRUE(s.s().stream.finished);
    // The position stops right after the prompt: the end token came from the prefill itself and no
    // step followed.
    EXPECT_EQ(s.s().stream.next_position, realtime_test::kPromptLength);
    transcribe_stream_reset(s.session.get());
  }
  // 60 positions: decoding stops there, the text is kept and truncation is flagged once.
  engine_test::LogCapture log;
  realtime_test::Loaded c = realtime_test::open(path("short_context"));
  ASSERT_EQ(c.status, TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(begin(c, &ext), TRANSCRIBE_STATUS_OK);
  // 16000 samples are 25 tokens and with the padding 70 embeddings, 10 more than the decoder has
  // positions for.
  ASSERT_EQ(transcribe_stream_feed(c.session.get(), audio.data(), static_cast<int>(audio.size()), nullptr), 0);
  // A stream that hits the limit still finalizes with success, whereas a whole clip that is too
  // long is refused before decoding.
  ASSERT_EQ(transcribe_stream_finalize(c.session.get(), nullptr), TRANSCRIBE_STATUS_OK);
  // The prompt fills positions 0 to 34 and gives the first token. Positions 35 to 59 give 25 more,
  // 26 in all.
  EXPECT_EQ(std::string(transcribe_full_text(c.session.get())), std::string(60 - 35 + 1, 'a'));
  EXPECT_TRUE(c.s().truncated);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_WARN,
                            "voxtral_realtime: output truncated at the 60-token context cap before end-of-stream; "
                            "transcript may be incomplete."));
}

}  // namespace
}  // namespace engine_voxtral_realtime_stream_test
