#pragma once
// The Granite decoder on the shared causal-LM blocks: its weights as a decoder stack with the four
// multipliers (embedding, attention, residual, logits), and the prefill and step graphs, single and
// batched, with the family's checks of their arguments.
#include "blocks/causal_lm.h"
#include "granite/hparams.h"
#include "granite/weights.h"

namespace transcribe::granite {

// After the gate and up projections are packed.
causal_lm::Stack decoder_stack(const Weights& w, const HParams& hp);

// The prompt from position 0 with the A audio rows after the first `prefix` ids; null graph
// (logged) for lengths that do not add up or a cache that cannot hold them.
causal_lm::PrefillGraph build_prefill_graph(ggml_context* ctx, const causal_lm::Stack& stack,
                                            const causal_lm::KvCache& cache, int T, int A, int prefix, int suffix,
                                            bool flash, bool last_only);
causal_lm::StepGraph build_step_graph(ggml_context* ctx, const causal_lm::Stack& stack, const causal_lm::KvCache& cache,
                                      int n_kv, bool flash);
causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const causal_lm::Stack& stack,
                                                           const causal_lm::KvCache& cache, int T, int A_max, int B,
                                                           bool flash);
causal_lm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const causal_lm::Stack& stack,
                                                     const causal_lm::KvCache& cache, int n_kv, int B, bool flash);

}  // namespace transcribe::granite
