// The Qwen3-ASR engine against the independent numpy model of tools/qwen3_asr/reference.py on the
// same random weights: the projector's output, the prefill's logits (F32 and F16 caches, with and
// without flash attention) and the greedy tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml-backend.h"
#include "qwen3_asr/decoder.h"
#include "tests/engine/qwen3_asr/qwen3_support.h"
#include "tests/engine/support/session_checks.h"
#include "tests/support/temp_dir.h"

namespace engine_qwen3_asr_reference_test {
namespace {

namespace q3 = transcribe::qwen3_asr;
namespace lm = transcribe::causal_lm;
using engine_test::relative_difference;

// The prefill's last-position logits on a fresh cache of `kv_type` (0 F32, 1 F16), from the
// encoder rows the session's last run left.
std::vector<float> prefill_logits(const qwen3_test::Loaded& l, const std::vector<int32_t>& prompt, int T_enc,
                                  int kv_type, bool flash) {
  const q3::QwenAsrModel& m = l.m();
  const q3::HParams& hp = m.hparams;
  const int T = static_cast<int>(prompt.size());
  // The cache is built anew for each call, so nothing from the session's run or from an earlier
  // call reaches these logits. Only the encoder rows are taken from the session.
  return engine_test::fresh_prefill_logits(
      m.weights.backends.backends, m.weights.backends.primary, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
      kv_type, prompt, l.s().encoder_out, [&](ggml_context* ctx, const lm::KvCache& cache) {
        // The prompt is split into a fixed prefix, T_enc audio positions and a suffix. The suffix
        // length is whatever remains, so the three always add up to T.
        return q3::build_prefill_graph(ctx, m.tensors, hp, cache, T, T_enc, q3::kPromptPrefix,
                                       T - q3::kPromptPrefix - T_enc, flash, true);
      });
}

TEST(Qwen3AsrReference, ProjectorPrefillAndTokensMatchNumpy) {
  vorsaline::testing::TempDir dir;
  const struct {
    const char* name;
    std::string config;
    const char* language;
    int samples;
  } cases[] = {
      {"two_chunks", qwen3_test::config(), nullptr, 21000},
      {"one_layer_german", qwen3_test::config(R"("layers":1,"dec_layers":1,"seed":9,"rope_theta":1000000.0)"), "de",
       16000},
      {"three_chunks_gqa4", qwen3_test::config(R"("dec_heads":8,"kv_heads":2,"head_dim":4,"seed":11)"), nullptr, 40000},
  };
  std::vector<std::pair<std::string, std::string>> models;
  for (const auto& c : cases) models.emplace_back(c.name, c.config);
  ASSERT_TRUE(qwen3_test::make_models(dir.path(), models));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / (std::string(c.name) + ".gguf");
    qwen3_test::Loaded l = qwen3_test::open(path);
    ASSERT_EQ(l.status, TRANSCRIBE_STATUS_OK);
    // Set before the run, so that the tokens compared at the end come from the decoder without
    // flash attention. Both variants of the prefill are compared separately below.
    l.s().flash_decoder = false;
    const auto audio = engine_test::test_signal(c.samples);
    const transcribe_run_params rp = qwen3_test::params(c.language);
    // The run leaves mel, encoder_out and raw_text in the session, and the rest of the loop reads
    // them. Another run on this session in between would replace them.
    const transcribe_status st = transcribe_run(l.session.get(), audio.data(), static_cast<int>(audio.size()), &rp);
    // Random weights need not produce an end token, so a run cut off at its limit is accepted too.
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
    const q3::HParams& hp = l.m().hparams;
    const int frames = static_cast<int>(l.s().mel.size()) / hp.num_mel_bins;
    // Encoder rows are as wide as the decoder's hidden size; the loader refuses a model where they
    // differ.
    const int T_enc = static_cast<int>(l.s().encoder_out.size()) / hp.dec_hidden;
    std::vector<int32_t> hint, prompt;
    std::vector<int64_t> rows;
    if (c.language != nullptr) {
      ASSERT_EQ(q3::language_hint_tokens(l.m().vocab, c.language, hint), 0);
    }
    // Rebuilds the prompt from the same language and audio length, so that numpy and the prefills
    // below work on the same ids.
    q3::build_prompt(hp, l.m().chat, T_enc, c.language != nullptr ? &hint : nullptr, prompt, rows);

    qwen3_test::Reference ref;
    // The reference starts from the engine's own mel features, so differences in the front end
    // play no part here. It generates at most 20 tokens with F32 caches.
    ASSERT_TRUE(qwen3_test::reference_run(path, l.s().mel, frames, prompt, 20, false, ref));
    ASSERT_EQ(ref.T_enc, T_enc);
    ASSERT_EQ(ref.encoder.size(), l.s().encoder_out.size());
    EXPECT_LT(relative_difference(l.s().encoder_out.data(), ref.encoder.data(), ref.encoder.size()), 1e-3);
    for (bool flash : {false, true}) {
      // The numbering here is not that of open(): 0 is F32 and 1 is F16.
      const auto z = prefill_logits(l, prompt, T_enc, 0, flash);
      ASSERT_EQ(z.size(), ref.logits.size());
      EXPECT_LT(relative_difference(z.data(), ref.logits.data(), z.size()), 1e-3) << flash;
      // F16 caches round the stored keys and values, so the bound is twenty times looser than for
      // F32.
      const auto h = prefill_logits(l, prompt, T_enc, 1, flash);
      EXPECT_LT(relative_difference(h.data(), ref.logits.data(), h.size()), 2e-2) << flash;
    }
    // The run's first twenty tokens are the reference's.
    std::vector<int32_t> want(ref.tokens.begin(), ref.tokens.end());
    // The reference lists the end token when it stops on one, but the engine's text does not
    // include it.
    if (!want.empty() && want.back() == hp.eos_id) want.pop_back();
    const std::string text = l.m().vocab.decode(want.data(), static_cast<int>(want.size()));
    // The engine may generate past the reference's 20 tokens, so only the start of its text is
    // compared.
    EXPECT_EQ(l.s().raw_text.substr(0, text.size()), text);
    // If the reference ended by itself, the engine must have stopped at the same place, with
    // nothing truncated and no further text.
    if (ref.tokens.back() == hp.eos_id) {
      EXPECT_EQ(st, TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(l.s().raw_text, text);
    }
  }
}

}  // namespace
}  // namespace engine_qwen3_asr_reference_test
