/*
 * Lays out the ggml graphs of the Whisper decoder; nothing is computed here, the caller has to
 * fill the input tensors and run them. The cross-cache graphs project the encoder output to keys
 * and values, which the cached decoder and step graphs read, so they must run first.
 * Self-attention works on its cache in place: a pass writes the rows of its own tokens, then reads
 * the rows up to its attention width. One builder uses no cache and takes the whole sequence.
 * Arguments a builder rejects make it return before a graph is assigned.
 */
#include "whisper/decoder.h"

#include <cmath>
#include <cstdio>

#include "blocks/query_attention.h"
#include "core/log.h"
#include "whisper/layers.h"

namespace transcribe::whisper {
namespace {

// Positions reserved per layer in the cross cache. When no capacity is set, T_enc itself is the
// spacing between layers, so the graph that writes the cache and those that read it must be built
// with the same T_enc.
int cross_capacity(const WhisperKvCache& cache, int T_enc) { return cache.n_cross_cap > 0 ? cache.n_cross_cap : T_enc; }

// Keys or values of one layer's cross cache as [hd, C, H].
ggml_tensor* cross_view(ggml_context* ctx, ggml_tensor* cache_tensor, int d_model, int n_heads, int C, int layer) {
  // The cache holds one row of d_model elements per position, with the heads side by side in it.
  // Stepping a whole row per position and hd per head reads it as split heads without a copy. With
  // d_model 384 and 6 heads, position 2 of head 1 starts 2 * 384 + 64 = 832 elements into the
  // layer.
  const size_t es = ggml_element_size(cache_tensor);
  const int64_t hd = d_model / n_heads;
  return ggml_view_3d(ctx, cache_tensor, hd, C, n_heads, static_cast<size_t>(d_model) * es, hd * es,
                      static_cast<size_t>(C) * d_model * layer * es);
}

// Keys or values of one layer's self cache as [hd, n, H].
ggml_tensor* self_view(ggml_context* ctx, ggml_tensor* cache_tensor, const WhisperKvCache& cache, int d_model,
                       int n_heads, int n, int layer) {
  const size_t es = ggml_element_size(cache_tensor);
  const int64_t hd = d_model / n_heads;
  // Layers lie n_ctx rows apart however few rows are viewed, so n sets how far attention reads and
  // must not enter the offset.
  return ggml_view_3d(ctx, cache_tensor, hd, n, n_heads, static_cast<size_t>(d_model) * es, hd * es,
                      static_cast<size_t>(layer) * cache.n_ctx * d_model * es);
}

// Only the branch is normalized; x goes on as the residual in its original form, which is why both
// x and h are needed here.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const DecoderBlock& b) {
  ggml_tensor* h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
  return residual_linear(ctx, x, linear_gelu(ctx, h, b.fc1_w, b.fc1_b), b.fc2_w, b.fc2_b);
}

// Turns the last block's output into logits, using the token embedding matrix a second time as the
// output projection. With logits_raw_only the log-softmax is left out, g.logits is not assigned
// and g.out is the raw row, so callers that accept either form should read g.out.
void head(ggml_context* ctx, const WhisperTensors& t, ggml_tensor* x, DecoderGraph& g, bool logits_raw_only,
          bool dump) {
  auto tag = [dump](ggml_tensor* tensor, const char* name) { return dump ? mark(tensor, name) : ggml_set_name(tensor, name); };
  g.out_before_head = tag(layer_norm(ctx, x, t.dec_final_norm_w, t.dec_final_norm_b), "dec.out_before_head");
  g.logits_raw = tag(ggml_mul_mat(ctx, t.token_embd, g.out_before_head), "dec.logits_raw");
  if (!logits_raw_only) g.logits = tag(ggml_log(ctx, ggml_soft_max(ctx, g.logits_raw)), "dec.logits");
  g.out = logits_raw_only ? g.logits_raw : g.logits;
  // Marked as output so the graph allocator does not reuse its memory before the caller reads it.
  ggml_set_output(g.out);
}

// Whether a one-token step reads its caches with the one-query kernel: ggml's fused kernel takes
// the window's 1,500 cross positions one at a time, a third of a step's time on eight threads.
bool reads_one_query(const WhisperKvCache& cache, const WhisperHParams& hp, int n_tokens, bool use_flash) {
  // The checks run from cheap to specific, and their order matters: the buffer is tested for null
  // before it is queried, and H before it divides. The fit is asked for the self cache's key type
  // alone, so the cross cache must have the same type, because the one answer governs both
  // attentions of a layer.
  const int H = hp.dec_n_heads;
  return n_tokens == 1 && use_flash && cache.buffer != nullptr && ggml_backend_buffer_is_host(cache.buffer) &&
         H > 0 && hp.dec_d_model % H == 0 &&
         one_query_attention_fits(hp.dec_d_model / H, H, H, cache.kv_self_k->type) &&
         cache.kv_cross_k->type == cache.kv_self_k->type;
}

// x [D, T] -> [hd, T, H]. One token's heads already lie in that order: a reshape, not a copy.
ggml_tensor* step_heads(ggml_context* ctx, ggml_tensor* x, int n_heads, bool one_query) {
  if (!one_query) return split_heads(ctx, x, n_heads);
  return ggml_reshape_3d(ctx, x, x->ne[0] / n_heads, 1, n_heads);
}

// q [hd, 1, H] over k and v [hd, n_kv, H] -> [D, 1].
ggml_tensor* attend_step(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                         bool use_flash, bool one_query) {
  if (!one_query) return attend(ctx, q, k, v, mask, use_flash);
  // The kernel takes its scale as an argument, the usual 1 / sqrt(hd): 0.125 for hd = 64. Its
  // result is flattened to [D, 1] so the output projection gets the same shape on either path.
  const int64_t hd = q->ne[0], H = q->ne[2];
  return ggml_reshape_3d(ctx, attend_one_query(ctx, q, k, v, mask, 1.0f / std::sqrt(static_cast<float>(hd))), hd * H,
                         1, 1);
}

// Lets the caller fill a plain F32 mask while attention gets F16, the type the step graph's self
// mask has from the start. Null stays null and means nothing is hidden.
ggml_tensor* f16_mask(ggml_context* ctx, ggml_tensor* mask) { return mask != nullptr ? ggml_cast(ctx, mask, GGML_TYPE_F16) : nullptr; }

}  // namespace

// Attention without a cache. A null kv_source makes it self-attention; otherwise queries come from
// x, and keys and values from kv_source. The key projection has no bias, as in the cached
// builders.
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kv_source, ggml_tensor* mask, ggml_tensor* q_w,
                       ggml_tensor* q_b, ggml_tensor* k_w, ggml_tensor* v_w, ggml_tensor* v_b, ggml_tensor* out_w,
                       ggml_tensor* out_b, int n_heads, int d_model, bool use_flash) {
  (void)d_model;
  ggml_tensor* src = kv_source != nullptr ? kv_source : x;
  ggml_tensor* q = split_heads(ctx, linear(ctx, x, q_w, q_b), n_heads);
  ggml_tensor* k = split_heads(ctx, linear(ctx, src, k_w, nullptr), n_heads);
  ggml_tensor* v = split_heads(ctx, linear(ctx, src, v_w, v_b), n_heads);
  return linear(ctx, attend(ctx, q, k, v, mask, use_flash), out_w, out_b);
}

// Projects queries only, since keys and values were written beforehand by the cross-cache graph. r
// is the residual and x its normalized form. The views span the whole capacity C, so cross_mask
// has to hide the positions past T_enc whenever T_enc is smaller; the builders create that mask in
// just this case.
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* r, ggml_tensor* x, const WhisperKvCache& cache,
                             ggml_tensor* cross_mask,
                             ggml_tensor* q_w, ggml_tensor* q_b, ggml_tensor* out_w, ggml_tensor* out_b, int n_heads,
                             int d_model, int layer, int T_enc, bool use_flash, bool one_query) {
  const int C = cross_capacity(cache, T_enc);
  ggml_tensor* q = step_heads(ctx, linear(ctx, x, q_w, q_b), n_heads, one_query);
  ggml_tensor* k = cross_view(ctx, cache.kv_cross_k, d_model, n_heads, C, layer);
  ggml_tensor* v = cross_view(ctx, cache.kv_cross_v, d_model, n_heads, C, layer);
  return residual_linear(ctx, r, attend_step(ctx, q, k, v, cross_mask, use_flash, one_query), out_w, out_b);
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp,
                                  const WhisperKvCache& cache, ggml_tensor* encoder_out, int T_enc) {
  CrossKvGraph g;
  if (ctx == nullptr || encoder_out == nullptr || T_enc <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: invalid arg (ctx=%p, encoder_out=%p, T_enc=%d)",
        static_cast<void*>(ctx), static_cast<void*>(encoder_out), T_enc);
    return g;
  }
  const int D = hp.dec_d_model;
  const int C = cross_capacity(cache, T_enc);
  // Both limits are needed: the first keeps a layer's rows from running into the next layer, the
  // second keeps the view below inside the encoder output.
  if (T_enc > C || encoder_out->ne[1] < T_enc) {
    log(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: T_enc=%d exceeds the cross cache (%d positions)", T_enc, C);
    return g;
  }
  // Takes the first T_enc rows of a longer output without copying. It is a view of the encoder's
  // tensor, not a graph input, so that tensor must still hold its data when this graph runs.
  g.encoder_out = ggml_view_2d(ctx, encoder_out, D, T_enc, encoder_out->nb[1], 0);
  ggml_set_name(g.encoder_out, "dec.encoder_out");
  g.graph = ggml_new_graph_custom(ctx, kCrossKvGraphNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "whisper cross_kv: ggml_new_graph_custom failed");
    return g;
  }
  const size_t es = ggml_element_size(cache.kv_cross_k);
  for (int i = 0; i < hp.dec_n_layers; ++i) {
    const DecoderBlock& b = t.dec_blocks[static_cast<size_t>(i)];
    ggml_tensor* k = linear(ctx, g.encoder_out, b.cross_k_w, nullptr);
    ggml_tensor* v = linear(ctx, g.encoder_out, b.cross_v_w, b.cross_v_b);
    // Spaced by capacity, not by T_enc. With D = 384, C = 1500 and T_enc = 1000, layer 1 starts at
    // element 576000, and each layer fills 384000 elements; the rest keeps its old contents, which
    // the readers mask.
    const size_t offset = static_cast<size_t>(i) * D * C * es;
    ggml_tensor* k_dst = ggml_view_1d(ctx, cache.kv_cross_k, static_cast<int64_t>(D) * T_enc, offset);
    ggml_tensor* v_dst = ggml_view_1d(ctx, cache.kv_cross_v, static_cast<int64_t>(D) * T_enc, offset);
    // No later node uses the copies, so each must be added to the graph explicitly or it would not
    // run.
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, k_dst));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, v_dst));
  }
  return g;
}

// Runs n_tokens new tokens that follow n_past cached ones, for a prompt or a single step. The
// position n_past is built into the cache offsets, so the graph fits just that position and has to
// be rebuilt for the next.
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp,
                                    const WhisperKvCache& cache, int n_tokens, int n_past, int T_enc, int pad,
                                    bool logits_raw_only, bool use_flash) {
  DecoderGraph g;
  if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
        static_cast<void*>(ctx), n_tokens, T_enc);
    return g;
  }
  if (n_past < 0 || cache.kv_self_k == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)",
        static_cast<void*>(ctx), n_tokens, T_enc);
    return g;
  }
  const int n_kv = n_past + n_tokens;
  if (n_kv > cache.n_ctx) {
    log(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds n_ctx=%d", n_kv, cache.n_ctx);
    return g;
  }
  // Past positions index the position table, so they must stay inside it.
  if (n_kv > hp.max_target_positions) {
    log(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: n_kv=%d exceeds max_target_positions=%d", n_kv,
        hp.max_target_positions);
    return g;
  }
  const int C = cross_capacity(cache, T_enc);
  if (T_enc > C) {
    log(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: T_enc=%d exceeds the cross cache (%d positions)", T_enc, C);
    return g;
  }
  // Rows that attention reads, rounded up to a multiple of pad so that neighbouring steps share a
  // shape. 37 rows with pad 32 give (37 + 31) / 32 * 32 = 64; the cap keeps the view inside the
  // cache. A pad below 2 leaves the exact count.
  int A = n_kv;
  if (pad >= 2) {
    A = (n_kv + pad - 1) / pad * pad;
    if (A < pad) A = pad;
    if (A > cache.n_ctx) A = cache.n_ctx;
  }
  g.n_attn = A;
  // Only a pass that starts at position 0 marks its tensors; later ones just name them.
  const bool dump = n_past == 0;
  auto tag = [dump](ggml_tensor* tensor, const char* name) { return dump ? mark(tensor, name) : ggml_set_name(tensor, name); };
  const int D = hp.dec_d_model, H = hp.dec_n_heads;

  g.token_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens);
  ggml_set_name(g.token_ids, "dec.token_ids");
  ggml_set_input(g.token_ids);
  g.pos_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens);
  ggml_set_name(g.pos_ids, "dec.pos_ids");
  ggml_set_input(g.pos_ids);
  ggml_tensor* causal = nullptr;
  // One token reading exactly the filled rows may see them all and needs no mask. Several tokens
  // must not see later ones, and padding exposes rows not yet written. With n_past 4, one token
  // and A = 32, rows 5 to 31 have to be hidden. The caller fills the mask, with g.n_attn as its
  // width.
  if (n_tokens > 1 || n_kv < A) {
    g.causal_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, A, n_tokens);
    ggml_set_name(g.causal_mask, "dec.causal_mask");
    ggml_set_input(g.causal_mask);
    causal = f16_mask(ctx, g.causal_mask);
  }
  ggml_tensor* cross = nullptr;
  // At full capacity each cross position is real, so the mask and its cost are left out.
  if (T_enc < C) {
    g.cross_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, C, n_tokens);
    ggml_set_name(g.cross_mask, "dec.cross_mask");
    ggml_set_input(g.cross_mask);
    cross = f16_mask(ctx, g.cross_mask);
  }

  g.token_emb = tag(ggml_get_rows(ctx, t.token_embd, g.token_ids), "dec.token_emb");
  g.pos_emb = tag(ggml_get_rows(ctx, t.dec_pos_emb, g.pos_ids), "dec.pos_emb");
  ggml_tensor* x = tag(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");

  g.graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "whisper decoder_kv: ggml_new_graph_custom failed");
    return g;
  }
  const size_t es = ggml_element_size(cache.kv_self_k);
  const bool one_query = reads_one_query(cache, hp, n_tokens, use_flash);
  for (int i = 0; i < hp.dec_n_layers; ++i) {
    const DecoderBlock& b = t.dec_blocks[static_cast<size_t>(i)];
    ggml_tensor* h = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor* q = step_heads(ctx, linear(ctx, h, b.self_q_w, b.self_q_b), H, one_query);
    ggml_tensor* k = linear(ctx, h, b.self_k_w, nullptr);
    ggml_tensor* v = linear(ctx, h, b.self_v_w, b.self_v_b);
    // First row of the new tokens: layer 2 with n_ctx 448 and n_past 10 starts at row 2 * 448 + 10
    // = 906.
    const size_t offset = (static_cast<size_t>(i) * cache.n_ctx + n_past) * D * es;
    const int64_t n_elem = static_cast<int64_t>(D) * n_tokens;
    // Both copies enter the graph before the attention that reads these rows. ggml sees no
    // dependency between a copy into the cache and another view of it, so this order alone makes
    // the new tokens visible to their own pass.
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.kv_self_k, n_elem, offset)));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.kv_self_v, n_elem, offset)));
    // Starts at row 0 of the layer, so it covers the past rows, the ones just copied and the
    // padding.
    ggml_tensor* K = self_view(ctx, cache.kv_self_k, cache, D, H, A, i);
    ggml_tensor* V = self_view(ctx, cache.kv_self_v, cache, D, H, A, i);
    x = residual_linear(ctx, x, attend_step(ctx, q, K, V, causal, use_flash, one_query), b.self_out_w, b.self_out_b);

    h = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    x = cross_attention(ctx, x, h, cache, cross, b.cross_q_w, b.cross_q_b, b.cross_out_w, b.cross_out_b, H, D, i, T_enc,
                        use_flash, one_query);
    x = feed_forward(ctx, x, b);
    char name[64];
    std::snprintf(name, sizeof name, "dec.block.%d.out", i);
    g.block_outputs.push_back(tag(x, name));
  }
  head(ctx, t, x, g, logits_raw_only, dump);
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

// One-token step that can be run again at another position without a rebuild. Where the other
// cached builder fixes n_past in its offsets, here the position arrives through the inputs pos_id
// and kv_idx, and the views always span max_n_kv rows. Before each run the caller sets the token,
// its position, its cache row and the mask.
StepGraph build_step_graph(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp,
                           const WhisperKvCache& cache, int max_n_kv, int T_enc, bool use_flash) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0 || cache.kv_self_k == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "whisper step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return g;
  }
  if (max_n_kv > cache.n_ctx) {
    log(TRANSCRIBE_LOG_ERROR, "whisper step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  const int C = cross_capacity(cache, T_enc);
  if (T_enc > C) {
    log(TRANSCRIBE_LOG_ERROR, "whisper step: T_enc=%d exceeds the cross cache (%d positions)", T_enc, C);
    return g;
  }
  const int D = hp.dec_d_model, H = hp.dec_n_heads;
  g.max_n_kv = max_n_kv;
  g.token_id = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  ggml_set_name(g.token_id, "step.token_id");
  ggml_set_input(g.token_id);
  g.pos_id = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1);
  ggml_set_name(g.pos_id, "step.pos_id");
  ggml_set_input(g.pos_id);
  g.kv_idx = ggml_new_tensor_1d(ctx, GGML_TYPE_I64, 1);
  ggml_set_name(g.kv_idx, "step.kv_idx");
  ggml_set_input(g.kv_idx);
  // Needed at each step, because the views have a fixed width: at position 5 with max_n_kv 64,
  // rows 6 to 63 hold nothing of this sequence yet. Created as F16, so it needs no cast.
  g.mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, max_n_kv, 1);
  ggml_set_name(g.mask, "step.mask");
  ggml_set_input(g.mask);
  ggml_tensor* cross = nullptr;
  if (T_enc < C) {
    g.cross_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, C, 1);
    ggml_set_name(g.cross_mask, "step.cross_mask");
    ggml_set_input(g.cross_mask);
    cross = f16_mask(ctx, g.cross_mask);
  }
  g.graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "whisper step: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* x = ggml_add(ctx, ggml_get_rows(ctx, t.token_embd, g.token_id), ggml_get_rows(ctx, t.dec_pos_emb, g.pos_id));
  const size_t es = ggml_element_size(cache.kv_self_k);
  const bool one_query = reads_one_query(cache, hp, 1, use_flash);
  for (int i = 0; i < hp.dec_n_layers; ++i) {
    const DecoderBlock& b = t.dec_blocks[static_cast<size_t>(i)];
    ggml_tensor* h = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor* q = step_heads(ctx, linear(ctx, h, b.self_q_w, b.self_q_b), H, one_query);
    ggml_tensor* k = linear(ctx, h, b.self_k_w, nullptr);
    ggml_tensor* v = linear(ctx, h, b.self_v_w, b.self_v_b);
    const size_t offset = static_cast<size_t>(i) * cache.n_ctx * D * es;
    // The destination is the layer's whole block of n_ctx rows, so kv_idx counts from the layer's
    // start and not from the start of the cache.
    ggml_tensor* k_rows = ggml_view_2d(ctx, cache.kv_self_k, D, cache.n_ctx, D * es, offset);
    ggml_tensor* v_rows = ggml_view_2d(ctx, cache.kv_self_v, D, cache.n_ctx, D * es, offset);
    // As with the copies in the other cached builder, the write has to enter the graph ahead of
    // the reading attention, which has no edge to it.
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, k_rows, k, g.kv_idx));
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, v_rows, v, g.kv_idx));
    ggml_tensor* K = self_view(ctx, cache.kv_self_k, cache, D, H, max_n_kv, i);
    ggml_tensor* V = self_view(ctx, cache.kv_self_v, cache, D, H, max_n_kv, i);
    x = residual_linear(ctx, x, attend_step(ctx, q, K, V, g.mask, use_flash, one_query), b.self_out_w, b.self_out_b);

    h = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    x = cross_attention(ctx, x, h, cache, cross, b.cross_q_w, b.cross_q_b, b.cross_out_w, b.cross_out_b, H, D, i, T_enc,
                        use_flash, one_query);
    x = feed_forward(ctx, x, b);
  }
  ggml_tensor* h = layer_norm(ctx, x, t.dec_final_norm_w, t.dec_final_norm_b);
  // Raw logits only: a step offers no log-softmax, so a caller wanting probabilities must
  // normalize.
  g.logits_raw = ggml_mul_mat(ctx, t.token_embd, h);
  ggml_set_name(g.logits_raw, "step.logits_raw");
  ggml_set_output(g.logits_raw);
  ggml_build_forward_expand(g.graph, g.logits_raw);
  return g;
}

// Recomputes the whole sequence from token ids and encoder output, touching no cache. Its tensors
// are all marked and it always ends in log-softmax, with the raw logits kept beside it.
DecoderGraph build_decoder_graph(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp, int seq_len,
                                 int T_enc, bool use_flash) {
  DecoderGraph g;
  if (ctx == nullptr || seq_len <= 0 || T_enc <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "whisper decoder: invalid arg (ctx=%p, seq_len=%d, T_enc=%d)", static_cast<void*>(ctx),
        seq_len, T_enc);
    return g;
  }
  if (seq_len > hp.max_target_positions) {
    log(TRANSCRIBE_LOG_ERROR, "whisper decoder: seq_len=%d exceeds max_target_positions=%d", seq_len,
        hp.max_target_positions);
    return g;
  }
  const int D = hp.dec_d_model, H = hp.dec_n_heads;
  g.token_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, seq_len);
  ggml_set_name(g.token_ids, "dec.token_ids");
  ggml_set_input(g.token_ids);
  g.encoder_out = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T_enc);
  ggml_set_name(g.encoder_out, "dec.encoder_out");
  ggml_set_input(g.encoder_out);
  ggml_tensor* causal = nullptr;
  // A single token has no later one to hide. Cross-attention gets no mask at all here, since the
  // encoder input is exactly T_enc long.
  if (seq_len >= 2) {
    g.causal_mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, seq_len, seq_len);
    ggml_set_name(g.causal_mask, "dec.causal_mask");
    ggml_set_input(g.causal_mask);
    causal = f16_mask(ctx, g.causal_mask);
  }
  g.token_emb = mark(ggml_get_rows(ctx, t.token_embd, g.token_ids), "dec.token_emb");
  ggml_tensor* p = t.dec_pos_emb;
  // Positions are always 0..seq_len-1, so the first rows of the table serve directly, without an
  // input of position ids.
  if (seq_len != hp.max_target_positions) p = ggml_view_2d(ctx, p, D, seq_len, p->nb[1], 0);
  g.pos_emb = mark(p, "dec.pos_emb");
  ggml_tensor* x = mark(ggml_add(ctx, g.token_emb, g.pos_emb), "dec.embed_sum");
  for (int i = 0; i < hp.dec_n_layers; ++i) {
    const DecoderBlock& b = t.dec_blocks[static_cast<size_t>(i)];
    ggml_tensor* h = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    x = ggml_add(ctx, x, attention(ctx, h, nullptr, causal, b.self_q_w, b.self_q_b, b.self_k_w, b.self_v_w, b.self_v_b,
                                   b.self_out_w, b.self_out_b, H, D, use_flash));
    h = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    x = ggml_add(ctx, x, attention(ctx, h, g.encoder_out, nullptr, b.cross_q_w, b.cross_q_b, b.cross_k_w, b.cross_v_w,
                                   b.cross_v_b, b.cross_out_w, b.cross_out_b, H, D, use_flash));
    x = feed_forward(ctx, x, b);
    char name[64];
    std::snprintf(name, sizeof name, "dec.block.%d.out", i);
    g.block_outputs.push_back(mark(x, name));
  }
  head(ctx, t, x, g, false, true);
  g.graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "whisper decoder: ggml_new_graph_custom failed");
    return g;
  }
  // One expansion from the output reaches each node, because without cache writes nothing lies off
  // that path. This is why the graph can be created after the layers.
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}


// Fills the cross cache for B sequences at once. Unlike the single version, T_enc must equal the
// capacity and B the cache's batch size, so there is no unused tail between sequences. A rejected
// argument returns without a log line.
CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp,
                                          const WhisperKvCache& cache, int T_enc, int B) {
  CrossKvGraph g;
  if (ctx == nullptr || T_enc < 1 || B < 2 || cache.kv_cross_k == nullptr || T_enc != cache.n_cross_cap ||
      B != cache.n_batch) {
    return g;
  }
  const int D = hp.dec_d_model;
  g.encoder_out = named_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T_enc, B), "dec.encoder_out");
  g.graph = ggml_new_graph_custom(ctx, kDecoderGraphNodes, false);
  // A fresh struct, so the input tensor created above is not handed out without a graph.
  if (g.graph == nullptr) return CrossKvGraph{};
  const size_t es = ggml_element_size(cache.kv_cross_k);
  const size_t row = static_cast<size_t>(D) * es, sequence = row * T_enc;
  for (int i = 0; i < hp.dec_n_layers; ++i) {
    const DecoderBlock& b = t.dec_blocks[static_cast<size_t>(i)];
    // Order in memory is layer, then sequence, then position. With D = 384, T_enc = 1500 and B =
    // 4, a sequence takes 576000 elements and a layer 2304000.
    const size_t offset = static_cast<size_t>(i) * sequence * B;
    ggml_tensor* k_dst = ggml_view_3d(ctx, cache.kv_cross_k, D, T_enc, B, row, sequence, offset);
    ggml_tensor* v_dst = ggml_view_3d(ctx, cache.kv_cross_v, D, T_enc, B, row, sequence, offset);
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, linear(ctx, g.encoder_out, b.cross_k_w, nullptr), k_dst));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, linear(ctx, g.encoder_out, b.cross_v_w, b.cross_v_b), v_dst));
  }
  return g;
}

// Advances B sequences by one token each in a single pass. Token, position, cache row and masks
// are given per sequence, so the sequences may stand at different lengths. Flash attention is
// required, and T_enc and B must match the cache exactly because they set its strides.
StepGraphBatched build_step_graph_batched(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp,
                                          const WhisperKvCache& cache, int max_n_kv, int T_enc, int B,
                                          bool use_flash) {
  StepGraphBatched g;
  if (!use_flash) {
    log(TRANSCRIBE_LOG_ERROR, "whisper step(batched): requires flash path");
    return g;
  }
  if (ctx == nullptr || max_n_kv < 1 || T_enc < 1 || B < 2 || cache.kv_self_k == nullptr ||
      max_n_kv > cache.n_ctx || T_enc != cache.n_cross_cap || B != cache.n_batch) {
    return g;
  }
  const int D = hp.dec_d_model, H = hp.dec_n_heads;
  const int64_t hd = D / H;
  g.max_n_kv = max_n_kv;
  g.B = B;
  g.token_ids = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.token_ids");
  g.pos_ids = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, B), "step.pos_ids");
  g.kv_idx = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, B), "step.kv_idx");
  // The 1 in the third dimension spreads a mask over all heads, and the last gives each sequence
  // its own. The cross mask is always an input here: T_enc is a common width, and just the mask
  // can hide a different tail per sequence.
  g.self_mask = named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, B), "step.self_mask");
  g.cross_mask = named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, T_enc, 1, 1, B), "step.cross_mask");
  g.graph = ggml_new_graph_custom(ctx, 2 * kDecoderGraphNodes, false);
  if (g.graph == nullptr) return StepGraphBatched{};

  const size_t es = ggml_element_size(cache.kv_self_k);
  const size_t row = static_cast<size_t>(D) * es, self_sequence = row * cache.n_ctx, cross_sequence = row * T_enc;
  // [D, B] as [hd, 1, H, B]: one query per sequence.
  auto queries = [&](ggml_tensor* x) { return ggml_reshape_4d(ctx, x, hd, 1, H, B); };
  // With one token per sequence, x is [D, B]. Norms, projections and the feed-forward part treat
  // the sequences like B separate tokens; only attention needs them apart.
  ggml_tensor* x =
      ggml_add(ctx, ggml_get_rows(ctx, t.token_embd, g.token_ids), ggml_get_rows(ctx, t.dec_pos_emb, g.pos_ids));
  for (int i = 0; i < hp.dec_n_layers; ++i) {
    const DecoderBlock& b = t.dec_blocks[static_cast<size_t>(i)];
    ggml_tensor* h = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor* q = queries(linear(ctx, h, b.self_q_w, b.self_q_b));
    const size_t self_offset = static_cast<size_t>(i) * self_sequence * B;
    const struct {
      ggml_tensor* rows;
      ggml_tensor* cache;
    } parts[] = {{linear(ctx, h, b.self_k_w, nullptr), cache.kv_self_k},
                 {linear(ctx, h, b.self_v_w, b.self_v_b), cache.kv_self_v}};
    for (const auto& p : parts) {
      ggml_tensor* dst = ggml_view_3d(ctx, p.cache, D, cache.n_ctx, B, row, self_sequence, self_offset);
      // Reshaped to [D, 1, B], the rows become one per sequence, and kv_idx picks the target row
      // inside that sequence's own block. The write is added ahead of the attention below that
      // reads it.
      ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, dst, ggml_reshape_3d(ctx, p.rows, D, 1, B), g.kv_idx));
    }
    // The single-sequence strides plus a fourth that jumps a whole sequence of n_ctx rows,
    // although just max_n_kv of them are read.
    ggml_tensor* K = ggml_view_4d(ctx, cache.kv_self_k, hd, max_n_kv, H, B, row, hd * es, self_sequence, self_offset);
    ggml_tensor* V = ggml_view_4d(ctx, cache.kv_self_v, hd, max_n_kv, H, B, row, hd * es, self_sequence, self_offset);
    // Back to [D, B], so that the result can be added to x.
    ggml_tensor* a = ggml_reshape_2d(ctx, attend(ctx, q, K, V, g.self_mask, true), D, B);
    x = ggml_add(ctx, x, linear(ctx, a, b.self_out_w, b.self_out_b));

    h = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    q = queries(linear(ctx, h, b.cross_q_w, b.cross_q_b));
    const size_t cross_offset = static_cast<size_t>(i) * cross_sequence * B;
    // Same layout as the self cache, but with T_enc rows per sequence, which is why the cross
    // offset and stride are computed apart from the self ones.
    K = ggml_view_4d(ctx, cache.kv_cross_k, hd, T_enc, H, B, row, hd * es, cross_sequence, cross_offset);
    V = ggml_view_4d(ctx, cache.kv_cross_v, hd, T_enc, H, B, row, hd * es, cross_sequence, cross_offset);
    a = ggml_reshape_2d(ctx, attend(ctx, q, K, V, g.cross_mask, true), D, B);
    x = ggml_add(ctx, x, linear(ctx, a, b.cross_out_w, b.cross_out_b));
    x = feed_forward(ctx, x, b);
  }
  ggml_tensor* h = layer_norm(ctx, x, t.dec_final_norm_w, t.dec_final_norm_b);
  // One column of raw logits per sequence, in the order of token_ids.
  g.logits_raw = ggml_mul_mat(ctx, t.token_embd, h);
  ggml_set_name(g.logits_raw, "step.logits_raw_b");
  ggml_set_output(g.logits_raw);
  ggml_build_forward_expand(g.graph, g.logits_raw);
  return g;
}

}  // namespace transcribe::whisper
