/*
 * Runs a transformer decoder whose prompt mixes token embeddings with audio columns, and generates
 * text greedily over a key/value cache. A prefill graph writes the keys and values of the whole
 * prompt from cache row 0. A step graph then feeds each generated token back and writes its row,
 * which makes prefill before step the required order. Both are chained from the same parts:
 * project, write to the cache, view the cache, attend, finish. The cache holds one row per
 * position, grouped by batch slot and then by layer. The batched path runs from run_text_batch
 * through prefill_batched and generate_prefilled to generate_batched.
 */
#include "blocks/causal_lm.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

#include "blocks/query_attention.h"
#include "core/log.h"
#include "core/session.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/env.h"

namespace transcribe::causal_lm {
namespace {

constexpr int kMaxPrefillChunk = 32768;
constexpr int kDefaultPrefillChunk = 2048;
// These are fixed node capacities. ggml asserts when a graph outgrows the size it was made with,
// so operations added to a layer, or a model with more layers, still have to fit.
constexpr int kPrefillNodes = 16384;
constexpr int kStepNodes = 8192;

// Allocates both cache tensors as flat arrays of n_elem elements; the layer, slot and row
// structure exists only in the offsets of the views. The callers set n_ctx and n_batch after
// success. On failure k and v are null, which cache_ready tests, except for a refused kv_type.
bool init_cache(KvCache& cache, ggml_backend_t backend, int64_t n_elem, int kv_type, const char* what,
                const char* k_name, const char* v_name) {
  // The type is checked before the old cache is released, so a refused kv_type leaves the existing
  // contents usable.
  if (kv_type != 0 && kv_type != 1) {
    log(TRANSCRIBE_LOG_ERROR, "causal_lm %s: unsupported kv_type=%d", what, kv_type);
    return false;
  }
  kv_free(cache);
  // The context holds only the records of two tensors. With no_alloc set, their data goes to the
  // backend buffer allocated below, not to this memory.
  ggml_init_params p{2 * ggml_tensor_overhead() + 256, nullptr, true};
  cache.ctx = ggml_init(p);
  if (cache.ctx == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "causal_lm %s: ggml_init failed", what);
    return false;
  }
  const ggml_type type = kv_type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16;
  cache.k = ggml_set_name(ggml_new_tensor_1d(cache.ctx, type, n_elem), k_name);
  cache.v = ggml_set_name(ggml_new_tensor_1d(cache.ctx, type, n_elem), v_name);
  cache.buffer = backend != nullptr ? ggml_backend_alloc_ctx_tensors(cache.ctx, backend) : nullptr;
  if (cache.buffer == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "causal_lm %s: buffer alloc failed", what);
    ggml_free(cache.ctx);
    cache.ctx = nullptr;
    cache.k = cache.v = nullptr;
    return false;
  }
  // Rows not yet written can lie inside a step's window. Uninitialised memory may hold NaNs, which
  // a mask cannot cancel, since a zero probability times NaN is still NaN; zeros keep such rows
  // harmless.
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_past = cache.n_filled = 0;
  return true;
}

// Product with a weight matrix, with F32 precision asked for when the weights are F16.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
  return y;
}

ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// Rotary embedding over the full head width. The extension factor of 0 turns YaRN scaling off, so
// the last two arguments have no effect, and the frequency scale of 1 leaves the positions as
// given.
ggml_tensor* rotate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, const HParams& hp) {
  return ggml_rope_ext(ctx, x, positions, nullptr, hp.head_dim, GGML_ROPE_TYPE_NEOX, hp.n_ctx_orig, hp.rope_freq_base,
                       1.0f, 0.0f, 1.0f, 32.0f, 1.0f);
}

// Steps 1 to 4 of the layer over x [D, T, B]: q [hd, n_head, T, B], k and v [hd, n_head_kv, T, B].
struct Projected {
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
};

// Normalises x once and derives the queries, keys and values from the result. The batched step
// passes its B tokens as T with B = 1, because to these operations a token of another slot is just
// another column.
Projected project(ggml_context* ctx, ggml_tensor* x, const LayerWeights& l, const HParams& hp, ggml_tensor* positions,
                  int64_t T, int64_t B) {
  const int64_t hd = hp.head_dim;
  ggml_tensor* h = rms_norm(ctx, x, l.attn_norm, hp.rms_eps);
  Projected p;
  p.q = ggml_reshape_4d(ctx, linear(ctx, l.wq, h), hd, hp.n_head, T, B);
  p.k = ggml_reshape_4d(ctx, linear(ctx, l.wk, h), hd, hp.n_head_kv, T, B);
  p.v = ggml_reshape_4d(ctx, linear(ctx, l.wv, h), hd, hp.n_head_kv, T, B);
  // The optional norms act on the first extent, so they follow the split into heads and normalise
  // each head by itself. They also come before the rotation, which means the cache stores keys
  // already normalised and rotated.
  if (l.q_norm != nullptr) p.q = rms_norm(ctx, p.q, l.q_norm, hp.rms_eps);
  if (l.k_norm != nullptr) p.k = rms_norm(ctx, p.k, l.k_norm, hp.rms_eps);
  // ggml_rope_ext takes one position per index of the third extent, so the heads stay in the
  // second here; attention moves them later. Values carry no position and are left unrotated.
  p.q = rotate(ctx, p.q, positions, hp);
  p.k = rotate(ctx, p.k, positions, hp);
  return p;
}

// Elements in one cache row: the keys, or the values, of a single position over all key/value
// heads. With 2 heads of width 64 a row is 128 elements.
int64_t row_width(const HParams& hp) { return static_cast<int64_t>(hp.n_head_kv) * hp.head_dim; }

// Keys or values of `n_kv` positions from cache row `first_row`, [hd, n_kv, n_head_kv] (or with
// the slots of a batched layer as a fourth extent).
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* cache, const HParams& hp, int64_t n_kv, int64_t first_row,
                        int64_t slots, int64_t n_ctx) {
  // A row stores its heads side by side, so consecutive positions of one head lie G elements apart
  // and consecutive heads hd apart. Swapping these two strides gives the per-head layout attention
  // wants without copying. Slots lie n_ctx rows apart.
  const size_t es = ggml_element_size(cache);
  const int64_t G = row_width(hp);
  const size_t offset = static_cast<size_t>(first_row * G) * es;
  if (slots <= 1) return ggml_view_3d(ctx, cache, hp.head_dim, n_kv, hp.n_head_kv, G * es, hp.head_dim * es, offset);
  return ggml_view_4d(ctx, cache, hp.head_dim, n_kv, hp.n_head_kv, slots, G * es, hp.head_dim * es, n_ctx * G * es,
                      offset);
}

// The rows of layer il as [G, n_ctx] (or [G, n_ctx, slots]) for a row scatter.
ggml_tensor* layer_rows(ggml_context* ctx, ggml_tensor* cache, const HParams& hp, const KvCache& kv, int il) {
  const size_t es = ggml_element_size(cache);
  const int64_t G = row_width(hp);
  // Each earlier layer takes n_batch * n_ctx rows. With 4 slots of 1024 rows, layer 2 starts at
  // row 8192. block_step_batched and block_prefill_batched compute the same start for reading, so
  // the formulas have to change together.
  const size_t offset = static_cast<size_t>(static_cast<int64_t>(il) * kv.n_batch * kv.n_ctx * G) * es;
  if (kv.n_batch <= 1) return ggml_view_2d(ctx, cache, G, kv.n_ctx, G * es, offset);
  return ggml_view_3d(ctx, cache, G, kv.n_ctx, kv.n_batch, G * es, kv.n_ctx * G * es, offset);
}

// How a step's attention reads the cache: with `columns` (I32 [n_kv], the identity) flash
// attention reads it through that row list, the same products with the work split by query head,
// each skipping the positions its mask hides; with `one_query` the step kernel of
// query_attention.h reads it.
struct StepRead {
  // Null means a plain flash read of the window; it is looked at only when one_query is false.
  ggml_tensor* columns = nullptr;
  bool one_query = false;
};

// Step 6: attention of q [hd, n_head, T, B] over k and v views [hd, n_kv, n_head_kv(, B)];
// the result [n_head·hd, T, B].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                       const HParams& hp, bool flash, StepRead read = {}) {
  const int64_t T = q->ne[2], B = q->ne[3];
  // A positive attn_scale replaces the usual 1/sqrt(head_dim), which is 0.125 for a width of 64.
  const float scale = hp.attn_scale > 0.0f ? hp.attn_scale : 1.0f / std::sqrt(static_cast<float>(hp.head_dim));
  q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, T, n_head, B]
  ggml_tensor* out = nullptr;
  if (flash && read.one_query) {
    out = attend_one_query(ctx, q, k, v, mask, scale);  // [hd, n_head, 1, 1]
  } else if (flash) {
    ggml_tensor* columns = read.columns;
    out = columns != nullptr ? ggml_flash_attn_ext_rows(ctx, q, k, v, mask, columns, scale, 0.0f, 0.0f)
                             : ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);  // [hd, n_head, T, B]
    ggml_prec_set_acc(out, GGML_PREC_F32);
  } else {
    // Query head h reads key/value head h / (n_head / n_head_kv): the product broadcasts the
    // key/value heads over their groups of query heads.
    ggml_tensor* scores = ggml_mul_mat(ctx, ggml_cont(ctx, k), q);  // [n_kv, T, n_head]
    ggml_prec_set_acc(scores, GGML_PREC_F32);
    scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [n_kv, hd, n_head_kv]
    ggml_tensor* kqv = ggml_mul_mat(ctx, vt, scores);                    // [hd, T, n_head]
    // The permuted product is made contiguous because the reshape below requires it; the flash
    // branches already deliver heads and width next to each other.
    out = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));            // [hd, n_head, T]
  }
  return ggml_reshape_3d(ctx, out, static_cast<int64_t>(hp.n_head) * hp.head_dim, T, B);
}

// A factor of exactly 1 adds no node, so models without such scaling keep a smaller graph.
ggml_tensor* scaled(ggml_context* ctx, ggml_tensor* t, float scale) {
  return scale != 1.0f ? ggml_scale(ctx, t, scale) : t;
}

// Steps 7 and 8: the attention residual, then the feed-forward (on the last token only with
// last_only).
ggml_tensor* finish(ggml_context* ctx, ggml_tensor* x, ggml_tensor* attn, const LayerWeights& l, const HParams& hp,
                    bool last_only) {
  if (x->ne[2] == 1) attn = ggml_reshape_2d(ctx, attn, attn->ne[0], attn->ne[1]);
  x = ggml_add(ctx, x, scaled(ctx, linear(ctx, l.wo, attn), hp.residual_scale));
  // Only the last column is kept, for example column 99 of 100. That holds only in the final
  // layer, since a following layer would need every token to fill its cache rows. The view is
  // two-dimensional, so it suits an unbatched x; the batched blocks pass false.
  if (last_only && x->ne[1] > 1) {
    x = ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1], static_cast<size_t>(x->ne[1] - 1) * x->nb[1]));
  }
  ggml_tensor* f = rms_norm(ctx, x, l.ffn_norm, hp.rms_eps);
  if (l.ffn_scale != nullptr) f = ggml_mul(ctx, f, l.ffn_scale);
  // A packed matrix yields the gate in the first half of its output and the up projection in the
  // second. ggml_swiglu applies SiLU to the first half and multiplies by the second, the order in
  // which pack_gate_up joins them. Without packing, two separate products feed the split form.
  ggml_tensor* g = l.ffn_gate_up != nullptr
                       ? ggml_swiglu(ctx, linear(ctx, l.ffn_gate_up, f))
                       : ggml_swiglu_split(ctx, linear(ctx, l.ffn_gate, f), linear(ctx, l.ffn_up, f));
  return ggml_add(ctx, x, scaled(ctx, linear(ctx, l.ffn_down, g), hp.residual_scale));
}

// Copies consecutive positions into consecutive cache rows, converting to the cache's type. The
// views that attention reads do not depend on this copy in the graph, so expanding it here, before
// attention is built, is what puts the write ahead of the read.
void write_span(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* src, ggml_tensor* cache, int64_t first_row,
                const HParams& hp) {
  const int64_t n = ggml_nelements(src);
  const size_t offset = static_cast<size_t>(first_row * row_width(hp)) * ggml_element_size(cache);
  ggml_build_forward_expand(graph, ggml_cpy(ctx, src, ggml_view_1d(ctx, cache, n, offset)));
}

// Writes to row numbers supplied at run time, so one built graph can serve successive steps. As in
// write_span, the immediate expansion orders the write before the cache is read. With several
// slots, each slot has its own column of row numbers.
void scatter_rows(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* src, ggml_tensor* cache, ggml_tensor* rows,
                  const HParams& hp, const KvCache& kv, int il, int64_t T, int64_t B) {
  ggml_tensor* dst = layer_rows(ctx, cache, hp, kv, il);
  ggml_tensor* r = B > 1 ? ggml_reshape_3d(ctx, src, row_width(hp), T, B) : ggml_reshape_2d(ctx, src, row_width(hp), T);
  ggml_build_forward_expand(graph, ggml_set_rows(ctx, dst, r, rows));
}

ggml_cgraph* new_graph(ggml_context* ctx, int nodes, const char* tag, const char* what) {
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, nodes, false);
  if (graph == nullptr) log(TRANSCRIBE_LOG_ERROR, "%s %s: ggml_new_graph_custom failed", tag, what);
  return graph;
}

// The final norm and the output matrix over h [D, n]: [vocab, n].
ggml_tensor* head(ggml_context* ctx, const Stack& s, ggml_tensor* h) {
  // Includes the final norm, so h must come straight from the last layer. last_logits, in
  // contrast, expects columns that final_norm has already treated.
  return scaled(ctx, ggml_mul_mat(ctx, s.output, rms_norm(ctx, h, s.output_norm, s.hp.rms_eps)), s.logits_scale);
}

}  // namespace

// Creates a named graph input. The shape list must hold one, two or four extents; whatever is
// neither one nor two is read as four.
ggml_tensor* input(ggml_context* ctx, ggml_type type, std::initializer_list<int64_t> ne, const char* name) {
  const int64_t* d = ne.begin();
  ggml_tensor* t = nullptr;
  switch (ne.size()) {
    case 1: t = ggml_new_tensor_1d(ctx, type, d[0]); break;
    case 2: t = ggml_new_tensor_2d(ctx, type, d[0], d[1]); break;
    default: t = ggml_new_tensor_4d(ctx, type, d[0], d[1], d[2], d[3]); break;
  }
  return named_input(t, name);
}

bool cache_ready(const KvCache& c) { return c.k != nullptr && c.v != nullptr; }

// Allocates a cache for one sequence. Only the product of a, b and c is used here;
// init_session_cache passes key/value heads, head width and layers.
bool kv_init(KvCache& cache, ggml_backend_t backend, int n_ctx, int a, int b, int c, int kv_type) {
  // Widened before multiplying, because the count can pass the range of int: 131072 positions, 8
  // heads of width 128 and 32 layers already make 2^32 elements.
  const int64_t n_elem = static_cast<int64_t>(n_ctx) * a * b * c;
  if (!init_cache(cache, backend, n_elem, kv_type, "kv_init", "kv_self_k", "kv_self_v")) return false;
  cache.n_ctx = n_ctx;
  cache.n_batch = 1;
  return true;
}

// One slot or fewer falls back to kv_init, which sets n_batch to 1. The batched graph builders
// accept such a cache for B = 1.
bool kv_init_batched(KvCache& cache, ggml_backend_t backend, int n_ctx, int a, int b, int c, int n_batch,
                     int kv_type) {
  if (n_batch <= 1) return kv_init(cache, backend, n_ctx, a, b, c, kv_type);
  const int64_t n_elem = static_cast<int64_t>(n_ctx) * a * b * c * n_batch;
  if (!init_cache(cache, backend, n_elem, kv_type, "kv_init_batched", "kv_self_k_batched", "kv_self_v_batched")) {
    return false;
  }
  cache.n_ctx = n_ctx;
  cache.n_batch = n_batch;
  return true;
}

// Releases the buffer and the context and clears the pointers and counts. n_ctx and n_batch keep
// their old values, so whether a cache exists has to be judged by its pointers.
void kv_free(KvCache& cache) {
  safe_backend_buffer_free(cache.buffer);
  cache.buffer = nullptr;
  if (cache.ctx != nullptr) ggml_free(cache.ctx);
  cache.ctx = nullptr;
  cache.k = cache.v = nullptr;
  cache.n_past = cache.n_filled = 0;
}

// Rounds the wanted length up so that slightly longer inputs get the same size: powers of two from
// 1024 up to 4096, then multiples of 4096. 3000 gives 4096 and 4097 gives 8192. The result is
// capped at maximum and can therefore be smaller than needed; a maximum of 0 or less gives 0.
int kv_ctx_size(int needed, int maximum) {
  if (maximum <= 0) return 0;
  int n = 1024;
  if (needed > 4096) {
    n = static_cast<int>((static_cast<int64_t>(needed) + 4095) / 4096 * 4096);
  } else {
    while (n < needed) n *= 2;
  }
  return std::min(n, maximum);
}

// Fills a causal mask of T_chunk rows by max_n_kv columns, where 0 lets a position be read and
// minus infinity hides it. The buffer must hold T_chunk * max_n_kv values. Impossible sizes are
// refused before anything is written.
bool prefill_mask(ggml_fp16_t* buffer, int max_n_kv, int T_chunk, int n_past) {
  if (buffer == nullptr || max_n_kv <= 0 || T_chunk <= 0 || n_past < 0 ||
      static_cast<int64_t>(max_n_kv) < static_cast<int64_t>(T_chunk) + n_past) {
    log(TRANSCRIBE_LOG_ERROR, "causal_lm prefill mask: bad geometry (max_n_kv=%d T_chunk=%d n_past=%d)", max_n_kv,
        T_chunk, n_past);
    return false;
  }
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f), hidden = ggml_fp32_to_fp16(-INFINITY);
  for (int i = 0; i < T_chunk; ++i) {
    ggml_fp16_t* row = buffer + static_cast<size_t>(i) * max_n_kv;
    // Token i of the chunk sees everything cached before it and itself. With n_past = 1 and four
    // columns, row 0 opens columns 0 and 1, and row 1 opens 0 to 2.
    for (int j = 0; j < max_n_kv; ++j) row[j] = j <= n_past + i ? open : hidden;
  }
  return true;
}

// Reads the chunk length from the environment. An unset variable gives 2048 silently; a value
// outside the range gives 2048 with a warning.
int prefill_chunk() {
  const auto text = env_string("TRANSCRIBE_PREFILL_CHUNK");
  if (!text) return kDefaultPrefillChunk;
  const long v = std::strtol(text->c_str(), nullptr, 10);
  // Text without a leading number parses as 0 and so falls outside the range, while trailing
  // characters after a number are ignored.
  if (v >= 1 && v <= kMaxPrefillChunk) return static_cast<int>(v);
  log(TRANSCRIBE_LOG_WARN, "TRANSCRIBE_PREFILL_CHUNK=%s out of range (1..%d) \xE2\x80\x94 using %d", text->c_str(),
      kMaxPrefillChunk, kDefaultPrefillChunk);
  return kDefaultPrefillChunk;
}

// One layer over a prompt that starts at position 0: it writes T rows and attends over those same
// T rows, so nothing cached earlier is seen. slot and n_slots let a single prompt fill one part of
// a batched cache.
ggml_tensor* block_prefill(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& layer,
                           const HParams& hp, const KvCache& cache, int il, int T, ggml_tensor* mask,
                           ggml_tensor* positions, bool flash, bool last_only, int slot, int n_slots) {
  Projected p = project(ctx, x, layer, hp, positions, T, 1);
  // Layers are the outer grouping and slots the inner one. Layer 2, slot 1 of 4 with 1024 rows
  // each starts at row (2 * 4 + 1) * 1024 = 9216.
  const int64_t first = (static_cast<int64_t>(il) * n_slots + slot) * cache.n_ctx;
  write_span(ctx, graph, p.k, cache.k, first, hp);
  write_span(ctx, graph, p.v, cache.v, first, hp);
  ggml_tensor* k = cache_view(ctx, cache.k, hp, T, first, 1, cache.n_ctx);
  ggml_tensor* v = cache_view(ctx, cache.v, hp, T, first, 1, cache.n_ctx);
  return finish(ctx, x, attention(ctx, p.q, k, v, mask, hp, flash), layer, hp, last_only);
}

namespace {

// block_chunk, its attention reading the cache as `read` says.
ggml_tensor* chunk_over(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& layer,
                        const HParams& hp, const KvCache& cache, int il, int T, int n_kv, ggml_tensor* mask,
                        ggml_tensor* positions, ggml_tensor* rows, bool flash, StepRead read) {
  Projected p = project(ctx, x, layer, hp, positions, T, 1);
  // The new rows go in first, so the window viewed below includes the tokens being processed,
  // which the mask lets see themselves.
  scatter_rows(ctx, graph, p.k, cache.k, rows, hp, cache, il, T, 1);
  scatter_rows(ctx, graph, p.v, cache.v, rows, hp, cache, il, T, 1);
  const int64_t first = static_cast<int64_t>(il) * cache.n_ctx;
  ggml_tensor* k = cache_view(ctx, cache.k, hp, n_kv, first, 1, cache.n_ctx);
  ggml_tensor* v = cache_view(ctx, cache.v, hp, n_kv, first, 1, cache.n_ctx);
  return finish(ctx, x, attention(ctx, p.q, k, v, mask, hp, flash, read), layer, hp, false);
}

}  // namespace

// One layer over T tokens that follow what is already cached. rows says where their keys and
// values go, positions drives the rotation, and the mask must hide the rows of the n_kv window
// that are not yet filled.
ggml_tensor* block_chunk(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& layer,
                         const HParams& hp, const KvCache& cache, int il, int T, int n_kv, ggml_tensor* mask,
                         ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  return chunk_over(ctx, graph, x, layer, hp, cache, il, T, n_kv, mask, positions, rows, flash, {});
}

ggml_tensor* block_step(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& layer,
                        const HParams& hp, const KvCache& cache, int il, int n_kv, ggml_tensor* mask,
                        ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  return block_chunk(ctx, graph, x, layer, hp, cache, il, 1, n_kv, mask, positions, rows, flash);
}

// Advances B sequences by one token each. Every slot has its own write row, position and mask, so
// the sequences may differ in length. Without flash it returns null, which build_step_batched
// turns into an empty result.
ggml_tensor* block_step_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& layer,
                                const HParams& hp, const KvCache& cache, int il, int n_kv, int B, ggml_tensor* mask,
                                ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  if (!flash) {
    log(TRANSCRIBE_LOG_ERROR, "causal_lm block_step_batched: non-flash path unsupported");
    return nullptr;
  }
  // The B tokens take the place of T for the projections and the rotation (one position each).
  Projected p = project(ctx, x, layer, hp, positions, B, 1);
  // The projections treated the B tokens as columns of one sequence. Moving them to the fourth
  // extent, with one query each, confines each token to the keys of its own slot.
  ggml_tensor* q = ggml_reshape_4d(ctx, p.q, hp.head_dim, hp.n_head, 1, B);
  scatter_rows(ctx, graph, p.k, cache.k, rows, hp, cache, il, 1, B);
  scatter_rows(ctx, graph, p.v, cache.v, rows, hp, cache, il, 1, B);
  const int64_t first = static_cast<int64_t>(il) * cache.n_batch * cache.n_ctx;
  ggml_tensor* k = cache_view(ctx, cache.k, hp, n_kv, first, B, cache.n_ctx);
  ggml_tensor* v = cache_view(ctx, cache.v, hp, n_kv, first, B, cache.n_ctx);
  ggml_tensor* attn = attention(ctx, q, k, v, mask, hp, true);  // [n_head·hd, 1, B]
  return finish(ctx, x, ggml_reshape_2d(ctx, attn, attn->ne[0], B), layer, hp, false);
}

// One layer over B prompts padded to a common length T. All slots share a single list of positions
// and one causal mask; this works because the padding comes after the real tokens, which therefore
// never see it.
ggml_tensor* block_prefill_batched(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, const LayerWeights& layer,
                                   const HParams& hp, const KvCache& cache, int il, int T, int B, ggml_tensor* mask,
                                   ggml_tensor* positions, ggml_tensor* rows, bool flash) {
  if (!flash) {
    log(TRANSCRIBE_LOG_ERROR, "causal_lm block_prefill_batched: non-flash unsupported");
    return nullptr;
  }
  Projected p = project(ctx, x, layer, hp, positions, T, B);
  scatter_rows(ctx, graph, p.k, cache.k, rows, hp, cache, il, T, B);
  scatter_rows(ctx, graph, p.v, cache.v, rows, hp, cache, il, T, B);
  const int64_t first = static_cast<int64_t>(il) * cache.n_batch * cache.n_ctx;
  ggml_tensor* k = cache_view(ctx, cache.k, hp, T, first, B, cache.n_ctx);
  ggml_tensor* v = cache_view(ctx, cache.v, hp, T, first, B, cache.n_ctx);
  return finish(ctx, x, attention(ctx, p.q, k, v, mask, hp, true), layer, hp, false);
}

// Size of the window a step attends over: the smallest power of two from 1024 that covers needed,
// capped at capacity. 5000 gives 8192, or 6000 when that is the capacity. The 64-bit counter keeps
// the doubling from overflowing.
int step_window(int needed, int capacity) {
  int64_t n = 1024;
  while (n < needed) n *= 2;
  return static_cast<int>(std::min<int64_t>(n, capacity));
}

// Greedy choice. The strict comparison keeps the lowest index among equal values, and an empty
// array gives 0.
int32_t first_max(const float* logits, size_t n) {
  size_t best = 0;
  for (size_t i = 1; i < n; ++i) {
    if (logits[i] > logits[best]) best = i;
  }
  return static_cast<int32_t>(best);
}

// Joins the prompt's leading token rows, the audio columns and the trailing token rows along the
// token extent. Each part may be absent; with audio null and n_audio 0, the two token parts simply
// meet. Null comes back only when all three are absent.
ggml_tensor* splice_audio(ggml_context* ctx, ggml_tensor* rows, ggml_tensor* audio, int prefix, int n_audio,
                          int suffix) {
  // The placeholders' own embeddings are never used: the audio columns take their place.
  ggml_tensor* x = audio;
  if (prefix > 0) {
    ggml_tensor* head_rows = ggml_view_2d(ctx, rows, rows->ne[0], prefix, rows->nb[1], 0);
    x = x != nullptr ? ggml_concat(ctx, head_rows, x, 1) : head_rows;
  }
  if (suffix > 0) {
    // The tail starts after the placeholders: with 4 leading tokens and 100 audio columns, it
    // begins at row 104.
    const size_t offset = static_cast<size_t>(prefix + n_audio) * rows->nb[1];
    ggml_tensor* tail_rows = ggml_view_2d(ctx, rows, rows->ne[0], suffix, rows->nb[1], offset);
    x = x != nullptr ? ggml_concat(ctx, x, tail_rows, 1) : tail_rows;
  }
  return x;
}

// The batched counterpart of splice_audio. Each slot has a different amount of audio, so positions
// are selected by data instead of by graph shape: keep is 0 at audio positions and 1 elsewhere,
// and audio is 0 wherever keep is 1.
ggml_tensor* blend_audio(ggml_context* ctx, ggml_tensor* rows, ggml_tensor* keep, ggml_tensor* audio) {
  return ggml_add(ctx, ggml_mul(ctx, rows, keep), audio);
}

ggml_tensor* final_norm(ggml_context* ctx, const Stack& s, ggml_tensor* x) {
  return rms_norm(ctx, x, s.output_norm, s.hp.rms_eps);
}

// Projects only the last column to the vocabulary, which spares the large output product for
// prompt tokens whose predictions nobody uses. h may already be down to one column when the
// prefill was built with last_only.
ggml_tensor* last_logits(ggml_context* ctx, const Stack& s, ggml_tensor* h) {
  if (h->ne[1] > 1) h = ggml_view_2d(ctx, h, h->ne[0], 1, h->nb[1], static_cast<size_t>(h->ne[1] - 1) * h->nb[1]);
  ggml_tensor* z = scaled(ctx, ggml_mul_mat(ctx, s.output, h), s.logits_scale);
  return ggml_reshape_1d(ctx, z, z->ne[0]);
}

// Builds the graph for a whole prompt. On failure the returned graph pointer is null, and callers
// must test that rather than the other fields, some of which may already be set. Tensors live in
// ctx and go with it.
PrefillGraph build_prefill(ggml_context* ctx, const Stack& s, const KvCache& cache, int T_prompt, int T_enc, int prefix,
                           int suffix, bool flash, bool last_only, bool name_middle, int slot, int n_slots,
                           const char* tag) {
  PrefillGraph g;
  if (!cache_ready(cache)) {
    log(TRANSCRIBE_LOG_ERROR, "%s decoder: kv_cache not initialized", tag);
    return g;
  }
  if (T_prompt > cache.n_ctx) {
    log(TRANSCRIBE_LOG_ERROR, "%s decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", tag, T_prompt, cache.n_ctx);
    return g;
  }
  g.T_prompt = T_prompt;
  g.T_enc = T_enc;
  g.prefix = prefix;
  g.suffix = suffix;
  const int64_t D = s.token_embd->ne[0];
  g.input_ids = input(ctx, GGML_TYPE_I32, {T_prompt}, "dec.input_ids");
  if (T_enc > 0) g.enc_out = input(ctx, GGML_TYPE_F32, {D, T_enc}, "dec.enc_out");
  g.positions = input(ctx, GGML_TYPE_I32, {T_prompt}, "dec.positions");
  g.attn_mask = input(ctx, GGML_TYPE_F16, {T_prompt, T_prompt}, "dec.attn_mask");
  g.graph = new_graph(ctx, kPrefillNodes, tag, "decoder");
  if (g.graph == nullptr) return g;
  g.token_emb = mark(ggml_get_rows(ctx, s.token_embd, g.input_ids), "dec.token_emb");
  ggml_tensor* x = g.audio_injected = mark(splice_audio(ctx, g.token_emb, g.enc_out, prefix, T_enc, suffix),
                                           "dec.audio_injected");
  // Scaling follows the splice, so it reaches the audio columns as well as the token embeddings.
  x = scaled(ctx, x, s.embedding_scale);
  const int n_layers = static_cast<int>(s.layers.size());
  char name[64];
  for (int il = 0; il < n_layers; ++il) {
    const bool last = il == n_layers - 1;
    x = block_prefill(ctx, g.graph, x, s.layers[static_cast<size_t>(il)], s.hp, cache, il, T_prompt, g.attn_mask,
                      g.positions, flash, last_only && last, slot, n_slots);
    std::snprintf(name, sizeof name, "dec.block.%d.out", il);
    // A one-layer model fills only block_first. With two layers the middle index is also the last
    // one, so block_middle stays null; it is set only from three layers on and only with
    // name_middle.
    if (il == 0) {
      g.block_first = mark(x, name);
    } else if (last) {
      g.block_last = mark(x, name);
    } else if (name_middle && il == n_layers / 2) {
      g.block_middle = mark(x, name);
    }
  }
  g.out_before_head = mark(final_norm(ctx, s, x), "dec.out_before_head");
  g.logits = mark(last_logits(ctx, s, g.out_before_head), "dec.logits_raw");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  // Some of these need not be ancestors of the logits: when audio fills the whole prompt, the
  // token embeddings feed nothing. Expanding them explicitly ensures they are computed and can be
  // inspected.
  for (ggml_tensor* p : {g.token_emb, g.audio_injected, g.block_first, g.block_middle, g.block_last,
                         g.out_before_head}) {
    if (p != nullptr) ggml_build_forward_expand(g.graph, p);
  }
  return g;
}

// Checks the arguments build_prefill takes on trust, then builds for the only slot of an unbatched
// cache.
PrefillGraph build_prompt_prefill(ggml_context* ctx, const Stack& stack, const KvCache& cache, int T_prompt,
                                  int n_audio, int prefix, int suffix, bool flash, bool last_only, bool name_middle,
                                  const char* tag) {
  if (ctx == nullptr || T_prompt < 1 || n_audio < 0) {
    log(TRANSCRIBE_LOG_ERROR, "%s decoder: invalid arg (T_prompt=%d, T_audio=%d)", tag, T_prompt, n_audio);
    return {};
  }
  // The three parts must cover the prompt exactly, or the token ids and the spliced columns would
  // disagree in length. The sum is taken in 64 bits so that large arguments cannot wrap into a
  // false match.
  if (prefix < 0 || suffix < 0 || int64_t{prefix} + n_audio + suffix != T_prompt) {
    log(TRANSCRIBE_LOG_ERROR, "%s decoder: prefix_len(%d) + T_audio(%d) + suffix_len(%d) != T_prompt(%d)", tag,
        prefix, n_audio, suffix, T_prompt);
    return {};
  }
  return build_prefill(ctx, stack, cache, T_prompt, n_audio, prefix, suffix, flash, last_only, name_middle, 0, 1, tag);
}

// Builds the graph for one token, to be run repeatedly by generate with new inputs. n_kv is the
// fixed window it attends over; rows not yet written are hidden through the mask. A null graph in
// the result means failure.
StepGraph build_step(ggml_context* ctx, const Stack& s, const KvCache& cache, int n_kv, bool flash, const char* tag) {
  StepGraph g;
  if (ctx == nullptr || n_kv <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "%s step: invalid arg (max_n_kv=%d)", tag, n_kv);
    return g;
  }
  if (!cache_ready(cache)) {
    log(TRANSCRIBE_LOG_ERROR, "%s step: kv_cache not initialized", tag);
    return g;
  }
  if (n_kv > cache.n_ctx) {
    log(TRANSCRIBE_LOG_ERROR, "%s step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", tag, n_kv, cache.n_ctx);
    return g;
  }
  // The token's rotary position and the cache row it is written to are separate inputs with
  // separate types: 32-bit for the rotation, 64-bit for the row scatter.
  g.n_kv = n_kv;
  g.input_id = input(ctx, GGML_TYPE_I32, {1}, "step.input_id");
  g.position = input(ctx, GGML_TYPE_I32, {1}, "step.position");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
  g.mask = input(ctx, GGML_TYPE_F16, {n_kv, 1}, "step.mask");
  g.graph = new_graph(ctx, kStepNodes, tag, "step");
  if (g.graph == nullptr) return g;
  ggml_tensor* x = scaled(ctx, ggml_get_rows(ctx, s.token_embd, g.input_id), s.embedding_scale);
  // On a host cache the step kernel reads it where it takes the shapes. Otherwise: the window
  // holds positions not yet written, and the CPU's flash attention of one query splits the
  // window's positions evenly among its threads, so those given only hidden ones wait: every layer
  // reads it through the identity row list instead (one list, computed with the graph), which
  // splits the work by query head.
  StepRead read;
  if (flash && ggml_backend_buffer_is_host(cache.buffer)) {
    read.one_query = one_query_attention_fits(s.hp.head_dim, s.hp.n_head, s.hp.n_head_kv, cache.k->type);
    if (!read.one_query) {
      read.columns = name_tensor(
          ggml_cast(ctx, ggml_arange(ctx, 0.0f, static_cast<float>(n_kv), 1.0f), GGML_TYPE_I32), "step.columns");
    }
  }
  for (size_t il = 0; il < s.layers.size(); ++il) {
    x = chunk_over(ctx, g.graph, x, s.layers[il], s.hp, cache, static_cast<int>(il), 1, n_kv, g.mask, g.position,
                   g.kv_idx, flash, read);
  }
  ggml_tensor* z = head(ctx, s, x);
  g.logits = name_tensor(ggml_reshape_1d(ctx, z, z->ne[0]), "step.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, z), "step.argmax");
  // Marked as outputs so that the allocator does not reuse their memory: argmax drives the loop,
  // and the logits may be read after a step by the dump callback.
  ggml_set_output(g.logits);
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

// Builds one graph that prefills B padded prompts together and yields the first token of each. The
// cache must have been made for exactly B slots, because its layer offsets are computed from its
// own n_batch.
BatchedPrefillGraph build_prefill_batched(ggml_context* ctx, const Stack& s, const KvCache& cache, int T_max,
                                          int T_enc_max, int B, bool flash, const char* tag) {
  BatchedPrefillGraph g;
  if (ctx == nullptr || !flash || T_max <= 0 || T_enc_max <= 0 || B <= 0 || !cache_ready(cache) ||
      T_max > cache.n_ctx || cache.n_batch != B) {
    log(TRANSCRIBE_LOG_ERROR, "%s prefill(batched): invalid arg (T_max=%d, n_batch=%d)", tag, T_max, B);
    return g;
  }
  g.T_max = T_max;
  g.T_enc_max = T_enc_max;
  g.B = B;
  const int64_t D = s.token_embd->ne[0], N = int64_t{T_max} * B;
  g.input_ids = input(ctx, GGML_TYPE_I32, {T_max, B}, "prefill.input_ids");
  g.audio_dense = input(ctx, GGML_TYPE_F32, {D, N}, "prefill.audio_dense");
  g.keep_mask = input(ctx, GGML_TYPE_F32, {1, N}, "prefill.keep_mask");
  g.positions = input(ctx, GGML_TYPE_I32, {T_max}, "prefill.positions");
  g.mask = input(ctx, GGML_TYPE_F16, {T_max, T_max}, "prefill.mask");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {T_max, B}, "prefill.kv_idx");
  g.last_idx = input(ctx, GGML_TYPE_I32, {1, B}, "prefill.last_idx");
  g.graph = new_graph(ctx, kPrefillNodes, tag, "prefill(batched)");
  // Failures past the argument checks return a fresh empty record, so no half-built tensors reach
  // the caller.
  if (g.graph == nullptr) return BatchedPrefillGraph{};
  // The slots are flattened into N = T_max * B columns for the lookup and the audio blend, then
  // separated again before the first layer.
  ggml_tensor* e = ggml_get_rows(ctx, s.token_embd, ggml_reshape_1d(ctx, g.input_ids, N));
  ggml_tensor* x = blend_audio(ctx, e, g.keep_mask, g.audio_dense);
  x = ggml_reshape_3d(ctx, scaled(ctx, x, s.embedding_scale), D, T_max, B);
  for (size_t il = 0; il < s.layers.size(); ++il) {
    x = block_prefill_batched(ctx, g.graph, x, s.layers[il], s.hp, cache, static_cast<int>(il), T_max, B, g.mask,
                              g.positions, g.kv_idx, flash);
    if (x == nullptr) return BatchedPrefillGraph{};
  }
  // Takes each slot's last real token, not the last column, which is padding in a shorter prompt.
  // The output matrix then runs over B columns instead of T_max * B.
  x = ggml_reshape_2d(ctx, ggml_get_rows(ctx, x, g.last_idx), D, B);
  g.logits = name_tensor(head(ctx, s, x), "prefill.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "prefill.argmax");
  // Only argmax is protected from reuse here; the logits are named but may be overwritten while
  // the graph runs.
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

// Fills the inputs of build_prefill_batched. Each prompt must fit in T_max, as must audio_start
// plus its audio count, since slots lie back to back in these arrays. width is the length of one
// audio column and has to equal the embedding width of the graph.
void upload_prefill_batched(const BatchedPrefillGraph& g, const std::vector<const std::vector<int32_t>*>& prompts,
                            const std::vector<const float*>& audio, const std::vector<int>& n_audio, int audio_start,
                            int width) {
  const auto T = static_cast<size_t>(g.T_max), H = static_cast<size_t>(width), B = static_cast<size_t>(g.B);
  // The defaults describe an absent slot: token 0, no audio, embeddings kept, last index 0. A null
  // prompt leaves them in place, and its slot is computed without its result being used.
  std::vector<int32_t> ids(T * B, 0), last(B, 0), positions(T);
  std::vector<float> dense(T * B * H, 0.0f), keep(T * B, 1.0f);
  std::vector<int64_t> rows(T * B);
  for (size_t t = 0; t < T; ++t) positions[t] = static_cast<int32_t>(t);
  for (size_t b = 0; b < B; ++b) {
    // Row numbers count from 0 within each slot, also for an absent one, because the scatter
    // addresses rows relative to the slot.
    for (size_t t = 0; t < T; ++t) rows[b * T + t] = static_cast<int64_t>(t);
    if (prompts[b] == nullptr) continue;
    std::copy(prompts[b]->begin(), prompts[b]->end(), &ids[b * T]);
    const auto n = static_cast<size_t>(n_audio[b]), at = b * T + static_cast<size_t>(audio_start);
    // Slot 1 with T = 100 and audio_start = 4 begins its audio at column 104. The same columns are
    // cleared in keep, so the placeholder embeddings drop out of the sum.
    std::copy(audio[b], audio[b] + n * H, &dense[at * H]);
    std::fill_n(&keep[at], n, 0.0f);
    // A prompt of 80 tokens in a batch padded to 100 predicts from index 79.
    last[b] = static_cast<int32_t>(prompts[b]->size()) - 1;
  }
  std::vector<ggml_fp16_t> mask(T * T);
  prefill_mask(mask.data(), g.T_max, g.T_max, 0);
  ggml_backend_tensor_set(g.input_ids, ids.data(), 0, ggml_nbytes(g.input_ids));
  ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, ggml_nbytes(g.audio_dense));
  ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, ggml_nbytes(g.keep_mask));
  ggml_backend_tensor_set(g.positions, positions.data(), 0, ggml_nbytes(g.positions));
  ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
  ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
  ggml_backend_tensor_set(g.last_idx, last.data(), 0, ggml_nbytes(g.last_idx));
}

// Builds the graph that advances all B sequences by one token. It needs flash attention and a
// cache of exactly B slots, and serves repeated runs by generate_batched.
BatchedStepGraph build_step_batched(ggml_context* ctx, const Stack& s, const KvCache& cache, int n_kv, int B,
                                    bool flash, const char* tag) {
  BatchedStepGraph g;
  if (ctx == nullptr || !flash || n_kv <= 0 || B <= 0 || !cache_ready(cache) || n_kv > cache.n_ctx ||
      cache.n_batch != B) {
    log(TRANSCRIBE_LOG_ERROR, "%s step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", tag, n_kv, B);
    return g;
  }
  g.n_kv = n_kv;
  g.B = B;
  g.input_ids = input(ctx, GGML_TYPE_I32, {B}, "step.input_ids");
  g.position = input(ctx, GGML_TYPE_I32, {B}, "step.position");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1, B}, "step.kv_idx");
  // Each slot has its own mask over the window, since the sequences have different lengths. The
  // extents of 1 stand for the single query and broadcast over the heads.
  g.mask = input(ctx, GGML_TYPE_F16, {n_kv, 1, 1, B}, "step.mask");
  g.graph = new_graph(ctx, kStepNodes, tag, "step(batched)");
  if (g.graph == nullptr) return BatchedStepGraph{};
  ggml_tensor* x = scaled(ctx, ggml_get_rows(ctx, s.token_embd, g.input_ids), s.embedding_scale);
  for (size_t il = 0; il < s.layers.size(); ++il) {
    x = block_step_batched(ctx, g.graph, x, s.layers[il], s.hp, cache, static_cast<int>(il), n_kv, B, g.mask,
                           g.position, g.kv_idx, flash);
    if (x == nullptr) return BatchedStepGraph{};
  }
  g.logits = name_tensor(head(ctx, s, x), "step.logits");
  g.argmax = name_tensor(ggml_argmax(ctx, g.logits), "step.argmax");
  ggml_set_output(g.argmax);
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

// Runs the step graph until eot, the token budget or the end of the window. ids must already hold
// the first token from the prefill, and it counts towards max_new. On an abort or a failed
// compute, ids keeps the tokens produced so far.
transcribe_status generate(transcribe_session& session, ggml_backend_sched_t sched, const StepGraph& g, KvCache& kv,
                           int T_prompt, int32_t eot, int max_new, std::vector<int32_t>& ids, const char* failure,
                           StepTimes* times, const std::function<void(int)>& after_step) {
  using Clock = std::chrono::steady_clock;
  StepTimes local;
  StepTimes& t = times != nullptr ? *times : local;
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(g.n_kv), ggml_fp32_to_fp16(-INFINITY));
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  int32_t pos = T_prompt;
  // With a prompt of 10 and a window of 12, rows 10 and 11 are free, so two steps run and ids
  // reaches at most three tokens. A window no larger than the prompt stops before the first step,
  // which keeps the mask fill below within bounds.
  while (ids.back() != eot && static_cast<int>(ids.size()) < max_new && pos != std::max(g.n_kv, T_prompt)) {
    if (abort_requested(session)) return TRANSCRIBE_STATUS_ABORTED;
    auto start = Clock::now();
    const int64_t row = pos;
    ggml_backend_tensor_set(g.input_id, &ids.back(), 0, sizeof(int32_t));
    ggml_backend_tensor_set(g.position, &pos, 0, sizeof pos);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    // The first step opens the whole prompt and the token's own row, places 0 to 10 for a prompt
    // of 10. Later steps add just their own place, as earlier ones stay open.
    if (pos == T_prompt) {
      std::fill(mask.begin(), mask.begin() + T_prompt + 1, open);
    } else {
      mask[static_cast<size_t>(pos)] = open;
    }
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    t.set_us += micros_since(start);
    start = Clock::now();
    const ggml_status status = ggml_backend_sched_graph_compute(sched, g.graph);
    if (status != GGML_STATUS_SUCCESS) {
      log(TRANSCRIBE_LOG_ERROR, "%s (%d)", failure, static_cast<int>(status));
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    t.compute_us += micros_since(start);
    // Called before pos advances, so the callback receives the position of the token just fed, and
    // the logits of that step are still in place.
    if (after_step) after_step(pos);
    start = Clock::now();
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    t.get_us += micros_since(start);
    ids.push_back(next);
    ++pos;
    // Counts the rows written so far. The newest token is not among them: its keys and values are
    // stored only when it is fed in the next round.
    kv.n_past = kv.n_filled = pos;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Prepares an error text that tells the user what to change and hands it to alloc_graph along with
// the graph. The batched paths pass no text.
transcribe_status alloc_prefill_graph(transcribe_session& session, const BackendSet& backends, ggml_cgraph* graph,
                                      int nodes, const char* tag, int T_prompt) {
  char message[256];
  std::snprintf(message, sizeof message,
                "%s run: prefill graph allocation failed (T_prompt=%d) \xE2\x80\x94 out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                tag, T_prompt);
  return alloc_graph(session, backends, graph, nodes, tag, message);
}

transcribe_status alloc_step_graph(transcribe_session& session, const BackendSet& backends, ggml_cgraph* graph,
                                   int nodes, const char* tag) {
  char message[256];
  std::snprintf(message, sizeof message,
                "%s step: decode graph allocation failed \xE2\x80\x94 out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                tag);
  return alloc_graph(session, backends, graph, nodes, tag, message);
}

// Runs the prefill graph and picks the first generated token. The prompt must have exactly the
// length the graph was built for, because the upload sizes come from the tensors. On failure
// neither first nor the cache counts are changed.
transcribe_status prefill_first(transcribe_session& session, const PrefillGraph& g, const std::vector<int32_t>& prompt,
                                const float* audio, KvCache& kv, const char* failure, int32_t& first) {
  const int T = static_cast<int>(prompt.size());
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, ggml_nbytes(g.input_ids));
  // A graph built without audio has no such input, and audio is then not read.
  if (g.enc_out != nullptr) ggml_backend_tensor_set(g.enc_out, audio, 0, ggml_nbytes(g.enc_out));
  ggml_backend_tensor_set(g.positions, positions_from(0, T).data(), 0, ggml_nbytes(g.positions));
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
  prefill_mask(mask.data(), T, T, 0);
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, ggml_nbytes(g.attn_mask));
  set_backend_n_threads(session.sched, session.n_threads);
  const ggml_status status = ggml_backend_sched_graph_compute(session.sched, g.graph);
  if (status != GGML_STATUS_SUCCESS) {
    log(TRANSCRIBE_LOG_ERROR, "%s (%d)", failure, static_cast<int>(status));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  kv.n_past = kv.n_filled = T;
  // The prefill graph has no argmax node, so the logits are fetched and searched here.
  std::vector<float> logits(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  first = first_max(logits.data(), logits.size());
  return TRANSCRIBE_STATUS_OK;
}

// Returns a callback for generate. The first step runs at T_prompt, which makes T_prompt + 7 the
// eighth. It keeps a reference to g and the stage pointer, so both must outlive the returned
// function.
std::function<void(int)> dump_eighth_step(const StepGraph& g, int T_prompt, bool dumping, const char* stage) {
  return [&g, T_prompt, stage, dumping](int pos) {
    if (dumping && pos == T_prompt + 7) dump_tensor("dec.logits_raw.gen8", g.logits, stage);
  };
}

// Consecutive positions, for example 5, 6, 7 for first = 5 and n = 3.
std::vector<int32_t> positions_from(int first, int n) {
  std::vector<int32_t> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = first + i;
  return v;
}

// A session may lower the model's limit but not raise it; 0 or a negative value means no wish of
// its own.
int context_limit(int session_n_ctx, int max_positions) {
  return session_n_ctx > 0 && session_n_ctx < max_positions ? session_n_ctx : max_positions;
}

// A negative index selects the wording for a single run, otherwise the utterance is named. T
// includes the audio: with T = 1540, 1500 audio tokens and a reserve of 8, the message reports 40
// prompt tokens and a need of 1548.
void log_input_too_long(const char* tag, int index, int n_audio, int T, int limit, int reserve) {
  if (index < 0) {
    log(TRANSCRIBE_LOG_ERROR,
        "%s run: input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output within the %d-token "
        "context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into segments.",
        tag, n_audio, T - n_audio, limit, T + reserve);
  } else {
    log(TRANSCRIBE_LOG_ERROR,
        "%s run_batch: utterance %d input too long \xE2\x80\x94 %d audio + %d prompt tokens leave no room for output "
        "within the %d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split "
        "it.",
        tag, index, n_audio, T - n_audio, limit, T + reserve);
  }
}

void log_output_truncated(const char* tag, size_t tokens) {
  log(TRANSCRIBE_LOG_WARN,
      "%s run: output truncated at %d tokens \xE2\x80\x94 decode reached the generation budget before "
      "end-of-stream; the transcript may be incomplete.",
      tag, static_cast<int>(tokens));
}

// Creates the unbatched cache for a session, mapping the session's type setting to the cache's
// numbering first.
transcribe_status init_session_cache(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_kv_heads, int head_dim,
                                     int n_layers, int session_kv_type, const char* tag) {
  if (kv_init(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, kv_type_for_session(session_kv_type))) {
    return TRANSCRIBE_STATUS_OK;
  }
  log(TRANSCRIBE_LOG_ERROR,
      "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) "
      "\xE2\x80\x94 out of memory.",
      tag, n_ctx, n_kv_heads, head_dim, n_layers);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

// Makes the cache ready for a new run, reusing the old allocation where it fits and replacing it
// otherwise. Head counts, layers and element type are not compared, so one cache belongs to one
// model and one type setting.
bool prepare_cache(KvCache& cache, ggml_backend_t backend, int n_ctx, int n_batch, int n_kv_heads, int head_dim,
                   int n_layers, int session_kv_type, const char* tag) {
  // An unbatched run accepts a longer cache, since the offsets follow the cache's own n_ctx: 2048
  // rows serve a request for 1024. A batched run needs the same slot count and the same length.
  const bool fits = n_batch <= 1 ? cache.n_batch <= 1 && cache.n_ctx >= n_ctx
                                 : cache.n_batch == n_batch && cache.n_ctx == n_ctx;
  if (cache.buffer != nullptr && fits) {
    // Clearing restores the state of a new cache, so nothing of the previous run remains in rows
    // that a step window may cover.
    ggml_backend_buffer_clear(cache.buffer, 0);
    cache.n_past = cache.n_filled = 0;
    return true;
  }
  kv_free(cache);
  if (kv_init_batched(cache, backend, n_ctx, n_kv_heads, head_dim, n_layers, n_batch, kv_type_for_session(session_kv_type))) {
    return true;
  }
  if (n_batch <= 1) {
    log(TRANSCRIBE_LOG_ERROR,
        "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) \xE2\x80\x94 out of "
        "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
        tag, n_ctx, n_kv_heads, head_dim, n_layers);
  } else {
    log(TRANSCRIBE_LOG_ERROR,
        "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) \xE2\x80\x94 out of memory. "
        "Lower transcribe_session_params.n_ctx or the batch size.",
        tag, n_ctx, n_batch);
  }
  return false;
}

// Turns token ids into a result with a single segment that ends with the audio; no finer
// timestamps are claimed. Only a final eos is removed, so an output cut short is decoded whole.
RunResult text_result(const Tokenizer& tokenizer, std::vector<int32_t> ids, int32_t eos, int n_samples,
                      int sample_rate) {
  if (!ids.empty() && ids.back() == eos) ids.pop_back();
  RunResult r;
  r.text = tokenizer.decode(ids.data(), static_cast<int>(ids.size()));
  r.raw_text = r.text;
  SegmentEntry seg;
  seg.text = r.text;
  // 40000 samples at 16000 per second give 2500 ms. The 64-bit product matters: in int it would
  // overflow beyond about 2.1 million samples, a little over two minutes at that rate.
  seg.t1_ms = sample_rate > 0 ? int64_t{n_samples} * 1000 / sample_rate : 0;
  r.segments.push_back(std::move(seg));
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.result_valid = true;
  return r;
}

// Stores the outcome of a single run in the session. ids must not be empty. A truncated output is
// still stored as a valid result; only the returned status and the flag tell it apart.
transcribe_status finish_text_run(transcribe_session& session, const Tokenizer& tokenizer, std::vector<int32_t> ids,
                                  int32_t eos, int n_samples, int sample_rate, const char* tag,
                                  std::chrono::steady_clock::time_point decode_start) {
  // Decided before ids is moved away and its eos removed, because a missing final eos is the only
  // sign of truncation.
  const bool truncated = ids.back() != eos;
  if (truncated) log_output_truncated(tag, ids.size());
  RunResult r = text_result(tokenizer, std::move(ids), eos, n_samples, sample_rate);
  session.decode_us = micros_since(decode_start);
  session.text = std::move(r.text);
  session.raw_text = std::move(r.raw_text);
  session.segments = std::move(r.segments);
  session.timestamp_kind = r.timestamp_kind;
  session.result_valid = true;
  session.truncated = truncated;
  return truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

// Releases the packed matrices. The layer pointers that pack_gate_up filled in are not reset, so
// those layers must not be used afterwards.
void free_packed_gate_up(PackedGateUp& holder) {
  safe_backend_buffer_free(holder.buffer);
  holder.buffer = nullptr;
  if (holder.ctx != nullptr) ggml_free(holder.ctx);
  holder.ctx = nullptr;
}

// Steps all sequences together until each one has ended. state supplies at least n entries, with
// the token to feed and the next free row of every slot. New tokens are appended to outputs, so
// whatever a caller has put there stays in front.
transcribe_status generate_batched(transcribe_session& session, ggml_backend_sched_t sched, const EncDecStepIO& step,
                                   int n, int max_n_kv, int32_t eot, int max_new, const BatchState& state,
                                   std::vector<std::vector<int32_t>>& outputs, GenerateStats* stats,
                                   std::vector<bool>* truncated) {
  const auto N = static_cast<size_t>(n);
  std::vector<int32_t> token(state.next_token.begin(), state.next_token.begin() + n);
  std::vector<int32_t> pos(state.n_past.begin(), state.n_past.begin() + n);
  std::vector<int64_t> rows(N);
  std::vector<bool> done(N);
  // A slot is finished from the start when it takes no part or when its prefill already answered
  // eot.
  for (size_t i = 0; i < N; ++i) done[i] = state.active[i] == 0 || token[i] == eot;
  outputs.resize(N);
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> mask(N * static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  for (size_t i = 0; i < N; ++i) {
    if (state.active[i] == 0 || pos[i] < 0) continue;
    // Opens the prompt and the row of the token about to be fed. Slots that take no part stay
    // fully hidden, and their results are not collected.
    const int last = std::min(pos[i], max_n_kv - 1);
    for (int j = 0; j <= last; ++j) mask[i * static_cast<size_t>(max_n_kv) + static_cast<size_t>(j)] = open;
  }
  const auto start = std::chrono::steady_clock::now();
  int32_t steps = 0;
  std::vector<int32_t> next(N);
  for (;;) {
    // Checked once per step, so a cancelled batch stops after the step in progress.
    if (abort_requested(session)) return TRANSCRIBE_STATUS_ABORTED;
    for (size_t i = 0; i < N; ++i) rows[i] = pos[i];
    ggml_backend_tensor_set(step.tokens, token.data(), 0, N * sizeof(int32_t));
    ggml_backend_tensor_set(step.positions, pos.data(), 0, N * sizeof(int32_t));
    ggml_backend_tensor_set(step.kv_rows, rows.data(), 0, N * sizeof(int64_t));
    ggml_backend_tensor_set(step.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(sched, step.graph) != GGML_STATUS_SUCCESS) {
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_get(step.next_tokens, next.data(), 0, N * sizeof(int32_t));
    ++steps;
    bool all_done = true;
    for (size_t i = 0; i < N; ++i) {
      if (state.active[i] != 0 && !done[i]) {
        // The chosen token becomes the slot's next input, and the budget below counts everything
        // in outputs, including a first token placed there by the caller.
        token[i] = next[i];
        outputs[i].push_back(next[i]);
        ++pos[i];
        // The masks of the slots lie end to end. Without the guard, a slot that has used its last
        // row would open the first place of the slot behind it, or write past the end for the last
        // slot.
        if (pos[i] < max_n_kv) mask[i * static_cast<size_t>(max_n_kv) + static_cast<size_t>(pos[i])] = open;
        done[i] = next[i] == eot || pos[i] >= max_n_kv || static_cast<int>(outputs[i].size()) >= max_new;
      }
      all_done = all_done && done[i];
    }
    if (all_done) break;
  }
  if (stats != nullptr) {
    stats->steps = steps;
    stats->elapsed_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                            .count();
  }
  if (truncated != nullptr) {
    truncated->assign(N, false);
    // Compares the last token taken over, which is the prefill's own when a slot ended there, so
    // an immediate eot does not count as truncation.
    for (size_t i = 0; i < N; ++i) (*truncated)[i] = state.active[i] != 0 && token[i] != eot;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Appends one slot to the three parallel lists. An idle slot gets token 0 at row 0, so that the
// shared graph still receives a valid id and row for it.
void BatchState::add(bool takes_part, int32_t first, size_t n_prompt) {
  active.push_back(takes_part ? 1 : 0);
  next_token.push_back(takes_part ? first : 0);
  n_past.push_back(takes_part ? static_cast<int32_t>(n_prompt) : 0);
}

// Builds, allocates and runs the batched prefill, then copies out the first token of each slot.
// The graph lives in the session's compute context, which the next stage resets; only first and
// the cache contents carry over.
transcribe_status prefill_batched(const BatchedDecoder& d, const std::vector<BatchedUtterance>& u, int T_max,
                                  int audio_start, std::vector<int32_t>& first) {
  transcribe_session& s = d.session;
  const int n = static_cast<int>(u.size());
  // Starts at 1 because build_prefill_batched refuses a maximum of 0, which a batch without audio
  // would otherwise give.
  int n_audio_max = 1;
  for (const BatchedUtterance& x : u) {
    if (x.active) n_audio_max = std::max(n_audio_max, x.n_audio);
  }
  if (reset_compute_context(s, 32) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  BatchedPrefillGraph pg =
      build_prefill_batched(s.compute_ctx, d.stack, d.cache, T_max, n_audio_max, n, d.flash, d.tag);
  if (pg.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (alloc_graph(s, d.backends, pg.graph, d.nodes, d.tag, nullptr) != TRANSCRIBE_STATUS_OK) {
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  std::vector<const std::vector<int32_t>*> prompts;
  std::vector<const float*> audio;
  std::vector<int> rows;
  for (const BatchedUtterance& x : u) {
    // A null prompt tells the upload to leave the slot at its defaults, and its audio pointer is
    // then not read.
    prompts.push_back(x.active ? x.prompt : nullptr);
    audio.push_back(x.audio);
    rows.push_back(x.active ? x.n_audio : 0);
  }
  upload_prefill_batched(pg, prompts, audio, rows, audio_start, d.width);
  set_backend_n_threads(s.sched, s.n_threads);
  if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) {
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  first.resize(static_cast<size_t>(n));
  ggml_backend_tensor_get(pg.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  return TRANSCRIBE_STATUS_OK;
}

// Continues from the cache that prefill_batched filled, with n_kv no larger than that cache. Each
// active slot's output starts with its token from first; idle slots stay empty.
transcribe_status generate_prefilled(const BatchedDecoder& d, const std::vector<BatchedUtterance>& u,
                                     const std::vector<int32_t>& first, int n_kv, int32_t eot, int max_new,
                                     std::vector<std::vector<int32_t>>& outputs, std::vector<bool>& truncated,
                                     GenerateStats& stats) {
  transcribe_session& s = d.session;
  const int n = static_cast<int>(u.size());
  if (reset_compute_context(s, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  BatchedStepGraph g = build_step_batched(s.compute_ctx, d.stack, d.cache, n_kv, n, d.flash, d.tag);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (alloc_graph(s, d.backends, g.graph, d.nodes, d.tag, nullptr) != TRANSCRIBE_STATUS_OK) {
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  BatchState state;
  outputs.assign(u.size(), {});
  for (size_t b = 0; b < u.size(); ++b) {
    // The slot continues at its own prompt length, not at the padded one. In a batch padded to
    // 100, a prompt of 80 writes its next token over padding row 80, and the mask hides the
    // remaining padding until it is overwritten too.
    state.add(u[b].active, first[b], u[b].active ? u[b].prompt->size() : 0);
    if (u[b].active) outputs[b] = {first[b]};
  }
  const EncDecStepIO io{g.input_ids, g.position, g.kv_idx, g.mask, g.argmax, g.graph};
  return generate_batched(s, s.sched, io, n, n_kv, eot, max_new, state, outputs, &stats, &truncated);
}

// Decodes a batch from prepared audio to results, adding one entry per utterance in input order.
// Utterances that were not accepted keep their slot and pass their status through. If a stage
// fails, no entries are added and the status is returned.
transcribe_status run_text_batch(const BatchedDecoder& d, const std::vector<BatchedUtterance>& u, int T_max,
                                 int audio_start, int limit, int max_new, int32_t eos, const Tokenizer& tokenizer,
                                 int sample_rate, int session_kv_type, int64_t frontend_us, int64_t encode_us) {
  transcribe_session& s = d.session;
  const auto append_empty = [&](int32_t status) {
    RunResult r;
    r.status = status;
    s.batch_results.push_back(std::move(r));
  };
  const auto accepted = std::count_if(u.begin(), u.end(), [](const BatchedUtterance& x) { return x.active; });
  // With nothing to decode the cache and the graphs are left alone; this also keeps the divisions
  // by accepted below away from zero.
  if (accepted == 0) {
    for (const BatchedUtterance& x : u) append_empty(x.status);
    return TRANSCRIBE_STATUS_OK;
  }
  const auto start = std::chrono::steady_clock::now();
  // Sized for the longest prompt plus the full budget: 300 and 256 give 556, rounded up to 1024
  // and then capped by limit. The same number serves as cache length and as step window.
  const int n_kv = step_window(T_max + max_new, limit);
  const HParams& hp = d.stack.hp;
  if (!prepare_cache(d.cache, d.backends.primary, n_kv, static_cast<int>(u.size()), hp.n_head_kv, hp.head_dim,
                     static_cast<int>(d.stack.layers.size()), session_kv_type, d.tag)) {
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  std::vector<std::vector<int32_t>> outputs;
  std::vector<bool> truncated;
  GenerateStats stats;
  std::vector<int32_t> first;
  // These tests depend on the success status being zero; whatever else comes back is returned as
  // it is.
  if (auto st = prefill_batched(d, u, T_max, audio_start, first)) return st;
  if (auto st = generate_prefilled(d, u, first, n_kv, eos, max_new, outputs, truncated, stats)) return st;
  const int64_t decode_us = micros_since(start);
  for (size_t b = 0; b < u.size(); ++b) {
    if (!u[b].active) {
      append_empty(u[b].status);
      continue;
    }
    RunResult r = text_result(tokenizer, outputs[b], eos, u[b].n_samples, sample_rate);
    if (truncated[b]) s.truncated = true;
    r.status = truncated[b] ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
    // The stages ran once for the whole batch, so each accepted utterance is charged an equal
    // share: 900 microseconds over 3 utterances count as 300 each.
    r.frontend_us = frontend_us / accepted;
    r.encode_us = encode_us / accepted;
    r.decode_us = decode_us / accepted;
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::causal_lm

namespace transcribe {

// Joins each layer's gate and up matrices into one, so that the feed-forward needs a single
// product. The tensors are described first, then allocated in one buffer, then filled. Slots are
// set before the data is there, so they are usable only once this returns true. A failed call
// leaves what it made in holder for free_packed_gate_up.
bool pack_gate_up(ggml_backend_t backend, int hidden, int intermediate,
                  const std::vector<causal_lm::GateUpEntry>& entries, causal_lm::PackedGateUp& holder,
                  const char* tag) {
  if (backend == nullptr || hidden <= 0 || intermediate <= 0 || entries.empty()) {
    log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up invalid args (hidden=%d intermediate=%d n=%zu)", tag, hidden,
        intermediate, entries.size());
    return false;
  }
  // Room for one tensor record per entry; the matrix data itself goes to the backend buffer.
  ggml_init_params p{ggml_tensor_overhead() * entries.size() + 1024, nullptr, true};
  holder.ctx = ggml_init(p);
  if (holder.ctx == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up ggml_init failed", tag);
    return false;
  }
  std::vector<ggml_tensor*> packed(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const causal_lm::GateUpEntry& e = entries[i];
    if (e.gate == nullptr || e.up == nullptr || e.slot == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu has null member", tag, i);
      return false;
    }
    // One tensor has one element type, so the two halves can only be joined when theirs agree.
    if (e.gate->type != e.up->type) {
      log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up entry %zu gate/up type mismatch (%d vs %d)", tag, i,
          static_cast<int>(e.gate->type), static_cast<int>(e.up->type));
      return false;
    }
    packed[i] = ggml_new_tensor_2d(holder.ctx, e.gate->type, hidden, static_cast<int64_t>(2) * intermediate);
    if (packed[i] == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up new_tensor_2d failed at %zu", tag, i);
      return false;
    }
    *e.slot = packed[i];
  }
  holder.buffer = ggml_backend_alloc_ctx_tensors(holder.ctx, backend);
  if (holder.buffer == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up backend buffer alloc failed", tag);
    return false;
  }
  // Marks the contents as weights, which the scheduler uses to run operations on the backend that
  // holds them.
  ggml_backend_buffer_set_usage(holder.buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  std::vector<uint8_t> staging;
  for (size_t i = 0; i < entries.size(); ++i) {
    const causal_lm::GateUpEntry& e = entries[i];
    const size_t g = ggml_nbytes(e.gate), u = ggml_nbytes(e.up), total = ggml_nbytes(packed[i]);
    // The join is a plain byte append, which works because rows are stored one after another and
    // the packed matrix only has more of them. For F16 with hidden 4 and intermediate 8, two parts
    // of 64 bytes must make 128. Parts whose sizes do not add up are refused.
    if (total != g + u) {
      log(TRANSCRIBE_LOG_ERROR, "%s: pack_gate_up size mismatch (%zu vs %zu + %zu)", tag, total, g, u);
      return false;
    }
    // The data passes through host memory because source and destination may sit on different
    // backends. One buffer, as large as the bigger half, serves both copies in turn.
    staging.resize(std::max(g, u));
    ggml_backend_tensor_get(e.gate, staging.data(), 0, g);
    // The gate must come first and the up matrix at offset g, since ggml_swiglu takes the first
    // half of the product as the gate.
    ggml_backend_tensor_set(packed[i], staging.data(), 0, g);
    ggml_backend_tensor_get(e.up, staging.data(), 0, u);
    ggml_backend_tensor_set(packed[i], staging.data(), g, u);
  }
  return true;
}

}  // namespace transcribe
