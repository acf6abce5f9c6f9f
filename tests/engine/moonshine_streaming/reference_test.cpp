// The streaming Moonshine engine against the independent numpy model of
// tools/moonshine_streaming/reference.py on the same random weights: encoder output, adapted
// frames, every layer's cross keys and values, the decoded sequence's log-probabilities and the
// greedy tokens, with padded heads, a narrower attention, the adapter's projection and F16 weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "moonshine_streaming/graphs.h"
#include "moonshine_streaming/run.h"
#include "tests/engine/moonshine_streaming/moonshine_streaming_support.h"
#include "tests/support/temp_dir.h"

namespace engine_moonshine_streaming_reference_test {
namespace {

using engine_test::relative_difference;
using moonshine_streaming_test::config;
namespace ms = transcribe::moonshine_streaming;

std::vector<float> read_tensor(ggml_tensor* t, size_t n) {
  std::vector<float> out(n);
  std::vector<float> all(static_cast<size_t>(ggml_nelements(t)));
  if (t->type == GGML_TYPE_F32) {
    ggml_backend_tensor_get(t, all.data(), 0, ggml_nbytes(t));
  } else {
    std::vector<ggml_fp16_t> half(all.size());
    ggml_backend_tensor_get(t, half.data(), 0, ggml_nbytes(t));
    for (size_t i = 0; i < all.size(); ++i) all[i] = ggml_fp16_to_fp32(half[i]);
  }
  std::copy(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), out.begin());
  return out;
}

// The log-probabilities of every position of `ids` through the family's decoder graph on the cross
// cache the session's last run left.
std::vector<float> sequence_logprobs(const moonshine_streaming_test::Loaded& l, const std::vector<int32_t>& ids) {
  auto& s = l.s();
  ggml_init_params ip{size_t{8} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  const int n = static_cast<int>(ids.size());
  auto g = transcribe::moonshine::build_decoder_kv_graph(ctx, ms::decoder_view(l.m().tensors, l.m().hparams), s.cache,
                                                         n, 0, s.t_enc, false, true);
  EXPECT_NE(g.graph, nullptr);
  auto& list = const_cast<std::vector<ggml_backend_t>&>(l.m().weights.backends.backends);
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 8192, false, true);
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
  std::vector<int32_t> pos(ids.size());
  for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ggml_nbytes(g.token_ids));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, ggml_nbytes(g.pos_ids));
  if (g.causal_mask != nullptr) {
    std::vector<float> mask(ids.size() * ids.size(), 0.0f);
    for (int i = 0; i < n; ++i) {
      for (int j = i + 1; j < n; ++j) mask[static_cast<size_t>(i * n + j)] = -INFINITY;
    }
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, ggml_nbytes(g.causal_mask));
  }
  EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
  std::vector<float> out = read_tensor(g.logits, static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_sched_free(sched);
  ggml_free(ctx);
  return out;
}

TEST(MoonshineStreamingReference, EncoderAdapterCrossKeysLogProbabilitiesAndTokensMatchNumpy) {
  vorsaline::testing::TempDir dir;
  // F16 weights also round the activations inside ggml's products, so they get a looser bound and
  // their greedy tokens may part from the reference's at a near tie.
  const struct {
    const char* name;
    std::string config;
    int samples;
    double tolerance;
    bool same_tokens;
  } cases[] = {
      {"plain", config(), 16000, 1e-3, true},
      // A length that is not a multiple of frame_len is padded with zeros.
      {"ragged", config(R"("seed":8)"), 9000 + 37, 1e-3, true},
      {"padded_heads", config(R"("pad":16,"windows":[[16,4],[1,1]])"), 12800, 1e-3, true},
      {"narrow_projected", config(R"("d_model":24,"n_heads":2,"head_dim":8,"dec_d_model":16,"proj":true,"frame_len":40)"),
       8000, 1e-3, true},
      {"f16", config(R"("type":"F16","seed":11)"), 16000, 2e-2, false},
  };
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(moonshine_streaming_test::make_models(dir.path(), models));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".gguf");
    const auto audio = engine_test::test_signal(c.samples);
    moonshine_streaming_test::Reference ref;
    ASSERT_TRUE(moonshine_streaming_test::reference_run(path, audio, ref));
    moonshine_streaming_test::Loaded l = moonshine_streaming_test::open(path);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    auto& s = l.s();
    const auto& hp = l.m().hparams;
    // The stages one by one, on the padded samples.
    std::vector<float> padded = audio;
    padded.resize((audio.size() + hp.frame_len - 1) / hp.frame_len * hp.frame_len, 0.0f);
    std::vector<float> frames, adapted;
    int t_enc = 0;
    ASSERT_EQ(ms::encode_window(s, l.m(), padded.data(), static_cast<int>(padded.size()), false, frames, t_enc),
              TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(t_enc, ref.frames);
    EXPECT_LT(relative_difference(frames.data(), ref.encoder.data(), ref.encoder.size()), c.tolerance);
    ASSERT_EQ(ms::run_adapter(s, l.m(), frames.data(), t_enc, 0, false, adapted), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(adapted.size(), ref.adapted.size());
    EXPECT_LT(relative_difference(adapted.data(), ref.adapted.data(), ref.adapted.size()), c.tolerance);

    // The one-shot run: its cross caches, the sequence's log-probabilities and its tokens.
    const transcribe_status st = l.run(audio);
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
    ASSERT_EQ(s.t_enc, ref.frames);
    const size_t n = ref.cross_k.size();
    EXPECT_LT(relative_difference(read_tensor(s.cache.kv_cross_k, n).data(), ref.cross_k.data(), n), c.tolerance);
    EXPECT_LT(relative_difference(read_tensor(s.cache.kv_cross_v, n).data(), ref.cross_v.data(), n), c.tolerance);
    std::vector<int32_t> seq = {hp.decoder_start_token_id};
    seq.insert(seq.end(), ref.tokens.begin(), ref.tokens.end());
    seq.resize(static_cast<size_t>(ref.rows));
    const std::vector<float> lp = sequence_logprobs(l, seq);
    ASSERT_EQ(lp.size(), ref.logprobs.size());
    EXPECT_LT(relative_difference(lp.data(), ref.logprobs.data(), lp.size()), c.tolerance);
    if (c.same_tokens) {
      EXPECT_EQ(l.ids(), std::vector<int32_t>(ref.tokens.begin(), ref.tokens.end()));
      EXPECT_EQ(st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED,
                static_cast<int>(ref.tokens.size()) == ms::generation_cap(hp, ref.frames));
    }
  }
}

}  // namespace
}  // namespace engine_moonshine_streaming_reference_test
