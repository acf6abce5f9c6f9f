#pragma once
// Checks the families share: the refusals of broken files, the flash-attention choice under the
// environment's switches, the refusal of a model whose operations are another family's, the audio
// rows a chat prompt's prefill splices in, and batches against single runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "blocks/causal_lm.h"
#include "core/model.h"
#include "ggml-backend.h"
#include "tests/engine/support/log_capture.h"
#include "transcribe.h"

namespace engine_test {

// Each case's model, dir/<name>.gguf, refused by `load(path, &model)` with status 4 and no model,
// its `message` logged as an error.
template <class Cases, class Load>
void expect_load_refusals(const std::filesystem::path& dir, const Cases& cases, Load load) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    transcribe_model* model = nullptr;
    EXPECT_EQ(load(dir / (std::string(c.name) + ".gguf"), &model), TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(model, nullptr);
    EXPECT_TRUE(log.has(TRANSCRIBE_LOG_ERROR, c.message));
  }
}

// TRANSCRIBE_NO_FLASH and TRANSCRIBE_FORCE_FLASH (null: unset), and whether a session made under
// them takes flash attention in its encoder and decoder.
struct FlashSetting {
  const char* no_flash;
  const char* force_flash;
  bool on;
};

// A session of the model under each setting; both variables are unset afterwards.
template <class Session>
void expect_flash_settings(transcribe_model* model, std::initializer_list<FlashSetting> settings) {
  for (const FlashSetting& e : settings) {
    e.no_flash != nullptr ? setenv("TRANSCRIBE_NO_FLASH", e.no_flash, 1) : unsetenv("TRANSCRIBE_NO_FLASH");
    e.force_flash != nullptr ? setenv("TRANSCRIBE_FORCE_FLASH", e.force_flash, 1) : unsetenv("TRANSCRIBE_FORCE_FLASH");
    transcribe_session* s = nullptr;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    ASSERT_EQ(transcribe_session_init(model, &sp, &s), TRANSCRIBE_STATUS_OK);
    auto* fs = static_cast<Session*>(s);
    EXPECT_EQ(fs->flash_encoder, e.on);
    EXPECT_EQ(fs->flash_decoder, e.on);
    transcribe_session_free(s);
  }
  unsetenv("TRANSCRIBE_NO_FLASH");
  unsetenv("TRANSCRIBE_FORCE_FLASH");
}

// The family's session_init refuses the model while another family's operations claim it.
template <class SessionInit>
void expect_foreign_model_refused(transcribe_model* model, SessionInit session_init) {
  transcribe_session* other = nullptr;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  const transcribe_arch_ops* own = model->ops;
  static const transcribe_arch_ops kOther = {.name = "other"};
  model->ops = &kOther;
  EXPECT_EQ(session_init(model, sp, &other), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  model->ops = own;
  EXPECT_EQ(other, nullptr);
}

// The values of `out` once the prefill graph has computed on a scheduler over the backends, from
// the prompt ids at positions 0.. under the causal mask and `audio` as its audio rows.
inline std::vector<float> computed_prefill(const std::vector<ggml_backend_t>& backends,
                                           const transcribe::causal_lm::PrefillGraph& g,
                                           const std::vector<int32_t>& ids, const std::vector<float>& audio,
                                           ggml_tensor* out) {
  const int T = static_cast<int>(ids.size());
  auto& list = const_cast<std::vector<ggml_backend_t>&>(backends);
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(list.data(), nullptr, static_cast<int>(list.size()), 16384, false, true);
  EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g.graph));
  std::vector<int32_t> pos(ids.size());
  for (int i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  std::vector<ggml_fp16_t> mask(ids.size() * ids.size());
  transcribe::causal_lm::prefill_mask(mask.data(), T, T, 0);
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
  if (g.enc_out != nullptr) ggml_backend_tensor_set(g.enc_out, audio.data(), 0, ggml_nbytes(g.enc_out));
  ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
  EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g.graph), GGML_STATUS_SUCCESS);
  std::vector<float> values(static_cast<size_t>(ggml_nelements(out)));
  ggml_backend_tensor_get(out, values.data(), 0, ggml_nbytes(out));
  ggml_backend_sched_free(sched);
  return values;
}

// The last-position logits of a prefill of the prompt with `audio` on a fresh cache of 1024
// positions of `kv_type` (0 F32, 1 F16) made on `primary`; `prefill(ctx, cache)` builds the
// family's graph.
template <class Prefill>
std::vector<float> fresh_prefill_logits(const std::vector<ggml_backend_t>& backends, ggml_backend_t primary,
                                        int n_kv_heads, int head_dim, int n_layers, int kv_type,
                                        const std::vector<int32_t>& prompt, const std::vector<float>& audio,
                                        Prefill prefill) {
  transcribe::causal_lm::KvCache cache;
  EXPECT_TRUE(transcribe::causal_lm::kv_init(cache, primary, 1024, n_kv_heads, head_dim, n_layers, kv_type));
  ggml_init_params ip{size_t{16} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  const transcribe::causal_lm::PrefillGraph g = prefill(ctx, cache);
  EXPECT_NE(g.graph, nullptr);
  std::vector<float> out = computed_prefill(backends, g, prompt, audio, g.logits);
  ggml_free(ctx);
  transcribe::causal_lm::kv_free(cache);
  return out;
}

// The prefill of 20 ids with 5 audio rows after the first 9, and with none: each prompt row is the
// audio's row in the audio places, else the token embedding's row of its id. `prefill(ctx, T,
// n_audio, prefix)` builds the family's graph.
template <class Prefill>
void expect_audio_spliced(const std::vector<ggml_backend_t>& backends, ggml_tensor* token_embd,
                          const std::vector<int32_t>& ids, const std::vector<float>& audio, Prefill prefill) {
  const int E = static_cast<int>(token_embd->ne[0]);
  std::vector<float> table(static_cast<size_t>(ggml_nelements(token_embd)));
  ggml_backend_tensor_get(token_embd, table.data(), 0, ggml_nbytes(token_embd));
  const int T = static_cast<int>(ids.size()), prefix = 9;
  for (int n_audio : {5, 0}) {
    SCOPED_TRACE(n_audio);
    ggml_init_params ip{size_t{16} << 20, nullptr, true};
    ggml_context* ctx = ggml_init(ip);
    const transcribe::causal_lm::PrefillGraph g = prefill(ctx, T, n_audio, prefix);
    EXPECT_NE(g.graph, nullptr);
    EXPECT_EQ(g.enc_out != nullptr, n_audio > 0);
    ggml_set_output(g.audio_injected);  // kept, not reused by later nodes
    const std::vector<float> rows = computed_prefill(backends, g, ids, audio, g.audio_injected);
    ggml_free(ctx);
    ASSERT_EQ(rows.size(), static_cast<size_t>(T * E));
    for (int r = 0; r < T; ++r) {
      const bool is_audio = r >= prefix && r < prefix + n_audio;
      const float* want =
          is_audio ? &audio[static_cast<size_t>((r - prefix) * E)] : &table[static_cast<size_t>(ids[r] * E)];
      for (int j = 0; j < E; ++j) ASSERT_EQ(rows[static_cast<size_t>(r * E + j)], want[j]) << r << " " << j;
    }
  }
}

// Three clips run one at a time, then as a batch with an empty utterance second: the empty one
// gets status 1, the others the single runs' statuses and texts and one segment over their
// samples.
inline void expect_batch_matches_single_runs(transcribe_session* s, const transcribe_run_params& p,
                                             const std::vector<float>& a, const std::vector<float>& b,
                                             const std::vector<float>& c) {
  std::vector<std::string> texts;
  std::vector<transcribe_status> statuses;
  for (const auto* x : {&a, &b, &c}) {
    statuses.push_back(transcribe_run(s, x->data(), static_cast<int>(x->size()), &p));
    texts.push_back(transcribe_full_text(s));
  }
  const float* samples[] = {a.data(), nullptr, b.data(), c.data()};
  const int counts[] = {static_cast<int>(a.size()), 0, static_cast<int>(b.size()), static_cast<int>(c.size())};
  s->batch_results.clear();
  ASSERT_EQ(s->model->ops->run_batch(s, samples, counts, 4, p), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(s->batch_results.size(), 4u);
  EXPECT_EQ(s->batch_results[1].status, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  for (size_t i = 0; i < 3; ++i) {
    const auto& r = s->batch_results[i < 1 ? 0 : i + 1];
    EXPECT_EQ(r.status, statuses[i]) << i;
    EXPECT_EQ(r.text, texts[i]) << i;
    ASSERT_EQ(r.segments.size(), 1u);
    EXPECT_EQ(r.segments[0].t1_ms, counts[i < 1 ? 0 : i + 1] * 1000 / 16000);
  }
}

}  // namespace engine_test
