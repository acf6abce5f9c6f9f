#include "whisper/layers.h"

#include <cmath>

#include "runtime/dump.h"

namespace transcribe::whisper {

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  x = ggml_norm(ctx, x, kLayerNormEps);
  if (w != nullptr) x = ggml_mul(ctx, x, w);
  if (b != nullptr) x = ggml_add(ctx, x, b);
  return x;
}

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding) {
  ggml_tensor* patches = ggml_im2col(ctx, kernel, x, stride, 0, padding, 0, 1, 0, false, GGML_TYPE_F32);
  patches = ggml_reshape_2d(ctx, patches, patches->ne[0], patches->ne[1] * patches->ne[2]);
  ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
  return ggml_mul_mat(ctx, k2, patches);
}

ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int n_heads) {
  const int64_t hd = x->ne[0] / n_heads;
  ggml_tensor* r = ggml_reshape_3d(ctx, x, hd, n_heads, x->ne[1]);
  return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
}

ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    bool use_flash) {
  const int64_t hd = q->ne[0], n_q = q->ne[1], H = q->ne[2];
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ggml_tensor* context = nullptr;
  if (use_flash) {
    if (!ggml_is_contiguous(k)) k = ggml_cont(ctx, k);
    if (!ggml_is_contiguous(v)) v = ggml_cont(ctx, v);
    context = ggml_flash_attn_ext(ctx, q, k, v, mask, scale, 0.0f, 0.0f);
    ggml_prec_set_acc(context, GGML_PREC_F32);
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H]
    scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_k, hd, H]
    ggml_tensor* kqv = ggml_mul_mat(ctx, vt, scores);                     // [hd, T_q, H]
    context = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));       // [hd, H, T_q]
  }
  return ggml_reshape_2d(ctx, context, hd * H, n_q);
}

ggml_tensor* mark(ggml_tensor* t, const char* name) {
  name_tensor(t, name);
  dump_mark_output(t);
  return t;
}

}  // namespace transcribe::whisper
