#pragma once
// The Fun-ASR-Nano compute graphs: the SANM encoder over the low-frame-rate features, the
// transformer adaptor into the decoder's embedding space, and the decoder's prefill (the audio rows
// spliced into the prompt), step and batched forms over the shared causal-LM blocks.
#include <cstdint>
#include <utility>
#include <vector>

#include "blocks/causal_lm.h"
#include "funasr_nano/hparams.h"
#include "funasr_nano/weights.h"
#include "ggml.h"

namespace transcribe::funasr_nano {

struct EncoderGraph {
  ggml_tensor* feats = nullptr;   // "frontend.in" F32 [d_input, T_lfr]
  ggml_tensor* pe = nullptr;      // "pe.in" F32 [d_input, T_lfr]
  ggml_tensor* output = nullptr;  // "enc.tp_norm.out" F32 [d_model, T_lfr]
  std::vector<std::pair<ggml_tensor*, const char*>> named;  // stage tensors with their dump stages
  ggml_cgraph* graph = nullptr;
};

struct AdaptorGraph {
  ggml_tensor* input = nullptr;   // "adaptor.enc_in" F32 [encoder_dim, T]
  ggml_tensor* output = nullptr;  // "adaptor.out" F32 [llm_dim, T]
  std::vector<std::pair<ggml_tensor*, const char*>> named;
  ggml_cgraph* graph = nullptr;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int T_lfr);
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int T);

// The shared decoder over this family's weights.
causal_lm::Stack stack(const Weights& w, const HParams& hp);

// Inputs "dec.input_ids", "dec.audio_in" (when n_audio > 0), "dec.positions", "dec.attn_mask";
// output "dec.logits_raw.prefill" [V] of the last position.
causal_lm::PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& cache, int T_prompt, int n_audio, int prefix,
                                            int suffix, bool flash, bool last_only);
causal_lm::StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                      const causal_lm::KvCache& cache, int n_kv, bool flash);

}  // namespace transcribe::funasr_nano
