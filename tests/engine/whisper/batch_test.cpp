// The Whisper batch through the operations table: the lock-step decoder (taken on the CPU through
// the session's switch) against single runs, the utterances it leaves to the single run, the
// order of the results, its reproducible seeding, and the window and cache sizes it works in.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/engine/support/log_capture.h"
#include "tests/engine/whisper/run_support.h"
#include "whisper/batch.h"
#include "whisper/decoder.h"

namespace engine_whisper_batch_test {
namespace {

using whisper_run_test::audio;
using whisper_run_test::Loaded;
using namespace transcribe::whisper;

// With no temperature increment a window has a single attempt, so no fallback at a higher
// temperature can make a batch and a single run diverge. The seed is set to a non-zero value
// because 0 means unseeded, the case UnseededSamplingRepeats covers.
transcribe_whisper_run_ext greedy_ext() {
  transcribe_whisper_run_ext e;
  transcribe_whisper_run_ext_init(&e);
  e.temperature_increment = 0.0f;
  e.seed = 1;
  return e;
}

// The parameters keep the pointer to ext, so the caller's extension must outlive every run that
// uses them. This is why the tests hold it in a local of their own.
transcribe_run_params params_with(const transcribe_whisper_run_ext* ext, int timestamps) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.timestamps = timestamps;
  p.ext = ext;
  return p;
}

// Calls the batch entry of the model's operations table, as a caller of the library would reach
// it. A null element stands for a missing utterance and is passed as a null pointer with a count
// of 0, so its index is still taken.
transcribe_status run_batch(const Loaded& l, const std::vector<const std::vector<float>*>& audio,
                            const transcribe_run_params& p) {
  std::vector<const float*> samples;
  std::vector<int> counts;
  for (const auto* a : audio) {
    samples.push_back(a != nullptr ? a->data() : nullptr);
    counts.push_back(a != nullptr ? static_cast<int>(a->size()) : 0);
  }
  // The session keeps the results of its last batch. Clearing them here means that what a test
  // reads afterwards was written by this call, which matters when one session runs twice.
  l.session->batch_results.clear();
  return l.model->ops->run_batch(l.session, samples.data(), counts.data(), static_cast<int>(samples.size()), p);
}

// A single run's result as the batch records it.
struct Single {
  transcribe_status status;
  transcribe::RunResult result;
};
// The snapshot is taken straight after the run, before the next run on the same session can
// replace its result. The tests pass several utterances through one session this way.
Single single_run(const Loaded& l, const std::vector<float>& pcm, const transcribe_run_params& p) {
  const transcribe_status st = l.run(pcm, &p);
  return {st, l.session->snapshot_result(st)};
}

// Compares exactly, times included, since lock-step decoding has to pick the same tokens as a
// single run. The segment count is an ASSERT because the loop indexes both lists by it; a mismatch
// leaves this helper only, and the calling test goes on.
void expect_same(const transcribe::RunResult& got, const Single& want) {
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.text, want.result.text);
  EXPECT_EQ(got.raw_text, want.result.raw_text);
  EXPECT_EQ(got.detected_language, want.result.detected_language);
  EXPECT_EQ(got.timestamp_kind, want.result.timestamp_kind);
  ASSERT_EQ(got.segments.size(), want.result.segments.size());
  for (size_t i = 0; i < got.segments.size(); ++i) {
    EXPECT_EQ(got.segments[i].text, want.result.segments[i].text) << i;
    EXPECT_EQ(got.segments[i].t0_ms, want.result.segments[i].t0_ms) << i;
    EXPECT_EQ(got.segments[i].t1_ms, want.result.segments[i].t1_ms) << i;
  }
}

TEST(WhisperBatch, CacheCapAndWindows) {
  const struct {
    int prompt, n_text_ctx, cap;
  } caps[] = {{4, 448, 448}, {4, 64, 64}, {4, 1000, 512}, {300, 2048, 1024}, {0, 2048, 256}};
  // The expected caps fit the prompt plus 256 steps, rounded up to a power of two and then limited
  // to the decoder's context. 4 + 256 = 260 gives 512, which a context of 448 cuts to 448; 300 +
  // 256 = 556 gives 1024; 0 + 256 stays 256.
  for (const auto& c : caps) EXPECT_EQ(batch_kv_cap(c.prompt, c.n_text_ctx), c.cap) << c.prompt << " " << c.n_text_ctx;
  // The first window is a power of two no larger than the cap and no larger than 64, so 48 gives
  // 32 and 5 gives 4.
  EXPECT_EQ(batch_first_window(448), 64);
  EXPECT_EQ(batch_first_window(64), 64);
  EXPECT_EQ(batch_first_window(48), 32);
  EXPECT_EQ(batch_first_window(5), 4);
  // From 4 with a cap of 448 every position is shown by doubling, and the cap is never passed.
  std::vector<int> windows = {4};
  // Position p is the cell about to be used, so the window must be strictly larger than p. At p =
  // 4 a window of 4 grows to 8, and at p = 256 doubling would give 512, which the cap turns into
  // 448.
  for (int p = 0; p < 448; ++p) {
    const int w = grown_window(windows.back(), p, 448);
    EXPECT_GT(w, p);
    if (w != windows.back()) windows.push_back(w);
  }
  EXPECT_EQ(windows, (std::vector<int>{4, 8, 16, 32, 64, 128, 256, 448}));
  // A position beyond the cap still returns the cap, so the window size by itself does not tell a
  // caller that the cache is full.
  EXPECT_EQ(grown_window(448, 500, 448), 448);
  // A window that already covers the position is kept and does not shrink back.
  EXPECT_EQ(grown_window(64, 10, 448), 64);
}

TEST(WhisperBatch, BatchedStepNeedsFlashAndTheCacheItWasMadeFor) {
  Loaded l("run_ml.gguf");
  ASSERT_NE(l.session, nullptr);
  const auto& m = *static_cast<const WhisperModel*>(l.model);
  WhisperKvCache kv;
  // Room for 64 positions, 20 encoder frames and 3 utterances, in F32 (type 0). The graph builders
  // below are checked against these three sizes.
  ASSERT_TRUE(kv_cache_init_batched(kv, m.backend, 64, 20, m.hp.dec_d_model, m.hp.dec_n_layers, 3, 0));
  EXPECT_STREQ(ggml_get_name(kv.kv_self_k), "kv_self_k_b");
  EXPECT_EQ(kv.n_cross_cap, 20);
  // The last field turns off data allocation: the context holds only tensor and graph
  // descriptions. That is enough here, as shapes are inspected and nothing is computed.
  ggml_init_params ip{size_t{32} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  engine_test::LogCapture log;
  EXPECT_EQ(build_step_graph_batched(ctx, m.tensors, m.hp, kv, 64, 20, 3, false).graph, nullptr);
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "whisper step(batched): requires flash path"));
  const StepGraphBatched g = build_step_graph_batched(ctx, m.tensors, m.hp, kv, 64, 20, 3, true);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_STREQ(ggml_get_name(g.logits_raw), "step.logits_raw_b");
  // One row of logits for each utterance in the batch.
  EXPECT_EQ(g.logits_raw->ne[1], 3);
  EXPECT_EQ(g.self_mask->ne[0], 64);
  EXPECT_EQ(g.cross_mask->ne[0], 20);
  // Each refusal differs from the accepted graph in one size: 65 positions for 64, 19 encoder
  // frames for 20, then 2 utterances for 3. The frame and utterance counts are refused even when
  // smaller than the cache's.
  EXPECT_EQ(build_step_graph_batched(ctx, m.tensors, m.hp, kv, 65, 20, 3, true).graph, nullptr);
  EXPECT_EQ(build_step_graph_batched(ctx, m.tensors, m.hp, kv, 64, 19, 3, true).graph, nullptr);
  EXPECT_EQ(build_cross_kv_graph_batched(ctx, m.tensors, m.hp, kv, 20, 2).graph, nullptr);
  const CrossKvGraph cross = build_cross_kv_graph_batched(ctx, m.tensors, m.hp, kv, 20, 3);
  ASSERT_NE(cross.graph, nullptr);
  EXPECT_EQ(cross.encoder_out->ne[2], 3);
  ggml_free(ctx);
  kv_cache_free(kv);
}

// Greedy decoding in lock step gives every utterance what its own run gives it: texts, segments
// and times, and the language detected for it.
TEST(WhisperBatch, LockStepDecodingMatchesSingleRuns) {
  const auto a = audio(1.0), b = audio(2.5), c = audio(0.7);
  for (const char* model : {"run_ml.gguf", "run_en.gguf"}) {
    for (int timestamps : {TRANSCRIBE_TIMESTAMPS_NONE, TRANSCRIBE_TIMESTAMPS_SEGMENT}) {
      SCOPED_TRACE(std::string(model) + (timestamps ? " timestamps" : " text"));
      Loaded single(model), batch(model);
      ASSERT_NE(single.session, nullptr);
      ASSERT_NE(batch.session, nullptr);
      // Only the batch session is switched over. The single one keeps its default, so the two
      // sides reach their results by different routes.
      batch.ws().gpu_paths = true;
      const auto ext = greedy_ext();
      const auto p = params_with(&ext, timestamps);
      std::vector<Single> want;
      for (const auto* x : {&a, &b, &c}) want.push_back(single_run(single, *x, p));
      ASSERT_EQ(run_batch(batch, {&a, &b, &c}, p), TRANSCRIBE_STATUS_OK);
      const auto& r = batch.session->batch_results;
      ASSERT_EQ(r.size(), 3u);
      size_t tokens = 0;
      for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        expect_same(r[i], want[i]);
        tokens += r[i].raw_text.size();
      }
      EXPECT_GT(tokens, 0u);  // the random decoder says something to compare
      // A batch of 3 in the cache shows that lock-step decoding really ran. Had the utterances
      // fallen back to single runs the texts would still match, but this would be 1, as in
      // SerialFallbacks.
      EXPECT_EQ(batch.ws().kv.n_batch, 3);
      EXPECT_EQ(batch.ws().kv.n_ctx, 64);  // the decoder's 64 positions cap the cache
    }
  }
}

// A 40 s take among short ones is decoded on its own, a missing one is refused, and the results
// keep their places.
TEST(WhisperBatch, LongAndMissingUtterancesKeepTheirPlaces) {
  const auto a = audio(1.0), long_take = audio(40.0), c = audio(0.7);
  const auto ext = greedy_ext();
  const auto p = params_with(&ext, TRANSCRIBE_TIMESTAMPS_SEGMENT);
  Loaded single("run_ml.gguf"), batch("run_ml.gguf");
  ASSERT_NE(batch.session, nullptr);
  batch.ws().gpu_paths = true;
  const Single want_a = single_run(single, a, p), want_long = single_run(single, long_take, p),
               want_c = single_run(single, c, p);
  setenv("TRANSCRIBE_PERF_DEBUG", "1", 1);
  engine_test::LogCapture log;
  // The call reports OK although one utterance is refused; that refusal appears only in the status
  // of its own result.
  ASSERT_EQ(run_batch(batch, {&a, &long_take, nullptr, &c}, p), TRANSCRIBE_STATUS_OK);
  unsetenv("TRANSCRIBE_PERF_DEBUG");
  const auto& r = batch.session->batch_results;
  ASSERT_EQ(r.size(), 4u);
  expect_same(r[0], want_a);
  expect_same(r[1], want_long);
  EXPECT_EQ(r[2].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(r[2].text.empty());
  expect_same(r[3], want_c);
  // The two batched utterances are a and c, the serial one is the 40 s take, and the missing one
  // is in neither count, which is why 2 + 1 falls short of n=4.
  EXPECT_TRUE(log.has(TRANSCRIBE_LOG_DEBUG, "whisper run_batch: n=4 batched=2 serial=1 tiers=1 want_ts=1 T_enc_max=1500"));
}

// Without the GPU paths, with the decoder's flash attention off, for one utterance, or for a form
// the run refuses, every utterance is a single run.
TEST(WhisperBatch, SerialFallbacks) {
  const auto a = audio(1.0), b = audio(0.7);
  const auto greedy = greedy_ext();
  auto refused = greedy_ext();
  refused.prompt_condition = TRANSCRIBE_WHISPER_PROMPT_ALL_SEGMENTS;
  const struct {
    const char* name;
    bool gpu_paths, flash;
    const transcribe_whisper_run_ext* ext;
    int n;
    transcribe_status status;
  } cases[] = {
      {"cpu", false, true, &greedy, 2, TRANSCRIBE_STATUS_OK},
      {"no flash", true, false, &greedy, 2, TRANSCRIBE_STATUS_OK},
      {"one utterance", true, true, &greedy, 1, TRANSCRIBE_STATUS_OK},
      {"all segments alone", true, true, &refused, 2, TRANSCRIBE_STATUS_INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loaded single("run_ml.gguf"), batch("run_ml.gguf");
    ASSERT_NE(batch.session, nullptr);
    batch.ws().gpu_paths = c.gpu_paths;
    // Both sessions get the same attention setting, so that a difference in the results can only
    // come from the batch path.
    batch.ws().flash_decoder = single.ws().flash_decoder = c.flash;
    const auto p = params_with(c.ext, TRANSCRIBE_TIMESTAMPS_NONE);
    std::vector<const std::vector<float>*> inputs = {&a, &b};
    inputs.resize(static_cast<size_t>(c.n));
    // The batch call itself succeeds even in the case whose form is refused; there each utterance
    // carries the refusal, which is compared with the single run's status below.
    ASSERT_EQ(run_batch(batch, inputs, p), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(batch.session->batch_results.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
      const Single want = single_run(single, *inputs[i], p);
      EXPECT_EQ(want.status, c.status);
      expect_same(batch.session->batch_results[i], want);
    }
    EXPECT_EQ(batch.ws().kv.n_batch, 1);
  }
}

// Without a seed the utterances' generators start from a fixed base, so sampled batches repeat.
TEST(WhisperBatch, UnseededSamplingRepeats) {
  const auto a = audio(1.0), b = audio(2.0);
  auto ext = greedy_ext();
  // Seed 0 asks for no fixed seed, and a temperature of 1 makes the tokens depend on random draws.
  // With greedy choice the two runs would agree whatever the generators did.
  ext.seed = 0;
  ext.temperature = 1.0f;
  const auto p = params_with(&ext, TRANSCRIBE_TIMESTAMPS_NONE);
  Loaded l("run_ml.gguf");
  ASSERT_NE(l.session, nullptr);
  l.ws().gpu_paths = true;
  ASSERT_EQ(run_batch(l, {&a, &b}, p), TRANSCRIBE_STATUS_OK);
  // This has to be a copy, since the next run_batch clears the vector it is taken from.
  const auto first = l.session->batch_results;
  ASSERT_EQ(run_batch(l, {&a, &b}, p), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(l.session->batch_results.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(l.session->batch_results[i].raw_text, first[i].raw_text) << i;
}

TEST(WhisperBatch, AbortStopsTheBatch) {
  const auto a = audio(1.0), b = audio(0.7);
  Loaded l("run_ml.gguf");
  ASSERT_NE(l.session, nullptr);
  l.ws().gpu_paths = true;
  int calls = 0;
  // Lets three calls pass and asks to stop from the fourth on, so the abort arrives after work has
  // begun. The counter travels through the user pointer.
  l.session->abort_callback = [](void* n) { return ++*static_cast<int*>(n) > 3 ? 1 : 0; };
  l.session->abort_user_data = &calls;
  const auto ext = greedy_ext();
  // An abort is the status of the whole call, unlike a refused utterance, and no partial results
  // are left behind.
  EXPECT_EQ(run_batch(l, {&a, &b}, params_with(&ext, TRANSCRIBE_TIMESTAMPS_NONE)), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(l.ws().aborted);
  EXPECT_TRUE(l.session->batch_results.empty());
}

}  // namespace
}  // namespace engine_whisper_batch_test
