// The Moonshine graph builders: the stem's frame count, inputs too short for it, the caches' types
// and refusals, the decoder graph's mask, head padding only where a multiple asks for it, and the
// batched step without flash attention.
#include <gtest/gtest.h>

#include <string>

#include "moonshine/graphs.h"
#include "tests/engine/moonshine/moonshine_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_moonshine_graphs_test {
namespace {

using namespace transcribe::moonshine;

// Builds the encoder, decoder and step graphs inside metadata-only ggml contexts and inspects
// their shapes, types and node kinds; nothing is computed. The fixture writes and loads one small
// model per test, and the tests pass its tensors and hyperparameters to the builders, together
// with a cache that has to be initialised first and freed at the end. A builder that refuses its
// arguments returns a result whose graph is null and mostly logs why, so the tests check both
// sides. The 8 MiB here therefore hold tensor descriptions and no tensor data.
struct Context {
  ggml_context* ctx = ggml_init({size_t{8} << 20, nullptr, true});
  ~Context() { ggml_free(ctx); }
};

// Looks at each node's operation in turn, which finds an operation wherever it sits in the graph.
bool has_op(ggml_cgraph* graph, ggml_op op) {
  for (int i = 0; i < ggml_graph_n_nodes(graph); ++i) {
    if (ggml_graph_node(graph, i)->op == op) return true;
  }
  return false;
}

// A failed ASSERT in SetUp keeps the test body from running, so the tests can use the loaded model
// without checking it again.
class MoonshineGraphs : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = moonshine_test::make_model(dir_.path(), "m", moonshine_test::config());
    ASSERT_FALSE(path_.empty());
    loaded_ = moonshine_test::open(path_);
    ASSERT_EQ(loaded_.status, TRANSCRIBE_STATUS_OK);
  }

  // Members are destroyed in reverse order, so the model is closed before the directory that holds
  // its file goes away.
  vorsaline::testing::TempDir dir_;
  std::filesystem::path path_;
  moonshine_test::Loaded loaded_;
};

TEST_F(MoonshineGraphs, TheStemGivesItsFramesAndRefusesShorterInput) {
  const MoonshineModel& m = loaded_.m();
  // Kernels 127, 7, 3 with strides 64, 3, 2: one second is 249, then 81, then 40 frames; 895
  // samples are the fewest that leave one.
  const struct {
    int samples;
    int frames;
  } cases[] = {{16000, 40}, {895, 1}, {894, 0}, {126, 0}, {1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.samples);
    // Worked for the limit: 895 samples leave (895 - 127) / 64 + 1 = 13, then (13 - 7) / 3 + 1 =
    // 3, then 1 frame. With 894 the first step gives 12, the second 2, and the last kernel of 3 no
    // longer fits.
    EXPECT_EQ(encoder_frames(m.hparams, c.samples), c.frames);
    engine_test::LogCapture log;
    Context ctx;
    const EncoderGraph g = build_encoder_graph(ctx.ctx, m.tensors, m.hparams, c.samples, true);
    EXPECT_EQ(g.t_enc, c.frames);
    if (c.frames > 0) {
      ASSERT_NE(g.graph, nullptr);
      // The second convolution has 32 channels, twice the model width of 16, and the stem then
      // returns to that width for the encoder blocks. ne[0] is the channel count, ne[1] the number
      // of frames.
      EXPECT_EQ(g.conv2_out->ne[0], 32);
      EXPECT_EQ(g.final_out->ne[0], 16);
      EXPECT_EQ(g.final_out->ne[1], c.frames);
      EXPECT_EQ(g.block_outputs.size(), 2u);
    } else {
      EXPECT_EQ(g.graph, nullptr);
      EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=" +
                                                          std::to_string(c.samples) + " produces T_enc<=0)"));
    }
  }
  Context ctx;
  const EncoderGraph one = build_encoder_graph(ctx.ctx, m.tensors, m.hparams, 16000, true);
  EXPECT_EQ(one.conv1_out->ne[1], 249);
  EXPECT_EQ(one.conv2_out->ne[1], 81);
}

TEST_F(MoonshineGraphs, CachesAndDecoderGraphsRefuseWhatTheyCannotHold) {
  const MoonshineModel& m = loaded_.m();
  const MoonshineHParams& hp = m.hparams;
  engine_test::LogCapture log;
  MoonshineKvCache cache;
  // The last argument selects the cache type: 0 is F32, 1 is F16, and other values are refused
  // before a buffer is allocated.
  EXPECT_FALSE(kv_cache_init(cache, m.backend, 16, 5, hp.dec_d_model, hp.dec_n_layers, 2));
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "moonshine kv_cache: unsupported kv_type=2 (only F16/F32)"));
  EXPECT_FALSE(kv_cache_init_batched(cache, m.backend, 16, 5, hp.dec_d_model, hp.dec_n_layers, 3, 2));
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "moonshine kv_cache(batched): unsupported kv_type"));
  EXPECT_EQ(cache.buffer, nullptr);

  ASSERT_TRUE(kv_cache_init(cache, m.backend, 16, 5, hp.dec_d_model, hp.dec_n_layers, 1));
  EXPECT_EQ(cache.kv_self_k->type, GGML_TYPE_F16);
  // Self-attention holds 16 positions * width 16 * 2 layers = 512 values, and cross-attention
  // holds 5 encoder frames * 16 * 2 = 160.
  EXPECT_EQ(ggml_nelements(cache.kv_self_k), int64_t{16} * 16 * 2);
  EXPECT_EQ(ggml_nelements(cache.kv_cross_v), int64_t{5} * 16 * 2);
  EXPECT_EQ(cache.n_batch, 1);
  EXPECT_EQ(cache.cross_mask, nullptr);
  {
    Context c;
    // One new token after 4 past ones may attend to everything before it, so this graph carries no
    // causal mask.
    const DecoderGraph one = build_decoder_kv_graph(c.ctx, m.tensors, hp, cache, 1, 4, 5, true, true);
    ASSERT_NE(one.graph, nullptr);
    EXPECT_EQ(one.causal_mask, nullptr);
    EXPECT_NE(one.argmax, nullptr);
    // Three new tokens after 2 past ones need a mask of 5 columns (2 + 3) by 3 rows. With the
    // first flag off the graph ends in logits instead of an argmax.
    const DecoderGraph three = build_decoder_kv_graph(c.ctx, m.tensors, hp, cache, 3, 2, 5, false, true);
    ASSERT_NE(three.causal_mask, nullptr);
    EXPECT_EQ(three.causal_mask->ne[0], 5);
    EXPECT_EQ(three.causal_mask->ne[1], 3);
    EXPECT_EQ(three.argmax, nullptr);
    ASSERT_NE(three.logits, nullptr);
    EXPECT_EQ(three.logits->ne[0], hp.vocab_size);
    // Past the cache, nothing is built that would write outside it.
    EXPECT_EQ(build_decoder_kv_graph(c.ctx, m.tensors, hp, cache, 3, 14, 5, true, true).graph, nullptr);
    EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "moonshine decoder_kv: n_kv=17 exceeds n_ctx=16"));
    // The cache has room for 5 encoder frames, so a graph for 6 is refused.
    EXPECT_EQ(build_cross_kv_graph(c.ctx, m.tensors, hp, cache, 6).graph, nullptr);
    EXPECT_EQ(build_step_graph(c.ctx, m.tensors, hp, cache, 17, 5, true).graph, nullptr);
    EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "moonshine step: max_n_kv=17 exceeds kv_cache.n_ctx=16"));
    const StepGraph step = build_step_graph(c.ctx, m.tensors, hp, cache, 16, 5, false);
    ASSERT_NE(step.graph, nullptr);
    EXPECT_EQ(step.mask->ne[0], 16);
    // The mask stays F16 on the path without flash attention too.
    EXPECT_EQ(step.mask->type, GGML_TYPE_F16);
  }
  kv_cache_free(cache);
  EXPECT_EQ(cache.buffer, nullptr);
  // Freeing also resets the sizes, which lets the same object be initialised again as a batched
  // cache below.
  EXPECT_EQ(cache.n_cross, 0);

  ASSERT_TRUE(kv_cache_init_batched(cache, m.backend, 16, 5, hp.dec_d_model, hp.dec_n_layers, 3, 0));
  EXPECT_EQ(cache.kv_self_k->type, GGML_TYPE_F32);
  EXPECT_EQ(cache.n_batch, 3);
  EXPECT_EQ(ggml_nelements(cache.kv_cross_k), int64_t{5} * 16 * 2 * 3);
  // The batched cache carries a cross mask because utterances may differ in encoder length; its
  // last dimension is the utterance.
  ASSERT_NE(cache.cross_mask, nullptr);
  EXPECT_EQ(cache.cross_mask->ne[0], 5);
  EXPECT_EQ(cache.cross_mask->ne[3], 3);
  {
    Context c;
    EXPECT_EQ(build_step_graph_batched(c.ctx, m.tensors, hp, cache, 16, 5, 3, false).graph, nullptr);
    EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "moonshine step(batched): requires flash path"));
    const BatchedStepGraph g = build_step_graph_batched(c.ctx, m.tensors, hp, cache, 16, 5, 3, true);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.argmax->ne[0], 3);
    EXPECT_EQ(g.self_mask->ne[3], 3);
    // A graph for 2 utterances is refused on a cache made for 3, and the cross graph below
    // likewise wants exactly the 5 frames the cache was made with, not fewer.
    EXPECT_EQ(build_step_graph_batched(c.ctx, m.tensors, hp, cache, 16, 5, 2, true).graph, nullptr);
    EXPECT_NE(build_cross_kv_graph_batched(c.ctx, m.tensors, hp, cache, 5, 3).graph, nullptr);
    EXPECT_EQ(build_cross_kv_graph_batched(c.ctx, m.tensors, hp, cache, 4, 3).graph, nullptr);
  }
  kv_cache_free(cache);
}

// Head dimension 8: a multiple of 4 or 8 leaves it as it is, 12 pads it to 12.
TEST_F(MoonshineGraphs, HeadsArePaddedOnlyWhenTheMultipleWidensThem) {
  const MoonshineModel& m = loaded_.m();
  MoonshineKvCache cache;
  ASSERT_TRUE(kv_cache_init(cache, m.backend, 16, 5, m.hparams.dec_d_model, m.hparams.dec_n_layers, 0));
  for (int multiple : {0, 4, 8, 12}) {
    SCOPED_TRACE(multiple);
    // The hyperparameters are copied so that the changed multiple does not reach the loaded model,
    // whose tensors all four rounds share.
    MoonshineHParams hp = m.hparams;
    hp.pad_head_dim_to_multiple_of = multiple;
    const bool padded = multiple == 12;
    Context c;
    const EncoderGraph enc = build_encoder_graph(c.ctx, m.tensors, hp, 4000, true);
    ASSERT_NE(enc.graph, nullptr);
    EXPECT_EQ(has_op(enc.graph, GGML_OP_PAD), padded);
    // The one cache fits every multiple, since padding widens the heads inside the graph and not
    // the stored keys and values.
    const DecoderGraph dec = build_decoder_kv_graph(c.ctx, m.tensors, hp, cache, 2, 0, 5, false, true);
    ASSERT_NE(dec.graph, nullptr);
    EXPECT_EQ(has_op(dec.graph, GGML_OP_PAD), padded);
    const StepGraph step = build_step_graph(c.ctx, m.tensors, hp, cache, 16, 5, true);
    ASSERT_NE(step.graph, nullptr);
    EXPECT_EQ(has_op(step.graph, GGML_OP_PAD), padded);
  }
  kv_cache_free(cache);
}

}  // namespace
}  // namespace engine_moonshine_graphs_test
