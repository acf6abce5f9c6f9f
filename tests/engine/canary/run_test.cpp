// Canary runs on forced heads (zero dec.head.weight, one token biased): end of stream first, the
// generation budget, a short context, too much audio, languages and pairs without tokens, both
// prompt layouts, the cache reused between runs, and the batch paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canary/run.h"
#include "tests/engine/canary/canary_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_canary_run_test {
namespace {

using namespace canary_test;
using engine_test::test_signal;

std::string repeated(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i == 0 ? "" : " ") + word;
  return out;
}

class CanaryRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    ASSERT_TRUE(make_models(dir_->path(), {
                                              {"eos", config(R"("forced":"eos")")},
                                              {"chain", config(R"("text":["\u2581hello","\u2581world"],)"
                                                               R"("chain":{"5":17,"17":18,"18":1,"6":11,"11":18})")},
                                              {"text", config(R"("forced":17,"pairs":["en>de","de>en"])")},
                                              {"short_audio", config(R"("forced":17,"pos_emb_max_len":2)")},
                                              {"canary2", config(R"("forced":17,"prompt_format":"canary2","single_sp":true)")},
                                          }));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path model(const std::string& name) { return dir_->path() / (name + ".gguf"); }
  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* CanaryRun::dir_ = nullptr;

// A head that maps the prompt's last token to "hello", that to "world" and that to the end of the
// stream: the transcript ends by itself, on both step paths, and special tokens are kept on request.
TEST_F(CanaryRun, AChainedHeadEndsTheTranscript) {
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed step" : "per token");
    Loaded l(model("chain"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    l.s().force_gpu_paths = fixed;
    const auto pcm = test_signal(8000);
    transcribe_run_params p = run_params("de");
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(l.session), "hello world");
    EXPECT_STREQ(transcribe_raw_text(l.session), " hello world");
    ASSERT_EQ(transcribe_n_segments(l.session), 1);
  }
  // With PNC off the prompt ends in <|nopnc|>, which the head sends to <|translate|> and that to "world".
  Loaded l(model("chain"));
  const auto pcm = test_signal(8000);
  transcribe_run_params p = run_params();
  p.pnc = TRANSCRIBE_CONTROL_OFF;
  ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session), "world");
  p.keep_special_tokens = 1;
  ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session), "<|translate|> world");
}

TEST_F(CanaryRun, EndOfStreamFirstGivesAnEmptyResult) {
  Loaded l(model("eos"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto pcm = test_signal(16000);
  const transcribe_run_params p = run_params();
  ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session), "");
  EXPECT_EQ(transcribe_n_segments(l.session), 0);
  EXPECT_FALSE(l.s().result_valid);
  EXPECT_GT(l.s().decode_us, 0);
}

// A head that never ends: the budget (the context less the prompt) fills with the token, the run
// warns and answers 18, on the per-token path and on the fixed-shape step path alike.
TEST_F(CanaryRun, ATextTokenRunsToTheBudgetOnBothStepPaths) {
  for (bool fixed : {false, true}) {
    SCOPED_TRACE(fixed ? "fixed step" : "per token");
    Loaded l(model("text"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    l.s().force_gpu_paths = fixed;
    const auto pcm = test_signal(16000);
    const transcribe_run_params p = run_params();
    engine_test::LogCapture log;
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p),
              TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(transcribe_full_text(l.session), repeated("a", 64 - 5));
    EXPECT_EQ(transcribe_n_segments(l.session), 1);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN,
                        "canary run: output truncated at 59 tokens — decode reached the generation budget / decoder "
                        "context (64) before end-of-stream; the transcript may be incomplete."));
  }
}

// A session context below the prompt length is raised to the prompt plus one position: one token,
// 18, and the cache never written past its end.
TEST_F(CanaryRun, AContextShorterThanThePromptGivesOneToken) {
  for (int n_ctx : {2, 5, 6}) {
    SCOPED_TRACE(n_ctx);
    Loaded l(model("text"), n_ctx);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const auto pcm = test_signal(8000);
    const transcribe_run_params p = run_params();
    EXPECT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p),
              TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_STREQ(transcribe_full_text(l.session), "a");
    EXPECT_EQ(l.s().cache.n_ctx, 6);
  }
  Loaded l(model("text"), 8);
  const auto pcm = test_signal(8000);
  const transcribe_run_params p = run_params();
  EXPECT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_EQ(transcribe_full_text(l.session), repeated("a", 3));
}

TEST_F(CanaryRun, TooMuchAudioIsRefused) {
  Loaded l(model("short_audio"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(caps.max_audio_ms, 160);
  const auto pcm = test_signal(16000);
  const transcribe_run_params p = run_params();
  engine_test::LogCapture log;
  EXPECT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                      "canary run: input too long — 13 encoder frames exceed the 2 the model supports (~0 s max). See "
                      "transcribe_capabilities.max_audio_ms."));
  const auto brief = test_signal(1600);
  EXPECT_EQ(transcribe_run(l.session, brief.data(), static_cast<int>(brief.size()), &p),
            TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
}

TEST_F(CanaryRun, LanguagesWithoutTokensAndPairsNotListedAreRefused) {
  Loaded l(model("text"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto pcm = test_signal(8000);
  const struct {
    const char* source;
    int task;
    const char* target;
    const char* message;
  } cases[] = {
      {"ja", 0, nullptr, "canary run: source language 'ja' has no token id (model supports 3 langs)"},
      {"de", 1, "ja", "canary run: target language 'ja' has no token id (model supports 3 langs)"},
      {nullptr, 1, "fr", "canary run: translation pair 'en>fr' is not advertised"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    engine_test::LogCapture log;
    const transcribe_run_params p = run_params(c.source, c.task, c.target);
    EXPECT_EQ(l.m().ops->run(l.session, pcm.data(), static_cast<int>(pcm.size()), p),
              TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
    EXPECT_FALSE(l.s().result_valid);
  }
  const transcribe_run_params de_en = run_params("de", 1, "en");
  EXPECT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &de_en),
            TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
}

TEST_F(CanaryRun, PromptsAreLaidOutTokenByToken) {
  Loaded l(model("canary2"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const transcribe::canary::CanaryHParams& hp = l.m().hparams;
  using transcribe::canary::build_prompt_canary;
  using transcribe::canary::build_prompt_canary2;
  EXPECT_EQ(build_prompt_canary(hp, kEn, kEn, "asr", true),
            (std::vector<int32_t>{kStartOfTranscript, kEn, kTranscribe, kEn, kPnc}));
  EXPECT_EQ(build_prompt_canary(hp, kEn, kDe, "asr", false),
            (std::vector<int32_t>{kStartOfTranscript, kEn, kTranslate, kDe, kNoPnc}));
  // Translation asked for with the target equal to the source still says translate.
  EXPECT_EQ(build_prompt_canary(hp, kDe, kDe, "translate", true),
            (std::vector<int32_t>{kStartOfTranscript, kDe, kTranslate, kDe, kPnc}));
  EXPECT_EQ(build_prompt_canary2(l.m(), hp, kDe, kEn, false),
            (std::vector<int32_t>{kBlankPiece, kStartOfContext, kStartOfTranscript, kEmoUndefined, kDe, kEn, kNoPnc,
                                  kNoItn, kNoTimestamp, kNoDiarize}));
  transcribe::canary::CanaryHParams without = hp;
  without.transcribe = -1;
  EXPECT_TRUE(build_prompt_canary(without, kEn, kEn, "asr", true).empty());
  without = hp;
  without.dec.single_sp = false;
  EXPECT_EQ(build_prompt_canary2(l.m(), without, kEn, kEn, true).size(), 9u);
  without.notimestamp = -1;
  EXPECT_TRUE(build_prompt_canary2(l.m(), without, kEn, kEn, true).empty());

  // The ten-token prompt runs: 64 positions less 10 for the text.
  const auto pcm = test_signal(8000);
  const transcribe_run_params p = run_params("de");
  EXPECT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_EQ(transcribe_full_text(l.session), repeated("a", 64 - 10));
}

TEST_F(CanaryRun, ThePromptNeedsTheTokensItsLayoutNames) {
  vorsaline::testing::TempDir dir;
  const auto path = make_model(dir.path(), "no_transcribe",
                               config(R"("forced":17,"drop_kv":["stt.canary.special.transcribe_id"])"));
  Loaded l(path);
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto pcm = test_signal(8000);
  engine_test::LogCapture log;
  const transcribe_run_params p = run_params();
  EXPECT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary run: failed to build prompt for format='canary'"));
}

// The cache stays while the encoder length does, and is replaced when it changes.
TEST_F(CanaryRun, TheCacheIsReusedForTheSameEncoderLength) {
  Loaded l(model("text"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const transcribe_run_params p = run_params();
  const auto one = test_signal(8000), other = test_signal(8000, 9), longer = test_signal(16000);
  ASSERT_EQ(transcribe_run(l.session, one.data(), 8000, &p), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  const ggml_backend_buffer_t first = l.s().cache.buffer;
  const int t = l.s().cache.T_enc;
  ASSERT_EQ(transcribe_run(l.session, other.data(), 8000, &p), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_EQ(l.s().cache.buffer, first);
  ASSERT_EQ(transcribe_run(l.session, longer.data(), 16000, &p), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_GT(l.s().cache.T_enc, t);
}

// One utterance takes the one-by-one path; with the batched path forced, an empty utterance gets
// status 1 and the others decode under the shared prompt.
TEST_F(CanaryRun, BatchesGiveEachUtteranceItsOwnResult) {
  Loaded l(model("text"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto* ops = l.m().ops;
  const transcribe_run_params p = run_params();
  const auto a = test_signal(8000), b = test_signal(12000, 5);
  {
    const float* ptrs[] = {a.data()};
    const int counts[] = {8000};
    l.s().batch_results.clear();
    ASSERT_EQ(ops->run_batch(l.session, ptrs, counts, 1, p), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l.s().batch_results.size(), 1u);
    EXPECT_EQ(l.s().batch_results[0].status, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  }
  l.s().force_gpu_paths = true;
  const float* ptrs[] = {a.data(), nullptr, b.data()};
  const int counts[] = {8000, 0, 12000};
  l.s().batch_results.clear();
  ASSERT_EQ(ops->run_batch(l.session, ptrs, counts, 3, p), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(l.s().batch_results.size(), 3u);
  EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(l.s().batch_results[static_cast<size_t>(i)].status, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    // The batched decode writes every row of its cache (the context, here below the prompt and 512
    // tokens): the last row's token comes on top of the single run's budget.
    EXPECT_EQ(l.s().batch_results[static_cast<size_t>(i)].text, repeated("a", 64 - 5 + 1));
  }
}

}  // namespace
}  // namespace engine_canary_run_test
