// Realtime Voxtral runs on forced chains, whose generated pieces are known: the text without its
// control pieces, an end token first, decoding to the last audio embedding with and without drafts,
// the draft count, the clip shorter than the prompt, the decoder's position limit, aborts and
// batches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/support/log_capture.h"
#include "tests/engine/voxtral_realtime/realtime_support.h"
#include "tests/support/temp_dir.h"
#include "voxtral_realtime/model.h"
#include "voxtral_realtime/run.h"

namespace engine_voxtral_realtime_run_test {
namespace {

namespace vr = transcribe::voxtral_realtime;
using realtime_test::chain;
using realtime_test::kPadTokens;
using realtime_test::kPromptLength;
using realtime_test::kTokenSamples;

transcribe_status run(const realtime_test::Loaded& l, const std::vector<float>& audio,
                      const transcribe_run_params& p = realtime_test::params()) {
  return transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &p);
}

class VoxtralRealtimeChains : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    ASSERT_TRUE(realtime_test::make_models(
        dir_->path(),
        {{"hi", chain({{"[STREAMING_PAD]", "h"}, {"h", "[CTRL5]"}, {"[CTRL5]", "i"}, {"i", "</s>"}})},
         {"silent", chain({{"[STREAMING_PAD]", "</s>"}})},
         {"loop", chain({{"[STREAMING_PAD]", "a"}})},
         {"zero_norm", realtime_test::config(R"("zero_final_norm":true)")},
         // One hop per audio token: a clip gets fewer audio embeddings than its prompt needs.
         {"coarse", chain({{"[STREAMING_PAD]", "a"}}, R"("per_tok":1)")},
         {"short_context", chain({{"[STREAMING_PAD]", "a"}}, R"("max_positions":60)")}}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path path(const char* name) { return *dir_ / (std::string(name) + ".gguf"); }
  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* VoxtralRealtimeChains::dir_ = nullptr;

TEST_F(VoxtralRealtimeChains, TextDropsControlPiecesAndRawTextKeepsThem) {
  realtime_test::Loaded l = realtime_test::open(path("hi"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto audio = engine_test::test_signal(8000);
  for (int K : {0, -1, 4}) {
    SCOPED_TRACE(K);
    ASSERT_EQ(run(l, audio, realtime_test::params(K)), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(l.session.get()), "hi");
    EXPECT_EQ(l.s().raw_text, "h[CTRL5]i");
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t1_ms, 500);
  }
  // An end token first: an empty text, and a run that succeeded.
  realtime_test::Loaded s = realtime_test::open(path("silent"));
  ASSERT_EQ(s.status, TRANSCRIBE_STATUS_OK);
  for (int K : {0, 4}) {
    ASSERT_EQ(run(s, audio, realtime_test::params(K)), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(s.session.get()), "");
    EXPECT_TRUE(s.s().result_valid);
  }
}

TEST_F(VoxtralRealtimeChains, DecodingEndsAtTheLastAudioEmbedding) {
  // Without an end token every position from the prompt's last to the last audio embedding emits
  // one token, with drafts as without. The zero output norm makes every logit equal: the prefill's
  // first maximum is a control piece, the steps' ties give no text either.
  const auto audio = engine_test::test_signal(3 * kTokenSamples + 1);
  const int n_audio = 4 + kPadTokens;
  realtime_test::Loaded l = realtime_test::open(path("loop"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  for (int K : {0, 1, 3, 8}) {
    SCOPED_TRACE(K);
    ASSERT_EQ(run(l, audio, realtime_test::params(K)), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(std::string(transcribe_full_text(l.session.get())), std::string(n_audio - kPromptLength + 1, 'a'));
    EXPECT_FALSE(l.s().truncated);
  }
  realtime_test::Loaded z = realtime_test::open(path("zero_norm"));
  ASSERT_EQ(z.status, TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(run(z, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(z.session.get()), "");
  EXPECT_EQ(z.s().raw_text.rfind("<unk>", 0), 0u);
}

TEST_F(VoxtralRealtimeChains, ClipsTheDecoderCannotTake) {
  engine_test::LogCapture log;
  // 0.1 s in one-hop tokens: 10 + 45 tokens of 160 samples make 55 mel frames, 27 encoder frames
  // and 13 audio embeddings, fewer than the prompt's 35.
  realtime_test::Loaded c = realtime_test::open(path("coarse"));
  ASSERT_EQ(c.status, TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(run(c, engine_test::test_signal(1600)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "voxtral_realtime run: prompt 35 >= n_audio 13 (clip too short)"));
  // 60 positions: 14 tokens of audio and the padding need 59, 15 need 60.
  realtime_test::Loaded s = realtime_test::open(path("short_context"));
  ASSERT_EQ(s.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(run(s, engine_test::test_signal(14 * kTokenSamples)), TRANSCRIBE_STATUS_OK);
  log.clear();
  EXPECT_EQ(run(s, engine_test::test_signal(15 * kTokenSamples)), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                            "voxtral_realtime run: clip needs 61 positions > model max 60 (dec_max_position, ~2.9 "
                            "h). See transcribe_capabilities.max_audio_ms."));
}

TEST(VoxtralRealtimeRun, DraftLengthFromTheRunParameters) {
  const struct {
    int32_t draft_tokens;
    int K;
  } cases[] = {{0, 0}, {-1, 1}, {1, 1}, {-7, 1}, {2, 2}, {8, 8}, {100, 8}};
  for (const auto& c : cases) EXPECT_EQ(vr::draft_length(realtime_test::params(c.draft_tokens)), c.K) << c.draft_tokens;
  // A record too short to hold the field verifies one draft.
  transcribe_run_params p = realtime_test::params(0);
  p.struct_size = 64;
  EXPECT_EQ(vr::draft_length(p), 1);
}

TEST_F(VoxtralRealtimeChains, AbortsAndBatches) {
  realtime_test::Loaded l = realtime_test::open(path("loop"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto audio = engine_test::test_signal(8000);
  static int polls = 0;
  polls = 0;
  l.session->abort_callback = [](void*) { return ++polls > 3 ? 1 : 0; };
  EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(l.s().aborted);
  l.session->abort_callback = nullptr;

  realtime_test::Loaded h = realtime_test::open(path("hi"));
  ASSERT_EQ(h.status, TRANSCRIBE_STATUS_OK);
  const auto other = engine_test::test_signal(3000, 9);
  const float* pcm[] = {audio.data(), nullptr, other.data()};
  const int n[] = {8000, 0, 3000};
  ASSERT_EQ(h.m().ops->run_batch(h.session.get(), pcm, n, 3, realtime_test::params()), TRANSCRIBE_STATUS_OK);
  const auto& results = h.session->batch_results;
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].text, "hi");
  EXPECT_EQ(results[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(results[2].text, "hi");
  EXPECT_EQ(results[2].segments.at(0).t1_ms, 187);
}

}  // namespace
}  // namespace engine_voxtral_realtime_run_test
