/*
 * Builds the ggml graphs of the realtime decoder: prompt prefill, single step and multi-token
 * verification, plus batched forms of the prefill and the step. Each builder checks its arguments
 * against the key/value cache, creates named inputs, sums token and audio embeddings, runs the
 * shared causal-LM blocks, and applies the final norm and the tied head. Nothing is computed here;
 * the caller allocates the graph, fills the inputs and runs it. A prefill has to run before steps
 * that attend to its cache rows. On failure the returned struct has a null graph, which is the
 * field to test.
 */
#include "voxtral_realtime/decoder.h"

#include <cstdio>
#include <initializer_list>

#include "core/log.h"
#include "runtime/dump.h"

namespace transcribe::voxtral_realtime {
namespace {

// Node capacities fixed when a graph is created; ggml aborts when a graph outgrows its capacity,
// so extra operations per layer or more layers have to fit in these.
constexpr int kPrefillNodes = 16384;
constexpr int kStepNodes = 8192;

// Gathers one layer's tensors for the shared blocks. With a table given, column il stands in for
// the layer's own feed-forward norm: for il = 3 the view starts 3 * nb[1] bytes in and is hidden
// elements long. It is a view, so the table's values are read when the graph runs, and the table
// must outlive the graph.
causal_lm::LayerWeights layer_weights(ggml_context* ctx, const Weights& w, ggml_tensor* ada, size_t il) {
  const DecoderLayer& l = w.dec_layers[il];
  ggml_tensor* ffn_norm = l.norm_ffn;
  if (ada != nullptr) ffn_norm = ggml_view_1d(ctx, ada, ada->ne[0], il * ada->nb[1]);
  return causal_lm::LayerWeights{l.norm_attn, ffn_norm, l.q, l.k, l.v, l.o, nullptr, nullptr, l.gate_up, l.down, nullptr};
}

// ggml_rms_norm only normalizes; the learned scale is the separate multiplication by output_norm.
ggml_tensor* rms_norm(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, hp.dec_rms_norm_eps), w.output_norm);
}

// Logs and returns null when ggml gives no graph, leaving each builder to return an empty result.
// The false argument asks for a graph without gradient storage.
ggml_cgraph* new_graph(ggml_context* ctx, int nodes, const char* failure) {
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
  if (graph == nullptr) log(TRANSCRIBE_LOG_ERROR, "%s", failure);
  return graph;
}

}  // namespace

causal_lm::HParams block_hparams(const HParams& hp) {
  return causal_lm::HParams{hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_max_position_embeddings,
                            hp.dec_rms_norm_eps, hp.dec_rope_theta};
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                                 ggml_tensor* ada, int T, bool flash, bool all_logits) {
  PrefillGraph g;
  // The prompt takes T cache rows, so a cache with fewer rows is refused before any tensor is
  // made.
  if (ctx == nullptr || T < 1 || cache.k == nullptr || cache.n_ctx < T) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill: invalid arg (T=%d)", T);
    return g;
  }
  g.T = T;
  const int64_t E = hp.dec_hidden;
  g.input_ids = causal_lm::input(ctx, GGML_TYPE_I32, {T}, "dec.input_ids");
  g.audio_in = causal_lm::input(ctx, GGML_TYPE_F32, {E, T}, "dec.audio_in");
  g.positions = causal_lm::input(ctx, GGML_TYPE_I32, {T}, "dec.positions");
  g.attn_mask = causal_lm::input(ctx, GGML_TYPE_F16, {T, T}, "dec.attn_mask");
  g.graph = new_graph(ctx, kPrefillNodes, "voxtral_realtime prefill: graph alloc failed");
  // A fresh struct is returned so that the inputs already created are not handed out without a
  // graph.
  if (g.graph == nullptr) return PrefillGraph{};
  g.token_emb = mark(ggml_get_rows(ctx, w.token_embd, g.input_ids), "dec.token_emb");
  // The audio is added at every position, so a position without audio needs a zero column in
  // audio_in.
  ggml_tensor* x = g.audio_injected = mark(ggml_add(ctx, g.token_emb, g.audio_in), "dec.audio_injected");
  const causal_lm::HParams bhp = block_hparams(hp);
  const int n_layers = static_cast<int>(w.dec_layers.size());
  char name[64];
  for (int il = 0; il < n_layers; ++il) {
    x = causal_lm::block_prefill(ctx, g.graph, x, layer_weights(ctx, w, ada, static_cast<size_t>(il)), bhp, cache, il,
                                 T, g.attn_mask, g.positions, flash, false, 0, 1);
    std::snprintf(name, sizeof name, "dec.block.%d.out", il);
    // Keeps the first, middle and last layer outputs for inspection. With 26 layers these are 0,
    // 13 and 25. The order of the tests settles small counts: with two layers, layer 1 is taken as
    // the last and block_middle stays null; with one layer only block_first is set.
    if (il == 0) {
      g.block_first = mark(x, name);
    } else if (il == n_layers - 1) {
      g.block_last = mark(x, name);
    } else if (il == n_layers / 2) {
      g.block_middle = mark(x, name);
    }
  }
  g.out_before_head = mark(rms_norm(ctx, w, hp, x), "dec.out_before_head");
  // Either every position goes through the head or just the last one; the logits field of the
  // other mode stays null.
  if (all_logits) {
    g.logits_all = mark(ggml_mul_mat(ctx, w.token_embd, g.out_before_head), "dec.logits_all");
    ggml_set_output(g.logits_all);
    ggml_build_forward_expand(g.graph, g.logits_all);
  } else {
    ggml_tensor* h = g.out_before_head;
    // A view of the last column, so the vocabulary-sized product runs for one position instead of
    // T. For T = 5 it starts at 4 * nb[1].
    h = ggml_view_2d(ctx, h, h->ne[0], 1, h->nb[1], static_cast<size_t>(T - 1) * h->nb[1]);
    // The embedding matrix [hidden, vocab] doubles as the head: multiplied with a [hidden, 1]
    // column it gives one score per token.
    ggml_tensor* z = ggml_mul_mat(ctx, w.token_embd, h);
    g.logits = mark(ggml_reshape_1d(ctx, z, z->ne[0]), "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
  }
  // The layer taps can be null when there are few layers, hence the check.
  for (ggml_tensor* p : {g.token_emb, g.audio_injected, g.block_first, g.block_middle, g.block_last}) {
    if (p != nullptr) ggml_build_forward_expand(g.graph, p);
  }
  return g;
}

namespace {

// Tensor names and the failure message for one flavour of build_steps. All fields are plain
// strings filled by position, so swapping two in an initializer compiles and silently mislabels
// the inputs.
struct StepNames {
  const char *ids, *audio, *positions, *kv_idx, *mask, *logits, *argmax, *failure;
};

// Shared body of the step and verify graphs: T new tokens are written at the cache rows in kv_idx
// and attend over the first n_kv rows through the mask. Arguments are expected to be checked by
// the two callers.
StepGraph build_steps(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                      ggml_tensor* ada, int T, int n_kv, bool flash, const StepNames& n) {
  StepGraph g;
  g.n_kv = n_kv;
  g.T_verify = T;
  const int64_t E = hp.dec_hidden;
  g.input_ids = causal_lm::input(ctx, GGML_TYPE_I32, {T}, n.ids);
  g.audio_in = causal_lm::input(ctx, GGML_TYPE_F32, {E, T}, n.audio);
  g.positions = causal_lm::input(ctx, GGML_TYPE_I32, {T}, n.positions);
  g.kv_idx = causal_lm::input(ctx, GGML_TYPE_I64, {T}, n.kv_idx);
  // One mask row per new token over n_kv cache rows; it has to hide rows not yet written and, when
  // T > 1, the later tokens of the same pass.
  g.mask = causal_lm::input(ctx, GGML_TYPE_F16, {n_kv, T}, n.mask);
  g.graph = new_graph(ctx, kStepNodes, n.failure);
  if (g.graph == nullptr) return StepGraph{};
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.input_ids), g.audio_in);
  const causal_lm::HParams bhp = block_hparams(hp);
  for (size_t il = 0; il < w.dec_layers.size(); ++il) {
    x = causal_lm::block_chunk(ctx, g.graph, x, layer_weights(ctx, w, ada, il), bhp, cache, static_cast<int>(il), T,
                               n_kv, g.mask, g.positions, g.kv_idx, flash);
  }
  ggml_tensor* z = ggml_mul_mat(ctx, w.token_embd, rms_norm(ctx, w, hp, x));  // [vocab, T]
  // A single step hands out a flat [vocab] vector, while argmax still reads the two-dimensional z
  // and so yields T ids in both cases.
  g.logits = name_tensor(T == 1 ? ggml_reshape_1d(ctx, z, z->ne[0]) : z, n.logits);
  g.argmax = name_tensor(ggml_argmax(ctx, z), n.argmax);
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

}  // namespace

StepGraph build_step_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                           ggml_tensor* ada, int n_kv, bool flash) {
  if (ctx == nullptr || n_kv < 1 || cache.k == nullptr || cache.n_ctx < n_kv) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step: invalid arg (max_n_kv=%d)", n_kv);
    return StepGraph{};
  }
  return build_steps(ctx, w, hp, cache, ada, 1, n_kv, flash,
                     {"step.input_id", "step.audio_in", "step.position", "step.kv_idx", "step.mask", "step.logits",
                      "step.argmax", "voxtral_realtime step: graph alloc failed"});
}

// Entry j of argmax is the greedy choice after token j, so T_verify proposed tokens can be
// compared with the model's own choices in one pass.
StepGraph build_verify_graph(ggml_context* ctx, const Weights& w, const HParams& hp, const causal_lm::KvCache& cache,
                             ggml_tensor* ada, int T_verify, int n_kv, bool flash) {
  if (ctx == nullptr || T_verify < 1 || n_kv < 1 || cache.k == nullptr || cache.n_ctx < n_kv) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime verify: invalid arg (T_verify=%d max_n_kv=%d)", T_verify, n_kv);
    return StepGraph{};
  }
  return build_steps(ctx, w, hp, cache, ada, T_verify, n_kv, flash,
                     {"verify.input_ids", "verify.audio", "verify.positions", "verify.kv_idx", "verify.mask",
                      "verify.logits", "verify.argmax", "voxtral_realtime verify: graph alloc failed"});
}

BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                                const causal_lm::KvCache& cache, ggml_tensor* ada, int T, int n_batch,
                                                bool flash) {
  BatchedPrefillGraph g;
  // The cache must have been made for exactly n_batch slots, because its layout depends on that
  // number; a larger cache is not accepted for a smaller batch.
  if (ctx == nullptr || !flash || T < 1 || n_batch < 1 || cache.k == nullptr || cache.n_batch != n_batch ||
      cache.n_ctx < T) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime prefill(batched): invalid arg (T_prompt=%d, n_batch=%d)", T, n_batch);
    return g;
  }
  g.T = T;
  g.n_batch = n_batch;
  // Prompts are laid end to end: position t of prompt b is column b * T + t. With T = 40 and three
  // prompts, N is 120 and prompt 1 starts at column 40.
  const int64_t E = hp.dec_hidden, N = int64_t{T} * n_batch;
  g.input_ids = causal_lm::input(ctx, GGML_TYPE_I32, {T, n_batch}, "dec.batched.input_ids");
  g.audio_dense = causal_lm::input(ctx, GGML_TYPE_F32, {E, N}, "dec.batched.audio_dense");
  g.positions = causal_lm::input(ctx, GGML_TYPE_I32, {T}, "dec.batched.positions");
  g.mask = causal_lm::input(ctx, GGML_TYPE_F16, {T, T}, "dec.batched.mask");
  g.kv_idx = causal_lm::input(ctx, GGML_TYPE_I64, {T, n_batch}, "dec.batched.kv_idx");
  // Holds, for each prompt, the position whose output predicts the next token, so prompts padded
  // to a common T can end at different places.
  g.last_idx = causal_lm::input(ctx, GGML_TYPE_I32, {1, n_batch}, "dec.batched.last_idx");
  g.graph = new_graph(ctx, kPrefillNodes, "voxtral_realtime prefill(batched): graph alloc failed");
  if (g.graph == nullptr) return BatchedPrefillGraph{};
  // The ids are flattened because ggml_get_rows would otherwise match their second dimension
  // against a batch dimension the embedding table does not have. The sum is then folded back to
  // [hidden, T, B].
  ggml_tensor* x = ggml_get_rows(ctx, w.token_embd, ggml_reshape_1d(ctx, g.input_ids, N));
  x = ggml_reshape_3d(ctx, ggml_add(ctx, x, g.audio_dense), E, T, n_batch);
  const causal_lm::HParams bhp = block_hparams(hp);
  for (size_t il = 0; il < w.dec_layers.size(); ++il) {
    x = causal_lm::block_prefill_batched(ctx, g.graph, x, layer_weights(ctx, w, ada, il), bhp, cache,
                                         static_cast<int>(il), T, n_batch, g.mask, g.positions, g.kv_idx, flash);
    // A block that refuses its arguments returns null. Only graph is cleared here, so the other
    // fields are still set and do not show the failure.
    if (x == nullptr) {
      g.graph = nullptr;
      return g;
    }
  }
  // Picks one row per slot, [hidden, 1, B], and drops the middle dimension, so the norm and the
  // head run on B columns rather than T * B.
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), E, n_batch);
  g.logits = name_tensor(ggml_mul_mat(ctx, w.token_embd, rms_norm(ctx, w, hp, x)), "dec.batched.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "dec.batched.argmax");
  ggml_set_output(g.argmax);
  // Expanding argmax is enough, since the logits are its source and come in with it.
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp,
                                          const causal_lm::KvCache& cache, ggml_tensor* ada, int n_kv, int n_batch,
                                          bool flash) {
  BatchedStepGraph g;
  if (ctx == nullptr || !flash || n_kv < 1 || n_batch < 1 || cache.k == nullptr || cache.n_batch != n_batch ||
      cache.n_ctx < n_kv) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv, n_batch);
    return g;
  }
  g.n_kv = n_kv;
  g.n_batch = n_batch;
  g.input_ids = causal_lm::input(ctx, GGML_TYPE_I32, {n_batch}, "step.batched.input_ids");
  g.audio_in = causal_lm::input(ctx, GGML_TYPE_F32, {hp.dec_hidden, n_batch}, "step.batched.audio_in");
  // Position, cache row and mask are given per slot, so slots whose prompts differ in length can
  // advance together, each at its own depth.
  g.positions = causal_lm::input(ctx, GGML_TYPE_I32, {n_batch}, "step.batched.position");
  g.kv_idx = causal_lm::input(ctx, GGML_TYPE_I64, {1, n_batch}, "step.batched.kv_idx");
  g.mask = causal_lm::input(ctx, GGML_TYPE_F16, {n_kv, 1, 1, n_batch}, "step.batched.mask");
  g.graph = new_graph(ctx, kStepNodes, "voxtral_realtime step(batched): graph alloc failed");
  if (g.graph == nullptr) return BatchedStepGraph{};
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, w.token_embd, g.input_ids), g.audio_in);
  const causal_lm::HParams bhp = block_hparams(hp);
  for (size_t il = 0; il < w.dec_layers.size(); ++il) {
    x = causal_lm::block_step_batched(ctx, g.graph, x, layer_weights(ctx, w, ada, il), bhp, cache,
                                      static_cast<int>(il), n_kv, n_batch, g.mask, g.positions, g.kv_idx, flash);
    // As in the batched prefill, a null block result is reported through the null graph alone.
    if (x == nullptr) {
      g.graph = nullptr;
      return g;
    }
  }
  g.logits = name_tensor(ggml_mul_mat(ctx, w.token_embd, rms_norm(ctx, w, hp, x)), "step.batched.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "step.batched.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

}  // namespace transcribe::voxtral_realtime
