#include "whisper/layers.h"

#include "blocks/elementwise.h"
#include "runtime/dump.h"

namespace transcribe::whisper {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

ggml_tensor* bias_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  if (b != nullptr && elementwise_fits(x, b, nullptr)) return bias_gelu_erf(ctx, x, b);
  return ggml_gelu_erf(ctx, b != nullptr ? ggml_add(ctx, x, b) : x);
}

ggml_tensor* linear_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  return bias_gelu(ctx, ggml_mul_mat(ctx, w, x), b);
}

ggml_tensor* residual_linear(ggml_context* ctx, ggml_tensor* r, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (b != nullptr && ggml_are_same_shape(r, y) && elementwise_fits(r, b, nullptr) && elementwise_fits(y, b, nullptr)) {
    return scaled_residual(ctx, r, y, b, 1.0f);
  }
  return ggml_add(ctx, r, b != nullptr ? ggml_add(ctx, y, b) : y);
}

ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int n_heads) {
  const int64_t hd = x->ne[0] / n_heads;
  ggml_tensor* r = ggml_reshape_4d(ctx, x, hd, n_heads, x->ne[1], x->ne[2]);
  return ggml_cont(ctx, ggml_permute(ctx, r, 0, 2, 1, 3));
}

}  // namespace transcribe::whisper
