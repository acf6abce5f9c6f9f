// The Granite Speech NAR engine against the independent numpy model of tools/granite_nar/reference.py
// on the same random weights: the captured encoder layers, both CTC heads' logits, the projector's
// rows, the decoder's text logits and the transcript.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "granite_nar/graphs.h"
#include "granite_nar/model.h"
#include "tests/engine/granite_nar/nar_support.h"
#include "tests/support/temp_dir.h"

namespace engine_granite_nar_reference_test {
namespace {

namespace nar = transcribe::granite_nar;
namespace lm = transcribe::causal_lm;
using engine_test::relative_difference;

// The decoder's text logits for the session's audio rows (already divided by the embedding
// multiplier) and the slot-expanded first tokens.
std::vector<float> text_logits(const granite_nar_test::Loaded& l, const std::vector<int32_t>& text) {
  const nar::GraniteNarModel& m = l.m();
  const nar::HParams& hp = m.hparams;
  const int A = l.s().n_audio, Nt = static_cast<int>(text.size()), n = A + Nt;
  lm::KvCache cache;
  EXPECT_TRUE(lm::kv_init(cache, m.storage.backends.primary, n, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers, 0));
  ggml_init_params ip{size_t{64} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  nar::DecoderGraph g = nar::build_decoder_graph(ctx, m.stack, cache, hp, A, Nt);
  std::vector<float> out;
  EXPECT_NE(g.graph, nullptr);
  if (g.graph != nullptr) {
    auto& list = const_cast<std::vector<ggml_backend_t>&>(m.storage.backends.backends);
    ggml_backend_sched_t sched =
        ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 32768, false, true);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
    std::vector<int32_t> ids(static_cast<size_t>(A), 0), pos(static_cast<size_t>(n));
    ids.insert(ids.end(), text.begin(), text.end());
    for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
    const std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * n, ggml_fp32_to_fp16(0.0f));
    ggml_backend_tensor_set(g.pass.input_ids, ids.data(), 0, ggml_nbytes(g.pass.input_ids));
    ggml_backend_tensor_set(g.pass.enc_out, l.s().audio.data(), 0, ggml_nbytes(g.pass.enc_out));
    ggml_backend_tensor_set(g.pass.positions, pos.data(), 0, ggml_nbytes(g.pass.positions));
    ggml_backend_tensor_set(g.pass.attn_mask, mask.data(), 0, ggml_nbytes(g.pass.attn_mask));
    EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
    out.resize(static_cast<size_t>(ggml_nelements(g.text_logits)));
    ggml_backend_tensor_get(g.text_logits, out.data(), 0, ggml_nbytes(g.text_logits));
    ggml_backend_sched_free(sched);
  }
  ggml_free(ctx);
  lm::kv_free(cache);
  return out;
}

// The test signal with every other 80 ms replaced by white noise, so that the frames differ enough
// for the random BPE head to say different tokens.
std::vector<float> varied_signal(int n) {
  std::vector<float> x = engine_test::test_signal(n);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  for (int i = 0; i < n; ++i) {
    if ((i / 1280) % 2 == 1) x[static_cast<size_t>(i)] = noise(rng);
  }
  return x;
}

TEST(GraniteNarReference, EncoderHeadsProjectorDecoderAndTextMatchNumpy) {
  vorsaline::testing::TempDir dir;
  const struct {
    const char* name;
    std::string config;
    int samples;
  } cases[] = {
      // 50 frames in blocks of 6 (the last padded), projector blocks of 6 (padded), multipliers.
      {"padded_multipliers", granite_nar_test::config(R"("emb":2.0,"attn":0.3,"residual":0.5,"logits":4.0,"seed":7)"), 16000},
      // 5 encoder blocks (the character CTC after block 2), captures 0 and -2, a wider pooling
      // window, projector blocks of 10 frames (5 rows each, none padded), grouped heads.
      {"five_blocks_wide",
       granite_nar_test::config(
           R"("layers":5,"indices":[0,-2],"window":3,"block":10,"downsample":2,"context":10,"max_pos":12,"dec_heads":8,"kv_heads":2,"head_dim":4,"seed":13)"),
       16000},
      // A nonzero BPE blank id, one capture, 61 stacked frames.
      {"blank_seven", granite_nar_test::config(R"("blank":7,"indices":[3],"seed":11,"emb":1.5)"), 19600},
  };
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(granite_nar_test::make_models(dir.path(), models));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".gguf");
    granite_nar_test::Loaded l = granite_nar_test::open(path);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const auto audio = varied_signal(c.samples);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    ASSERT_EQ(transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &rp), TRANSCRIBE_STATUS_OK);
    const nar::HParams& hp = l.m().hparams;
    const int T = l.s().T;
    granite_nar_test::Reference ref;
    ASSERT_TRUE(granite_nar_test::reference_run(path, l.s().features, T, ref));
    ASSERT_EQ(ref.T, T);
    ASSERT_EQ(l.s().cat_out.size(), ref.captures.size());
    EXPECT_LT(relative_difference(l.s().cat_out.data(), ref.captures.data(), ref.captures.size()), 1e-3);
    ASSERT_EQ(l.s().ctc_logits.size(), ref.ctc.size());
    EXPECT_LT(relative_difference(l.s().ctc_logits.data(), ref.ctc.data(), ref.ctc.size()), 1e-3);
    ASSERT_EQ(l.s().bpe_logits.size(), ref.bpe_logits.size());
    EXPECT_LT(relative_difference(l.s().bpe_logits.data(), ref.bpe_logits.data(), ref.bpe_logits.size()), 1e-3);
    // Random heads leave tokens to rewrite.
    ASSERT_GE(ref.first.size(), 2u);
    ASSERT_EQ(l.s().n_audio, ref.n_audio);
    std::vector<float> rows(l.s().audio);
    for (float& v : rows) v *= hp.embedding_multiplier;
    ASSERT_EQ(rows.size(), ref.audio.size());
    EXPECT_LT(relative_difference(rows.data(), ref.audio.data(), rows.size()), 1e-3);
    std::vector<int32_t> text;
    nar::expand_with_slots(ref.first, hp.eos_id, text);
    ASSERT_EQ(static_cast<int>(text.size()), ref.n_text);
    const auto z = text_logits(l, text);
    ASSERT_EQ(z.size(), ref.logits.size());
    EXPECT_LT(relative_difference(z.data(), ref.logits.data(), z.size()), 1e-3);
    EXPECT_EQ(l.s().raw_text, l.m().vocab.decode(ref.ids.data(), static_cast<int>(ref.ids.size())));
    EXPECT_EQ(l.s().segments.size(), 1u);
  }
}

}  // namespace
}  // namespace engine_granite_nar_reference_test
