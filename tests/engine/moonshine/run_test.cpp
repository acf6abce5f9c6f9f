// Moonshine runs on scripted decoders (the start token leads straight to the end of stream, to one
// word and then the end, or to a word that repeats itself), each choice by a clear margin so that
// both decoding paths take it: the end of stream first, the position cap, the text's one segment,
// the cache kept or rebuilt, its precision, aborts, streaming refused, and the batch with its
// per-utterance results on both decoding paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "moonshine/model.h"
#include "tests/engine/moonshine/moonshine_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_moonshine_run_test {
namespace {

using moonshine_test::config;
using moonshine_test::Loaded;

// Runs small scripted models through single runs and batches and checks status, text, segments and
// cache state. The fixture writes the model files once, and the tests only read them, each opening
// its own sessions. `gpu_paths` is set between opening a session and running it, which selects the
// decoding path on the same CPU backend. `repeated` builds the text expected from the looping
// model: words joined by single spaces with none in front, so three times "a" is "a a a".
std::string repeated(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i > 0 ? " " : "") + word;
  return out;
}

// The models are shared by the whole suite through a static directory, so a test must not change
// the files.
class MoonshineRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    ASSERT_TRUE(moonshine_test::make_models(dir_->path(), {{"eos", config(R"("scripted":"</s>")")},
                                                           {"word", config(R"("scripted":"\u2581a","loop":true)")},
                                                           {"scripted", config(R"("scripted":"\u2581a")")},
                                                           {"random", config()}}));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path path(const char* name) { return *dir_ / (std::string(name) + ".gguf"); }

  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* MoonshineRun::dir_ = nullptr;

TEST_F(MoonshineRun, TextsOnBothDecodingPaths) {
  const auto audio = engine_test::test_signal(8000);
  const struct {
    const char* model;
    transcribe_status status;
    std::string text;
    int segments;
  } cases[] = {
      {"eos", TRANSCRIBE_STATUS_OK, "", 0},
      {"scripted", TRANSCRIBE_STATUS_OK, "a", 1},
      {"word", TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, repeated("a", 16), 1},
  };
  for (const auto& c : cases) {
    for (bool gpu : {false, true}) {
      SCOPED_TRACE(std::string(c.model) + (gpu ? " step graph" : " per token"));
      // The capture is in place before the model is opened, and a new one for each case keeps an
      // earlier warning from counting.
      engine_test::LogCapture log;
      Loaded l = moonshine_test::open(path(c.model));
      ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
      l.s().gpu_paths = gpu;
      EXPECT_EQ(l.run(audio), c.status);
      EXPECT_EQ(l.text(), c.text);
      // An empty text has no segment at all on either path of a single run; otherwise one segment
      // carries the whole text.
      ASSERT_EQ(transcribe_n_segments(l.session.get()), c.segments);
      if (c.segments > 0) {
        transcribe_segment seg;
        transcribe_segment_init(&seg);
        ASSERT_EQ(transcribe_get_segment(l.session.get(), 0, &seg), TRANSCRIBE_STATUS_OK);
        EXPECT_STREQ(seg.text, c.text.c_str());
      }
      const bool cut = c.status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
      EXPECT_EQ(l.s().truncated, cut);
      EXPECT_EQ(log.has(TRANSCRIBE_LOG_WARN,
                        "moonshine run: output truncated at 16 tokens \xE2\x80\x94 decode reached the position cap "
                        "(16) before end-of-stream"),
                cut);
      // The cache counts tokens fed to the decoder, not tokens produced. For "eos" that is the
      // start token alone, 1; for "scripted" the start token and "a", 2. The one-letter text's
      // size stands in for its token count. At the cap all 16 positions are used.
      EXPECT_EQ(l.s().cache.n_past, cut ? 16 : 1 + static_cast<int>(c.text.size()));
    }
  }
}

TEST_F(MoonshineRun, CacheIsKeptForTheSameLengthAndTakesTheSessionsPrecision) {
  const auto a = engine_test::test_signal(16000), b = engine_test::test_signal(16000, 9),
             c = engine_test::test_signal(24000);
  const struct {
    int kv_type;
    ggml_type type;
  } cases[] = {{0, GGML_TYPE_F32}, {1, GGML_TYPE_F32}, {2, GGML_TYPE_F16}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.kv_type);
    Loaded l = moonshine_test::open(path("random"), k.kv_type);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    l.run(a);
    // A reference, so the checks after the later runs see the cache as it is then.
    const auto& cache = l.s().cache;
    ggml_backend_buffer_t first = cache.buffer;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache.kv_self_k->type, k.type);
    EXPECT_EQ(cache.kv_cross_v->type, k.type);
    // The stem turns 16000 samples into (16000 - 127) / 64 + 1 = 249, then (249 - 7) / 3 + 1 = 81,
    // then (81 - 3) / 2 + 1 = 40 frames, with whole-number division.
    EXPECT_EQ(cache.n_cross, 40);
    EXPECT_EQ(cache.n_ctx, 16);
    l.run(b);
    // The second signal differs in content but has the same 40 frames, so the same buffer must
    // serve again.
    EXPECT_EQ(cache.buffer, first);
    l.run(c);
    // 24000 samples give 374, 123 and then 61 frames. The new size is checked, not the buffer's
    // address, because a new buffer may get the address of a freed one.
    EXPECT_EQ(cache.n_cross, 61);
    EXPECT_EQ(l.s().t_enc, 61);
  }
}

TEST_F(MoonshineRun, AbortsAndStreamingAreRefused) {
  const auto audio = engine_test::test_signal(8000);
  for (int after : {0, 1, 3}) {
    SCOPED_TRACE(after);
    Loaded l = moonshine_test::open(path("word"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    struct Count {
      int calls = 0, after = 0;
    } count{0, after};
    // The callback has to be a plain function pointer, so the lambda captures nothing and reaches
    // its counter through `abort_user_data`. It lets `after` calls pass and aborts on the next:
    // with 0 the first call aborts, with 3 the fourth. The looping model keeps decoding long
    // enough for the later ones.
    l.session->abort_callback = [](void* p) {
      auto* c = static_cast<Count*>(p);
      return c->calls++ >= c->after ? 1 : 0;
    };
    l.session->abort_user_data = &count;
    EXPECT_EQ(l.run(audio), TRANSCRIBE_STATUS_ABORTED);
    EXPECT_TRUE(l.s().aborted);
  }
  Loaded l = moonshine_test::open(path("scripted"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_stream_begin(l.session.get(), nullptr, nullptr), TRANSCRIBE_STATUS_NOT_IMPLEMENTED);
}

TEST_F(MoonshineRun, BatchOfOneIsARun) {
  const auto audio = engine_test::test_signal(12000, 2);
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu);
    Loaded single = moonshine_test::open(path("random")), batch = moonshine_test::open(path("random"));
    ASSERT_EQ(single.status, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(batch.status, TRANSCRIBE_STATUS_OK);
    // Both sessions take the same path, so the comparison is between run and batch and not between
    // decoders.
    single.s().gpu_paths = batch.s().gpu_paths = gpu;
    const transcribe_status st = single.run(audio);
    ASSERT_EQ(moonshine_test::run_batch(batch, {&audio}), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(batch.session->batch_results.size(), 1u);
    EXPECT_EQ(batch.session->batch_results[0].status, st);
    EXPECT_EQ(batch.session->batch_results[0].text, single.text());
    EXPECT_EQ(batch.s().cache.n_batch, 1);
  }
}

// Usable utterances keep their own result between a missing one, an empty one and one too short
// for the stem; the batched decoder gives even an ended-at-once utterance its (empty) segment.
TEST_F(MoonshineRun, BatchGivesEachUtteranceItsResult) {
  const auto ok = engine_test::test_signal(8000), other = engine_test::test_signal(16000, 3);
  // 500 samples give (500 - 127) / 64 + 1 = 6 frames after the first convolution, fewer than the
  // second kernel's 7.
  const std::vector<float> empty, short_input(500, 0.1f);
  const struct {
    const char* model;
    transcribe_status status;
    std::string text;
  } cases[] = {
      {"eos", TRANSCRIBE_STATUS_OK, ""},
      {"scripted", TRANSCRIBE_STATUS_OK, "a"},
      {"word", TRANSCRIBE_STATUS_OUTPUT_TRUNCATED, repeated("a", 16)},
  };
  for (const auto& c : cases) {
    for (bool gpu : {false, true}) {
      SCOPED_TRACE(std::string(c.model) + (gpu ? " batched" : " one by one"));
      engine_test::LogCapture log;
      Loaded l = moonshine_test::open(path(c.model));
      ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
      l.s().gpu_paths = gpu;
      // The unusable inputs stand between the two good ones, so a result stored under the wrong
      // index would show at 0 or 4.
      ASSERT_EQ(moonshine_test::run_batch(l, {&ok, nullptr, &empty, &short_input, &other}), TRANSCRIBE_STATUS_OK);
      const auto& r = l.session->batch_results;
      ASSERT_EQ(r.size(), 5u);
      for (size_t i : {size_t{0}, size_t{4}}) {
        EXPECT_EQ(r[i].status, c.status) << i;
        EXPECT_EQ(r[i].text, c.text) << i;
        EXPECT_EQ(r[i].segments.size(), gpu || !c.text.empty() ? 1u : 0u) << i;
      }
      EXPECT_EQ(r[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
      EXPECT_EQ(r[2].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
      // One by one, the stem's refusal is the run's; batched, the utterance is left out.
      EXPECT_EQ(r[3].status, gpu ? TRANSCRIBE_STATUS_INVALID_ARGUMENT : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
      EXPECT_TRUE(r[3].text.empty());
      // The batched cache keeps a place for each of the five utterances, the unusable ones
      // included; one by one, each run needs a single sequence.
      EXPECT_EQ(l.s().cache.n_batch, gpu ? 5 : 1);
      const bool cut = c.status == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
      // Only the batched path sums up truncation in one message, and it counts the two usable
      // utterances against all five.
      EXPECT_EQ(log.has(TRANSCRIBE_LOG_WARN, "moonshine run_batch: 2 of 5 utterances truncated"), gpu && cut);
      EXPECT_EQ(l.s().truncated, cut);
    }
  }
}

TEST_F(MoonshineRun, BatchWithoutUsableUtterancesAndAborts) {
  const std::vector<float> short_input(500, 0.1f), ok = engine_test::test_signal(8000);
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu);
    Loaded l = moonshine_test::open(path("word"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    l.s().gpu_paths = gpu;
    // The call succeeds even with nothing to decode. Only the first status is checked below, since
    // the one for the short input depends on the path.
    ASSERT_EQ(moonshine_test::run_batch(l, {nullptr, &short_input}), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(l.session->batch_results.size(), 2u);
    EXPECT_EQ(l.session->batch_results[0].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);

    int calls = 0;
    // The callback is installed after the first batch, so the count starts with the second. Two
    // calls pass and the third aborts, which ends the whole batch with the aborted status.
    l.session->abort_callback = [](void* n) { return ++*static_cast<int*>(n) > 2 ? 1 : 0; };
    l.session->abort_user_data = &calls;
    EXPECT_EQ(moonshine_test::run_batch(l, {&ok, &ok, &ok}), TRANSCRIBE_STATUS_ABORTED);
  }
}

}  // namespace
}  // namespace engine_moonshine_run_test
