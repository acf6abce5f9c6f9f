#pragma once
// The realtime Voxtral decoder graphs over the shared causal-LM blocks: every position's input is
// its token embedding plus one audio embedding, each layer's feed-forward norm the session's
// delay-conditioned column when one is given, and the head the tied token embedding. The prefill
// of a prompt from position 0, one step, and the verification of several tokens at once.
#include <cstdint>

#include "blocks/causal_lm.h"
#include "ggml.h"
#include "voxtral_realtime/hparams.h"
#include "voxtral_realtime/weights.h"

namespace transcribe::voxtral_realtime {

struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;  // "dec.input_ids" I32 [T]
  ggml_tensor* audio_in = nullptr;   // "dec.audio_in" F32 [hidden, T]
  ggml_tensor* positions = nullptr;  // "dec.positions" I32 [T]
  ggml_tensor* attn_mask = nullptr;  // "dec.attn_mask" F16 [T, T]
  ggml_tensor* logits = nullptr;     // "dec.logits_raw" F32 [vocab], the last position (without all_logits)
  ggml_tensor *token_emb = nullptr, *audio_injected = nullptr;
  ggml_tensor *block_first = nullptr, *block_middle = nullptr, *block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_all = nullptr;  // "dec.logits_all" F32 [vocab, T] (with all_logits)
  ggml_cgraph* graph = nullptr;
  int32_t T = 0;
};

// The step (T_verify 1) and the verification of T_verify tokens written at their cache rows.
struct StepGraph {
  ggml_tensor* input_ids = nullptr;  // "step.input_id" / "verify.input_ids" I32 [T_verify]
  ggml_tensor* audio_in = nullptr;   // "step.audio_in" / "verify.audio" F32 [hidden, T_verify]
  ggml_tensor* positions = nullptr;  // "step.position" / "verify.positions" I32 [T_verify]
  ggml_tensor* kv_idx = nullptr;     // "step.kv_idx" / "verify.kv_idx" I64 [T_verify]
  ggml_tensor* mask = nullptr;       // "step.mask" / "verify.mask" F16 [n_kv, T_verify]
  ggml_tensor* argmax = nullptr;     // "step.argmax" / "verify.argmax" I32 [T_verify]
  ggml_tensor* logits = nullptr;     // "step.logits" [vocab] / "verify.logits" [vocab, T_verify]
  ggml_cgraph* graph = nullptr;
  int32_t n_kv = 0, T_verify = 0;
};

struct BatchedPrefillGraph {
  ggml_tensor* input_ids = nullptr;    // "dec.batched.input_ids" I32 [T, B]
  ggml_tensor* audio_dense = nullptr;  // "dec.batched.audio_dense" F32 [hidden, T·B]
  ggml_tensor* positions = nullptr;    // "dec.batched.positions" I32 [T]
  ggml_tensor* mask = nullptr;         // "dec.batched.mask" F16 [T, T]
  ggml_tensor* kv_idx = nullptr;       // "dec.batched.kv_idx" I64 [T, B]
  ggml_tensor* last_idx = nullptr;     // "dec.batched.last_idx" I32 [1, B]
  ggml_tensor* argmax = nullptr;       // "dec.batched.argmax" I32 [B]
  ggml_tensor* logits = nullptr;       // "dec.batched.logits" F32 [vocab, B]
  ggml_cgraph* graph = nullptr;
  int32_t T = 0, n_batch = 0;
};

struct BatchedStepGraph {
  ggml_tensor* input_ids = nullptr;  // "step.batched.input_ids" I32 [B]
  ggml_tensor* audio_in = nullptr;   // "step.batched.audio_in" F32 [hidden, B]
  ggml_tensor* positions = nullptr;  // "step.batched.position" I32 [B]
  ggml_tensor* kv_idx = nullptr;     // "step.batched.kv_idx" I64 [1, B]
  ggml_tensor* mask = nullptr;       // "step.batched.mask" F16 [n_kv, 1, 1, B]
  ggml_tensor* argmax = nullptr;     // "step.batched.argmax" I32 [B]
  ggml_tensor* logits = nullptr;     // "step.batched.logits" F32 [vocab, B]
  ggml_cgraph* graph = nullptr;
  int32_t n_kv = 0, n_batch = 0;
};

// The shared blocks' hyper-parameters of this decoder.
causal_lm::HParams block_hparams(const HParams& hp);

// `ada` is the session's [hidden, n_layers] feed-forward norm table, or null for the layers' own.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                                 ggml_tensor* ada, int T, bool flash, bool all_logits);
StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                           ggml_tensor* ada, int n_kv, bool flash);
StepGraph build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                             ggml_tensor* ada, int T_verify, int n_kv, bool flash);

// B prompts of T tokens in the B slots of a batched cache; flash attention only.
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const causal_lm::KvCache& cache, ggml_tensor* ada, int T, int n_batch,
                                                bool flash);
// One token for each slot of a batched cache; flash attention only.
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const causal_lm::KvCache& cache, ggml_tensor* ada, int n_kv, int n_batch,
                                          bool flash);

}  // namespace transcribe::voxtral_realtime
