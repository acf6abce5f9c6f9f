// The Fun-ASR-Nano engine against the independent numpy model of tools/funasr_nano/reference.py on
// the same random weights: the adaptor's output over the engine's features, the prefill's logits
// (F32 and F16 caches, with and without flash attention) and the greedy tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "funasr_nano/graphs.h"
#include "ggml-backend.h"
#include "tests/engine/funasr_nano/funasr_nano_support.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_funasr_nano_reference_test {
namespace {

namespace fn = transcribe::funasr_nano;
namespace lm = transcribe::causal_lm;
using engine_test::relative_difference;

// The prefill's last-position logits on a fresh cache of `kv_type` (0 F32, 1 F16), from the
// adaptor rows the session's last run left.
std::vector<float> prefill_logits(const funasr_nano_test::Loaded& l, int n_audio, int kv_type, bool flash) {
  const fn::FunAsrNanoModel& m = l.m();
  const fn::HParams& hp = m.hparams;
  int prefix = 0;
  const std::vector<int32_t> prompt = funasr_nano_test::prompt(m, n_audio, prefix);
  const int T = static_cast<int>(prompt.size());
  return engine_test::fresh_prefill_logits(
      m.storage.backends.backends, m.storage.backends.primary, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
      kv_type, prompt, l.s().audio, [&](ggml_context* ctx, const lm::KvCache& cache) {
        return fn::build_prefill_graph(ctx, m.weights, hp, cache, T, n_audio, prefix, T - prefix - n_audio, flash, true);
      });
}

TEST(FunAsrNanoReference, AdaptorPrefillAndTokensMatchNumpy) {
  vorsaline::testing::TempDir dir;
  const struct {
    const char* name;
    std::string config;
    int samples;
  } cases[] = {
      {"small", funasr_nano_test::config(), 16000},
      // More layers everywhere, a wider FSMN kernel, a second adaptor block, grouped queries.
      {"deeper", funasr_nano_test::config(R"("n_blocks":3,"tp_blocks":2,"kernel":11,"ad_blocks":2,"dec_heads":8,"kv_heads":2,"head_dim":4,"n_heads":4,"seed":9,"rope_theta":1000000.0)"),
       30000},
      {"no_tp_blocks", funasr_nano_test::config(R"("tp_blocks":0,"ad_blocks":0,"dec_layers":1,"seed":11)"), 23000},
  };
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(funasr_nano_test::make_models(dir.path(), models));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".gguf");
    funasr_nano_test::Loaded l = funasr_nano_test::open(path);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    l.s().flash_decoder = false;
    const auto audio = engine_test::test_signal(c.samples);
    const transcribe_run_params p = funasr_nano_test::params();
    const transcribe_status st = transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &p);
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
    const fn::HParams& hp = l.m().hparams;
    const int frames = static_cast<int>(l.s().features.size()) / hp.d_input;
    const int n_audio = fn::n_audio_tokens(frames, true);
    int prefix = 0;
    const std::vector<int32_t> prompt = funasr_nano_test::prompt(l.m(), n_audio, prefix);

    funasr_nano_test::Reference ref;
    ASSERT_TRUE(funasr_nano_test::reference_run(path, l.s().features, frames, prompt, n_audio, 20, false, ref));
    ASSERT_EQ(ref.T_audio, frames);
    ASSERT_EQ(ref.audio.size(), l.s().audio.size());
    EXPECT_LT(relative_difference(l.s().audio.data(), ref.audio.data(), ref.audio.size()), 1e-3);
    for (bool flash : {false, true}) {
      const auto z = prefill_logits(l, n_audio, 0, flash);
      ASSERT_EQ(z.size(), ref.logits.size());
      EXPECT_LT(relative_difference(z.data(), ref.logits.data(), z.size()), 1e-3) << flash;
      const auto h = prefill_logits(l, n_audio, 1, flash);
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

}  // namespace
}  // namespace engine_funasr_nano_reference_test
