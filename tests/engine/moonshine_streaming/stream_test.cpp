// The streaming Moonshine stream: the finalized stream gives the one-shot run's tokens whatever the
// feed sizes, the commit counter the core reads never falls, the agreement count, the decode cadence
// and its extension, the update records' times, short streams, streams committed only at finalize,
// reset, and a stream that reaches the adapter's last position.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "moonshine_streaming/stream.h"
#include "runtime/threads.h"
#include "tests/engine/moonshine_streaming/moonshine_streaming_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_moonshine_streaming_stream_test {
namespace {

using moonshine_streaming_test::config;
using moonshine_streaming_test::Loaded;
using moonshine_streaming_test::new_update;
using moonshine_streaming_test::StreamSetup;

class MoonshineStreamingStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    ASSERT_TRUE(moonshine_streaming_test::make_models(
        dir_->path(),
        {{"random", config()},
         {"forced", config(R"("forced":true)")},
         {"forced_short", config(R"("forced":true,"max_pos":24)")},
         {"published_windows", config(R"("n_layers":6,"windows":[[16,4],[16,4],[16,4],[16,4],[16,4],[16,4]])")}}));
  }
  static void TearDownTestSuite() { delete dir_; }
  static Loaded open(const char* name) {
    Loaded l = moonshine_streaming_test::open(*dir_ / (std::string(name) + ".gguf"));
    EXPECT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    return l;
  }
  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* MoonshineStreamingStream::dir_ = nullptr;

// Feeds `audio` in pieces of `piece` samples; `each` sees the session after every feed.
void feed(const Loaded& l, const std::vector<float>& audio, size_t piece,
          const std::function<void(const transcribe_stream_update&)>& each = nullptr) {
  for (size_t at = 0; at < audio.size(); at += piece) {
    transcribe_stream_update u = new_update();
    const auto n = static_cast<int>(std::min(piece, audio.size() - at));
    ASSERT_EQ(transcribe_stream_feed(l.session.get(), audio.data() + at, n, &u), TRANSCRIBE_STATUS_OK) << at;
    if (each) each(u);
  }
}

TEST_F(MoonshineStreamingStream, FinalTokensAreTheOneShotRunsWhateverTheFeedSizes) {
  const auto audio = engine_test::test_signal(48000);  // 3 s, 150 encoder frames
  Loaded one = open("random");
  const transcribe_status run_status = one.run(audio);
  ASSERT_TRUE(run_status == TRANSCRIBE_STATUS_OK || run_status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  const std::vector<int32_t> want = one.ids();
  ASSERT_FALSE(want.empty());
  for (size_t piece : {size_t{320}, size_t{37}, size_t{16000}, audio.size()}) {
    SCOPED_TRACE(piece);
    Loaded l = open("random");
    ASSERT_EQ(StreamSetup().begin(l), TRANSCRIBE_STATUS_OK);
    int32_t stable = 0, revision = 0;
    int64_t committed_ms = 0;
    feed(l, audio, piece, [&](const transcribe_stream_update& u) {
      // The core's commit counter, the revision and the committed time only grow.
      EXPECT_GE(l.s().committed_tokens, stable);
      EXPECT_GE(u.revision, revision);
      EXPECT_GE(u.committed_ms, committed_ms);
      EXPECT_EQ(u.lag_ms, u.audio_ms - u.committed_ms);
      stable = l.s().committed_tokens;
      revision = u.revision;
      committed_ms = u.committed_ms;
    });
    transcribe_stream_update u = new_update();
    ASSERT_EQ(transcribe_stream_finalize(l.session.get(), &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(l.ids(), want);
    EXPECT_EQ(l.text(), one.text());
    EXPECT_EQ(u.is_final, 1);
    EXPECT_EQ(u.text_changed, 1);
    EXPECT_EQ(u.audio_ms, 3000);
    EXPECT_EQ(u.committed_ms, 3000);
    EXPECT_EQ(u.lag_ms, 0);
    EXPECT_EQ(l.s().committed, 150);
    // Each committed frame was adapted and projected once.
    EXPECT_EQ(l.s().adapted.size(), 150u * 16u);
    EXPECT_EQ(l.s().cross_k[1].size(), 150u * 16u);
    // Only the slices' samples were kept.
    EXPECT_LT(l.s().pending.size(), audio.size());
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    ASSERT_EQ(transcribe_stream_get_text(l.session.get(), &t), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(t.stable, one.text().c_str());
  }
}

TEST_F(MoonshineStreamingStream, AgreementCount) {
  const auto audio = engine_test::test_signal(32000);
  for (int agreement : {1, 0, 2}) {
    SCOPED_TRACE(agreement);
    Loaded l = open("random");
    ASSERT_EQ(StreamSetup(agreement).begin(l), TRANSCRIBE_STATUS_OK);
    int decodes = 0, last_decoded = 0;
    feed(l, audio, 320, [&](const transcribe_stream_update&) {
      if (l.s().decoded_at == last_decoded) return;
      last_decoded = l.s().decoded_at;
      ++decodes;
      const auto n = static_cast<int32_t>(l.s().tokens.size());
      if (agreement == 1) {
        EXPECT_EQ(l.s().committed_tokens, n) << decodes;  // every token stable at once
      } else if (decodes < (agreement == 0 ? 3 : 2)) {
        EXPECT_EQ(l.s().committed_tokens, 0) << decodes;  // too few hypotheses yet
      } else {
        EXPECT_LE(l.s().committed_tokens, n);
      }
    });
    EXPECT_GE(decodes, 4);
  }
}

TEST_F(MoonshineStreamingStream, DecodeCadenceAndItsExtension) {
  const struct {
    int interval_ms;
    bool with_ext;
    int update_frames;
  } cases[] = {{-1, false, 12}, {-1, true, 12}, {0, true, 1}, {250, true, 13}, {240, true, 12}, {1000, true, 50}};
  Loaded l = open("random");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval_ms);
    StreamSetup setup(0, c.interval_ms, c.with_ext);
    ASSERT_EQ(setup.begin(l), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(l.s().update_frames, c.update_frames);
    transcribe_stream_reset(l.session.get());
  }
  StreamSetup bad(0, -2);
  EXPECT_EQ(bad.begin(l), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  transcribe_stream_reset(l.session.get());
  StreamSetup short_record(0, 240);
  short_record.ext.struct_size = 16;
  EXPECT_EQ(short_record.begin(l), TRANSCRIBE_STATUS_BAD_STRUCT_SIZE);
  transcribe_stream_reset(l.session.get());
  StreamSetup other_tag(0, 240);
  other_tag.ext.tag ^= 0xFF;
  EXPECT_EQ(other_tag.begin(l), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// Windows (16, 4) on 6 layers: 90 frames of left context, 18 of lookahead.
TEST_F(MoonshineStreamingStream, CommitsOnceTheLookaheadHasArrived) {
  Loaded l = open("published_windows");
  ASSERT_EQ(StreamSetup().begin(l), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.s().total_left, 90);
  EXPECT_EQ(l.s().total_lookahead, 18);
  const auto audio = engine_test::test_signal(16000);
  std::vector<float> first(audio.begin(), audio.begin() + 29 * 320);
  feed(l, first, 320);
  EXPECT_EQ(l.s().committed, 11);
  EXPECT_EQ(l.s().decoded_at, 0);  // 12 committed frames make the first decode
  transcribe_stream_update u = new_update();
  ASSERT_EQ(transcribe_stream_feed(l.session.get(), audio.data() + 29 * 320, 320, &u), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.s().committed, 12);
  EXPECT_EQ(l.s().decoded_at, 12);
  EXPECT_EQ(u.text_changed, 1);
  EXPECT_EQ(u.revision, 1);
  std::vector<float> rest(audio.begin() + 30 * 320, audio.end());
  feed(l, rest, 320, [&](const transcribe_stream_update& x) { u = x; });
  // After 1 s (50 whole frames) 32 are committed.
  EXPECT_EQ(l.s().committed, 32);
  EXPECT_EQ(u.audio_ms, 1000);
  EXPECT_EQ(u.committed_ms, 640);
  EXPECT_EQ(u.lag_ms, 360);
}

TEST_F(MoonshineStreamingStream, ForcedDecoderUpdates) {
  Loaded l = open("forced");
  ASSERT_EQ(StreamSetup(1, 0).begin(l), TRANSCRIBE_STATUS_OK);  // a decode after every committed frame
  std::vector<transcribe_stream_update> updates;
  feed(l, engine_test::test_signal(4 * 320), 320, [&](const transcribe_stream_update& u) { updates.push_back(u); });
  ASSERT_EQ(updates.size(), 4u);
  // Three frames of lookahead: the fourth frame commits the first, whose decode says 24 x "a".
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(updates[static_cast<size_t>(i)].text_changed, 0);
    EXPECT_EQ(updates[static_cast<size_t>(i)].revision, 0);
    EXPECT_EQ(updates[static_cast<size_t>(i)].committed_ms, 0);
    EXPECT_EQ(updates[static_cast<size_t>(i)].audio_ms, 20 * (i + 1));
  }
  EXPECT_EQ(updates[3].text_changed, 1);
  EXPECT_EQ(updates[3].revision, 1);
  EXPECT_EQ(updates[3].audio_ms, 80);
  EXPECT_EQ(updates[3].committed_ms, 20);
  EXPECT_EQ(updates[3].lag_ms, 60);
  EXPECT_EQ(l.s().tokens.size(), 24u);  // the generation budget of one frame
  EXPECT_EQ(l.s().committed_tokens, 24);
  transcribe_stream_update u = new_update();
  ASSERT_EQ(transcribe_stream_finalize(l.session.get(), &u), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.s().committed, 4);  // the rest without waiting for lookahead
  EXPECT_EQ(u.revision, 2);       // the final decode's text is the same; finalize advances the revision once
  EXPECT_EQ(u.committed_ms, 80);
  EXPECT_EQ(u.lag_ms, 0);
}

TEST_F(MoonshineStreamingStream, StreamsShorterThanAFrameOrNeverCommittedWhileFeeding) {
  {
    // 200 samples pad to 240, less than one encoder frame of 320.
    Loaded l = open("forced");
    ASSERT_EQ(StreamSetup().begin(l), TRANSCRIBE_STATUS_OK);
    feed(l, engine_test::test_signal(200), 200);
    // The family's own record, before the core adds its view of the revision to it.
    transcribe_stream_update u = new_update();
    ASSERT_EQ(l.m().ops->stream_finalize(l.session.get(), &u), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(l.text(), "");
    EXPECT_FALSE(l.s().result_valid);
    EXPECT_EQ(u.text_changed, 0);
    EXPECT_EQ(u.revision, 1);
    EXPECT_EQ(u.lag_ms, 0);
    EXPECT_EQ(u.audio_ms, 12);
    EXPECT_EQ(u.committed_ms, 12);
  }
  // 15 frames never reach the 18 frames of lookahead: finalize commits and decodes them all.
  const auto audio = engine_test::test_signal(15 * 320, 3);
  Loaded one = open("published_windows");
  ASSERT_TRUE(moonshine_streaming_test::decoded(one.run(audio)));
  Loaded l = open("published_windows");
  ASSERT_EQ(StreamSetup().begin(l), TRANSCRIBE_STATUS_OK);
  feed(l, audio, 320);
  EXPECT_EQ(l.s().committed, 0);
  ASSERT_EQ(transcribe_stream_finalize(l.session.get(), nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.s().committed, 15);
  EXPECT_EQ(l.ids(), one.ids());
}

TEST_F(MoonshineStreamingStream, ResetStartsAnew) {
  const auto a = engine_test::test_signal(16000), b = engine_test::test_signal(16000, 5);
  Loaded fresh = open("random");
  ASSERT_EQ(StreamSetup().begin(fresh), TRANSCRIBE_STATUS_OK);
  feed(fresh, b, 640);
  ASSERT_EQ(transcribe_stream_finalize(fresh.session.get(), nullptr), TRANSCRIBE_STATUS_OK);
  Loaded l = open("random");
  ASSERT_EQ(StreamSetup().begin(l), TRANSCRIBE_STATUS_OK);
  feed(l, a, 640);
  transcribe_stream_reset(l.session.get());
  EXPECT_EQ(l.s().committed, 0);
  EXPECT_TRUE(l.s().pending.empty());
  EXPECT_EQ(l.s().cross_k.size(), 2u);  // the per-layer lists stay
  EXPECT_TRUE(l.s().cross_k[0].empty());
  ASSERT_EQ(StreamSetup().begin(l), TRANSCRIBE_STATUS_OK);
  feed(l, b, 640);
  ASSERT_EQ(transcribe_stream_finalize(l.session.get(), nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.ids(), fresh.ids());
  // A run after the stream starts from nothing of it.
  Loaded one = open("random");
  ASSERT_TRUE(moonshine_streaming_test::decoded(one.run(a)));
  ASSERT_TRUE(moonshine_streaming_test::decoded(l.run(a)));
  EXPECT_EQ(l.ids(), one.ids());
}

// The session's cache outlives its decodes: it grows while a stream commits more frames, and keeps
// frames of an earlier run or stream in a larger one. Every decode gives what a fresh cache over the
// same committed frames gives.
TEST_F(MoonshineStreamingStream, DecodesInAKeptCacheEqualThoseInAFreshOne) {
  Loaded l = open("random"), fresh = open("random");
  int decodes = 0;
  auto stream = [&](const std::vector<float>& audio) {
    ASSERT_EQ(StreamSetup().begin(l), TRANSCRIBE_STATUS_OK);
    int last_decoded = 0;
    feed(l, audio, 320, [&](const transcribe_stream_update&) {
      if (l.s().decoded_at == last_decoded) return;
      last_decoded = l.s().decoded_at;
      ++decodes;
      ASSERT_EQ(StreamSetup().begin(fresh), TRANSCRIBE_STATUS_OK);
      transcribe::moonshine::kv_cache_free(fresh.s().cache);
      fresh.s().cross_k = l.s().cross_k;
      fresh.s().cross_v = l.s().cross_v;
      fresh.s().committed = l.s().committed;
      // A stream sets its thread count where it projects the cross keys and values, which the copy
      // skips: without it the fresh decode ran on ggml's default four threads.
      transcribe::set_backend_n_threads(fresh.s().sched, fresh.s().n_threads);
      ASSERT_EQ(transcribe::moonshine_streaming::commit_and_decode(fresh.s(), fresh.m(), false), TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(fresh.s().cache.n_cross, l.s().committed);
      EXPECT_EQ(l.ids(), fresh.ids()) << "decode " << decodes << " over " << l.s().committed << " frames";
      transcribe_stream_reset(fresh.session.get());
    });
    ASSERT_EQ(transcribe_stream_finalize(l.session.get(), nullptr), TRANSCRIBE_STATUS_OK);
  };
  // From 12 frames to 97: the cache grows on the way.
  stream(engine_test::test_signal(32000));
  EXPECT_GT(l.s().cache.n_cross, 97);
  // A longer run leaves 200 frames of its own in the cache; the next stream's 72 fit.
  ASSERT_TRUE(moonshine_streaming_test::decoded(l.run(engine_test::test_signal(64000, 9))));
  EXPECT_GE(l.s().cache.n_cross, 200);
  stream(engine_test::test_signal(24000, 5));
  EXPECT_EQ(decodes, 14);
}

// A forced decoder reaches its generation cap on every decode: a stream warns once, a run each time.
TEST_F(MoonshineStreamingStream, TheCapWarningOncePerStream) {
  const std::string warning = "moonshine run: output truncated at";
  auto warnings = [&](const engine_test::LogCapture& log) {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::pair<int, std::string>& x) {
      return x.first == TRANSCRIBE_LOG_WARN && x.second.find(warning) != std::string::npos;
    });
  };
  Loaded l = open("forced");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    engine_test::LogCapture log;
    ASSERT_EQ(StreamSetup(0, 0).begin(l), TRANSCRIBE_STATUS_OK);
    int decodes = 0, last_decoded = 0;
    feed(l, engine_test::test_signal(8000), 320, [&](const transcribe_stream_update&) {
      if (l.s().decoded_at != last_decoded) ++decodes;
      last_decoded = l.s().decoded_at;
    });
    ASSERT_EQ(transcribe_stream_finalize(l.session.get(), nullptr), TRANSCRIBE_STATUS_OK);
    EXPECT_GE(decodes, 10);
    EXPECT_TRUE(l.s().truncated);
    EXPECT_EQ(warnings(log), 1);
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(l.run(engine_test::test_signal(8000)), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    }
    EXPECT_EQ(warnings(log), 3);
  }
}

// 24 positions: the stream stops committing at 24 frames, keeps the text and reports the cut.
TEST_F(MoonshineStreamingStream, StopsCommittingAtTheLastAdapterPosition) {
  Loaded l = open("forced_short");
  ASSERT_EQ(StreamSetup().begin(l), TRANSCRIBE_STATUS_OK);
  engine_test::LogCapture log;
  feed(l, engine_test::test_signal(16000), 320);
  EXPECT_EQ(l.s().committed, 24);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "moonshine_streaming stream: the stream reached the adapter's 24 positions"));
  transcribe_stream_update u = new_update();
  EXPECT_EQ(transcribe_stream_finalize(l.session.get(), &u), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_EQ(u.is_final, 1);
  EXPECT_EQ(u.audio_ms, 1000);
  EXPECT_EQ(l.s().committed, 24);
  EXPECT_EQ(l.s().tokens.size(), 24u);
  EXPECT_FALSE(l.text().empty());
  EXPECT_TRUE(l.s().truncated);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "moonshine_streaming stream_finalize: output truncated at the adapter's 24 "
                                           "positions; the transcript covers the first 480 ms."));
}

}  // namespace
}  // namespace engine_moonshine_streaming_stream_test
