// The Cohere ASR graph builders' refusals (cache types, key capacity, the batched step without
// flash attention, geometries the encoder cannot take) and the decoder graph's mask.
#include <gtest/gtest.h>

#include <string>

#include "cohere/graphs.h"
#include "tests/engine/cohere/cohere_support.h"
#include "tests/engine/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace engine_cohere_graphs_test {
namespace {

using namespace transcribe::cohere;

// Owns a ggml context for descriptors only (no_alloc, 4 MiB). The destructor frees it at the end
// of each block, even when an ASSERT leaves the test early; graphs built in it must not be used
// after that.
struct Context {
  ggml_context* ctx = ggml_init({size_t{4} << 20, nullptr, true});
  ~Context() { ggml_free(ctx); }
};

// One cache object goes through every case: two refused types, then a single cache, then a batched
// one. Both real caches have 20 self positions and 5 cross frames, the numbers the calls below
// play against.
TEST(CohereGraphs, BuildersRefuseWhatTheCacheOrGeometryCannotHold) {
  vorsaline::testing::TempDir dir;
  const auto path = cohere_test::make_model(dir.path(), "m", cohere_test::config());
  ASSERT_FALSE(path.empty());
  cohere_test::Loaded l = cohere_test::open(path);
  ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
  const CohereModel& m = l.m();
  const CohereHParams& hp = m.hparams;
  engine_test::LogCapture log;

  CohereKvCache cache;
  EXPECT_FALSE(kv_cache_init(cache, m.backend, 20, 5, hp.dec_hidden, hp.dec_n_layers, GGML_TYPE_Q8_0));
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "cohere kv_cache: unsupported kv_type=8 (only F16/F32)"));
  EXPECT_FALSE(kv_cache_init_batched(cache, m.backend, 20, 5, hp.dec_hidden, hp.dec_n_layers, 3, GGML_TYPE_Q8_0));
  EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "cohere kv_cache(batched): unsupported kv_type"));
  // A refused type must leave nothing allocated, since the same object is initialised again next.
  EXPECT_EQ(cache.buffer, nullptr);

  ASSERT_TRUE(kv_cache_init(cache, m.backend, 20, 5, hp.dec_hidden, hp.dec_n_layers, 1));
  // 20 positions of width 16 in 2 layers make 640 elements.
  EXPECT_EQ(ggml_nelements(cache.kv_self_k), int64_t{20} * hp.dec_hidden * hp.dec_n_layers);
  EXPECT_EQ(cache.kv_self_k->type, GGML_TYPE_F16);
  {
    Context c;
    EXPECT_EQ(build_step_graph(c.ctx, m.weights, hp, cache, 21, 5, true).graph, nullptr);
    EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "cohere step: max_n_kv=21 exceeds kv_cache.n_ctx=20"));
  }
  {
    Context c;
    // All 20 positions may be used. The single step also builds without flash attention, unlike
    // the batched step further down.
    EXPECT_NE(build_step_graph(c.ctx, m.weights, hp, cache, 20, 5, false).graph, nullptr);
  }
  {
    Context c;
    // One token after 4 cached ones may attend to everything before it, so no causal mask is made.
    const DecoderGraph one = build_decoder_graph_kv(c.ctx, m.weights, hp, cache, 1, 4, 5, true, true);
    ASSERT_NE(one.graph, nullptr);
    EXPECT_EQ(one.causal_mask, nullptr);
    EXPECT_NE(one.argmax, nullptr);
  }
  {
    Context c;
    // Three tokens after 2 cached ones need a mask of 2 + 3 = 5 columns and 3 rows. With the first
    // flag false the graph ends in logits and has no argmax.
    const DecoderGraph three = build_decoder_graph_kv(c.ctx, m.weights, hp, cache, 3, 2, 5, false, true);
    ASSERT_NE(three.causal_mask, nullptr);
    EXPECT_EQ(three.causal_mask->ne[0], 5);
    EXPECT_EQ(three.causal_mask->ne[1], 3);
    EXPECT_EQ(three.argmax, nullptr);
    EXPECT_NE(three.logits, nullptr);
    // Past the cache, the graph is refused before anything is written out of bounds.
    EXPECT_EQ(build_decoder_graph_kv(c.ctx, m.weights, hp, cache, 3, 18, 5, true, true).graph, nullptr);
    // The cross part holds exactly the frames it was made for.
    EXPECT_EQ(build_cross_kv_graph(c.ctx, m.weights, hp, cache, 6).graph, nullptr);
  }
  // Releases the single cache before the same object is set up again as a batched one.
  kv_cache_free(cache);

  ASSERT_TRUE(kv_cache_init_batched(cache, m.backend, 20, 5, hp.dec_hidden, hp.dec_n_layers, 3, 0));
  EXPECT_EQ(cache.n_batch, 3);
  // The batched cache brings a cross mask, as its utterances may have different numbers of encoder
  // frames.
  ASSERT_NE(cache.cross_mask, nullptr);
  {
    Context c;
    EXPECT_EQ(build_step_graph_batched(c.ctx, m.weights, hp, cache, 16, 5, 3, false).graph, nullptr);
    EXPECT_TRUE(log.has_exact(TRANSCRIBE_LOG_ERROR, "cohere step(batched): requires flash path"));
    // The arguments are those of the refused call except for the flag, so the missing flash path
    // is what was refused.
    EXPECT_NE(build_step_graph_batched(c.ctx, m.weights, hp, cache, 16, 5, 3, true).graph, nullptr);
  }
  kv_cache_free(cache);

  // A copy, so the model keeps its factor of 8 and the last check fails on its zero frames alone.
  CohereHParams other = hp;
  other.subsampling_factor = 4;
  Context c;
  EXPECT_EQ(build_encoder_graph(c.ctx, m.weights, other, 100, "CPU").graph, nullptr);
  EXPECT_TRUE(log.has_exact(
      TRANSCRIBE_LOG_ERROR,
      "cohere encoder: unsupported geometry subsampling_factor=4 num_mels=128 (only 8/128 implemented)"));
  EXPECT_EQ(build_encoder_graph(c.ctx, m.weights, hp, 0, "CPU").graph, nullptr);
}

}  // namespace
}  // namespace engine_cohere_graphs_test
