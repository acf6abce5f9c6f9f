// The MOSS engine against the independent numpy model of tools/moss/reference.py on the same random
// weights: the adaptor's output over one and several windows, the prefill's logits (with and
// without flash attention), the greedy tokens, and the chunked prefill against the single-shot one.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "moss/decoder.h"
#include "moss/encoder.h"
#include "moss/run.h"
#include "runtime/backends.h"
#include "tests/engine/moss/moss_support.h"
#include "tests/support/temp_dir.h"

namespace engine_moss_reference_test {
namespace {

namespace ms = transcribe::moss;
namespace lm = transcribe::causal_lm;
using engine_test::relative_difference;

// The prefill's last-position logits on a fresh F32 cache, through the session's scheduler.
std::vector<float> prefill_logits(const moss_test::Loaded& l, const std::vector<int32_t>& prompt,
                                  const std::vector<float>& dense, const std::vector<float>& keep, bool flash) {
  // Builds, allocates, fills and computes one graph over the whole prompt. Since the cache is
  // local, the flash and non-flash calls cannot see each other's keys and values, and the
  // session's own cache is not involved.
  ms::MossSession& s = l.s();
  const ms::HParams& hp = l.m().hparams;
  lm::KvCache cache;
  // The prompt has to fit in these 1024 positions.
  EXPECT_TRUE(lm::kv_init(cache, l.m().weights.backends.primary, 1024, hp.dec_n_kv_heads, hp.dec_head_dim,
                          hp.dec_n_layers, 0));
  // The graph's tensors are created in s.compute_ctx, so the context is renewed before building,
  // and the scheduler has to exist before alloc_graph places the graph.
  EXPECT_EQ(transcribe::reset_compute_context(s, 16), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(ms::ensure_scheduler(s, l.m()), TRANSCRIBE_STATUS_OK);
  const int T = static_cast<int>(prompt.size());
  ms::PrefillGraph g = ms::build_prefill_graph(s.compute_ctx, l.m().tensors, hp, cache, T, flash, true);
  std::vector<float> out;
  // An empty result is enough to stop the caller, which asserts the size against the reference's
  // logits before comparing values.
  if (g.graph == nullptr || ms::alloc_graph(s, l.m(), g.graph) != TRANSCRIBE_STATUS_OK) {
    ADD_FAILURE() << "no prefill graph";
    lm::kv_free(cache);
    return out;
  }
  std::vector<int32_t> pos(prompt.size());
  // Positions count from 0 because nothing precedes the prompt in the cache.
  for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  std::vector<ggml_fp16_t> mask(prompt.size() * prompt.size());
  lm::prefill_mask(mask.data(), T, T, 0);
  // Inputs can be written only once the graph is allocated. The byte counts come from the tensors,
  // so the host vectors must be at least that long: one value per prompt position for the ids,
  // positions and keep mask, a full hidden row per position for `dense`, and T x T half floats for
  // the attention mask.
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, ggml_nbytes(g.input_ids));
  ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, ggml_nbytes(g.audio_dense));
  ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, ggml_nbytes(g.keep_mask));
  ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
  EXPECT_EQ(ggml_backend_sched_graph_compute(s.sched, g.graph), GGML_STATUS_SUCCESS);
  out.resize(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, out.data(), 0, ggml_nbytes(g.logits));
  // Released only after the logits are read, as the graph refers to the cache's tensors.
  lm::kv_free(cache);
  return out;
}

// Each window's features as the engine computes them: the window zero-padded to its full length.
std::vector<float> window_features(const moss_test::Loaded& l, const std::vector<float>& audio, int& windows,
                                   int& frames) {
  const int64_t W = ms::window_samples(l.m().hparams);
  std::vector<float> all, mel, window;
  windows = 0;
  // Steps by whole windows, so a remainder gets one of its own: 27000 samples in windows of 12800
  // start at 0, 12800 and 25600, and the last holds 1400 samples.
  for (int64_t start = 0; start < static_cast<int64_t>(audio.size()); start += W, ++windows) {
    // Refilling with zeros clears the samples of the window before; otherwise they would remain
    // behind a short last window instead of silence.
    window.assign(static_cast<size_t>(W), 0.0f);
    std::copy_n(audio.begin() + start, std::min<int64_t>(W, static_cast<int64_t>(audio.size()) - start), window.begin());
    int n_mels = 0;
    // The padded windows are equally long, so one `frames` value describes them all, which is what
    // reference_run expects.
    EXPECT_EQ(l.m().frontend->compute(window.data(), window.size(), mel, n_mels, frames, 1), 0);
    all.insert(all.end(), mel.begin(), mel.end());
  }
  return all;
}

// One engine run leaves the adaptor's output and the generated text in the session. The prompt is
// rebuilt from that output's row count, and the same prompt and features go to the numpy model, so
// later stages are compared on equal inputs.
TEST(MossReference, AdaptorPrefillAndTokensMatchNumpy) {
  vorsaline::testing::TempDir dir;
  // The rows vary window count, depth, key bias, merge factor and head sharing: 8 heads over 2
  // key/value heads means four heads to each.
  const struct {
    const char* name;
    std::string config;
    int samples;
  } cases[] = {
      {"two_windows", moss_test::config(), 40000},
      {"one_layer_key_bias", moss_test::config(R"("layers":1,"dec_layers":1,"seed":9,"k_bias":true)"), 16000},
      {"gqa4_merge2", moss_test::config(R"("dec_heads":8,"kv_heads":2,"head_dim":4,"merge":2,"seed":11)"), 30000},
      {"three_windows_short_last", moss_test::config(R"("n_samples":12800,"seed":13)"), 27000},
  };
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(moss_test::make_models(dir.path(), models));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".gguf");
    moss_test::Loaded l = moss_test::open(path);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    const auto audio = engine_test::test_signal(c.samples);
    const transcribe_run_params rp = moss_test::params();
    const transcribe_status st = transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &rp);
    // Random weights need not reach the end token, so hitting the generation cap is no failure
    // here.
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
    const ms::HParams& hp = l.m().hparams;
    // The embeddings are stored flat, dec_hidden floats to a row.
    const int T_enc = static_cast<int>(l.s().audio_emb.size()) / hp.dec_hidden;
    std::vector<int32_t> prompt, positions;
    ms::build_prompt(hp, T_enc, prompt, positions);
    std::vector<float> dense, keep;
    ms::scatter_audio(hp.dec_hidden, static_cast<int>(prompt.size()), l.s().audio_emb, positions, dense, keep);

    int windows = 0, frames = 0;
    const std::vector<float> mel = window_features(l, audio, windows, frames);
    moss_test::Reference ref;
    ASSERT_TRUE(moss_test::reference_run(path, mel, windows, frames, c.samples, prompt, 20, ref));
    // A differing row count would change the prompt, so the test stops before comparing values.
    ASSERT_EQ(ref.T_enc, T_enc);
    ASSERT_EQ(ref.adaptor.size(), l.s().audio_emb.size());
    EXPECT_LT(relative_difference(l.s().audio_emb.data(), ref.adaptor.data(), ref.adaptor.size()), 1e-3);
    std::vector<float> single;
    for (bool flash : {false, true}) {
      const auto z = prefill_logits(l, prompt, dense, keep, flash);
      ASSERT_EQ(z.size(), ref.logits.size());
      EXPECT_LT(relative_difference(z.data(), ref.logits.data(), z.size()), 1e-3) << flash;
      // Keeps the logits of the attention path the session itself uses, so that the chunked
      // comparison below measures chunking and not the difference between the two paths.
      if (flash == l.s().decoder_use_flash) single = z;
    }
    // In chunks of 7 and of 1 positions, each attending over the cache so far.
    for (int P : {7, 1}) {
      std::vector<float> chunked;
      ASSERT_EQ(ms::ensure_scheduler(l.s(), l.m()), TRANSCRIBE_STATUS_OK);
      ASSERT_EQ(ms::prefill_chunked(l.s(), l.m(), prompt, dense, keep, P, chunked), TRANSCRIBE_STATUS_OK);
      ASSERT_EQ(chunked.size(), single.size());
      // Tighter than the bound against numpy, since both sides come from the engine.
      EXPECT_LT(relative_difference(chunked.data(), single.data(), single.size()), 1e-4) << P;
    }
    // The run's first twenty tokens are the reference's.
    std::vector<int32_t> want(ref.tokens.begin(), ref.tokens.end());
    // The engine's raw text does not contain the end token, so it must not be decoded into the
    // expected text either.
    if (!want.empty() && want.back() == hp.eos_id) want.pop_back();
    const std::string text = l.m().vocab.decode(want.data(), static_cast<int>(want.size()));
    // Only a prefix is compared: the reference stops after at most 20 tokens, while the engine may
    // go on.
    EXPECT_EQ(l.s().raw_text.substr(0, text.size()), text);
    // If the reference ended by itself, the engine must have ended at the same token, so the whole
    // text has to match and the run cannot be truncated.
    if (ref.tokens.back() == hp.eos_id) {
      EXPECT_EQ(st, TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(l.s().raw_text, text);
    }
  }
}

}  // namespace
}  // namespace engine_moss_reference_test
