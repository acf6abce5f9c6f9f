// The Moonshine engine against the independent numpy model of tools/moonshine/reference.py on the
// same random weights: encoder output, every layer's cross keys and values, the decoded sequence's
// log-probabilities and the greedy tokens; head padding changing nothing; and the cached step graph
// and the batched decoder (the GPU paths, taken here on the CPU) against the per-token graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "moonshine/graphs.h"
#include "tests/engine/moonshine/moonshine_support.h"
#include "tests/support/temp_dir.h"

namespace engine_moonshine_reference_test {
namespace {

using engine_test::relative_difference;
using moonshine_test::Loaded;
using transcribe::moonshine::MoonshineModel;
using transcribe::moonshine::MoonshineSession;

// Each test first runs a session, which fills the cross cache and the frame count `t_enc`. Some
// then build decoder graphs by hand on that same cache, so the run has to come first. The
// hand-built graphs keep one order: build, allocate through a scheduler, set the inputs, compute,
// read the result, free. `read_tensor` copies a tensor's bytes straight into floats, which is
// right only for F32 tensors, so the sessions whose caches it reads are opened with the default
// cache precision. The faster decoding paths are compared with the per-token path by status and
// text.
std::vector<float> read_tensor(ggml_tensor* t) {
  std::vector<float> out(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
  return out;
}

// The log-probabilities of every position of `ids` through the decoder graph (no arg-max) on the
// cross cache the session's last run left.
std::vector<float> sequence_logprobs(const MoonshineModel& m, MoonshineSession& s, const std::vector<int32_t>& ids,
                                     bool flash = true) {
  // The context holds only tensor and graph descriptions (`no_alloc` is true). The scheduler
  // provides the data memory, so no input can be set before `ggml_backend_sched_alloc_graph`.
  ggml_init_params ip{size_t{8} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  const int n = static_cast<int>(ids.size());
  auto g = transcribe::moonshine::build_decoder_kv_graph(ctx, m.tensors, m.hparams, s.cache, n, 0, s.t_enc, false,
                                                         flash);
  // This function returns a value, and gtest's `ASSERT_` macros compile only in functions
  // returning void, so the checks here are `EXPECT_`.
  EXPECT_NE(g.graph, nullptr);
  // The scheduler's constructor takes a non-const pointer to the backends, while the model is
  // const here.
  auto& list = const_cast<std::vector<ggml_backend_t>&>(m.weights.backends.backends);
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 8192, false, true);
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
  // The sequence is scored from an empty past, so positions count from 0 and the self-attention
  // cache is written again from its start.
  std::vector<int32_t> pos(ids.size());
  for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ggml_nbytes(g.token_ids));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, ggml_nbytes(g.pos_ids));
  if (g.causal_mask != nullptr) {
    // Row i is the querying position and column j the one it looks at. With n = 4, row 1 has
    // -INFINITY at indexes 6 and 7, so position 1 sees only positions 0 and 1. The zeros leave the
    // other scores unchanged.
    std::vector<float> mask(ids.size() * ids.size(), 0.0f);
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) mask[static_cast<size_t>(i * n + j)] = -INFINITY;
    }
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, ggml_nbytes(g.causal_mask));
  }
  EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
  // The logits live in the scheduler's buffers, so they are copied out before it is freed.
  std::vector<float> out = read_tensor(g.logits);
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
  return out;
}

TEST(MoonshineReference, EncoderCrossKeysLogProbabilitiesAndTokensMatchNumpy) {
  vorsaline::testing::TempDir dir;
  // F16 weights also round the activations inside ggml's products, so they get a looser bound and
  // their greedy tokens may part from the reference's at a near tie.
  const struct {
    const char* name;
    std::string config;
    // Input length is chosen with the stem in mind. The small stem's strides multiply to 16
    // against 64 * 3 * 2 = 384 for the published one, so 3000 samples already give it about 185
    // frames, while 24000 samples give the published stem 61.
    int samples;
    double tolerance;
    bool same_tokens;
  } cases[] = {
      {"published_stem", moonshine_test::config(), 16000, 1e-3, true},
      {"small_stem_padded_heads",
       moonshine_test::config(R"("kernels":[9,5,3],"strides":[4,2,2],"pad":12,"rotary":0.5,"seed":8)"), 3000, 1e-3,
       true},
      {"three_heads_full_rotary",
       moonshine_test::config(
           R"("d_model":24,"n_heads":3,"dec_heads":2,"rotary":1.0,"theta":500.0,"n_layers":1,"dec_layers":3,"seed":3)"),
       24000, 1e-3, true},
      {"f16_weights", moonshine_test::config(R"("type":"F16","seed":12)"), 16000, 3e-2, false},
  };
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(moonshine_test::make_models(dir.path(), models));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".gguf");
    Loaded l = moonshine_test::open(path);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const auto audio = engine_test::test_signal(c.samples);
    const transcribe_status st = l.run(audio);
    // A decoder with random weights may never choose the end of stream before the position cap, so
    // a truncated run is as good a result here as a finished one.
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
    MoonshineSession& s = l.s();
    moonshine_test::Reference ref;
    ASSERT_TRUE(moonshine_test::reference_run(path, audio, ref));
    // The frame count and sizes are asserted, not just expected, because the comparisons below
    // walk both arrays with one length.
    ASSERT_EQ(ref.frames, s.t_enc);
    ASSERT_EQ(s.enc_out.size(), ref.encoder.size());
    EXPECT_LT(relative_difference(s.enc_out.data(), ref.encoder.data(), ref.encoder.size()), c.tolerance);
    // The caches have to be read before `sequence_logprobs` or another run uses the session. The
    // size check also holds for the model with padded heads: the cache stores frames * width *
    // layers values, with no room for padding.
    const auto k = read_tensor(s.cache.kv_cross_k), v = read_tensor(s.cache.kv_cross_v);
    ASSERT_EQ(k.size(), ref.cross_k.size());
    EXPECT_LT(relative_difference(k.data(), ref.cross_k.data(), k.size()), c.tolerance);
    EXPECT_LT(relative_difference(v.data(), ref.cross_v.data(), v.size()), c.tolerance);
    // Everything below depends on the reference's tokens: the text, the truncation and the
    // sequence that is scored.
    if (!c.same_tokens) continue;
    EXPECT_EQ(l.text(), engine_test::decoded_text(l.m().vocab, ref.tokens));
    // The run is truncated exactly when the reference also filled every position, which is 16
    // tokens with the default config.
    EXPECT_EQ(st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED,
              static_cast<int>(ref.tokens.size()) == l.m().hparams.max_position_embeddings);
    // The decoder is fed the reference's own tokens behind the start token, so one differing
    // choice cannot shift later rows. Row 0 scores the candidates for the first token, row 1 those
    // for the second, and so on. The resize brings the input to the number of rows the reference
    // scored, as a last token that nothing follows needs no row.
    std::vector<int32_t> seq = {l.m().hparams.decoder_start_token_id};
    seq.insert(seq.end(), ref.tokens.begin(), ref.tokens.end());
    seq.resize(static_cast<size_t>(ref.rows));
    const auto z = sequence_logprobs(l.m(), s, seq);
    ASSERT_EQ(z.size(), ref.logprobs.size());
    EXPECT_LT(relative_difference(z.data(), ref.logprobs.data(), z.size()), c.tolerance);
  }
}

// The cached step graph at the last position of a sequence the decoder graph has just written
// scores it as the decoder graph's last row does (log-probabilities compared), with and without
// padded heads and flash attention.
TEST(MoonshineReference, StepGraphScoresAsTheDecoderGraph) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(moonshine_test::make_models(
      dir.path(), {{"plain", moonshine_test::config()}, {"padded", moonshine_test::config(R"("pad":12)")}}));
  const auto audio = engine_test::test_signal(12000, 6);
  for (const char* name : {"plain", "padded"}) {
    for (bool flash : {true, false}) {
      SCOPED_TRACE(std::string(name) + (flash ? " flash" : ""));
      Loaded l = moonshine_test::open(dir / (std::string(name) + ".gguf"));
      ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
      // The run matters only for the cross cache and `t_enc` it leaves; its own tokens are
      // replaced in the self-attention cache by `seq` below.
      l.run(audio);
      const MoonshineModel& m = l.m();
      MoonshineSession& s = l.s();
      const std::vector<int32_t> seq = {m.hparams.decoder_start_token_id, 3, 5, 7};
      const int n = static_cast<int>(seq.size()), V = m.hparams.vocab_size;
      // This call also writes the cache rows 0 to 3 that the step graph attends to, so it must
      // precede the step and use the same session.
      const std::vector<float> full = sequence_logprobs(m, s, seq, flash);

      ggml_init_params ip{size_t{8} << 20, nullptr, true};
      ggml_context* ctx = ggml_init(ip);
      auto g = transcribe::moonshine::build_step_graph(ctx, m.tensors, m.hparams, s.cache, 16, s.t_enc, flash);
      ASSERT_NE(g.graph, nullptr);
      // The step graph ends in an arg-max, so the scores are taken from that node's input. Marking
      // them as an output before allocation keeps the allocator from reusing their memory for
      // later nodes.
      ggml_tensor* logits = g.argmax->src[0];
      ggml_set_output(logits);
      auto& list = const_cast<std::vector<ggml_backend_t>&>(m.weights.backends.backends);
      ggml_backend_sched_t sched =
          ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 8192, false, true);
      ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
      // The step replays token 7 at position 3 and writes cache row 3 again, with rows 0 to 2 as
      // its past.
      const int32_t token = seq.back(), pos = n - 1;
      const int64_t row = n - 1;
      // The step graph's mask covers all 16 cache rows, in F16. Rows 0 to 3 are opened, the
      // current one included; rows 4 to 15 stay at -INFINITY, since nothing of this sequence is in
      // them.
      std::vector<ggml_fp16_t> mask(16, ggml_fp32_to_fp16(-INFINITY));
      for (int i = 0; i < n; ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(g.token_id, &token, 0, sizeof token);
      ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
      ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
      EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
      std::vector<float> z = read_tensor(logits);
      ggml_backend_sched_free(sched);
      ggml_free(ctx);
      ASSERT_EQ(z.size(), static_cast<size_t>(V));
      // The step graph gives raw logits and the decoder graph log-probabilities, so a log-softmax
      // is applied here. Subtracting the largest value first keeps `exp` at 1 or below, so it
      // cannot overflow: logits 100 and 99 become 0 and -1.
      double top = z[0], sum = 0.0;
      for (float v : z) top = std::max(top, static_cast<double>(v));
      for (float v : z) sum += std::exp(v - top);
      for (float& v : z) v = static_cast<float>(v - top - std::log(sum));
      EXPECT_LT(relative_difference(z.data(), full.data() + static_cast<size_t>(n - 1) * V, z.size()), 1e-5);
    }
  }
}

// Padding the heads with zeros changes the layout the kernels see, not the results.
TEST(MoonshineReference, PaddedHeadsGiveTheUnpaddedResults) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(moonshine_test::make_models(
      dir.path(), {{"plain", moonshine_test::config()}, {"padded", moonshine_test::config(R"("pad":12)")}}));
  const auto audio = engine_test::test_signal(12000, 4);
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash);
    Loaded plain = moonshine_test::open(dir / "plain.gguf"), padded = moonshine_test::open(dir / "padded.gguf");
    ASSERT_EQ(plain.status, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(padded.status, TRANSCRIBE_STATUS_OK);
    // Both sessions get the same attention setting before they run, so padding is the only
    // difference between them.
    for (const Loaded* l : {&plain, &padded}) l->s().flash_encoder = l->s().flash_decoder = flash;
    const transcribe_status st = plain.run(audio);
    EXPECT_EQ(padded.run(audio), st);
    EXPECT_EQ(padded.text(), plain.text());
    ASSERT_EQ(padded.s().enc_out.size(), plain.s().enc_out.size());
    EXPECT_LT(relative_difference(padded.s().enc_out.data(), plain.s().enc_out.data(), plain.s().enc_out.size()),
              1e-5);
  }
}

// The cached step graph and the batched step decode what the per-token graphs decode, whatever the
// cache precision; utterances of different lengths share the batch.
TEST(MoonshineReference, StepAndBatchedDecodersMatchThePerTokenPath) {
  vorsaline::testing::TempDir dir;
  const auto path = moonshine_test::make_model(dir.path(), "m", moonshine_test::config(R"("max_pos":24)"));
  ASSERT_FALSE(path.empty());
  // With the published stem these lengths give 40, 22 and 29 encoder frames, so two of the three
  // utterances are shorter than the batch's longest.
  const std::vector<float> a = engine_test::test_signal(16000, 3), b = engine_test::test_signal(9000, 4),
                           c = engine_test::test_signal(12000, 5);
  for (int kv : {0, 2}) {
    SCOPED_TRACE(kv);
    Loaded cpu = moonshine_test::open(path, kv), gpu = moonshine_test::open(path, kv);
    ASSERT_EQ(cpu.status, TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(gpu.status, TRANSCRIBE_STATUS_OK);
    gpu.s().gpu_paths = true;
    std::vector<std::string> texts;
    std::vector<transcribe_status> statuses;
    // Status and text are saved after each run because the session's next run replaces them.
    for (const auto* x : {&a, &b, &c}) {
      statuses.push_back(cpu.run(*x));
      texts.push_back(cpu.text());
      EXPECT_EQ(gpu.run(*x), statuses.back());
      EXPECT_EQ(gpu.text(), texts.back());
    }
    // The batch itself succeeds even when an utterance is truncated; that shows in the utterance's
    // own status. It uses the session that has just done single runs, so its cache must change
    // from one sequence to three.
    ASSERT_EQ(moonshine_test::run_batch(gpu, {&a, &b, &c}), TRANSCRIBE_STATUS_OK);
    const auto& results = gpu.session->batch_results;
    ASSERT_EQ(results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(results[i].status, statuses[i]) << i;
      EXPECT_EQ(results[i].text, texts[i]) << i;
    }
    EXPECT_EQ(gpu.s().cache.n_batch, 3);
    EXPECT_EQ(gpu.s().cache.n_ctx, 64);
    EXPECT_EQ(gpu.s().cache.kv_self_k->type, kv == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32);
  }
}

}  // namespace
}  // namespace engine_moonshine_reference_test
