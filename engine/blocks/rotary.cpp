#include "blocks/rotary.h"

namespace transcribe {

ggml_tensor* rotate_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int32_t n_heads, float base,
                          int32_t trained) {
  const int64_t hd = x->ne[0] / n_heads;
  ggml_tensor* heads = ggml_reshape_4d(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), hd, n_heads, x->ne[1], x->ne[2]);
  return ggml_rope_ext(ctx, heads, positions, nullptr, static_cast<int>(hd), GGML_ROPE_TYPE_NEOX, trained, base,
                       1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
}

}  // namespace transcribe
