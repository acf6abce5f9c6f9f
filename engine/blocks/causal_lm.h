#pragma once
// The decoder-only language model of the audio-language families (Qwen-style: RMS norms, NeoX
// rotary positions, grouped-query attention with optional per-head query and key norms, SwiGLU
// feed-forward over one packed gate-and-up weight): its key/value cache, the causal masks and
// chunk length of prompt prefill, the layer graph in its five forms, the prefill and step graphs
// over a whole decoder (the prompt's audio rows spliced in) and the greedy loops. The families own
// their weights, the prompt and the checks of their graphs' arguments.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "core/loader.h"
#include "core/session.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backends.h"
#include "runtime/threads.h"
#include "text/tokenizer.h"
#include "transcribe.h"

struct transcribe_session;

namespace transcribe::causal_lm {

struct HParams {
  int32_t n_head = 0, n_head_kv = 0, head_dim = 0;
  int32_t n_ctx_orig = 0;  // the rotary embedding's context-length parameter
  float rms_eps = 1e-6f;
  float rope_freq_base = 10000.0f;
  // The scores' scale (0: 1/sqrt(head_dim)) and the weight of each residual branch.
  float attn_scale = 0.0f;
  float residual_scale = 1.0f;
};

// One layer's tensors; q_norm, k_norm and ffn_scale are optional. ffn_gate_up is [D, 2·n_ff] with
// the gate's rows first; without it, ffn_gate and ffn_up [D, n_ff] serve.
struct LayerWeights {
  ggml_tensor *attn_norm = nullptr, *ffn_norm = nullptr;
  ggml_tensor *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr;
  ggml_tensor *q_norm = nullptr, *k_norm = nullptr;
  ggml_tensor *ffn_gate_up = nullptr, *ffn_down = nullptr;
  ggml_tensor *ffn_gate = nullptr, *ffn_up = nullptr;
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

// Whether the cache has its tensors.
bool cache_ready(const KvCache& cache);

// A named graph input of extents `ne` (one, two or four of them).
ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name);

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

// A decoder as the graph builders below take it from a family's weights: the token embedding whose
// rows the ids select, the final norm, the output matrix (the embedding itself when the head is
// tied) and the layers.
struct Stack {
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;
  std::vector<LayerWeights> layers;
  HParams hp;
  // Multiplied into the input rows (the audio rows among them) and into the logits.
  float embedding_scale = 1.0f, logits_scale = 1.0f;
};

// The graphs' key window: the smallest power of two of at least 1024 and `needed`, capped at the
// cache's `capacity`.
int step_window(int needed, int capacity);

// The index of the largest of n logits, the first among equals.
int32_t first_max(const float* logits, size_t n);

// Prompt rows [D, T] (gathered by id) with the n_audio audio columns [D, n_audio] in place of the
// placeholders after the first `prefix` rows, then the `suffix` rows from prefix + n_audio; audio
// may be null when n_audio is 0.
ggml_tensor* splice_audio(ggml_context* ctx, ggml_tensor* rows, ggml_tensor* audio, int prefix, int n_audio,
                          int suffix);
// Prompt rows [D, T] with audio rows anywhere among them: rows × keep (F32 [1, T], 0 at the audio
// positions, 1 elsewhere) + audio (F32 [D, T], the audio rows there, 0 elsewhere).
ggml_tensor* blend_audio(ggml_context* ctx, ggml_tensor* rows, ggml_tensor* keep, ggml_tensor* audio);
// The final norm over states [D, T].
ggml_tensor* final_norm(ggml_context* ctx, const Stack& stack, ggml_tensor* x);
// The output matrix over the last column of normed states [D, T]: [vocab].
ggml_tensor* last_logits(ggml_context* ctx, const Stack& stack, ggml_tensor* normed);

// The graphs below log their refusals under the family's tag ("<tag> step: invalid arg
// (max_n_kv=%d)", "<tag> decoder: ggml_new_graph_custom failed", ...) and then answer a result
// without graph.

struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;  // "dec.input_ids" I32 [T_prompt]
  ggml_tensor* enc_out = nullptr;    // "dec.enc_out" F32 [D, T_enc], none when T_enc is 0
  ggml_tensor* positions = nullptr;  // "dec.positions" I32 [T_prompt]
  ggml_tensor* attn_mask = nullptr;  // "dec.attn_mask" F16 [T_prompt, T_prompt]
  ggml_tensor* logits = nullptr;     // "dec.logits_raw" F32 [vocab], the last position
  ggml_tensor *token_emb = nullptr, *audio_injected = nullptr;
  ggml_tensor *block_first = nullptr, *block_middle = nullptr, *block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_prompt = 0, T_enc = 0, prefix = 0, suffix = 0;
};

// A whole prompt from position 0 (block_prefill in every layer), its embedding rows the token rows
// with the T_enc audio columns in place of the placeholders from row `prefix` on. The states of
// layer 0, of layer n/2 (with name_middle) and of the last layer are named "dec.block.%d.out"; the
// logits are the last position's, its final norm "dec.out_before_head" (every position's unless
// last_only). The caller checks the lengths; refused here: a cache without tensors or shorter than
// the prompt.
PrefillGraph build_prefill(ggml_context* ctx, const Stack& stack, const KvCache& cache, int T_prompt, int T_enc,
                           int prefix, int suffix, bool flash, bool last_only, bool name_middle, int slot, int n_slots,
                           const char* tag);

// build_prefill in the one slot of a cache for a prompt of prefix + n_audio + suffix = T_prompt rows,
// the arguments checked first: refused (null graph) with "<tag> decoder: invalid arg (T_prompt=%d,
// T_audio=%d)" for a bad context or lengths, "<tag> decoder: prefix_len(%d) + T_audio(%d) +
// suffix_len(%d) != T_prompt(%d)" when the parts do not add up.
PrefillGraph build_prompt_prefill(ggml_context* ctx, const Stack& stack, const KvCache& cache, int T_prompt,
                                  int n_audio, int prefix, int suffix, bool flash, bool last_only, bool name_middle,
                                  const char* tag);

struct StepGraph {
  ggml_tensor* input_id = nullptr;  // "step.input_id" I32 [1]
  ggml_tensor* position = nullptr;  // "step.position" I32 [1]
  ggml_tensor* kv_idx = nullptr;    // "step.kv_idx" I64 [1]
  ggml_tensor* mask = nullptr;      // "step.mask" F16 [n_kv, 1]
  ggml_tensor* logits = nullptr;    // "step.logits" F32 [vocab]
  ggml_tensor* argmax = nullptr;    // "step.argmax" I32 [1]
  ggml_cgraph* graph = nullptr;
  int32_t n_kv = 0;
};

// One token (block_step in every layer) attending over n_kv cache positions.
StepGraph build_step(ggml_context* ctx, const Stack& stack, const KvCache& cache, int n_kv, bool flash,
                     const char* tag);

struct BatchedPrefillGraph {
  ggml_tensor* input_ids = nullptr;    // "prefill.input_ids" I32 [T_max, B]
  ggml_tensor* audio_dense = nullptr;  // "prefill.audio_dense" F32 [D, T_max·B], zero at text positions
  ggml_tensor* keep_mask = nullptr;    // "prefill.keep_mask" F32 [1, T_max·B], 1 at text positions, else 0
  ggml_tensor* positions = nullptr;    // "prefill.positions" I32 [T_max]
  ggml_tensor* mask = nullptr;         // "prefill.mask" F16 [T_max, T_max]
  ggml_tensor* kv_idx = nullptr;       // "prefill.kv_idx" I64 [T_max, B]
  ggml_tensor* last_idx = nullptr;     // "prefill.last_idx" I32 [1, B]
  ggml_tensor* logits = nullptr;       // "prefill.logits" F32 [vocab, B]
  ggml_tensor* argmax = nullptr;       // "prefill.argmax" I32 [B]
  ggml_cgraph* graph = nullptr;
  int32_t T_max = 0, T_enc_max = 0, B = 0;
};

// B prompts padded to T_max in the B slots of a batched cache (block_prefill_batched), the logits
// of each one's last row. Refused: no flash, a length or count below 1, a cache of another batch
// size or shorter than T_max.
BatchedPrefillGraph build_prefill_batched(ggml_context* ctx, const Stack& stack, const KvCache& cache, int T_max,
                                          int T_enc_max, int B, bool flash, const char* tag);

// The prompts of a batch into the graph's inputs: utterance b's ids, its audio rows (n_audio[b]
// rows of the stack's width) at positions audio_start.., its last row.
void upload_prefill_batched(const BatchedPrefillGraph& g, const std::vector<const std::vector<int32_t>*>& prompts,
                            const std::vector<const float*>& audio, const std::vector<int>& n_audio, int audio_start,
                            int width);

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

// One token for each slot of a batched cache (block_step_batched); refused as the batched prefill.
BatchedStepGraph build_step_batched(ggml_context* ctx, const Stack& stack, const KvCache& cache, int n_kv, int B,
                                    bool flash, const char* tag);

// Where a single sequence's greedy loop spends its time.
struct StepTimes {
  int64_t set_us = 0, compute_us = 0, get_us = 0;
};

// Greedy steps of one sequence after its prefill of T_prompt positions, on the allocated step
// graph: `ids` holds the prefill's token and gets each next one, until the end-of-text token (kept),
// max_new tokens in all, or the graph's key window. The abort callback is asked before every step;
// after_step (when set) is called with each step's position once its graph has computed. The
// cache's fill counts follow. 0, 4 ("<failure> (%d)" logged) or 13.
transcribe_status generate(transcribe_session& session, ggml_backend_sched_t sched, const StepGraph& g, KvCache& kv,
                           int T_prompt, int32_t eot, int max_new, std::vector<int32_t>& ids, const char* failure,
                           StepTimes* times, const std::function<void(int)>& after_step);

// What the runs of the audio-language families that put their audio rows into one chat prompt
// share around the graphs above (messages under the family's tag).

// The single-run graphs allocated (alloc_graph), out of memory logged as "<tag> run: prefill graph
// allocation failed (T_prompt=%d) — ..." and "<tag> step: decode graph allocation failed — ...".
transcribe_status alloc_prefill_graph(transcribe_session& session, const BackendSet& backends, ggml_cgraph* graph,
                                      int nodes, const char* tag, int T_prompt);
transcribe_status alloc_step_graph(transcribe_session& session, const BackendSet& backends, ggml_cgraph* graph,
                                   int nodes, const char* tag);
// The prompt's ids, its audio rows (when the graph takes some), positions and causal mask into the
// allocated prefill graph, its computation and the first token, the largest of the last row's
// logits; the cache's fill counts follow. 0, or 4 with "<failure> (%d)" logged.
transcribe_status prefill_first(transcribe_session& session, const PrefillGraph& g, const std::vector<int32_t>& prompt,
                                const float* audio, KvCache& kv, const char* failure, int32_t& first);
// An after_step for generate: with `dumping`, the eighth step's logits as "dec.logits_raw.gen8" under
// `stage`.
std::function<void(int)> dump_eighth_step(const StepGraph& g, int T_prompt, bool dumping, const char* stage);

// n positions counting up from `first`: first, first + 1, ...
std::vector<int32_t> positions_from(int first, int n);

// A run's context limit: the session's n_ctx when it is positive and below the model's maximum.
int context_limit(int session_n_ctx, int max_positions);
// "<tag> run: input too long — ..." for a prompt of T tokens, n_audio of them audio, that leaves no
// room for `reserve` more within `limit`; with index >= 0 the run_batch form naming the utterance.
void log_input_too_long(const char* tag, int index, int n_audio, int T, int limit, int reserve);
// "<tag> run: output truncated at <tokens> tokens — ..." as a warning.
void log_output_truncated(const char* tag, size_t tokens);
// The cache of a run: cleared when it is there with n_batch slots and (for one slot) at least or
// (batched) exactly n_ctx positions, else made anew. False when it cannot be had, with the family's
// out-of-memory message logged.
bool prepare_cache(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_batch, int n_kv_heads, int head_dim,
                   int n_layers, int session_kv_type, const char* tag);
// A new session's cache of n_ctx positions, of the session's kv_type: 0, or 7 with "<tag>
// init_context: KV cache allocation failed (n_ctx=..., ...) — out of memory." logged.
transcribe_status init_session_cache(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_kv_heads, int head_dim,
                                     int n_layers, int session_kv_type, const char* tag);
// The result of an utterance's generated ids (a trailing end token removed): the decoded text as text
// and raw text, one segment from 0 to n_samples at the sample rate.
RunResult text_result(const Tokenizer& tokenizer, std::vector<int32_t> ids, int32_t eos, int n_samples,
                      int sample_rate);
// The end of a single run on its generated ids: "<tag> run: output truncated ..." when they miss
// the end token, their text_result in the session with the decode time since `decode_start`; 0 or 18
// (truncated, the session's flag set).
transcribe_status finish_text_run(transcribe_session& session, const Tokenizer& tokenizer, std::vector<int32_t> ids,
                                  int32_t eos, int n_samples, int sample_rate, const char* tag,
                                  std::chrono::steady_clock::time_point decode_start);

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

  // Appends a sequence; one that takes part is fed `first` at position `n_prompt`.
  void add(bool takes_part, int32_t first, size_t n_prompt);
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

// One utterance of a batched run: when `active`, its prompt with n_audio audio rows from `audio`
// (rows of the decoder's width) at the run's audio start; else its result is empty with `status`.
struct BatchedUtterance {
  bool active = false;
  int32_t status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const std::vector<int32_t>* prompt = nullptr;
  const float* audio = nullptr;
  int n_audio = 0;
  int n_samples = 0;
};

// Where a batched decode runs: the session's compute memory and scheduler, graphs of up to `nodes`
// nodes over `backends` (refusals logged under `tag`), the decoder and its batched cache.
struct BatchedDecoder {
  transcribe_session& session;
  const BackendSet& backends;
  int nodes;
  const char* tag;
  const Stack& stack;
  KvCache& cache;
  bool flash;
  int width;  // of the audio rows
};

// The batched prefill of the active utterances' prompts (padded to T_max, their audio rows from
// audio_start on) in the cache's slots: first[b] the first token of utterance b. 0 or 4 (a graph
// could not be had or computed).
transcribe_status prefill_batched(const BatchedDecoder& d, const std::vector<BatchedUtterance>& u, int T_max,
                                  int audio_start, std::vector<int32_t>& first);
// The greedy generation of the prefilled utterances over n_kv positions (generate_batched):
// outputs[b] gets utterance b's tokens from first[b] on (the end-of-text token included),
// truncated[b] whether it stopped short of it. 0, 4 or 13.
transcribe_status generate_prefilled(const BatchedDecoder& d, const std::vector<BatchedUtterance>& u,
                                     const std::vector<int32_t>& first, int n_kv, int32_t eot, int max_new,
                                     std::vector<std::vector<int32_t>>& outputs, std::vector<bool>& truncated,
                                     GenerateStats& stats);

// A batch whose results are each utterance's text (text_result): the cache for T_max + max_new
// positions within `limit` in every slot (prepare_cache), the prefill and the generation above, then one result per
// utterance in the session's batch results, in order: an empty one with its status for an
// utterance that takes no part, else its text, truncated (status 18, the session's flag set) or
// not, with the run's times shared among the active ones. 0, or the first failure.
transcribe_status run_text_batch(const BatchedDecoder& d, const std::vector<BatchedUtterance>& u, int T_max,
                                 int audio_start, int limit, int max_new, int32_t eos, const Tokenizer& tokenizer,
                                 int sample_rate, int session_kv_type, int64_t frontend_us, int64_t encode_us);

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

namespace transcribe::causal_lm {

// The weights of a model whose layers pack their gate and up weights: loaded into one buffer
// (load_weights_one_buffer with `bind`), then the entry of each of the bound `layers` (`entry`
// of the layer) packed into the model's `packed` (pack_gate_up over its dec_hidden and
// dec_intermediate), freed again when that fails (4). 0 or the failing step's status.
template <class Model, class Layer, class Entry>
transcribe_status load_packed_weights(const transcribe_gguf_file& file, const transcribe_model_load_params& params,
                                      const char* tag, const std::function<int(ggml_context*)>& bind,
                                      std::vector<Layer>& layers, Entry entry, Model& m) {
  if (int s = load_weights_one_buffer(file, params, tag, bind, m.weights, m)) return static_cast<transcribe_status>(s);
  std::vector<GateUpEntry> entries;
  for (Layer& layer : layers) entries.push_back(entry(layer));
  if (!pack_gate_up(m.weights.backends.primary, m.hparams.dec_hidden, m.hparams.dec_intermediate, entries, m.packed,
                    tag)) {
    free_packed_gate_up(m.packed);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::causal_lm
