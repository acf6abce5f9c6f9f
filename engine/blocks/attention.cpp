#include "blocks/attention.h"

#include <cmath>

namespace transcribe {

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    bool use_flash) {
  return attend_scaled(ctx, q, k, v, mask, use_flash, 1.0f / std::sqrt(static_cast<float>(q->ne[0])));
}

ggml_tensor* attend_scaled(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                           bool use_flash, float scale) {
  const int64_t hd = q->ne[0], n_q = q->ne[1], H = q->ne[2], B = q->ne[3];
  ggml_tensor* context = nullptr;
  if (use_flash) {
    // The fused kernel reads K and V through their strides and needs only whole rows: a cache view
    // (a prefix of a longer cache, heads interleaved) is read in place rather than copied whole on
    // every step.
    if (k->nb[0] != ggml_type_size(k->type)) k = ggml_cont(ctx, k);
    if (v->nb[0] != ggml_type_size(v->type)) v = ggml_cont(ctx, v);
    context = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    ggml_prec_set_acc(context, GGML_PREC_F32);
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
    scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_k, hd, H, B]
    ggml_tensor* kqv = ggml_mul_mat(ctx, vt, scores);                     // [hd, T_q, H, B]
    context = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));       // [hd, H, T_q, B]
  }
  return ggml_reshape_3d(ctx, context, hd * H, n_q, B);
}

}  // namespace transcribe
