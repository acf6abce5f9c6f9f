#pragma once
// The Canary compute graphs and the decoder's key/value cache: the encoder, the cross-attention
// projection into the cache, the decoder over a run of tokens, the fixed-shape one-token step and
// the batched cross projection and step.
#include <cstdint>

#include "canary/hparams.h"
#include "canary/weights.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "parakeet/hparams.h"

namespace transcribe::canary {

// Layer l's self keys of position p sit at E x (l x n_ctx + p), its cross keys of frame t at
// E x (l x T_enc + t); batched, each layer holds [E, positions, n_batch].
struct CanaryKvCache {
  ggml_tensor *kv_self_k = nullptr, *kv_self_v = nullptr, *kv_cross_k = nullptr, *kv_cross_v = nullptr;
  // Batched caches: F16 [T_enc, 1, 1, n_batch], 0 over each utterance's frames, -inf past them.
  ggml_tensor* cross_mask = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0, T_enc = 0, n_batch = 1;
};

// kv_type 0 F32, 1 F16. False (logged) on failure, leaving no partial cache.
bool kv_cache_init(CanaryKvCache& cache, ggml_backend_t backend, int n_ctx, int T_enc, int d_model, int n_layers,
                   int kv_type);
bool kv_cache_init_batched(CanaryKvCache& cache, ggml_backend_t backend, int n_ctx, int T_enc, int d_model,
                           int n_layers, int kv_type, int n_batch);
void kv_cache_free(CanaryKvCache& cache);

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;   // "mel.in" F32 [frames, 128]
  ggml_tensor* pos_emb = nullptr;  // "pos_emb.in" F32 [D, 2T - 1]
  ggml_tensor* stem_out = nullptr;
  ggml_tensor* native = nullptr;  // "enc.native" [D, T]
  ggml_tensor* output = nullptr;  // "enc.final" [E, T]
  ggml_cgraph* graph = nullptr;
  int32_t n_frames = 0, n_positions = 0;
};

struct CrossKvGraph {
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" F32 [E, T] (batched [E, T_max, B])
  ggml_cgraph* graph = nullptr;
};

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n]
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + n, n], n >= 2 only
  ggml_tensor* logits = nullptr;       // "dec.logits": log-probabilities [V, n], or the raw logits with argmax
  ggml_tensor* argmax = nullptr;       // "dec.argmax" I32 [1]
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor* token_id = nullptr;  // "step.token_id(s)" I32 [B]
  ggml_tensor* pos_id = nullptr;    // "step.pos_id(s)" I32 [B]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1, B]
  ggml_tensor* mask = nullptr;      // "step.mask" / "step.self_mask" F16 [max_n_kv, 1, 1, B]
  ggml_tensor* logits = nullptr;    // "step.logits" F32 [V, B], before the arg-max
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [B]
  int32_t max_n_kv = 0, n_batch = 1;
  ggml_cgraph* graph = nullptr;
};

// The shared FastConformer's view of the encoder's geometry.
parakeet::ParakeetHParams encoder_geometry(const CanaryHParams& hp);
// Frames after the stem of factor f: (n - 1) / f + 1 for a power of two, n / f otherwise.
int32_t encoder_frames(int32_t n_mel_frames, int32_t factor);

EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& hp,
                                 const parakeet::ParakeetHParams& geometry, int n_mel_frames);
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& hp,
                                  const CanaryKvCache& cache, int T_enc);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& hp,
                                    const CanaryKvCache& cache, int n_tokens, int n_past, int T_enc, bool argmax,
                                    bool flash);
StepGraph build_step_graph(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& hp,
                           const CanaryKvCache& cache, int max_n_kv, int T_enc, bool flash);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& hp,
                                          const CanaryKvCache& cache, int T_max, int n_batch);
StepGraph build_step_graph_batched(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& hp,
                                   const CanaryKvCache& cache, int max_n_kv, int T_max, int n_batch, bool flash);

}  // namespace transcribe::canary
