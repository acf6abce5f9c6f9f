// Canary against the numpy reference on random F32 weights: the encoder output, the cross-attention
// keys and values, the prompt's log-probabilities and the greedy tokens; the fixed-shape step graph
// against the per-token decoder graph at every position; and the three decode paths against each
// other.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "canary/graphs.h"
#include "canary/run.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "tests/engine/canary/canary_support.h"
#include "tests/support/temp_dir.h"

namespace engine_canary_reference_test {
namespace {

using namespace canary_test;
using engine_test::relative_difference;
using engine_test::test_signal;

// The bound for engine against numpy, applied to a whole array at a time; comparisons between two
// engine graphs use a tighter one.
constexpr double kTolerance = 1e-3;

// A scheduler over the model's backends for graphs the test builds itself.
struct Sched {
  ggml_backend_sched_t sched = nullptr;
  explicit Sched(const transcribe::canary::CanaryModel& m) {
    // The scheduler's constructor takes a non-const array, while the model is const here. The
    // backends stay owned by the model, which must outlive this object.
    auto& list = const_cast<std::vector<ggml_backend_t>&>(m.backends.backends);
    sched = ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 16384, false, true);
  }
  ~Sched() { ggml_backend_sched_free(sched); }
  // The order is fixed: reset drops the previous graph's allocation, allocation gives the new
  // tensors memory, and then `inputs` can write to them. That is why the inputs arrive as a
  // callback and not as data already set.
  bool run(ggml_cgraph* graph, const std::function<void()>& inputs) {
    ggml_backend_sched_reset(sched);
    if (!ggml_backend_sched_alloc_graph(sched, graph)) return false;
    inputs();
    return ggml_backend_sched_graph_compute(sched, graph) == GGML_STATUS_SUCCESS;
  }
};

// Owns the headers of the tensors and the graph built in it, not their data, so it must live as
// long as the graph is used.
struct Context {
  ggml_context* ctx = nullptr;
  Context() {
    ggml_init_params ip{size_t{8} << 20, nullptr, true};
    ctx = ggml_init(ip);
  }
  ~Context() { ggml_free(ctx); }
};

// The tensor must be F32 and already computed, since the element count is turned into bytes with
// sizeof(float).
std::vector<float> read_all(const ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
  return out;
}

// The log-probabilities of the prompt over the session's cache as the last run left it.
std::vector<float> prompt_log_probs(const Loaded& l, const std::vector<int32_t>& prompt) {
  const auto& m = l.m();
  const auto& s = l.s();
  Context c;
  const int w = static_cast<int>(prompt.size());
  // The prompt starts at position 0 and fills the self-attention rows 0 to w - 1 of the session's
  // cache. The step test calls this function for that effect alone. The cross-attention rows must
  // already be there from a run. The logits cover each prompt token, not just the last.
  auto g = transcribe::canary::build_decoder_graph_kv(c.ctx, m.tensors, m.hparams, s.cache, w, 0, s.cache.T_enc, false,
                                                      s.flash_decoder);
  Sched sched(m);
  std::vector<int32_t> pos(static_cast<size_t>(w));
  for (int i = 0; i < w; ++i) pos[static_cast<size_t>(i)] = i;
  // Row q blocks the keys after q. For w = 3 the rows are (0, -1e9, -1e9), (0, 0, -1e9) and (0, 0,
  // 0).
  std::vector<float> mask(static_cast<size_t>(w) * w, 0.0f);
  for (int q = 0; q < w; ++q)
    for (int k = q + 1; k < w; ++k) mask[static_cast<size_t>(q) * w + k] = -1e9f;
  EXPECT_TRUE(sched.run(g.graph, [&] {
    ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * 4);
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * 4);
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * 4);
  }));
  return read_all(g.logits);
}

struct Case {
  const char* name;
  std::string config;
  const char* language;
  std::vector<int32_t> prompt;
};

std::vector<Case> cases() {
  return {
      {"canary_relu", config(R"("seed":5)"), "en", {kStartOfTranscript, kEn, kTranscribe, kEn, kPnc}},
      // A decoder narrower than the encoder, reached through enc.proj; SiLU; the ten-token prompt.
      {"canary2_proj", config(R"("seed":6,"dec_d_model":24,"dec_heads":3,"dec_ff":40,"activation":"silu",)"
                              R"("prompt_format":"canary2","single_sp":true)"),
       "de",
       {kBlankPiece, kStartOfContext, kStartOfTranscript, kEmoUndefined, kDe, kDe, kPnc, kNoItn, kNoTimestamp,
        kNoDiarize}},
  };
}

// A normal run goes first and leaves the encoder output, the cross cache and the text in the
// session. The tool then computes the same from the features, and the stages are compared in the
// order they feed each other, so the first failure points at the stage that diverged.
TEST(CanaryReference, EncoderCrossCachePromptAndTokensMatch) {
  vorsaline::testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases()) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(make_models(dir.path(), models));
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".gguf");
    Loaded l(path);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const auto pcm = test_signal(12000, 11);
    const transcribe_run_params p = run_params(c.language);
    const transcribe_status st = transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p);
    // The decoder has 64 positions and the prompt uses some of them: 59 remain for the five-token
    // prompt and 54 for the ten-token one.
    const int budget = 64 - static_cast<int>(c.prompt.size());

    std::vector<float> features;
    int mels = 0, frames = 0;
    // The features come from the engine's own frontend and are passed to the tool, so a difference
    // in the mel computation would not show up here.
    ASSERT_EQ(l.m().frontend->compute(pcm.data(), pcm.size(), features, mels, frames, 1), 0);
    Reference ref;
    ASSERT_TRUE(reference_run(path, features, frames, c.prompt, budget, ref));
    const auto& s = l.s();
    ASSERT_EQ(s.cache.T_enc, ref.frames);
    ASSERT_EQ(s.encoder_out.size(), ref.encoder.size());
    EXPECT_LT(relative_difference(s.encoder_out.data(), ref.encoder.data(), ref.encoder.size()), kTolerance);
    // Reading the cache as floats works because Loaded's default kv_type gives an F32 cache.
    const auto k = read_all(s.cache.kv_cross_k), v = read_all(s.cache.kv_cross_v);
    ASSERT_EQ(k.size(), ref.cross_k.size());
    EXPECT_LT(relative_difference(k.data(), ref.cross_k.data(), k.size()), kTolerance);
    EXPECT_LT(relative_difference(v.data(), ref.cross_v.data(), v.size()), kTolerance);
    // This rewrites the self-attention rows of the prompt, but the text and the encoder output of
    // the run are not touched.
    const auto lp = prompt_log_probs(l, c.prompt);
    ASSERT_EQ(lp.size(), ref.prompt_log_probs.size());
    EXPECT_LT(relative_difference(lp.data(), ref.prompt_log_probs.data(), lp.size()), kTolerance);

    // Fewer tokens than the budget means that the reference reached its end token, so the run must
    // have finished too; a full budget means that the run was cut off.
    EXPECT_EQ(st, static_cast<int>(ref.tokens.size()) < budget ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(transcribe_raw_text(l.session),
              l.m().vocab.decode(ref.tokens.data(), static_cast<int>(ref.tokens.size())));
    // Two empty texts would also be equal, so the reference must have produced more than a trivial
    // output.
    EXPECT_GT(ref.tokens.size(), 3u);
  }
}

// After the prompt, the step graph and the one-token decoder graph are given the same token at the
// same position: their logits agree at every position, with F32 and F16 caches.
TEST(CanaryReference, StepGraphLogitsEqualThePerTokenGraphs) {
  vorsaline::testing::TempDir dir;
  const auto path = make_model(dir.path(), "step", config(R"("seed":7)"));
  for (int kv_type : {1, 2}) {
    SCOPED_TRACE(kv_type);
    Loaded l(path, 0, kv_type);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const auto pcm = test_signal(8000, 3);
    const transcribe_run_params p = run_params();
    // The run is needed for the encoder length and the cross-attention cache; its text and status
    // do not matter here.
    transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &p);
    const auto& m = l.m();
    auto& s = l.s();
    const std::vector<int32_t> prompt = {kStartOfTranscript, kEn, kTranscribe, kEn, kPnc};
    // The run went on past the prompt, so the prompt is decoded again to put known values in rows
    // 0 to 4.
    prompt_log_probs(l, prompt);
    const int w = 5, t = s.cache.T_enc, max_n_kv = 32;
    Context step_ctx;
    auto step = transcribe::canary::build_step_graph(step_ctx.ctx, m.tensors, m.hparams, s.cache, max_n_kv, t,
                                                     s.flash_decoder);
    ASSERT_NE(step.logits, nullptr);
    Sched step_sched(m), token_sched(m);
    // The step graph is allocated once and computed again for each position with new inputs, which
    // is the point of its fixed shape. Sched::run would reset it each time, so it is bypassed.
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(step_sched.sched, step.graph));
    // The mask covers all 32 cache rows and starts closed. The five prompt rows are opened here,
    // and the loop opens one more per position.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (int i = 0; i < w; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    for (int32_t pos = w; pos < max_n_kv; ++pos) {
      SCOPED_TRACE(pos);
      // The ids cycle from 17 to 36, inside the vocabulary of 40: position 5 gives 22, and
      // position 20 starts again at 17.
      const int32_t token = kFirstText + pos % 20;
      Context c;
      // Both graphs write the same cache row, `pos`. This one runs first and its logits are copied
      // out, then the step graph writes the row again from the same token.
      auto one = transcribe::canary::build_decoder_graph_kv(c.ctx, m.tensors, m.hparams, s.cache, 1, pos, t, true,
                                                            s.flash_decoder);
      ASSERT_TRUE(token_sched.run(one.graph, [&] {
        ggml_backend_tensor_set(one.token_ids, &token, 0, 4);
        ggml_backend_tensor_set(one.pos_ids, &pos, 0, 4);
      }));
      const auto want = read_all(one.logits);
      // The row index is a 64-bit input of 8 bytes, unlike the 4-byte token and position.
      const int64_t row = pos;
      // The token attends to itself, so its own row must be open before the step is computed.
      // Later rows stay closed, since they may hold leftovers of the earlier run.
      mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(step.token_id, &token, 0, 4);
      ggml_backend_tensor_set(step.pos_id, &pos, 0, 4);
      ggml_backend_tensor_set(step.kv_idx, &row, 0, 8);
      ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      ASSERT_EQ(ggml_backend_sched_graph_compute(step_sched.sched, step.graph), GGML_STATUS_SUCCESS);
      const auto got = read_all(step.logits);
      ASSERT_EQ(got.size(), want.size());
      EXPECT_LT(relative_difference(got.data(), want.data(), got.size()), 1e-5);
    }
  }
}

// The per-token path, the fixed-shape step path and the batched path give one model's random-weight
// utterances the same tokens.
TEST(CanaryReference, TheDecodePathsAgree) {
  vorsaline::testing::TempDir dir;
  const auto path = make_model(dir.path(), "paths", config(R"("seed":8)"));
  const auto a = test_signal(9000, 21), b = test_signal(14000, 22);
  std::vector<std::string> single;
  // The results are stored as a and b from the per-token path, then a and b from the fixed-shape
  // path, which is why 0 is compared with 2 and 1 with 3.
  for (bool fixed : {false, true}) {
    Loaded l(path);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    // The switch has to be set before the first run of the session.
    l.s().force_gpu_paths = fixed;
    const transcribe_run_params p = run_params();
    for (const auto* pcm : {&a, &b}) {
      transcribe_run(l.session, pcm->data(), static_cast<int>(pcm->size()), &p);
      single.emplace_back(transcribe_raw_text(l.session));
    }
  }
  ASSERT_EQ(single.size(), 4u);
  EXPECT_EQ(single[0], single[2]);
  EXPECT_EQ(single[1], single[3]);
  // Agreement on an empty text would prove nothing.
  EXPECT_FALSE(single[0].empty());

  Loaded l(path);
  l.s().force_gpu_paths = true;
  // The two arrays run parallel, and the clips differ in length, 9000 and 14000 samples, so the
  // shorter one has to be handled beside a longer one in the batch.
  const float* ptrs[] = {a.data(), b.data()};
  const int counts[] = {static_cast<int>(a.size()), static_cast<int>(b.size())};
  ASSERT_EQ(l.m().ops->run_batch(l.session, ptrs, counts, 2, run_params()), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(l.s().batch_results.size(), 2u);
  // The batch may decode one token past the single run's budget (it writes every cache row).
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The single text must be a prefix of the batched one, which allows for the extra token but
    // not for a different one earlier.
    EXPECT_TRUE(l.s().batch_results[static_cast<size_t>(i)].raw_text.starts_with(single[static_cast<size_t>(i)]));
  }
}

}  // namespace
}  // namespace engine_canary_reference_test
