// The Canary-Qwen engine against the independent numpy model of tools/canary_qwen/reference.py on
// the same random weights: the projection's output, the prefill's logits (F32 and F16 caches, with
// and without flash attention) and the greedy tokens; and a BF16 file against an F32 file of the
// same values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canary_qwen/graphs.h"
#include "ggml-backend.h"
#include "tests/engine/canary_qwen/canary_qwen_support.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_canary_qwen_reference_test {
namespace {

namespace cq = transcribe::canary_qwen;
namespace lm = transcribe::causal_lm;
using engine_test::relative_difference;
using engine_test::rms_relative_difference;

// The prefill's last-position logits on a fresh cache of `kv_type` (0 F32, 1 F16), from the
// audio rows the session's last run left.
std::vector<float> prefill_logits(const canary_qwen_test::Loaded& l, int kv_type, bool flash) {
  const cq::CanaryQwenModel& m = l.m();
  const cq::HParams& hp = m.hparams;
  const int T_audio = static_cast<int>(l.s().audio.size()) / hp.output_dim;
  const std::vector<int32_t> prompt = cq::prompt_ids(m, T_audio);
  const int T = static_cast<int>(prompt.size());
  const int prefix = static_cast<int>(m.prompt_prefix.size());
  return engine_test::fresh_prefill_logits(
      m.storage.backends.backends, m.storage.backends.primary, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
      kv_type, prompt, l.s().audio, [&](ggml_context* ctx, const lm::KvCache& cache) {
        return cq::build_prefill_graph(ctx, m.weights, hp, cache, T, T_audio, prefix, T - prefix - T_audio, flash,
                                       true);
      });
}

transcribe_status run(const canary_qwen_test::Loaded& l, const std::vector<float>& audio) {
  const transcribe_run_params p = canary_qwen_test::params();
  return transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &p);
}

TEST(CanaryQwenReference, ProjectionPrefillAndTokensMatchNumpy) {
  vorsaline::testing::TempDir dir;
  const struct {
    const char* name;
    std::string config;
    int samples;
  } cases[] = {
      {"two_layers", canary_qwen_test::config(), 16000},
      {"one_layer_kernel5", canary_qwen_test::config(R"("n_layers":1,"dec_layers":1,"kernel":5,"seed":9,"rope_theta":1000000.0)"),
       23000},
      {"gqa4", canary_qwen_test::config(R"("dec_heads":8,"kv_heads":2,"head_dim":4,"n_heads":4,"seed":11)"), 30000},
  };
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(canary_qwen_test::make_models(dir.path(), models));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".gguf");
    canary_qwen_test::Loaded l = canary_qwen_test::open(path);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    l.s().flash_decoder = false;
    const auto audio = engine_test::test_signal(c.samples);
    const transcribe_status st = run(l, audio);
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
    const cq::HParams& hp = l.m().hparams;
    const int frames = static_cast<int>(l.s().mel.size()) / hp.num_mels;
    const int T_audio = static_cast<int>(l.s().audio.size()) / hp.output_dim;

    canary_qwen_test::Reference ref;
    ASSERT_TRUE(canary_qwen_test::reference_run(path, l.s().mel, frames, cq::prompt_ids(l.m(), T_audio), 20, false, ref));
    ASSERT_EQ(ref.T_audio, T_audio);
    ASSERT_EQ(ref.audio.size(), l.s().audio.size());
    // Every F16 product rounds its activations to F16, which the float64 reference does not: the
    // whole projection stays within 1e-3 (RMS), while single rows of these small models amplify
    // that rounding to 0.8-1.2e-3 of the largest value, depending only on how the stem sums.
    EXPECT_LT(rms_relative_difference(l.s().audio.data(), ref.audio.data(), ref.audio.size()), 1e-3);
    EXPECT_LT(relative_difference(l.s().audio.data(), ref.audio.data(), ref.audio.size()), 2e-3);
    for (bool flash : {false, true}) {
      const auto z = prefill_logits(l, 0, flash);
      ASSERT_EQ(z.size(), ref.logits.size());
      EXPECT_LT(relative_difference(z.data(), ref.logits.data(), z.size()), 1e-3) << flash;
      const auto h = prefill_logits(l, 1, flash);
      EXPECT_LT(relative_difference(h.data(), ref.logits.data(), h.size()), 2e-2) << flash;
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

TEST(CanaryQwenReference, BF16FileComputesAsTheF32FileOfItsValues) {
  vorsaline::testing::TempDir dir;
  ASSERT_TRUE(canary_qwen_test::make_models(
      dir.path(), {{"bf16", canary_qwen_test::config(R"("type":"BF16")")},
                   {"same_values", canary_qwen_test::config(R"("bf16_values":true)")}}));
  canary_qwen_test::Loaded a = canary_qwen_test::open(dir / "bf16.gguf");
  canary_qwen_test::Loaded b = canary_qwen_test::open(dir / "same_values.gguf");
  ASSERT_EQ(a.status, TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(b.status, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(a.m().weights.token_embd->type, GGML_TYPE_F32);
  const auto audio = engine_test::test_signal(20000);
  const transcribe_status sa = run(a, audio), sb = run(b, audio);
  EXPECT_EQ(sa, sb);
  ASSERT_EQ(a.s().audio.size(), b.s().audio.size());
  EXPECT_LT(relative_difference(a.s().audio.data(), b.s().audio.data(), a.s().audio.size()), 1e-5);
  const auto za = prefill_logits(a, 0, false), zb = prefill_logits(b, 0, false);
  EXPECT_LT(relative_difference(za.data(), zb.data(), za.size()), 1e-5);
  EXPECT_EQ(a.s().raw_text, b.s().raw_text);
}

}  // namespace
}  // namespace engine_canary_qwen_reference_test
