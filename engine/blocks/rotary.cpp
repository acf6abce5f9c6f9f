/*
 * Builds the graph nodes that split a projection's first dimension into heads and turn each head
 * by its position.
 */
#include "blocks/rotary.h"

namespace transcribe {
namespace {

// The heads come before time, so that T is dimension 2, where ggml's rope matches it to the
// positions. The reshape needs contiguous data, hence the copy for strided views.
ggml_tensor* as_heads(ggml_context* ctx, ggml_tensor* x, int32_t n_heads) {
  const int64_t hd = x->ne[0] / n_heads;
  return ggml_reshape_4d(ctx, ggml_is_contiguous(x) ? x : ggml_cont(ctx, x), hd, n_heads, x->ne[1], x->ne[2]);
}

}  // namespace

ggml_tensor* rotate_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int32_t n_heads, float base,
                          int32_t trained) {
  ggml_tensor* heads = as_heads(ctx, x, n_heads);
  return ggml_rope_ext(ctx, heads, positions, nullptr, static_cast<int>(heads->ne[0]), GGML_ROPE_TYPE_NEOX, trained,
                       base, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
}

ggml_tensor* rotate_head_pairs(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int32_t n_heads,
                               int32_t n_rot, float base) {
  return ggml_rope_ext(ctx, as_heads(ctx, x, n_heads), positions, nullptr, n_rot, 0, 0, base, 1.0f, 0.0f, 1.0f,
                       32.0f, 1.0f);
}

}  // namespace transcribe
