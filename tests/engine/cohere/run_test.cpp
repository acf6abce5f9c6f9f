// Cohere ASR runs on forced heads (the token embedding zero, the head bias picking one piece):
// end of text first, the token budget, short contexts, the input limit, the prompt's language,
// cache reuse, aborts, and the batch with its per-utterance statuses on both decoding paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cohere/model.h"
#include "tests/engine/cohere/cohere_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_cohere_run_test {
namespace {

using cohere_test::config;
using cohere_test::Loaded;

// Words are joined by single spaces with none at the ends: repeated("a", 3) is "a a a", and n = 0
// gives an empty string.
std::string repeated(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i > 0 ? " " : "") + word;
  return out;
}

// The model files are made once for the whole suite and only read afterwards; each test opens its
// own model and session, so cache, flags and callbacks set in one test don't reach another.
class CohereRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    // The "word" model gets 600 positions so that the 512-token budget is what stops it: the ten
    // prompt tokens and 512 more need 522. The "limited" model takes at most 5 encoder frames, and
    // "random" keeps its random head.
    ASSERT_TRUE(cohere_test::make_models(
        dir_->path(), {{"eot", config(R"("forced":"<|endoftext|>")")},
                       {"word", config(R"("forced":"\u2581a","max_seq_len":600)")},
                       {"limited", config(R"("forced":"<|endoftext|>","pos_emb_max_len":5)")},
                       {"random", config()}}));
  }
  // Deleting here ends the directory's life with the suite, after the last test has closed its
  // model, and not at program exit.
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path path(const char* name) { return *dir_ / (std::string(name) + ".gguf"); }

  // Without parameters the run gets a null pointer, which stands for the defaults.
  static transcribe_status run(const Loaded& l, const std::vector<float>& audio, const transcribe_run_params* p = nullptr) {
    return transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), p);
  }

  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* CohereRun::dir_ = nullptr;

TEST_F(CohereRun, EndOfTextFirstGivesAnEmptyResult) {
  Loaded l = cohere_test::open(path("eot"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto audio = engine_test::test_signal(8000);
  // End of text as the very first token is a normal finish: the status is OK, there is no segment
  // for the empty text, and the truncated flag stays off.
  EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(l.session.get()), "");
  EXPECT_EQ(transcribe_n_segments(l.session.get()), 0);
  EXPECT_FALSE(l.s().truncated);
}

TEST_F(CohereRun, ATextTokenRunsToTheBudgetAndWarns) {
  engine_test::LogCapture log;
  Loaded l = cohere_test::open(path("word"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto audio = engine_test::test_signal(8000);
  EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  // The head picks the same piece at every step, so the text is one "a" per generated token and
  // the word count gives the token count. It all lands in a single segment.
  EXPECT_EQ(transcribe_full_text(l.session.get()), repeated("a", 512));
  EXPECT_EQ(transcribe_n_segments(l.session.get()), 1);
  EXPECT_TRUE(l.s().truncated);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "cohere run: output truncated at 512 tokens"));
}

TEST_F(CohereRun, ShortContextsStopAfterTheirRoom) {
  const auto audio = engine_test::test_signal(8000);
  const struct {
    int n_ctx;
    int tokens;
  } cases[] = {
      {12, 2},  // room for two tokens after the ten-token prompt
      {5, 1},   // shorter than the prompt: raised to the prompt and one token
      {11, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n_ctx);
    // The per-token and the fixed-step path have to count the remaining room alike, so both are
    // held to the same text, cache length and warning.
    for (bool gpu : {false, true}) {
      engine_test::LogCapture log;
      Loaded l = cohere_test::open(path("word"), c.n_ctx);
      ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
      l.s().gpu_paths = gpu;
      EXPECT_EQ(run(l, audio), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
      EXPECT_EQ(transcribe_full_text(l.session.get()), repeated("a", c.tokens));
      // The cache is as long as the context after raising: 12 stays 12, while 5 becomes 11, the
      // ten prompt tokens and one more.
      EXPECT_EQ(l.s().kv.n_self, std::max(c.n_ctx, 11));
      EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "cohere run: output truncated at " + std::to_string(c.tokens) + " tokens"));
    }
  }
}

TEST_F(CohereRun, InputPastTheEncoderLimitIsRefusedBeforeAnyGraph) {
  Loaded l = cohere_test::open(path("limited"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // 40 mel frames make 5 encoder frames, the limit; 41 make 6.
  const std::vector<float> at = engine_test::test_signal(39 * 160), over = engine_test::test_signal(40 * 160);
  // The frame counts are pinned down first, so that a change in the front end shows up here and
  // not as a puzzling status below.
  ASSERT_EQ(l.m().frontend->frame_count(at.size()), 40u);
  ASSERT_EQ(l.m().frontend->frame_count(over.size()), 41u);
  engine_test::LogCapture log;
  // The long clip runs first, on a fresh session; only then do the empty encoder output and the
  // null cache buffer checked below prove that nothing was computed for it.
  EXPECT_EQ(run(l, over), TRANSCRIBE_STATUS_INPUT_TOO_LONG);
  // The limit shows as 0 s because 5 encoder frames are 40 mel frames of 10 ms, or 0.4 s, printed
  // in whole seconds.
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                            "cohere run: input too long \xE2\x80\x94 6 encoder frames exceed the 5 the model supports (~0 s "
                            "max). See transcribe_capabilities.max_audio_ms."));
  EXPECT_TRUE(l.s().encoder_out.empty());
  EXPECT_EQ(l.s().kv.buffer, nullptr);
  // The refusal leaves the session usable, and a clip exactly at the limit is accepted.
  EXPECT_EQ(run(l, at), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(l.s().kv.n_cross, 5);
}

TEST_F(CohereRun, PromptLanguageAndControls) {
  Loaded l = cohere_test::open(path("random"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto audio = engine_test::test_signal(8000);
  const transcribe_run_params en = cohere_test::params(), de = cohere_test::params("de"), fr = cohere_test::params("fr");
  // The status is kept and not checked, because random weights may or may not reach end of text;
  // it serves as the yardstick for the run with controls below.
  const transcribe_status plain = run(l, audio, &en);
  const std::string text = transcribe_full_text(l.session.get());
  {
    engine_test::LogCapture log;
    // The test vocabulary has no piece for French, so the prompt can't be built and the run is
    // refused with the missing piece named.
    EXPECT_EQ(run(l, audio, &fr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "cohere run: unknown prompt token '<|fr|>'"));
  }
  // German is in the vocabulary. Only the refusal is ruled out, since the run may end either
  // finished or truncated; it also shows that the failed run before it left the session working.
  EXPECT_NE(run(l, audio, &de), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  // Asking for normalisation or no punctuation changes nothing but a warning.
  transcribe_run_params controls = cohere_test::params();
  controls.itn = 2;
  controls.pnc = 1;
  engine_test::LogCapture log;
  EXPECT_EQ(run(l, audio, &controls), plain);
  EXPECT_EQ(transcribe_full_text(l.session.get()), text);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, "does not support itn control"));
}

TEST_F(CohereRun, CacheIsKeptForTheSameLengthAndAbortsStopTheRun) {
  Loaded l = cohere_test::open(path("random"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // The first two clips differ in content but not in length: 8000 samples are 51 mel frames and 7
  // encoder frames. The third has 101 mel frames, which make 13.
  const auto a = engine_test::test_signal(8000), b = engine_test::test_signal(8000, 9), c = engine_test::test_signal(16000);
  engine_test::LogCapture log;
  run(l, a);
  ggml_backend_buffer_t first = l.s().kv.buffer;
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO, "cohere kv_cache: allocated"));
  // Without this the line from the first allocation would still be in the log and the check for
  // its absence would fail.
  log.clear();
  run(l, b);
  // An equal pointer alone would not prove reuse, since a freed buffer's address can be handed out
  // again; the missing log line settles it.
  EXPECT_EQ(l.s().kv.buffer, first);
  EXPECT_FALSE(log.has(TRANSCRIBE_LOG_INFO, "cohere kv_cache: allocated"));
  run(l, c);
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_INFO, "cohere kv_cache: allocated"));
  EXPECT_EQ(l.s().kv.n_cross, 13);

  int calls = 0;
  // The callback answers 0 on its first call and 1 from the second on, so the run gets past its
  // first check and has to stop at a later one.
  l.session->abort_callback = [](void* n) { return ++*static_cast<int*>(n) > 1 ? 1 : 0; };
  l.session->abort_user_data = &calls;
  EXPECT_EQ(run(l, a), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(l.s().aborted);
}

TEST_F(CohereRun, BatchGivesEachUtteranceItsStatus) {
  const auto ok = engine_test::test_signal(4800), too_long = engine_test::test_signal(40 * 160);
  const auto fine = engine_test::test_signal(39 * 160, 2);
  const float* samples[] = {ok.data(), ok.data(), too_long.data(), fine.data()};
  // One utterance for each outcome: 4800 samples make 4 encoder frames and fit, a count of 0 is
  // invalid, the third makes 6 frames and is too long, and the last makes exactly the 5 allowed.
  const int counts[] = {static_cast<int>(ok.size()), 0, static_cast<int>(too_long.size()), static_cast<int>(fine.size())};
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu);
    engine_test::LogCapture log;
    Loaded l = cohere_test::open(path("limited"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    l.s().gpu_paths = gpu;
    const transcribe_run_params rp = cohere_test::params();
    // The call as a whole returns OK although two utterances fail; their errors are found only in
    // the per-utterance statuses, which keep the order of the input.
    ASSERT_EQ(l.m().ops->run_batch(l.session.get(), samples, counts, 4, rp), TRANSCRIBE_STATUS_OK);
    const auto& r = l.session->batch_results;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(r[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(r[2].status, TRANSCRIBE_STATUS_INPUT_TOO_LONG);
    EXPECT_EQ(r[3].status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(r[3].text, "");
    // The batched path makes its cache for all four entries, the refused ones included, while the
    // other path decodes one utterance at a time with a cache for one.
    EXPECT_EQ(l.s().kv.n_batch, gpu ? 4 : 1);
    // The batched path names the utterance by its index counted from 0; the other one logs the
    // same message as a single run.
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, gpu ? "cohere run_batch: utterance 2 too long" : "cohere run: input too long"));
  }
}

TEST_F(CohereRun, BatchOfWordsIsTruncatedPerUtterance) {
  // A context of 14 leaves 14 - 10 = 4 tokens after the prompt, hence four words for each
  // utterance whatever its length.
  Loaded l = cohere_test::open(path("word"), 14);
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  l.s().gpu_paths = true;
  const auto a = engine_test::test_signal(4800), b = engine_test::test_signal(9600);
  const float* samples[] = {a.data(), b.data()};
  const int counts[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  ASSERT_EQ(l.m().ops->run_batch(l.session.get(), samples, counts, 2, cohere_test::params()), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(l.session->batch_results.size(), 2u);
  for (const auto& r : l.session->batch_results) {
    EXPECT_EQ(r.status, TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(r.text, repeated("a", 4));
  }
  // Besides the status of each utterance, the session's own flag reports the truncation.
  EXPECT_TRUE(l.s().truncated);
}

}  // namespace
}  // namespace engine_cohere_run_test
