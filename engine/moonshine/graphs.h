#pragma once
// The Moonshine graphs (the encoder over raw samples, the cross-attention key/value fill, the
// decoder over n tokens, the cached one-token step, and the batched fill and step) and the
// key/value cache they read and write. Every graph is built in a no-allocation context and placed
// by the scheduler.
#include <cstdint>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "moonshine/hparams.h"
#include "moonshine/weights.h"

namespace transcribe::moonshine {

// Self part: layer l, item b, position p at element ((l·B + b)·n_ctx + p)·D; keys stored after the
// rotary embedding, values as projected. The cross part alike with n_cross frames per item; the
// single form holds exactly the utterance's frames. Within D, head j holds j·hd to (j+1)·hd − 1.
struct MoonshineKvCache {
  ggml_tensor *kv_self_k = nullptr, *kv_self_v = nullptr, *kv_cross_k = nullptr, *kv_cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  int32_t n_past = 0, n_past_copy = 0;  // filled self positions
  int32_t n_cross = 0;
  int32_t n_batch = 1;
  bool cross_ready = false;
  // Batched caches only: "step.cross_mask" F16 [n_cross, 1, 1, B], 0 over each item's frames and
  // -inf after them. It lives with the cache rather than in the step graph, whose allocation the
  // batched decoder owns.
  ggml_tensor* cross_mask = nullptr;
};

// type 0 F32 or 1 F16; the buffer is cleared to zero. `tag` is the messages' family.
bool kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   int type, const char* tag = "moonshine");
// n_batch <= 1 is the single form.
bool kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                           int n_layers, int n_batch, int type, const char* tag = "moonshine");
void kv_cache_free(MoonshineKvCache& cache);

// The decoder as its graphs see it: a family with this decoder and an output head of its own (the
// streaming Moonshine) describes its decoder the same way and builds the same graphs.
struct DecoderView {
  const char* tag = "moonshine";  // the messages' family
  const std::vector<DecoderBlock>* blocks = nullptr;
  ggml_tensor* token_embd = nullptr;  // [D, V], the input embedding
  ggml_tensor* final_norm = nullptr;
  ggml_tensor* head = nullptr;  // [D, V], the output projection
  int32_t d_model = 0, n_heads = 0, ffn_dim = 0;
  HeadWidths widths;
  float rope_theta = 10000.0f;
};
// Moonshine's own: the head is the token embedding.
DecoderView decoder_view(const MoonshineTensors& t, const MoonshineHParams& hp);

struct EncoderGraph {
  ggml_tensor* audio_in = nullptr;  // "enc.audio.in" F32 [n_samples]
  ggml_tensor* pos_ids = nullptr;   // "enc.pos_ids" I32 [T_enc]
  ggml_tensor *conv1_out = nullptr, *groupnorm_out = nullptr, *conv2_out = nullptr, *conv3_out = nullptr;
  std::vector<ggml_tensor*> block_outputs;  // "enc.block.%d.out"
  ggml_tensor* final_out = nullptr;         // "enc.final" [D, T_enc]
  int32_t t_enc = 0;
  ggml_cgraph* graph = nullptr;
};

struct CrossKvGraph {
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" F32 [D, T_enc] (or [D, T_max, n])
  ggml_cgraph* graph = nullptr;
};

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n]
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + n, n], only for n >= 2
  ggml_tensor *token_emb = nullptr, *embed_sum = nullptr;
  std::vector<ggml_tensor*> block_outputs;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;  // [V, n]
  ggml_tensor* logits = nullptr;      // log-softmax [V, n], without the arg-max
  ggml_tensor* argmax = nullptr;      // "dec.argmax" I32 [1] of the last row
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor* token_id = nullptr;  // "step.token_id" I32 [1]
  ggml_tensor* pos_id = nullptr;    // "step.pos_id" I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask" F16 [max_n_kv, 1]
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
  int32_t max_n_kv = 0;
  ggml_cgraph* graph = nullptr;
};

struct BatchedStepGraph {
  ggml_tensor* token_ids = nullptr;   // "step.token_ids" I32 [n]
  ggml_tensor* pos_ids = nullptr;     // "step.pos_ids" I32 [n]
  ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1, n]
  ggml_tensor* self_mask = nullptr;   // "step.self_mask" F16 [max_n_kv, 1, 1, n]
  ggml_tensor* cross_mask = nullptr;  // the cache's cross mask
  ggml_tensor* argmax = nullptr;      // "step.argmax" I32 [n]
  int32_t max_n_kv = 0, n = 0;
  ggml_cgraph* graph = nullptr;
};

// The sub-steps the streaming Moonshine encoder shares. HEADS: [hd, H, T] (or [hd, H, B] for the
// batch, one token each) as [hd, T, H] (or [hd, 1, H, B]).
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, bool batch);
// ATTN over heads zero-padded to w.padded_head_dim, scaled by the unpadded width; result [H·hd, T_q, B].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, bool flash,
                       const HeadWidths& w);
// The encoder's feed-forward unit: fc2 · gelu(fc1 · x), with the biases.
ggml_tensor* gelu_ffn(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& b);
// src into the 1-D cache tensor from element offset_elem on (n_elem elements), expanded into graph.
void copy_into(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* src, ggml_tensor* cache, int64_t n_elem,
               int64_t offset_elem);

// The decoder's feed-forward unit: fc1 gives value and gate (the first and second ffn_dim rows);
// fc2 · (silu(gate) · value), with the biases.
ggml_tensor* gated_ffn(ggml_context* ctx, ggml_tensor* x, const DecoderBlock& b);
// Attention of h [D, n] over layer `layer` of the single cross cache (its first T_enc frames).
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* h, const DecoderView& dec, const DecoderBlock& b,
                             const MoonshineKvCache& cache, int layer, int T_enc, bool flash);

EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineTensors& t, const MoonshineHParams& hp,
                                 int n_samples, bool flash);
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const DecoderView& dec, const MoonshineKvCache& cache, int T_enc);
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineTensors& t, const MoonshineHParams& hp,
                                  const MoonshineKvCache& cache, int T_enc);
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const DecoderView& dec, const MoonshineKvCache& cache,
                                    int n_tokens, int n_past, int T_enc, bool want_argmax, bool flash);
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const MoonshineTensors& t, const MoonshineHParams& hp,
                                    const MoonshineKvCache& cache, int n_tokens, int n_past, int T_enc,
                                    bool want_argmax, bool flash);
StepGraph build_step_graph(ggml_context* ctx, const MoonshineTensors& t, const MoonshineHParams& hp,
                           const MoonshineKvCache& cache, int max_n_kv, int T_enc, bool flash);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderView& dec, const MoonshineKvCache& cache,
                                          int T_max, int n_batch);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineTensors& t, const MoonshineHParams& hp,
                                          const MoonshineKvCache& cache, int T_max, int n_batch);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const DecoderView& dec, const MoonshineKvCache& cache,
                                          int max_n_kv, int T_max, int n_batch, bool flash);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineTensors& t, const MoonshineHParams& hp,
                                          const MoonshineKvCache& cache, int max_n_kv, int T_max, int n_batch,
                                          bool flash);

}  // namespace transcribe::moonshine
