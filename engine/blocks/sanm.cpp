#include "blocks/sanm.h"

#include <cmath>

#include "blocks/conformer.h"

namespace transcribe {
namespace {

// w x + b, accumulated in F32 when the weight is F16: these encoders' activations outgrow F16's
// accuracy over fifty layers.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Rows first..first+D-1 of x [*, T, B] as [dh, T, H, B] heads: a view, since the products read
// strided heads as they are, and every copy is one more step of the graph's threads.
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int64_t first, int64_t dh, int64_t h) {
  const size_t es = ggml_element_size(x);
  ggml_tensor* v = ggml_view_4d(ctx, x, dh, h, x->ne[1], x->ne[2], static_cast<size_t>(dh) * es, x->nb[1], x->nb[2],
                                static_cast<size_t>(first) * es);
  return ggml_permute(ctx, v, 0, 2, 1, 3);
}

ggml_tensor* attention_with_memory(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& o) {
  const int64_t d = o.d_model, t = x->ne[1], b = x->ne[2];
  const int64_t h = o.n_heads, dh = d / h;
  ggml_tensor* qkv = linear(ctx, w.qkv_w, w.qkv_b, x);  // [3D, T, B]
  ggml_tensor* v =
      ggml_cont(ctx, ggml_view_3d(ctx, qkv, d, t, b, qkv->nb[1], qkv->nb[2], static_cast<size_t>(2 * d) * qkv->nb[0]));
  ggml_tensor* memory = fsmn_memory(ctx, v, w.fsmn_w, o.fsmn_mask);

  ggml_tensor* q = heads(ctx, qkv, 0, dh, h);
  ggml_tensor* k = heads(ctx, qkv, d, dh, h);
  ggml_tensor* vh = heads(ctx, v, 0, dh, h);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  ggml_tensor* out;
  if (o.flash_attn && o.attn_mask == nullptr) {
    out = ggml_flash_attn_ext(ctx, q, k, vh, nullptr, scale, 0.0f, 0.0f);  // [dh, H, T, B]
    ggml_prec_set_acc(out, GGML_PREC_F32);
  } else {
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [T_k, T_q, H, B]
    if (o.attn_mask != nullptr) scores = ggml_add(ctx, scores, o.attn_mask);
    ggml_tensor* probs = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(ctx, ggml_transpose(ctx, vh));  // [T_k, dh, H, B]
    out = ggml_cont(ctx, ggml_permute(ctx, ggml_mul_mat(ctx, vt, probs), 0, 2, 1, 3));  // [dh, H, T, B]
  }
  out = ggml_reshape_3d(ctx, out, d, t, b);
  return ggml_add(ctx, linear(ctx, w.out_w, w.out_b, out), memory);
}

ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w) {
  return linear(ctx, w.ff_w2, w.ff_b2, ggml_relu(ctx, linear(ctx, w.ff_w1, w.ff_b1, x)));
}

}  // namespace

ggml_tensor* layer_norm_eps12(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias) {
  return layer_norm(ctx, x, weight, bias, 1e-12f);
}

ggml_tensor* fsmn_memory(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, ggml_tensor* mask) {
  const int64_t d = v->ne[0];
  const int k = static_cast<int>(ggml_nelements(kernel) / d);
  ggml_tensor* m = mask != nullptr ? ggml_mul(ctx, v, mask) : v;
  m = ggml_cont(ctx, ggml_transpose(ctx, m));  // [T, D, B]
  // ggml's direct depthwise kernel for a single sequence too: its threads share out the channels,
  // where the im2col of a [T, 1, D] view is one thread's work (at five seconds and eight threads
  // it took a third of the encoder's time).
  ggml_tensor* y = conv1d_depthwise_direct(ctx, kernel, m, 1, (k - 1) / 2, 1);
  return ggml_add(ctx, ggml_cont(ctx, ggml_transpose(ctx, y)), v);
}

ggml_tensor* sanm_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& o) {
  x = ggml_add(ctx, x, attention_with_memory(ctx, layer_norm_eps12(ctx, x, w.norm1_w, w.norm1_b), w, o));
  return ggml_add(ctx, x, feed_forward(ctx, layer_norm_eps12(ctx, x, w.norm2_w, w.norm2_b), w));
}

ggml_tensor* sanm_layer_first(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& o) {
  ggml_tensor* s = attention_with_memory(ctx, layer_norm_eps12(ctx, x, w.norm1_w, w.norm1_b), w, o);
  return ggml_add(ctx, s, feed_forward(ctx, layer_norm_eps12(ctx, s, w.norm2_w, w.norm2_b), w));
}

void sinusoidal_positions(std::vector<float>& out, int dim, int count) {
  out.assign(dim > 0 && count > 0 ? static_cast<size_t>(dim) * static_cast<size_t>(count) : 0, 0.0f);
  if (dim < 4 || count < 1) return;
  const int half = dim / 2;
  std::vector<double> f(static_cast<size_t>(half));
  for (int i = 0; i < half; ++i) f[static_cast<size_t>(i)] = std::exp(-i * std::log(10000.0) / (half - 1));
  for (int j = 0; j < count; ++j) {
    float* row = out.data() + static_cast<size_t>(j) * static_cast<size_t>(dim);
    const double p = j + 1;
    for (int i = 0; i < half; ++i) {
      row[i] = static_cast<float>(std::sin(p * f[static_cast<size_t>(i)]));
      row[half + i] = static_cast<float>(std::cos(p * f[static_cast<size_t>(i)]));
    }
  }
}

}  // namespace transcribe
