#pragma once
// The Canary-Qwen compute graphs: the FastConformer encoder with the projection into the decoder's
// embedding space, the decoder prefill with the audio rows spliced between the prompt's prefix and
// suffix, the one-token step and their batched forms. The decoder layers are the shared causal-LM
// blocks; the head is the token embedding.
#include <cstdint>

#include "blocks/causal_lm.h"
#include "canary_qwen/hparams.h"
#include "canary_qwen/weights.h"
#include "ggml.h"
#include "parakeet/hparams.h"

namespace transcribe::canary_qwen {

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;    // "mel.in" F32 [T_mel, 128]
  ggml_tensor* pos_emb = nullptr;   // "pos_emb.in" F32 [D, 2·T_enc − 1]
  ggml_tensor* proj_out = nullptr;  // "perception.proj.out" F32 [O, T_enc]
  ggml_tensor* stem_out = nullptr;  // "enc.pre_encode.out"
  ggml_tensor* final = nullptr;     // "enc.final" [D, T_enc]
  ggml_cgraph* graph = nullptr;
  int32_t n_frames = 0, n_positions = 0;
};

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                 const parakeet::ParakeetHParams& geometry, int n_mel_frames);

// The shared decoder over this family's weights.
causal_lm::Stack stack(const Weights& w, const HParams& hp);

// Inputs "dec.input_ids", "dec.audio_in" (when T_audio > 0), "dec.positions", "dec.attn_mask";
// output "dec.logits_raw.gen0" [V] of the last position.
causal_lm::PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const causal_lm::KvCache& cache, int T_prompt, int T_audio, int prefix,
                                            int suffix, bool flash, bool last_only);
causal_lm::StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                      const causal_lm::KvCache& cache, int n_kv, bool flash);
causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                           const causal_lm::KvCache& cache, int T_prompt,
                                                           int T_audio, int B, bool flash);
causal_lm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                     const causal_lm::KvCache& cache, int n_kv, int B, bool flash);

}  // namespace transcribe::canary_qwen
