// The Granite Speech engine against the independent numpy model of tools/granite/reference.py on
// the same random weights: the encoder's output, the projector's audio rows, the prefill's logits
// (with and without flash attention) and the greedy tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml-backend.h"
#include "granite/decoder.h"
#include "granite/encoder.h"
#include "granite/run.h"
#include "tests/engine/granite/granite_support.h"
#include "tests/support/temp_dir.h"

namespace engine_granite_reference_test {
namespace {

namespace gr = transcribe::granite;
namespace lm = transcribe::causal_lm;
using engine_test::relative_difference;

// Computes a graph on the model's backends after `upload` has filled its inputs; `read` takes the
// results while their memory lasts.
template <class Upload, class Read>
void compute(const gr::GraniteModel& m, ggml_cgraph* graph, Upload upload, Read read) {
  auto& list = const_cast<std::vector<ggml_backend_t>&>(m.storage.backends.backends);
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 32768, false, true);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, graph));
  upload();
  EXPECT_EQ(ggml_backend_sched_graph_compute(sched, graph), GGML_STATUS_SUCCESS);
  read();
  ggml_backend_sched_free(sched);
}

void set(ggml_tensor* t, const void* data) { ggml_backend_tensor_set(t, data, 0, ggml_nbytes(t)); }

std::vector<float> get(ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
  return v;
}

// The encoder's output over the features the session's last run stacked.
std::vector<float> encoder_out(const granite_test::Loaded& l, int T) {
  const gr::GraniteModel& m = l.m();
  const gr::HParams& hp = m.hparams;
  ggml_init_params ip{size_t{32} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  gr::EncoderGraph g = gr::build_encoder_graph(ctx, m.weights, hp, T);
  std::vector<float> out;
  EXPECT_NE(g.graph, nullptr);
  if (g.graph != nullptr) {
    compute(m, g.graph, [&] {
      gr::upload_encoder_inputs(g.in, l.s().features.data(), gr::block_shape(hp));
    }, [&] { out = get(g.output); });
  }
  ggml_free(ctx);
  return out;
}

// The prefill's last-position logits on a fresh F32 cache.
std::vector<float> prefill_logits(const granite_test::Loaded& l, const std::vector<int32_t>& ids, int prefix,
                                  bool flash) {
  const gr::GraniteModel& m = l.m();
  const gr::HParams& hp = m.hparams;
  lm::KvCache cache;
  EXPECT_TRUE(lm::kv_init(cache, m.storage.backends.primary, 512, hp.dec_n_kv_heads, hp.dec_head_dim,
                          hp.dec_n_layers, 0));
  ggml_init_params ip{size_t{64} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  const int T = static_cast<int>(ids.size()), A = l.s().n_audio;
  lm::PrefillGraph g = gr::build_prefill_graph(ctx, m.stack, cache, T, A, prefix, T - prefix - A, flash, true);
  std::vector<float> out;
  EXPECT_NE(g.graph, nullptr);
  if (g.graph != nullptr) {
    compute(m, g.graph, [&] {
      std::vector<int32_t> pos(ids.size());
      for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
      std::vector<ggml_fp16_t> mask(ids.size() * ids.size());
      lm::prefill_mask(mask.data(), T, T, 0);
      set(g.input_ids, ids.data());
      set(g.enc_out, l.s().audio.data());
      set(g.positions, pos.data());
      set(g.attn_mask, mask.data());
    }, [&] { out = get(g.logits); });
  }
  ggml_free(ctx);
  lm::kv_free(cache);
  return out;
}

TEST(GraniteReference, EncoderProjectorPrefillAndTokensMatchNumpy) {
  vorsaline::testing::TempDir dir;
  const struct {
    const char* name;
    std::string config;
    int samples;
  } cases[] = {
      // 50 frames in blocks of 6 and windows of 6: both padded; multipliers away from 1; own head.
      {"padded_multipliers",
       granite_test::config(R"("emb":2.0,"attn":0.3,"residual":0.5,"logits":4.0)"), 16000},
      // 50 frames in blocks of 10 (none padded), no capture, a tied head, grouped heads, plain prompt.
      {"tied_gqa_plain",
       granite_test::config(
           R"("context":10,"max_pos":12,"cat":[],"tie":true,"dec_heads":8,"kv_heads":2,"head_dim":4,"chat":false,"window":9,"downsample":3,"seed":9)"),
       16000},
      // Six queries a window (the three rows tiled twice), two captures, four encoder blocks.
      {"six_queries_two_captures",
       granite_test::config(R"("window":12,"downsample":2,"context":7,"layers":4,"cat":[1,3],"emb":1.5,"seed":11)"),
       21000},
  };
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(granite_test::make_models(dir.path(), models));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".gguf");
    granite_test::Loaded l = granite_test::open(path);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    l.s().flash_decoder = false;
    const auto audio = engine_test::test_signal(c.samples);
    const transcribe_run_params rp = granite_test::params();
    const transcribe_status st = transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &rp);
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
    const gr::HParams& hp = l.m().hparams;
    const int T = static_cast<int>(l.s().features.size()) / hp.enc_input_dim;
    std::vector<int32_t> prefix, suffix;
    ASSERT_EQ(gr::build_prompt_tokens(l.m(), &rp, prefix, suffix), TRANSCRIBE_STATUS_OK);
    std::vector<int32_t> ids(prefix);
    ids.insert(ids.end(), static_cast<size_t>(l.s().n_audio), 0);
    ids.insert(ids.end(), suffix.begin(), suffix.end());

    granite_test::Reference ref;
    ASSERT_TRUE(granite_test::reference_run(path, l.s().features, T, ids, static_cast<int>(prefix.size()), 20, ref));
    const auto enc = encoder_out(l, T);
    ASSERT_EQ(enc.size(), ref.encoder.size());
    EXPECT_LT(relative_difference(enc.data(), ref.encoder.data(), enc.size()), 1e-3);
    ASSERT_EQ(ref.n_audio, l.s().n_audio);
    ASSERT_EQ(l.s().audio.size(), ref.audio.size());
    EXPECT_LT(relative_difference(l.s().audio.data(), ref.audio.data(), ref.audio.size()), 1e-3);
    for (bool flash : {false, true}) {
      const auto z = prefill_logits(l, ids, static_cast<int>(prefix.size()), flash);
      ASSERT_EQ(z.size(), ref.logits.size());
      EXPECT_LT(relative_difference(z.data(), ref.logits.data(), z.size()), 1e-3) << flash;
    }
    // The run's first twenty tokens are the reference's.
    std::vector<int32_t> want(ref.tokens.begin(), ref.tokens.end());
    if (!want.empty() && want.back() == hp.eos_id) want.pop_back();
    const std::string text = l.m().vocab.decode(want.data(), static_cast<int>(want.size()));
    EXPECT_EQ(l.s().raw_text.substr(0, text.size()), text);
    if (ref.tokens.back() == hp.eos_id) {
      EXPECT_EQ(st, TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(l.s().raw_text, text);
    }
  }
}

}  // namespace
}  // namespace engine_granite_reference_test
