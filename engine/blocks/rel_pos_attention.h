#pragma once
// A conformer layer's self-attention with relative positions, on the CPU. As graph nodes it took a
// product of the head's width for each key and query, a position product about twice as wide as the
// keys of which the shift keeps half, the shift, the sums and the softmax, each a pass over
// T_q x T_kv floats of every head. This kernel scores a few queries at a time in cache, against only
// the positions the shift keeps, and weighs the values from there.
#include "ggml.h"

namespace transcribe {

// Whether rel_pos_attention and dot_product_attention take heads of `head_dim`: a multiple of 8, on a
// CPU with AVX2 and FMA.
bool rel_pos_attention_fits(int64_t head_dim);

// Whether rel_pos_attention takes `bias` as a positional bias of `heads` heads of `head_dim`: F32,
// contiguous, [head_dim, heads].
bool rel_pos_biases_fit(const ggml_tensor* bias, int64_t head_dim, int64_t heads);

// q [hd, T_q, H, B], the queries; bias_u and bias_v [hd, H], their two positional biases (see
// rel_pos_biases_fit); k and v [hd, T_kv, H, B]; p [hd, T_q + T_kv - 1, H, 1], the projected
// positions from T_q - 1 down to 1 - T_kv, so that query i and key j read position T_q - 1 - i + j;
// mask [T_kv, T_q] added to the scores, or null. All F32, views whose rows are contiguous. Scores
// ((q_i + u)·k_j + (q_i + v)·p_(T_q-1-i+j) + mask_ij) × scale, a softmax over the keys (a query whose
// keys the mask all hides gets zeros). Result [hd, H, T_q, B].
ggml_tensor* rel_pos_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* bias_u, ggml_tensor* bias_v,
                               ggml_tensor* k, ggml_tensor* p, ggml_tensor* v, ggml_tensor* mask, float scale);

// rel_pos_attention with the positions already turned as the kernel reads them, pt
// [T_q + T_kv - 1, hd, H, 1] with contiguous rows: positions that serve many graphs are turned once.
ggml_tensor* rel_pos_attention_turned(ggml_context* ctx, ggml_tensor* q, ggml_tensor* bias_u, ggml_tensor* bias_v,
                                      ggml_tensor* k, ggml_tensor* pt, ggml_tensor* v, ggml_tensor* mask, float scale);

// The same kernel without positions: scores (q_i·k_j + mask_ij) × scale, q [hd, T_q, H, B], the rest
// as above. Result [hd, H, T_q, B].
ggml_tensor* dot_product_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                   ggml_tensor* mask, float scale);

}  // namespace transcribe
