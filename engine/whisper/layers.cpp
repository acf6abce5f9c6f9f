/*
 * Adds small linear-layer and head-splitting steps to a ggml graph; nothing is computed until that
 * graph runs.
 */
#include "whisper/layers.h"

#include "blocks/elementwise.h"
#include "runtime/dump.h"

namespace transcribe::whisper {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* linear_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return gelu_plus_bias(ctx, ggml_mul_mat(ctx, w, x), b);
}

ggml_tensor* residual_linear(ggml_context* ctx, ggml_tensor* r, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return residual_plus(ctx, r, ggml_mul_mat(ctx, w, x), b, 1.0f);
}

// D must be a multiple of n_heads. With D = 384 and 6 heads, [384, T, B] becomes [64, 6, T, B],
// then [64, T, 6, B].
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int n_heads) {
  const int64_t hd = x->ne[0] / n_heads;
  ggml_tensor* r = ggml_reshape_4d(ctx, x, hd, n_heads, x->ne[1], x->ne[2]);
  return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
}

}  // namespace transcribe::whisper
