#pragma once
// The Whisper decoder graphs: the per-window cross-attention projection into the caches, the prompt
// graph that fills the self-attention cache, the reusable one-token step graph, a cache-free
// decoder over a whole token sequence, and the batched projection and step. Masks are additive (0
// allowed, -1e9 hidden) and uploaded by the caller; F32 masks are cast to F16 inside the graphs.
#include <vector>

#include "ggml.h"
#include "whisper/caches.h"
#include "whisper/hparams.h"
#include "whisper/tensors.h"

namespace transcribe::whisper {

constexpr float kMaskHidden = -1e9f;

struct CrossKvGraph {
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out", a view of the encoder output
  ggml_cgraph* graph = nullptr;
};

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" (cache-free graph only)
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [A, n] or null
  ggml_tensor* cross_mask = nullptr;   // "dec.cross_mask" F32 [C, n] or null (prompt graph only)
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n] (prompt graph only)
  ggml_tensor* out = nullptr;
  ggml_tensor* token_emb = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor* embed_sum = nullptr;
  std::vector<ggml_tensor*> block_outputs;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;  // [V, n]
  ggml_tensor* logits = nullptr;      // log-softmax [V, n], or null
  int32_t n_attn = 0;                 // attention length A of the prompt graph
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor* token_id = nullptr;    // "step.token_id" I32 [1]
  ggml_tensor* pos_id = nullptr;      // "step.pos_id" I32 [1]
  ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1]
  ggml_tensor* mask = nullptr;        // "step.mask" F16 [max_n_kv, 1]
  ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F32 [C, 1] or null
  ggml_tensor* logits_raw = nullptr;  // "step.logits_raw" [V, 1]
  int32_t max_n_kv = 0;
  ggml_cgraph* graph = nullptr;
};

// One token for each of B sequences of a batched cache.
struct StepGraphBatched {
  ggml_tensor* token_ids = nullptr;   // "step.token_ids" I32 [B]
  ggml_tensor* pos_ids = nullptr;     // "step.pos_ids" I32 [B]
  ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1, B], the row each sequence writes
  ggml_tensor* self_mask = nullptr;   // "step.self_mask" F16 [max_n_kv, 1, 1, B]
  ggml_tensor* cross_mask = nullptr;  // "step.cross_mask" F16 [T_enc, 1, 1, B]
  ggml_tensor* logits_raw = nullptr;  // "step.logits_raw_b" [V, B]
  int32_t max_n_kv = 0;
  int32_t B = 0;
  ggml_cgraph* graph = nullptr;
};

constexpr size_t kCrossKvGraphNodes = 4096;
constexpr size_t kDecoderGraphNodes = 8192;

// Multi-head attention of x [D, T_q] over kv_source [D, T_k] (x itself when null). -> [D, T_q].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kv_source, ggml_tensor* mask, ggml_tensor* q_w,
                       ggml_tensor* q_b, ggml_tensor* k_w, ggml_tensor* v_w, ggml_tensor* v_b, ggml_tensor* out_w,
                       ggml_tensor* out_b, int n_heads, int d_model, bool use_flash);
// r plus the attention of x over layer `layer` of the cross caches; `one_query`: x is one token and
// the caches are read with the one-query kernel.
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* r, ggml_tensor* x, const WhisperKvCache& cache,
                             ggml_tensor* cross_mask,
                             ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* out_w, ggml_tensor* out_b, int n_heads,
                             int d_model, int layer, int T_enc, bool use_flash, bool one_query);

// Projects the encoder output into every layer's cross keys and values of the cache.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp,
                                  const WhisperKvCache& cache, ggml_tensor* encoder_out, int T_enc);
// n_tokens tokens at positions n_past..; writes their keys and values into the self caches.
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp,
                                    const WhisperKvCache& cache, int n_tokens, int n_past, int T_enc, int pad,
                                    bool logits_raw_only, bool use_flash);
// One token, attention over max_n_kv cache rows; the row written and the mask are inputs, so one
// allocated graph serves every step of a window.
StepGraph build_step_graph(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp,
                           const WhisperKvCache& cache, int max_n_kv, int T_enc, bool use_flash);
// The whole sequence at once, cross-attending the encoder output input directly.
DecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp, int seq_len,
                                 int T_enc, bool use_flash);
// The encoder outputs of B sequences ("dec.encoder_out" F32 [D, T_enc, B]) into the batched cross
// caches; no graph (and no message) for counts the cache was not made for.
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp,
                                          const WhisperKvCache& cache, int T_enc, int B);
// One token per sequence over max_n_kv rows of each sequence's self cache, by flash attention only.
StepGraphBatched build_step_graph_batched(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp,
                                          const WhisperKvCache& cache, int max_n_kv, int T_enc, int B,
                                          bool use_flash);

}  // namespace transcribe::whisper
