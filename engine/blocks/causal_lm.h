#pragma once
// The decoder-only language model of the audio-language families (Qwen-style: RMS norms, NeoX
// rotary positions, grouped-query attention with optional per-head query and key norms, SwiGLU
// feed-forward over one packed gate-and-up weight): its key/value cache, the causal masks and
// chunk length of prompt prefill, the layer graph in its five forms and the batched greedy loop.
// The families own the embeddings, the output head, the prompt and the step graphs' arg-max.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/threads.h"
#include "transcribe.h"

struct transcribe_session;

namespace transcribe::causal_lm {

struct HParams {
  int32_t n_head = 0, n_head_kv = 0, head_dim = 0;
  int32_t n_ctx_orig = 0;  // the rotary embedding's context-length parameter
  float rms_eps = 1e-6f;
  float rope_freq_base = 10000.0f;
};

// One layer's tensors; q_norm, k_norm and ffn_scale are optional. ffn_gate_up is [D, 2·n_ff] with
// the gate's rows first.
struct LayerWeights {
  ggml_tensor *attn_norm = nullptr, *ffn_norm = nullptr;
  ggml_tensor *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr;
  ggml_tensor *q_norm = nullptr, *k_norm = nullptr;
  ggml_tensor *ffn_gate_up = nullptr, *ffn_down = nullptr;
  ggml_tensor* ffn_scale = nullptr;
};

// Layer il, slot s, position p, head h, component j at ((il·n_batch + s)·n_ctx + p)·G + h·hd + j,
// G = n_head_kv·hd: one position of one layer and slot is a row of G values.
struct KvCache {
  ggml_tensor *k = nullptr, *v = nullptr;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  int32_t n_ctx = 0;
  // Left to the families (the positions filled); the blocks take positions explicitly.
  int32_t n_past = 0, n_filled = 0;
  int32_t n_batch = 1;
};

// Cache element types: 0 F32, 1 F16. The session's precision setting counts 1 as F32 and anything
// else as F16.
inline int kv_type_for_session(int32_t session_kv_type) { return session_kv_type == 1 ? 0 : 1; }

// A cache of n_ctx positions, a·b·c = G·n_layers values each, every byte zero; false (logged) for
// another type or when memory cannot be had.
bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int a, int b, int c, int kv_type);
// n_batch sequence slots of that size; n_batch <= 1 is kv_init.
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int a, int b, int c, int n_batch,
                     int kv_type);
// Frees the buffer and the context; safe on an empty cache. n_ctx keeps its value.
void kv_free(KvCache& cache);

// Cache positions for `needed`: 1024, 2048 or 4096 up to 4096, beyond that the next multiple of
// 4096; capped at `maximum`, and 0 when the maximum is not positive.
int kv_ctx_size(int needed, int maximum);

// T_chunk rows of max_n_kv half floats for a prompt piece starting at n_past: row i opens columns
// 0 .. n_past + i. False (logged) when the piece does not fit.
bool prefill_mask(ggml_fp16_t* buffer, int max_n_kv, int T_chunk, int n_past);

// Prompt tokens per prefill graph: TRANSCRIBE_PREFILL_CHUNK in 1..32768, else 2048.
int prefill_chunk();

// A whole prompt from position 0: writes the T tokens' keys and values at positions 0..T-1 of layer
// il, slot `slot` of `n_slots`, and attends over them under `mask` (F16 [T, T]). With last_only the
// feed-forward runs on the last token only and the result is [D, 1].
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& layer,
                           const HParams& hp, const KvCache& cache, int il, int T, ggml_tensor* mask,
                           ggml_tensor* positions, bool flash, bool last_only, int slot, int n_slots);
// One token written at cache row rows[0] (I64 [1]); attends over positions 0..n_kv-1 under mask
// F16 [n_kv, 1].
ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& layer,
                        const HParams& hp, const KvCache& cache, int il, int n_kv, ggml_tensor* mask,
                        ggml_tensor* positions, ggml_tensor* rows, bool flash);
// T tokens written at rows (I64 [T]) anywhere in the cache; attends over positions 0..n_kv-1 under
// mask F16 [n_kv, T] (prefill_mask builds one for a prompt piece).
ggml_tensor* block_chunk(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& layer,
                         const HParams& hp, const KvCache& cache, int il, int T, int n_kv, ggml_tensor* mask,
                         ggml_tensor* positions, ggml_tensor* rows, bool flash);
// One token for each of the cache's B slots: x [D, B], positions I32 [B], rows I64 [1, B], mask F16
// [n_kv, 1, 1, B]. Flash attention only: null (logged) without it.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& layer,
                                const HParams& hp, const KvCache& cache, int il, int n_kv, int B, ggml_tensor* mask,
                                ggml_tensor* positions, ggml_tensor* rows, bool flash);
// T tokens for each of B slots from position 0: x [D, T, B], positions I32 [T] and mask F16 [T, T]
// shared, rows I64 [T, B]. Flash attention only.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& layer,
                                   const HParams& hp, const KvCache& cache, int il, int T, int B, ggml_tensor* mask,
                                   ggml_tensor* positions, ggml_tensor* rows, bool flash);

// The packed gate-and-up weights of a model, in a memory of their own.
struct PackedGateUp {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
};

struct GateUpEntry {
  ggml_tensor* gate = nullptr;
  ggml_tensor* up = nullptr;
  ggml_tensor** slot = nullptr;  // pointed at the packed tensor
};

void free_packed_gate_up(PackedGateUp& holder);

// Where batched generation starts, per sequence: whether it takes part, the token fed first and the
// position it takes.
struct BatchState {
  std::vector<uint8_t> active;
  std::vector<int32_t> next_token;
  std::vector<int32_t> n_past;
};

struct GenerateStats {
  int32_t steps = 0;
  int64_t elapsed_us = 0;
};

// Greedy generation of n sequences prefilled already, one computation of the allocated step graph
// per token for all of them. Each output gets the generated tokens, the end-of-text token
// included; a sequence stops at the end-of-text token, at max_n_kv positions or after max_new
// tokens. The abort callback is asked before every step. 0, 4 (a step failed to compute) or 13.
transcribe_status generate_batched(transcribe_session& session, ggml_backend_sched_t sched, const EncDecStepIO& step,
                                   int n, int max_n_kv, int32_t eot, int max_new, const BatchState& state,
                                   std::vector<std::vector<int32_t>>& outputs, GenerateStats* stats,
                                   std::vector<bool>* truncated);

// Greedy choice: the index of the first largest value (0 for fewer than two values).
int32_t first_max(const std::vector<float>& logits);

// Positions of a step graph's key window for `needed` positions: the smallest power of two of at
// least 1024 and `needed`, capped at `cap`.
int step_window(int needed, int cap);

// Frees the session's compute context and makes a metadata-only one of `mib` MiB: 0, or 4 when it
// cannot be had.
transcribe_status reset_compute_context(transcribe_session& session, size_t mib);

// A named graph input of extents `ne` (one, two or four of them).
ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name);

// A family's language model in the blocks' terms: the token embedding [D, vocab], which is also the
// output matrix, the final norm and the layers.
struct TiedDecoder {
  HParams hp;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  std::vector<LayerWeights> layers;
};

// The input rows of a prompt with audio: token embeddings of ids (I32 [n]) times keep (F32 [1, n],
// 0 at audio positions) plus audio (F32 [D, n], the audio rows there, 0 elsewhere). With
// `token_emb` the embeddings are marked "dec.token_emb" there.
ggml_tensor* spliced_rows(ggml_context* ctx, const TiedDecoder& d, ggml_tensor* ids, ggml_tensor* keep,
                          ggml_tensor* audio, ggml_tensor** token_emb);
// The final RMS norm and the tied head over h [D, n]: [vocab, n]. With `normed` the normed states
// are marked "dec.out_before_head" there.
ggml_tensor* tied_head(ggml_context* ctx, const TiedDecoder& d, ggml_tensor* h, ggml_tensor** normed);

struct StepGraph {
  ggml_tensor* input_id = nullptr;  // "step.input_id" I32 [1]
  ggml_tensor* position = nullptr;  // "step.position" I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask" F16 [n_kv, 1]
  ggml_tensor* logits = nullptr;    // "step.logits" F32 [vocab], marked for dumping
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
  ggml_cgraph* graph = nullptr;
  int32_t n_kv = 0;
};

struct BatchedStepGraph {
  ggml_tensor* input_ids = nullptr;  // "step.input_ids" I32 [B]
  ggml_tensor* position = nullptr;   // "step.position" I32 [B]
  ggml_tensor* kv_idx = nullptr;     // "step.kv_idx" I64 [1, B]
  ggml_tensor* mask = nullptr;       // "step.mask" F16 [n_kv, 1, 1, B]
  ggml_tensor* logits = nullptr;     // "step.logits" F32 [vocab, B]
  ggml_tensor* argmax = nullptr;     // "step.argmax" I32 [B]
  ggml_cgraph* graph = nullptr;
  int32_t n_kv = 0, B = 0;
};

struct BatchedPrefillGraph {
  ggml_tensor* input_ids = nullptr;    // "prefill.input_ids" I32 [T, B]
  ggml_tensor* audio_dense = nullptr;  // "prefill.audio_dense" F32 [D, T·B]
  ggml_tensor* keep_mask = nullptr;    // "prefill.keep_mask" F32 [1, T·B]
  ggml_tensor* positions = nullptr;    // "prefill.positions" I32 [T]
  ggml_tensor* mask = nullptr;         // "prefill.mask" F16 [T, T]
  ggml_tensor* kv_idx = nullptr;       // "prefill.kv_idx" I64 [T, B]
  ggml_tensor* last_idx = nullptr;     // "prefill.last_idx" I32 [1, B]
  ggml_tensor* logits = nullptr;       // "prefill.logits" F32 [vocab, B]
  ggml_tensor* argmax = nullptr;       // "prefill.argmax" I32 [B]
  ggml_cgraph* graph = nullptr;
  int32_t T = 0, B = 0;
};

// The graphs every audio-language family decodes with, for arguments the family has checked. A
// graph that cannot be made logs "<where>: ggml_new_graph_custom failed"; then, and when a layer
// refuses (the batched forms without flash attention), the record is empty.
StepGraph build_step_graph(ggml_context* ctx, const TiedDecoder& d, const KvCache& cache, int n_kv, bool flash,
                           const char* where);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const TiedDecoder& d, const KvCache& cache, int n_kv,
                                          int B, bool flash, const char* where);
// T prompt positions of each of B sequences (its first token in column b), each sequence's logits
// and arg-max at its own last position last_idx[b].
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const TiedDecoder& d, const KvCache& cache, int T,
                                                int B, bool flash, const char* where);

}  // namespace transcribe::causal_lm

namespace transcribe {

// One packed [hidden, 2·intermediate] tensor per entry, the gate's bytes then the up's, in a buffer
// of the backend kept in `holder`; each entry's slot points at its tensor. False (logged under the
// tag) on bad arguments, a null member, gate and up of different types or no memory; the holder may
// then keep what was made, for free_packed_gate_up.
bool pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                  const std::vector<causal_lm::GateUpEntry>& entries, causal_lm::PackedGateUp& holder,
                  const char* tag);

}  // namespace transcribe
