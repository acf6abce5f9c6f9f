#pragma once
// The Cohere ASR graphs (encoder with its bridge, cross-attention key/value fill, decoder over n
// tokens, the fixed one-token step, and the batched fill and step) and the key/value cache they
// read and write. Every graph is built in a no-allocation context and placed by the scheduler.
#include <cstdint>
#include <vector>

#include "cohere/hparams.h"
#include "cohere/weights.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe::cohere {

// Self part: layer l, utterance b, position p, channel c at ((l·B + b)·n_self + p)·H + c; the cross
// part alike with n_cross frames. Within H, head j holds channels j·hd to (j+1)·hd − 1.
struct CohereKvCache {
  ggml_tensor *kv_self_k = nullptr, *kv_self_v = nullptr, *kv_cross_k = nullptr, *kv_cross_v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_self = 0;
  int32_t n_past = 0, n_past_copy = 0;  // filled self positions
  int32_t n_cross = 0;
  int32_t n_batch = 1;
  bool cross_valid = false;
  // Batched caches only: F16 [n_cross, 1, 1, B], 0 over each utterance's frames and -inf after them.
  // It lives with the cache rather than in the step graph, whose allocation the batched decoder
  // owns.
  ggml_tensor* cross_mask = nullptr;
};

// type 0 F32 or 1 F16; the buffer is cleared to zero.
bool kv_cache_init(CohereKvCache& cache, ggml_backend_t backend, int n_self, int n_cross, int hidden, int n_layers,
                   int type);
bool kv_cache_init_batched(CohereKvCache& cache, ggml_backend_t backend, int n_self, int n_cross, int hidden,
                           int n_layers, int n_batch, int type);
void kv_cache_free(CohereKvCache& cache);

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;   // "mel.in" F32 [T, 128]
  ggml_tensor* pos_emb = nullptr;  // "pos_emb.in" F32 [D, 2T' − 1], absent without blocks
  ggml_tensor* output = nullptr;   // "enc_dec_proj.out" F32 [H, T']
  ggml_tensor* stem_out = nullptr;
  ggml_tensor *block_first = nullptr, *block_middle = nullptr, *block_last = nullptr;
  ggml_tensor* final_state = nullptr;  // "enc.final"
  ggml_cgraph* graph = nullptr;
};

struct CrossKvGraph {
  ggml_tensor* encoder_out = nullptr;  // "dec.encoder_out" F32 [H, T_enc] (or [H, T_max, n])
  ggml_cgraph* graph = nullptr;
};

struct DecoderGraph {
  ggml_tensor* token_ids = nullptr;    // "dec.token_ids" I32 [n]
  ggml_tensor* pos_ids = nullptr;      // "dec.pos_ids" I32 [n]
  ggml_tensor* causal_mask = nullptr;  // "dec.causal_mask" F32 [n_past + n, n], only for n >= 2
  ggml_tensor* argmax = nullptr;       // "dec.argmax" I32 [1]
  ggml_tensor *token_emb = nullptr, *pos_emb = nullptr, *embed_norm = nullptr;
  std::vector<ggml_tensor*> block_outputs;
  ggml_tensor* out_before_head = nullptr;
  ggml_tensor* logits_raw = nullptr;  // [V, n]
  ggml_tensor* logits = nullptr;      // [V, n], log-probabilities when the head asks for them
  ggml_cgraph* graph = nullptr;
};

struct StepGraph {
  ggml_tensor* token_id = nullptr;  // "step.token_id" I32 [1]
  ggml_tensor* pos_id = nullptr;    // "step.pos_id" I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask" F16 [N, 1]
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
  ggml_cgraph* graph = nullptr;
  int32_t max_n_kv = 0;
};

struct BatchedStepGraph {
  ggml_tensor* token_ids = nullptr;   // "step.token_ids" I32 [n]
  ggml_tensor* pos_ids = nullptr;     // "step.pos_ids" I32 [n]
  ggml_tensor* kv_idx = nullptr;      // "step.kv_idx" I64 [1, n]
  ggml_tensor* self_mask = nullptr;   // "step.self_mask" F16 [N, 1, 1, n]
  ggml_tensor* cross_mask = nullptr;  // the cache's cross mask
  ggml_tensor* argmax = nullptr;      // "step.argmax" I32 [n]
  ggml_cgraph* graph = nullptr;
  int32_t n_kv = 0, n = 0;
};

// The backend's name picks the depthwise convolution kernels (direct on Vulkan and CUDA).
EncoderGraph build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp, int n_mel_frames,
                                 const char* backend_name);
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                  const CohereKvCache& cache, int T_enc);
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                    const CohereKvCache& cache, int n_tokens, int n_past, int T_enc, bool argmax,
                                    bool flash);
StepGraph build_step_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                           const CohereKvCache& cache, int max_n_kv, int T_enc, bool flash);
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                          const CohereKvCache& cache, int T_max, int n);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                          const CohereKvCache& cache, int n_kv, int T_max, int n, bool flash);

// The 2T' − 1 rows of D sinusoids of the encoder's relative positions, T' − 1 down to −(T' − 1).
void fill_positions(int d_model, int n_frames, std::vector<float>& out);

}  // namespace transcribe::cohere
