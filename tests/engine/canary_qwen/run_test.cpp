// Canary-Qwen graphs and runs: the splice of the audio rows into the prompt and the builders'
// refusals on a random model, then forced chains, whose generated pieces are known: the text, an
// end token first, the generation budget, the context limit, the cache sizes, aborts, and batches
// against single runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canary_qwen/graphs.h"
#include "canary_qwen/model.h"
#include "ggml-backend.h"
#include "tests/engine/canary_qwen/canary_qwen_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_canary_qwen_run_test {
namespace {

namespace cq = transcribe::canary_qwen;
namespace lm = transcribe::causal_lm;
using canary_qwen_test::chain;
using canary_qwen_test::kBlank;
using canary_qwen_test::kNewline;

// The status goes back to the caller unchecked, because these tests expect truncated, aborted and
// too-long runs as well as good ones.
transcribe_status run(const canary_qwen_test::Loaded& l, const std::vector<float>& audio) {
  const transcribe_run_params p = canary_qwen_test::params();
  return transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &p);
}

// The first half has the prefill graph computed through expect_audio_spliced; the second half
// builds graphs without computing them, to see which arguments each builder turns down and with
// what message.
TEST(CanaryQwenGraphs, AudioRowsTakeThePlaceholdersPlaces) {
  vorsaline::testing::TempDir dir;
  const auto path = canary_qwen_test::make_model(dir.path(), "random", canary_qwen_test::config());
  canary_qwen_test::Loaded l = canary_qwen_test::open(path);
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const cq::CanaryQwenModel& m = l.m();
  const int E = m.hparams.dec_hidden;
  std::vector<int32_t> ids(20);
  // The ids start 5, 12, 19 and the remainder keeps every one inside the vocabulary, so each is a
  // valid row of token_embd.
  for (int i = 0; i < 20; ++i) ids[static_cast<size_t>(i)] = (7 * i + 5) % m.hparams.vocab_size;
  std::vector<float> audio(static_cast<size_t>(5 * E));
  // All 5 * E values differ, so a row that is shifted, swapped or left out changes the result.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 100.0f + static_cast<float>(i);
  // The suffix is derived from the other lengths, so the three parts always add up to T, as the
  // builder demands. With T = 20, 5 audio rows and a prefix of 9 it is 6.
  const auto prefill = [&](ggml_context* ctx, int T, int n_audio, int prefix) {
    return cq::build_prefill_graph(ctx, m.weights, m.hparams, l.s().kv, T, n_audio, prefix, T - prefix - n_audio,
                                   false, false);
  };
  // A fatal failure inside the helper returns from the helper alone; the macro carries it over to
  // this test and stops it here.
  ASSERT_NO_FATAL_FAILURE(
      engine_test::expect_audio_spliced(m.storage.backends.backends, m.weights.token_embd, ids, audio, prefill));

  // The builders' refusals, each with its message and no graph.
  ggml_init_params ip{size_t{16} << 20, nullptr, true};
  // The context is opened with no_alloc, so the 16 MiB hold tensor descriptors and graphs but no
  // tensor data. That is enough to build a graph, not to compute one.
  ggml_context* ctx = ggml_init(ip);
  const lm::KvCache& kv = l.s().kv;
  const cq::HParams& hp = m.hparams;
  {
    engine_test::LogCapture log;
    // 9 + 5 + 7 is 21, one more than the prompt's 20 positions.
    EXPECT_EQ(cq::build_prefill_graph(ctx, m.weights, hp, kv, 20, 5, 9, 7, false, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "canary_qwen decoder: prefix_len(9) + T_audio(5) + suffix_len(7) != T_prompt(20)"));
    // All lengths are zero and therefore add up, which leaves the empty prompt as the reason for
    // the refusal.
    EXPECT_EQ(cq::build_prefill_graph(ctx, m.weights, hp, kv, 0, 0, 0, 0, false, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: invalid arg (T_prompt=0, T_audio=0)"));
    // The parts do add up here (9 + 1 + 2039 = 2049), so what fails is the capacity of 2048. The
    // call with a suffix of 2038 fills the cache to its last position and must still give a graph.
    EXPECT_EQ(cq::build_prefill_graph(ctx, m.weights, hp, kv, 2049, 1, 9, 2039, false, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary_qwen decoder: T_prompt=2049 exceeds kv_cache.n_ctx=2048"));
    EXPECT_NE(cq::build_prefill_graph(ctx, m.weights, hp, kv, 2048, 1, 9, 2038, false, true).graph, nullptr);
    // The step builder keeps the same bound as the prefill: a view of 2049 positions would reach
    // past the cache.
    EXPECT_EQ(cq::build_step_graph(ctx, m.weights, hp, kv, 2049, false).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary_qwen step: max_n_kv=2049 exceeds kv_cache.n_ctx=2048"));
    EXPECT_EQ(cq::build_prefill_graph_batched(ctx, m.weights, hp, kv, 20, 5, 1, false).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary_qwen prefill(batched): invalid arg"));
    EXPECT_EQ(cq::build_step_graph_batched(ctx, m.weights, hp, kv, 1024, 1, false).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "canary_qwen step(batched): invalid arg"));
    // A changed copy leaves the loaded model's own hparams alone; the next call passes the
    // unchanged ones again and fails on its zero frames instead.
    cq::HParams eighty = hp;
    eighty.num_mels = 80;
    EXPECT_EQ(cq::build_encoder_graph(ctx, m.weights, eighty, m.encoder_hparams, 100).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "canary_qwen encoder: unsupported geometry subsampling_factor=8 num_mels=80"));
    EXPECT_EQ(cq::build_encoder_graph(ctx, m.weights, hp, m.encoder_hparams, 0).graph, nullptr);
    // This is just the tail of the message, the part that names the bad argument.
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "n_mel_frames=0)"));
  }
  // The checks since ggml_init are all EXPECT, which never leave the test early, so this line is
  // reached and the context is released even when one of them fails.
  ggml_free(ctx);
}

// Each pair gives a token and the one the model must produce after it. The newline sets it off:
// newline, hello, world, end token. That makes two text tokens, and the end token is the third one
// generated.
const std::vector<std::pair<std::string, std::string>> kSaysHello = {
    {kNewline, "hello"}, {"hello", kBlank + "world"}, {kBlank + "world", "<|im_end|>"}};

// The three models are written once for the whole suite and shared as files. Every test opens its
// own model and session from them, so caches, flags and callbacks set in one test do not reach
// another.
class CanaryQwenChains : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The directory is held by pointer so that it lives from here to TearDownTestSuite, which
    // deletes it while the test program is still running.
    dir_ = new vorsaline::testing::TempDir();
    // "silent" ends on its first token, while "loop" goes from a to b and back and has no end
    // token, so something else has to stop it: the budget or an abort.
    ASSERT_TRUE(canary_qwen_test::make_models(dir_->path(), {{"hello", chain(kSaysHello)},
                                                             {"silent", chain({{kNewline, "<|im_end|>"}})},
                                                             {"loop", chain({{kNewline, "a"}, {"a", "b"}, {"b", "a"}})}}));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // Valid only between set-up and tear-down, since it dereferences dir_.
  static std::filesystem::path path(const char* name) { return *dir_ / (std::string(name) + ".gguf"); }
  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* CanaryQwenChains::dir_ = nullptr;

// One second is 101 mel frames, 13 audio rows; the prompt adds 32 tokens before them and 13 after.
constexpr int kOneSecondPrompt = 32 + 13 + 13;

// The prefill yields "hello", the step fed with it yields "world", and the step fed with that
// yields the end token. The end token itself is never fed, so the cache ends at 58 + 2 = 60
// positions.
TEST_F(CanaryQwenChains, TextEndTokenFirstAndTheReusedCache) {
  const auto audio = engine_test::test_signal(16000);
  canary_qwen_test::Loaded l = canary_qwen_test::open(path("hello"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // Taken before the first run, so the comparison in the loop shows that neither run replaced the
  // cache opened with the session.
  const ggml_backend_buffer_t cache = l.s().kv.buffer;
  // The second pass must give the same numbers as the first. If n_past were not set back between
  // runs, it would go on from 60.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(run(l, audio), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(l.session.get()), "hello world");
    EXPECT_EQ(l.s().raw_text, "hello world");
    EXPECT_FALSE(l.s().truncated);
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t0_ms, 0);
    // 16000 samples at 16 kHz are 1000 ms; the single segment spans the whole input.
    EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
    EXPECT_EQ(l.s().audio.size(), 13u * 128u);
    EXPECT_EQ(l.s().kv.n_past, kOneSecondPrompt + 2);  // the prompt and the two steps after the first token
    EXPECT_EQ(l.s().kv.n_ctx, 2048);
    EXPECT_EQ(l.s().kv.buffer, cache);
  }

  canary_qwen_test::Loaded s = canary_qwen_test::open(path("silent"));
  ASSERT_EQ(run(s, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(s.session.get()), "");
  // An empty transcript is still a valid result, not a failed run.
  EXPECT_TRUE(s.s().result_valid);
  // The end token already comes out of the prefill, so the cache holds the prompt alone.
  EXPECT_EQ(s.s().kv.n_past, kOneSecondPrompt);  // no step at all

  // Refused before any work.
  const transcribe_run_params p = canary_qwen_test::params();
  // Called through the model's ops rather than transcribe_run, so it is the engine's own argument
  // check that answers: first for null samples with a positive count, then for real samples with a
  // count of zero.
  EXPECT_EQ(l.m().ops->run(l.session.get(), nullptr, 16000, p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(l.m().ops->run(l.session.get(), audio.data(), 0, p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
}

// The budget is 256 tokens, so the text is 128 times "ab". The last token is produced but not fed
// back, which leaves 58 + 255 = 313 positions in the cache. The text stays valid although the
// status reports truncation.
TEST_F(CanaryQwenChains, GenerationBudgetEndsTheRunAsTruncated) {
  canary_qwen_test::Loaded l = canary_qwen_test::open(path("loop"));
  engine_test::LogCapture log;
  EXPECT_EQ(run(l, engine_test::test_signal(16000)), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_TRUE(l.s().truncated);
  EXPECT_TRUE(l.s().result_valid);
  std::string want;
  for (int i = 0; i < 128; ++i) want += "ab";
  EXPECT_EQ(l.s().raw_text, want);
  EXPECT_EQ(l.s().kv.n_past, kOneSecondPrompt + 255);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN,
                      "canary_qwen run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation "
                      "budget before end-of-stream; the transcript may be incomplete."));
}

TEST_F(CanaryQwenChains, ContextLimitAndCacheSizes) {
  const auto audio = engine_test::test_signal(16000);
  // The prompt and the 256 reserved positions need 314: a 313-position limit refuses.
  {
    // 58 + 255 is 313, one short of the 58 + 256 = 314 the run asks for. The 45 prompt tokens in
    // the message are the 32 before the audio and the 13 after it.
    canary_qwen_test::Loaded l = canary_qwen_test::open(path("hello"), kOneSecondPrompt + 255);
    engine_test::LogCapture log;
    EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has_exact(
        TRANSCRIBE_LOG_ERROR,
        "canary_qwen run: input too long \xE2\x80\x94 13 audio + 45 prompt tokens leave no room for output within the "
        "313-token context (need 314). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
        "segments."));
  }
  {
    // With exactly 314 positions the run is accepted: the limit is inclusive.
    canary_qwen_test::Loaded l = canary_qwen_test::open(path("hello"), kOneSecondPrompt + 256);
    EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(l.session.get()), "hello world");
  }
  // 140 s are 1751 audio rows: the prompt of 1796 with its reserve needs more than the session's
  // 2048 positions, so the cache is made anew with 4096 and kept for shorter runs.
  canary_qwen_test::Loaded l = canary_qwen_test::open(path("hello"));
  // 1751 + 45 + 256 = 2052, four positions more than the cache has.
  ASSERT_EQ(run(l, engine_test::test_signal(16000 * 140)), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.s().audio.size(), 1751u * 128u);
  EXPECT_EQ(l.s().kv.n_ctx, 4096);
  // One second needs 314 positions, yet the larger cache stays: it grows on demand and does not
  // shrink for a shorter run.
  ASSERT_EQ(run(l, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.s().kv.n_ctx, 4096);
}

TEST_F(CanaryQwenChains, AbortBeforeTheFrontEndAndDuringDecoding) {
  canary_qwen_test::Loaded l = canary_qwen_test::open(path("loop"));
  // The counter is static so that the callbacks can use it without capturing it; a lambda with
  // captures would not convert to a plain function pointer.
  static int polls = 0;
  // The initializer of a static runs once per process, so the count is set back here in case the
  // test is repeated.
  polls = 0;
  l.session->abort_callback = [](void*) { return ++polls >= 1 ? 1 : 0; };
  const auto audio = engine_test::test_signal(16000);
  EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(l.s().aborted);
  // The first poll comes before the mel features are computed, so an abort there leaves none in
  // this fresh session.
  EXPECT_TRUE(l.s().mel.empty());
  polls = 0;
  // Poll 1 is the one at the start and polls 2 to 10 come before steps 1 to 9. The tenth stops the
  // ninth step, so eight steps have advanced the cache. The "loop" model is needed because it
  // would not finish earlier by itself.
  l.session->abort_callback = [](void*) { return ++polls >= 10 ? 1 : 0; };
  EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_EQ(polls, 10);  // once at the start, then before each step
  EXPECT_EQ(l.s().kv.n_past, kOneSecondPrompt + 8);
}

TEST_F(CanaryQwenChains, BatchMatchesSingleRunsAndKeepsEachStatus) {
  // The lengths differ (1 s, 1.625 s and about 0.56 s), so the prompts in a batch have different
  // lengths too.
  const std::vector<float> a = engine_test::test_signal(16000, 3), b = engine_test::test_signal(26000, 4),
                           c = engine_test::test_signal(9000, 5);
  // "hello" ends by its end token and "loop" by the budget, so both ways of finishing are compared
  // with single runs.
  for (const char* model : {"hello", "loop"}) {
    for (bool flash : {true, false}) {
      SCOPED_TRACE(std::string(model) + (flash ? " batched" : " one by one"));
      canary_qwen_test::Loaded l = canary_qwen_test::open(path(model));
      l.s().flash_decoder = flash;
      ASSERT_NO_FATAL_FAILURE(
          engine_test::expect_batch_matches_single_runs(l.session.get(), canary_qwen_test::params(), a, b, c));
      // Equal texts would not tell which path ran, but the batched cache does: it has been made
      // for 4 with flash attention and stays at 1 without.
      EXPECT_EQ(l.s().kv_batched.n_batch, flash ? 4 : 1);
    }
  }

  // 30 s are 376 audio rows: past a 500-position context with the 256 reserved, while 1 s fits.
  const std::vector<float> long_audio = engine_test::test_signal(16000 * 30, 6);
  // Entry i of both arrays describes utterance i. The pointers borrow from a and long_audio, which
  // must stay alive through the call.
  const float* samples[] = {a.data(), long_audio.data()};
  const int counts[] = {static_cast<int>(a.size()), static_cast<int>(long_audio.size())};
  // In 500 positions the first utterance fits with 58 + 256 = 314, while the second needs 376 + 45
  // + 256 = 677.
  canary_qwen_test::Loaded l = canary_qwen_test::open(path("hello"), 500);
  engine_test::LogCapture log;
  // The call as a whole succeeds although one utterance is refused; callers have to look at the
  // status of each result.
  ASSERT_EQ(l.m().ops->run_batch(l.session.get(), samples, counts, 2, canary_qwen_test::params()), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(l.session->batch_results.size(), 2u);
  EXPECT_EQ(l.session->batch_results[0].status, 0);
  EXPECT_EQ(l.session->batch_results[0].text, "hello world");
  // The refused utterance keeps its place in the results, so indices still match the input. The
  // message counts from zero as well: "utterance 1" is the second.
  EXPECT_EQ(l.session->batch_results[1].status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
  EXPECT_TRUE(log.has_exact(
      TRANSCRIBE_LOG_ERROR,
      "canary_qwen run_batch: utterance 1 input too long \xE2\x80\x94 376 audio + 45 prompt tokens leave no room for "
      "output within the 500-token context (need 677). Shorten the audio (see transcribe_capabilities.max_audio_ms) "
      "or split it."));
}

}  // namespace
}  // namespace engine_canary_qwen_run_test
