#include "blocks/granite_conformer.h"

#include <cmath>

#include "blocks/conformer.h"
#include "core/log.h"

namespace transcribe::granite_conformer {

ggml_tensor* shaw_block_attn(ggml_context* ctx, ggml_tensor* x, ggml_tensor* zero_pad, ggml_tensor* rel_index,
                             ggml_tensor* block_mask, const ShawAttnWeights& w, int n_heads, int dh, float eps,
                             int block, int n_blocks, int T_enc) {
  const int64_t B = x->ne[2];
  const int64_t T_pad = static_cast<int64_t>(block) * n_blocks;
  // A sequence longer than its blocks, or one that is not the length named, cannot be viewed as
  // the blocks below.
  if (block < 1 || n_blocks < 1 || x->ne[1] != T_enc || T_enc > T_pad) {
    log(TRANSCRIBE_LOG_ERROR, "granite_conformer::shaw_block_attn: T_enc (%d) does not fit %d blocks of %d", T_enc,
        n_blocks, block);
    return nullptr;
  }
  ggml_tensor* y = layer_norm(ctx, x, w.norm_w, w.norm_b, eps);
  if (T_enc < T_pad) {
    if (zero_pad == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "granite_conformer::shaw_block_attn: zero_pad is null but T_pad > T_enc");
      return nullptr;
    }
    y = ggml_concat(ctx, y, zero_pad, 1);
  }
  const int64_t h = static_cast<int64_t>(n_heads) * dh, NB = n_blocks * B;
  ggml_tensor* q = ggml_mul_mat(ctx, w.wq, y);
  ggml_tensor* kv = ggml_mul_mat(ctx, w.wkv, y);
  ggml_tensor* k = ggml_cont(ctx, ggml_view_3d(ctx, kv, h, T_pad, B, kv->nb[1], kv->nb[2], 0));
  ggml_tensor* v = ggml_cont(ctx, ggml_view_3d(ctx, kv, h, T_pad, B, kv->nb[1], kv->nb[2], h * kv->nb[0]));
  // [dh, heads, frame within the block, block]
  q = ggml_reshape_4d(ctx, q, dh, n_heads, block, NB);
  k = ggml_reshape_4d(ctx, k, dh, n_heads, block, NB);
  v = ggml_reshape_4d(ctx, v, dh, n_heads, block, NB);
  ggml_tensor* qh = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [dh, query, heads, block]
  ggml_tensor* kh = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));
  // Embedding of each (query i, key j), [dh, j, i]; against q [dh, heads, i, block] every query
  // meets its own row of the table: [j, heads, i, block].
  ggml_tensor* rel = ggml_get_rows(ctx, w.rel_pos_emb, rel_index);
  rel = ggml_reshape_3d(ctx, rel, dh, block, block);
  ggml_tensor* pos = ggml_mul_mat(ctx, rel, q);
  pos = ggml_permute(ctx, pos, 0, 2, 1, 3);                      // [j, i, heads, block]
  ggml_tensor* scores = ggml_add(ctx, ggml_mul_mat(ctx, kh, qh), pos);  // [j, i, heads, block]
  scores = ggml_scale(ctx, scores, 1.0f / std::sqrt(static_cast<float>(dh)));
  scores = ggml_soft_max(ctx, ggml_add(ctx, scores, block_mask));
  ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [key, dh, heads, block]
  ggml_tensor* out = ggml_mul_mat(ctx, vt, scores);                   // [dh, query, heads, block]
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));           // [dh, heads, query, block]
  out = ggml_reshape_3d(ctx, out, h, T_pad, B);
  if (T_enc < T_pad) out = ggml_cont(ctx, ggml_view_3d(ctx, out, h, T_enc, B, out->nb[1], out->nb[2], 0));
  out = ggml_mul_mat(ctx, w.wo, out);
  return w.bo != nullptr ? ggml_add(ctx, out, w.bo) : out;
}

}  // namespace transcribe::granite_conformer
