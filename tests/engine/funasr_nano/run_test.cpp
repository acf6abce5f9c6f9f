// Fun-ASR-Nano graphs and runs: the splice of the adaptor rows into the prompt and the builders'
// refusals on a random model, then forced chains, whose generated pieces are known: the text, the
// language and normalisation settings, an end token first, the generation budget, the context
// limit, aborts, and batches against single runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "funasr_nano/graphs.h"
#include "funasr_nano/model.h"
#include "ggml-backend.h"
#include "tests/engine/funasr_nano/funasr_nano_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_funasr_nano_run_test {
namespace {

namespace fn = transcribe::funasr_nano;
namespace lm = transcribe::causal_lm;
using funasr_nano_test::chain;
using funasr_nano_test::kBlank;
using funasr_nano_test::kNewline;

// Goes through the public transcribe_run, unlike the calls of ops->run further down, which hand
// the model's own entry point arguments directly.
transcribe_status run(const funasr_nano_test::Loaded& l, const std::vector<float>& audio,
                      const transcribe_run_params& p = funasr_nano_test::params()) {
  return transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &p);
}

TEST(FunAsrNanoGraphs, AdaptorRowsTakeThePlaceholdersPlaces) {
  vorsaline::testing::TempDir dir;
  const auto path = funasr_nano_test::make_model(dir.path(), "random", funasr_nano_test::config());
  funasr_nano_test::Loaded l = funasr_nano_test::open(path);
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const fn::FunAsrNanoModel& m = l.m();
  // The decoder's hidden size, which is also the width of one adaptor row.
  const int E = m.hparams.dec_hidden;
  std::vector<int32_t> ids(20);
  // 37 and the vocabulary size of 265 have no common factor, so the twenty ids are all different
  // (5, 42, 79 and so on) and a row taken from the wrong position can be told apart.
  for (int i = 0; i < 20; ++i) ids[static_cast<size_t>(i)] = (37 * i + 5) % m.hparams.vocab_size;
  // Only the first rows of the adaptor's output are spliced: seven rows for five places.
  std::vector<float> audio(static_cast<size_t>(7 * E));
  // Row r, column c holds 100 + 32r + c, so no two values are equal and a shifted or swapped row
  // shows. The largest, 323, is exact in a float.
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 100.0f + static_cast<float>(i);
  // The suffix is worked out from the other lengths, so the three parts add up to T as the builder
  // demands.
  const auto prefill = [&](ggml_context* ctx, int T, int n_audio, int prefix) {
    return fn::build_prefill_graph(ctx, m.weights, m.hparams, l.s().kv, T, n_audio, prefix, T - prefix - n_audio,
                                   false, false);
  };
  // A fatal failure inside a helper only leaves the helper; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(
      engine_test::expect_audio_spliced(m.storage.backends.backends, m.weights.token_embd, ids, audio, prefill));

  // The builders' refusals, each with its message and no graph.
  ggml_init_params ip{size_t{16} << 20, nullptr, true};
  // The context has 16 MiB for descriptions of tensors and, with no_alloc set, no room for their
  // data: these graphs are never computed.
  ggml_context* ctx = ggml_init(ip);
  const lm::KvCache& kv = l.s().kv;
  const fn::HParams& hp = m.hparams;
  {
    engine_test::LogCapture log;
    // 9 + 5 + 7 = 21, one more than the prompt's 20.
    EXPECT_EQ(fn::build_prefill_graph(ctx, m.weights, hp, kv, 20, 5, 9, 7, false, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR,
                        "funasr_nano decoder: prefix_len(9) + T_audio(5) + suffix_len(7) != T_prompt(20)"));
    // Here the parts do add up, 0 + 0 + 0 = 0, so the refusal comes from the empty prompt itself.
    EXPECT_EQ(fn::build_prefill_graph(ctx, m.weights, hp, kv, 0, 0, 0, 0, false, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: invalid arg (T_prompt=0, T_audio=0)"));
    // 9 + 1 + 2039 = 2049 satisfies the sum, which leaves the cache size as the only rule broken,
    // by one position.
    EXPECT_EQ(fn::build_prefill_graph(ctx, m.weights, hp, kv, 2049, 1, 9, 2039, false, true).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano decoder: T_prompt=2049 exceeds kv_cache.n_ctx=2048"));
    EXPECT_EQ(fn::build_step_graph(ctx, m.weights, hp, kv, 2049, false).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano step: max_n_kv=2049 exceeds kv_cache.n_ctx=2048"));
    EXPECT_EQ(fn::build_encoder_graph(ctx, m.weights, hp, 0).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano encoder: invalid arg"));
    EXPECT_EQ(fn::build_adaptor_graph(ctx, m.weights, hp, 0).graph, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano adaptor: invalid arg (T_in=0)"));
  }
  // The checks above are EXPECTs, so a failing one still lets the test reach this call and free
  // the context.
  ggml_free(ctx);
}

// The prompt ends in a line feed, so the prefill yields "hello". Feeding that back yields "
// world", and feeding that yields the end token: two steps in all.
const std::vector<std::pair<std::string, std::string>> kSaysHello = {
    {kNewline, "hello"}, {"hello", kBlank + "world"}, {kBlank + "world", "<|im_end|>"}};

// The chain models are written once for the whole suite, and each test opens its own sessions on
// them, so no cache or setting passes from one test to another.
class FunAsrNanoChains : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    // "silent" ends at its first token. "loop" passes from a to b and back without reaching an end
    // token, so only the budget or an abort can stop it.
    ASSERT_TRUE(funasr_nano_test::make_models(dir_->path(), {{"hello", chain(kSaysHello)},
                                                             {"silent", chain({{kNewline, "<|im_end|>"}})},
                                                             {"loop", chain({{kNewline, "a"}, {"a", "b"}, {"b", "a"}})}}));
  }
  static void TearDownTestSuite() {
    // The directory is held by pointer so that it goes away here, at the end of the suite, and not
    // at program exit.
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path path(const char* name) { return *dir_ / (std::string(name) + ".gguf"); }
  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* FunAsrNanoChains::dir_ = nullptr;

// The length of a run's prompt around n_audio rows for a language and normalisation setting.
int prompt_length(const fn::FunAsrNanoModel& m, int n_audio, const char* language = nullptr, bool itn = false) {
  std::vector<int32_t> ids;
  int prefix = 0;
  // The builder itself gives the length, so expectations follow the prompt's wording. EXPECT is
  // used because ASSERT cannot return from a function with a result.
  EXPECT_EQ(fn::build_prompt_tokens(m.vocab, m.chat.im_start, m.chat.im_end, language, itn, n_audio, ids, prefix), 0);
  return static_cast<int>(ids.size());
}

TEST_F(FunAsrNanoChains, TextSettingsEndTokenFirstAndTheReusedCache) {
  // One second: 98 filter-bank frames, 17 low-frame-rate frames, 3 audio tokens.
  const auto audio = engine_test::test_signal(16000);
  funasr_nano_test::Loaded l = funasr_nano_test::open(path("hello"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // Kept to show that later runs write into the same buffer instead of allocating a new one.
  const ggml_backend_buffer_t cache = l.s().kv.buffer;
  const struct {
    const char* language;
    // itn is what the caller asks for and itn_on what the prompt should then say; the model's
    // default means off.
    int32_t itn;
    bool itn_on;
  } settings[] = {{nullptr, TRANSCRIBE_CONTROL_MODEL_DEFAULT, false},
                  {"en", TRANSCRIBE_CONTROL_ON, true},
                  {"zh", TRANSCRIBE_CONTROL_OFF, false}};
  for (const auto& c : settings) {
    SCOPED_TRACE(c.language == nullptr ? "(none)" : c.language);
    transcribe_run_params p = funasr_nano_test::params();
    p.language = c.language;
    p.itn = c.itn;
    ASSERT_EQ(run(l, audio, p), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(l.session.get()), "hello world");
    EXPECT_EQ(l.s().raw_text, "hello world");
    EXPECT_FALSE(l.s().truncated);
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t0_ms, 0);
    EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
    EXPECT_EQ(l.s().features.size(), 17u * 56u);
    // The adaptor leaves a row for each of the 17 frames, though the prompt has places for only
    // the first 3.
    EXPECT_EQ(l.s().audio.size(), 17u * 384u);
    // The prompt of this setting and the two steps after the first token.
    EXPECT_EQ(l.s().kv.n_past, prompt_length(l.m(), 3, c.language, c.itn_on) + 2);
    EXPECT_EQ(l.s().kv.n_ctx, 2048);
    EXPECT_EQ(l.s().kv.buffer, cache);
  }

  funasr_nano_test::Loaded s = funasr_nano_test::open(path("silent"));
  ASSERT_EQ(run(s, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(s.session.get()), "");
  // An empty transcript is still a valid result, not a failure.
  EXPECT_TRUE(s.s().result_valid);
  EXPECT_EQ(s.s().kv.n_past, prompt_length(s.m(), 3));  // no step at all

  // Refused before any work, and too short for one frame.
  const transcribe_run_params p = funasr_nano_test::params();
  EXPECT_EQ(l.m().ops->run(l.session.get(), nullptr, 16000, p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(l.m().ops->run(l.session.get(), audio.data(), 0, p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  engine_test::LogCapture log;
  // The first filter-bank window needs 400 samples, so 399 yield no frame and 400, below, just
  // one. That last run also shows that a refused call leaves the session usable.
  EXPECT_EQ(l.m().ops->run(l.session.get(), audio.data(), 399, p), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, "funasr_nano run: input too short (n_samples=399 -> T_lfr=0)"));
  EXPECT_EQ(l.m().ops->run(l.session.get(), audio.data(), 400, p), TRANSCRIBE_STATUS_OK);
}

TEST_F(FunAsrNanoChains, GenerationBudgetEndsTheRunAsTruncated) {
  funasr_nano_test::Loaded l = funasr_nano_test::open(path("loop"));
  engine_test::LogCapture log;
  EXPECT_EQ(run(l, engine_test::test_signal(16000)), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  EXPECT_TRUE(l.s().truncated);
  EXPECT_TRUE(l.s().result_valid);
  std::string want;
  // 128 pairs are the 256 tokens of the budget. The first comes from the prefill and the other 255
  // from steps, of which the cache position below gives the count.
  for (int i = 0; i < 128; ++i) want += "ab";
  EXPECT_EQ(l.s().raw_text, want);
  EXPECT_EQ(l.s().kv.n_past, prompt_length(l.m(), 3) + 255);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN,
                      "funasr_nano run: output truncated at 256 tokens \xE2\x80\x94 decode reached the generation "
                      "budget before end-of-stream; the transcript may be incomplete."));
}

TEST_F(FunAsrNanoChains, ContextLimitAndAborts) {
  const auto audio = engine_test::test_signal(16000);
  funasr_nano_test::Loaded probe = funasr_nano_test::open(path("hello"));
  // T counts the 3 audio places too, so the text part of the message is T - 3.
  const int T = prompt_length(probe.m(), 3);
  // The prompt and the 256 reserved positions: one position fewer refuses.
  {
    funasr_nano_test::Loaded l = funasr_nano_test::open(path("hello"), T + 255);
    engine_test::LogCapture log;
    EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    EXPECT_TRUE(log.has_exact(
        TRANSCRIBE_LOG_ERROR,
        "funasr_nano run: input too long \xE2\x80\x94 3 audio + " + std::to_string(T - 3) +
            " prompt tokens leave no room for output within the " + std::to_string(T + 255) + "-token context (need " +
            std::to_string(T + 256) +
            "). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into segments."));
  }
  {
    // The limit is inclusive: a context of exactly T + 256 positions is accepted.
    funasr_nano_test::Loaded l = funasr_nano_test::open(path("hello"), T + 256);
    EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_full_text(l.session.get()), "hello world");
  }

  funasr_nano_test::Loaded l = funasr_nano_test::open(path("loop"));
  // Static, so that the lambdas can use it without a capture; only a lambda without captures
  // converts to a plain function pointer. The reset on the next line matters when the test is
  // repeated in one process, as the initialiser runs once.
  static int polls = 0;
  polls = 0;
  // Stops at the first poll, which comes before the front end, hence the empty features.
  l.session->abort_callback = [](void*) { return ++polls >= 1 ? 1 : 0; };
  EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(l.s().features.empty());
  polls = 0;
  l.session->abort_callback = [](void*) { return ++polls >= 10 ? 1 : 0; };
  EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_EQ(polls, 10);  // once at the start, then before each step
  // Poll 1 is at the start and polls 2 to 10 come before steps 1 to 9. The tenth stops step 9, so
  // eight steps have each added a position to the prompt's T.
  EXPECT_EQ(l.s().kv.n_past, T + 8);
}

TEST_F(FunAsrNanoChains, BatchMatchesSingleRunsAndKeepsEachStatus) {
  // Three different lengths, so that the batch has to cope with prompts of unequal size.
  const std::vector<float> a = engine_test::test_signal(16000, 3), b = engine_test::test_signal(26000, 4),
                           c = engine_test::test_signal(9000, 5);
  // "hello" ends by itself and "loop" runs into the budget, so both ways of finishing are
  // compared.
  for (const char* model : {"hello", "loop"}) {
    for (bool flash : {true, false}) {
      SCOPED_TRACE(std::string(model) + (flash ? " batched" : " one by one"));
      funasr_nano_test::Loaded l = funasr_nano_test::open(path(model));
      l.s().flash_decoder = flash;
      ASSERT_NO_FATAL_FAILURE(
          engine_test::expect_batch_matches_single_runs(l.session.get(), funasr_nano_test::params(), a, b, c));
      // The results must agree on both paths, so they cannot tell which one ran. The size of the
      // batched cache can: 4 with flash attention, 1 without.
      EXPECT_EQ(l.s().kv_batched.n_batch, flash ? 4 : 1);
    }
  }

  // 100 s are 1667 low-frame-rate frames, 209 audio tokens: past a 400-position context with the 256
  // reserved, while 1 s fits.
  const std::vector<float> long_audio = engine_test::test_signal(16000 * 100, 6);
  const float* samples[] = {a.data(), long_audio.data()};
  const int counts[] = {static_cast<int>(a.size()), static_cast<int>(long_audio.size())};
  funasr_nano_test::Loaded l = funasr_nano_test::open(path("hello"), 400);
  // 1667 / 8 rounded up is 209, and 209 + 256 = 465 already exceeds 400 before any text is
  // counted.
  const int T = prompt_length(l.m(), 209);
  engine_test::LogCapture log;
  // The call as a whole succeeds although one clip is refused; each clip's outcome stands in
  // batch_results, in input order.
  ASSERT_EQ(l.m().ops->run_batch(l.session.get(), samples, counts, 2, funasr_nano_test::params()), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(l.session->batch_results.size(), 2u);
  EXPECT_EQ(l.session->batch_results[0].status, 0);
  EXPECT_EQ(l.session->batch_results[0].text, "hello world");
  EXPECT_EQ(l.session->batch_results[1].status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
  EXPECT_TRUE(log.has_exact(
      TRANSCRIBE_LOG_ERROR, "funasr_nano run_batch: utterance 1 input too long \xE2\x80\x94 209 audio + " +
                                std::to_string(T - 209) + " prompt tokens leave no room for output within the 400-token "
                                "context (need " + std::to_string(T + 256) +
                                "). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it."));
}

}  // namespace
}  // namespace engine_funasr_nano_run_test
