// Streaming Moonshine one-shot and batched runs. Forced decoders (the final norm weight zero, so
// every step scores all ids alike and picks id 0, never the end of stream) pin the generation cap
// with both of its texts; the adapter's position table bounds a run's audio; a run shorter than one
// encoder frame is padded; aborts; and the batch on both of its paths against single runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "moonshine_streaming/run.h"
#include "tests/engine/moonshine_streaming/moonshine_streaming_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_moonshine_streaming_run_test {
namespace {

using moonshine_streaming_test::config;
using moonshine_streaming_test::Loaded;

std::string repeated(const std::string& word, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i > 0 ? " " : "") + word;
  return out;
}

class MoonshineStreamingRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vorsaline::testing::TempDir();
    ASSERT_TRUE(moonshine_streaming_test::make_models(
        dir_->path(), {{"forced_long", config(R"("forced":true,"max_pos":4096)")},
                       {"forced_short", config(R"("forced":true,"max_pos":24)")},
                       {"random", config()}}));
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path path(const char* name) { return *dir_ / (std::string(name) + ".gguf"); }
  static vorsaline::testing::TempDir* dir_;
};

vorsaline::testing::TempDir* MoonshineStreamingRun::dir_ = nullptr;

TEST_F(MoonshineStreamingRun, GenerationCapNamesWhatStoppedIt) {
  const struct {
    const char* model;
    int samples, frames, tokens;
    const char* warning;
  } cases[] = {
      // 10 s: floor(160000 x 13 / 32000) + 24 = 89 tokens, well inside 4096 positions.
      {"forced_long", 160000, 500, 89,
       "moonshine run: output truncated at 89 tokens \xE2\x80\x94 decode reached the generation budget (89) before "
       "end-of-stream; the transcript may be incomplete. See transcribe_capabilities.max_audio_ms."},
      // 0.4 s allows 26 tokens, past the 24 positions.
      {"forced_short", 6400, 20, 24,
       "moonshine run: output truncated at 24 tokens \xE2\x80\x94 decode reached the position cap (24) before "
       "end-of-stream; the transcript may be incomplete. See transcribe_capabilities.max_audio_ms."},
      // 100 samples are padded to 160 and make one encoder frame.
      {"forced_long", 100, 1, 24,
       "moonshine run: output truncated at 24 tokens \xE2\x80\x94 decode reached the generation budget (24)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    Loaded l = moonshine_streaming_test::open(path(c.model));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    engine_test::LogCapture log;
    EXPECT_EQ(l.run(engine_test::test_signal(c.samples)), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(l.s().t_enc, c.frames);
    EXPECT_TRUE(l.s().truncated);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_WARN, c.warning));
    EXPECT_EQ(l.ids(), std::vector<int32_t>(static_cast<size_t>(c.tokens), 0));
    // The text is kept, with one segment over every token and each token's own piece.
    EXPECT_EQ(l.text(), repeated("a", c.tokens));
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].n_tokens, c.tokens);
    EXPECT_EQ(l.s().tokens[0].text, " a");
    EXPECT_EQ(l.s().tokens[0].word, -1);
  }
}

TEST_F(MoonshineStreamingRun, AudioPastThePositionTableIsRefused) {
  Loaded l = moonshine_streaming_test::open(path("forced_short"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  // 24 positions of 20 ms: 480 ms, also what the model publishes.
  EXPECT_EQ(l.m().caps.max_audio_ms, 480);
  engine_test::LogCapture log;
  EXPECT_EQ(l.run(engine_test::test_signal(7680)), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);  // 24 frames fit
  EXPECT_EQ(l.run(engine_test::test_signal(7681)), TRANSCRIBE_STATUS_INPUT_TOO_LONG);    // 25 would not
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR,
                            "moonshine_streaming run: input of 25 encoder frames exceeds the 24 adapter positions; see "
                            "transcribe_capabilities.max_audio_ms."));
  EXPECT_FALSE(l.s().result_valid);
}

TEST_F(MoonshineStreamingRun, RunsStartAfreshAndAbort) {
  Loaded l = moonshine_streaming_test::open(path("random"));
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const auto a = engine_test::test_signal(16000), b = engine_test::test_signal(8000, 9);
  ASSERT_TRUE(moonshine_streaming_test::decoded(l.run(a)));
  const std::string first = l.text();
  ASSERT_TRUE(moonshine_streaming_test::decoded(l.run(b)));
  EXPECT_EQ(l.s().t_enc, 25);  // another cross length: the cache was rebuilt
  ASSERT_TRUE(moonshine_streaming_test::decoded(l.run(a)));
  EXPECT_EQ(l.text(), first);
  int calls = 0;
  l.session->abort_callback = [](void* n) { return ++*static_cast<int*>(n) > 3 ? 1 : 0; };
  l.session->abort_user_data = &calls;
  EXPECT_EQ(l.run(a), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(l.s().aborted);
}

TEST_F(MoonshineStreamingRun, BatchGivesEachUtteranceTheRunsResult) {
  const auto a = engine_test::test_signal(16000), b = engine_test::test_signal(8000, 9),
             c = engine_test::test_signal(12000 + 11, 4);
  Loaded single = moonshine_streaming_test::open(path("random"));
  ASSERT_EQ(single.status, TRANSCRIBE_STATUS_OK);
  std::vector<std::string> texts;
  std::vector<transcribe_status> statuses;
  for (const auto* x : {&a, &b, &c}) {
    statuses.push_back(single.run(*x));
    texts.push_back(single.text());
  }
  for (bool gpu : {false, true}) {
    SCOPED_TRACE(gpu ? "batched decoder" : "one by one");
    Loaded l = moonshine_streaming_test::open(path("random"));
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    l.s().gpu_paths = gpu;
    const float* samples[] = {a.data(), nullptr, b.data(), c.data()};
    const int counts[] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size()), static_cast<int>(c.size())};
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    ASSERT_EQ(l.m().ops->run_batch(l.session.get(), samples, counts, 4, rp), TRANSCRIBE_STATUS_OK);
    const auto& r = l.session->batch_results;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    const int at[] = {0, 2, 3};
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(r[static_cast<size_t>(at[i])].status, statuses[static_cast<size_t>(i)]) << i;
      EXPECT_EQ(r[static_cast<size_t>(at[i])].text, texts[static_cast<size_t>(i)]) << i;
    }
  }
}

}  // namespace
}  // namespace engine_moonshine_streaming_run_test
