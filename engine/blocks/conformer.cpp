#include "blocks/conformer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "blocks/attention.h"
#include "blocks/conv_kernel.h"
#include "blocks/elementwise.h"
#include "blocks/q8_product.h"
#include "blocks/rel_pos_attention.h"
#include "core/log.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "runtime/env.h"

namespace transcribe {
namespace {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = product(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// w x + b, added to `residual` when there is one: the bias and the sum are one node where the
// kernel takes them, and on a streaming chunk of a frame a node is mostly its barrier.
ggml_tensor* linear_onto(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, ggml_tensor* residual) {
  if (residual == nullptr) return linear(ctx, w, b, x);
  return residual_plus(ctx, residual, product(ctx, w, x), b, 1.0f);
}

// Per-channel bias of a [T, C, ...] tensor.
ggml_tensor* add_channel_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  if (b == nullptr) return x;
  return ggml_add(ctx, x, ggml_reshape_2d(ctx, b, 1, ggml_nelements(b)));
}

// Per-channel bias of a [W, H, C, B] tensor, in place: the stem's convolutions have no other reader,
// and on a long take a second copy of the first one's output is the largest buffer of the run.
ggml_tensor* add_plane_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* b) {
  if (b == nullptr) return x;
  return ggml_add_inplace(ctx, x, ggml_reshape_3d(ctx, b, 1, 1, ggml_nelements(b)));
}

ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

void tap_call(const ConformerTap* tap, const char* name, ggml_tensor* t) {
  if (tap != nullptr && tap->fn != nullptr) tap->fn(tap->user_data, name, t);
}

// Copies the last `keep` steps of x along dimension `dim` (0 or 1) into `out` and adds the copy to
// the graph; nothing when either is missing.
void store_tail(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* x, ggml_tensor* out, int dim, int64_t keep) {
  if (out == nullptr || graph == nullptr) return;
  const int64_t n = x->ne[dim];
  ggml_tensor* tail = dim == 0 ? ggml_view_2d(ctx, x, keep, x->ne[1], x->nb[1], static_cast<size_t>(n - keep) * x->nb[0])
                               : ggml_view_2d(ctx, x, x->ne[0], keep, x->nb[1], static_cast<size_t>(n - keep) * x->nb[1]);
  ggml_build_forward_expand(graph, ggml_cpy(ctx, tail, out));
}

// The cache [D, C] followed by x [D, T]: written into the room after the cache when `room` has it,
// else joined.
ggml_tensor* after_cache(ggml_context* ctx, ggml_tensor* cache, ggml_tensor* room, ggml_tensor* x) {
  const int64_t c = cache->ne[1], t = x->ne[1];
  if (room == nullptr || room->ne[1] < c + t || x->ne[2] != 1 || room->ne[0] != x->ne[0]) {
    return ggml_concat(ctx, cache, x, 1);
  }
  ggml_tensor* all = ggml_view_2d(ctx, room, room->ne[0], c + t, room->nb[1], 0);
  return ggml_set_2d_inplace(ctx, all, x, all->nb[1], static_cast<size_t>(c) * all->nb[1]);
}

ggml_tensor* named(ggml_tensor* t, const char* prefix, const char* label) {
  if (prefix != nullptr && t != nullptr) {
    char name[64];
    std::snprintf(name, sizeof name, "%s.%s", prefix, label);
    ggml_set_name(t, name);
  }
  return t;
}

// ggml_conv_2d_dw, except that only an F16 kernel meets F16 columns: ggml's own makes F16 columns
// for every kernel, and the CPU backend cannot multiply an F32 or quantised kernel by them.
ggml_tensor* conv_2d_dw_im2col(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding) {
  ggml_tensor* a = kernel->type == GGML_TYPE_F16 ? kernel : as_f32(ctx, kernel);
  a = ggml_reshape_4d(ctx, a, a->ne[0], a->ne[1], 1, a->ne[2] * a->ne[3]);
  ggml_tensor* cols = ggml_im2col(ctx, a, ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], 1, x->ne[2] * x->ne[3]), stride,
                                  stride, padding, padding, 1, 1, true, a->type);  // [KW KH, OW, OH, C B]
  ggml_tensor* rows = ggml_reshape_4d(ctx, cols, cols->ne[0], cols->ne[1] * cols->ne[2], x->ne[2], x->ne[3]);
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_4d(ctx, a, a->ne[0] * a->ne[1], 1, a->ne[3], 1), rows);
  return ggml_reshape_4d(ctx, y, cols->ne[1], cols->ne[2], x->ne[2], x->ne[3]);
}

// ggml_conv_2d without its final copy for a single input: the product's [OW OH, 1, OC] already lies
// as [OW, OH, OC, 1].
ggml_tensor* conv_2d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding) {
  if (kernel->ne[2] == 1) return conv2d_single_input(ctx, kernel, x, stride, padding);
  ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, stride, padding, padding, 1, 1, true,
                                  kernel->type == GGML_TYPE_BF16 ? GGML_TYPE_F32 : GGML_TYPE_F16);  // [IC KH KW, OW, OH, N]
  ggml_tensor* y = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, cols, cols->ne[0], cols->ne[3] * cols->ne[2] * cols->ne[1]),
                                ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], kernel->ne[3]));
  if (cols->ne[3] == 1) return ggml_reshape_4d(ctx, y, cols->ne[1], cols->ne[2], kernel->ne[3], 1);
  y = ggml_reshape_4d(ctx, y, cols->ne[1], cols->ne[2], cols->ne[3], kernel->ne[3]);
  return ggml_cont(ctx, ggml_permute(ctx, y, 0, 1, 3, 2));  // [OW, OH, OC, N]
}

}  // namespace

int64_t stem_stage_length(int64_t n, bool causal) { return causal ? n / 2 + 1 : (n - 1) / 2 + 1; }

int64_t stem_length(int64_t n, bool causal) {
  for (int i = 0; i < 3; ++i) n = stem_stage_length(n, causal);
  return n;
}

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
  if (weight != nullptr && elementwise_fits(x, weight, bias)) return layer_norm_affine(ctx, x, weight, bias, eps);
  ggml_tensor* y = ggml_norm(ctx, x, eps);
  if (weight != nullptr) y = ggml_mul(ctx, y, weight);
  if (bias != nullptr) y = ggml_add(ctx, y, bias);
  return y;
}

ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding) {
  // A signal shorter than the kernel gives no patch: it keeps the im2col form and its checks.
  if (kernel->ne[1] == 1 && x->ne[0] + 2 * padding >= kernel->ne[0]) {
    return conv1d_single_input(ctx, kernel, x, stride, padding);
  }
  ggml_tensor* patches = ggml_im2col(ctx, kernel, x, stride, 0, padding, 0, 1, 0, false, GGML_TYPE_F32);
  const int64_t t_out = patches->ne[1], batch = patches->ne[2];
  patches = ggml_reshape_2d(ctx, patches, patches->ne[0], t_out * batch);
  ggml_tensor* k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1], kernel->ne[2]);
  return ggml_reshape_3d(ctx, ggml_mul_mat(ctx, k2, patches), kernel->ne[2], t_out, batch);
}

ggml_tensor* conv1d_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                                   ggml_tensor* packed) {
  const int64_t k = kernel->ne[0], c_in = kernel->ne[1], c_out = kernel->ne[2];
  const int64_t t = x->ne[1] + 2 * padding, t_out = t >= k ? (t - k) / stride + 1 : 0;
  // Without a packed kernel the kernel is transposed in every graph: where that copy is larger than
  // the transposed signal and its patches (a streaming chunk of a few frames), the im2col form
  // copies less.
  const bool plain = kernel->type == GGML_TYPE_F16 || kernel->type == GGML_TYPE_F32;
  if (!plain || t_out < 1 || (packed == nullptr && c_out * k > t + t_out * k)) {
    return conv1d(ctx, kernel, ggml_cont(ctx, ggml_transpose(ctx, x)), stride, padding);
  }
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  if (padding > 0) x = ggml_pad_ext(ctx, x, 0, 0, padding, padding, 0, 0, 0, 0);
  // [C_in K, C_out] with the channels fastest, as the frames of a patch lie.
  if (packed == nullptr) packed = ggml_cont(ctx, ggml_transpose(ctx, kernel));
  ggml_tensor* w = ggml_reshape_2d(ctx, packed, c_in * k, c_out);
  // One patch has no step to the next: its rows are given a whole patch's, as the tiled products
  // expect of a single row.
  const size_t step = t_out > 1 ? static_cast<size_t>(stride) * x->nb[1] : static_cast<size_t>(c_in * k) * x->nb[0];
  ggml_tensor* patches = ggml_view_3d(ctx, x, c_in * k, t_out, x->ne[2], step, x->nb[2], 0);
  return ggml_mul_mat(ctx, w, patches);
}

// With one input channel a patch is only K taps, too short for ggml's vectorised dot products (a
// width-9 stem ran at 2-4 GFLOP/s). As outer products the sums run along the long axis instead.
ggml_tensor* conv1d_single_input(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding) {
  if (!ggml_is_contiguous(x)) x = ggml_cont(ctx, x);
  if (padding > 0) x = ggml_pad_ext(ctx, x, padding, padding, 0, 0, 0, 0, 0, 0);
  const int64_t k = kernel->ne[0], c_out = kernel->ne[2], t = x->ne[0], b = x->ne[2];
  const int64_t t_out = (t - k) / stride + 1;
  ggml_tensor* w = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, as_f32(ctx, kernel), k, c_out)));
  // The patches are the signal itself, read with overlapping rows: [K, T_out, B] transposed.
  ggml_tensor* patches = ggml_transpose(
      ctx, ggml_view_3d(ctx, x, k, t_out, b, static_cast<size_t>(stride) * x->nb[0], x->nb[2], 0));
  return ggml_reshape_3d(ctx, ggml_out_prod(ctx, w, patches), c_out, t_out, b);
}

ggml_tensor* conv2d_single_input(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding) {
  ggml_tensor* cols = ggml_im2col(ctx, kernel, x, stride, stride, padding, padding, 1, 1, true,
                                  GGML_TYPE_F32);  // [KW KH, OW, OH, N]
  const int64_t k = cols->ne[0], ow = cols->ne[1], oh = cols->ne[2], n = cols->ne[3], c_out = kernel->ne[3];
  ggml_tensor* taps = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_3d(ctx, cols, k, ow * oh, n)));  // [OW OH, K, N]
  ggml_tensor* w = ggml_cont(ctx, ggml_transpose(ctx, ggml_reshape_2d(ctx, as_f32(ctx, kernel), k, c_out)));
  if (n > 1) w = ggml_repeat_4d(ctx, w, c_out, k, n, 1);  // [OC, K, N]
  return ggml_reshape_4d(ctx, ggml_out_prod(ctx, taps, w), ow, oh, c_out, n);
}

ggml_tensor* batch_norm_apply(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift) {
  const int64_t c = ggml_nelements(scale);
  ggml_tensor* y = ggml_mul(ctx, x, ggml_reshape_2d(ctx, scale, 1, c));
  return ggml_add(ctx, y, ggml_reshape_2d(ctx, shift, 1, c));
}

ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                              int dilation) {
  const int64_t t = x->ne[0], c = x->ne[1], b = x->ne[2];
  const int64_t k = ggml_nelements(kernel) / c;
  if (b < 2) {
    // The columns take the kernel's type, which the CPU backend multiplies only for F16 and F32.
    ggml_tensor* k3 = ggml_reshape_3d(ctx, kernel->type == GGML_TYPE_F16 ? kernel : as_f32(ctx, kernel), k, 1, c);
    ggml_tensor* x4 = ggml_reshape_4d(ctx, ggml_cont(ctx, x), t, 1, c, 1);
    ggml_tensor* cols = ggml_im2col(ctx, k3, x4, stride, 0, padding, 0, dilation, 0, false, k3->type);
    ggml_tensor* y = ggml_mul_mat(ctx, cols, k3);
    return ggml_reshape_3d(ctx, y, y->ne[0], c, 1);
  }
  return conv1d_depthwise_direct(ctx, kernel, ggml_cont(ctx, x), stride, padding, dilation);
}

ggml_tensor* conv1d_depthwise_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                                     int dilation) {
  const int64_t t = x->ne[0], c = x->ne[1], b = x->ne[2];
  const int64_t k = ggml_nelements(kernel) / c;
  if (depthwise_conv1d_fits(x, kernel, stride, dilation) && t + 2 * padding >= k) {
    return depthwise_conv1d(ctx, x, kernel, padding);
  }
  // ggml's CPU kernel reads F16 taps itself; elsewhere they are cast first.
  ggml_tensor* taps = kernel->type == GGML_TYPE_F16 && on_host(kernel) ? kernel : as_f32(ctx, kernel);
  ggml_tensor* k4 = ggml_reshape_4d(ctx, taps, k, 1, 1, c);
  ggml_tensor* x4 = ggml_reshape_4d(ctx, x, t, 1, c, b);
  ggml_tensor* y = ggml_conv_2d_dw_direct(ctx, k4, x4, stride, 1, padding, 0, dilation, 1);
  return ggml_reshape_3d(ctx, y, y->ne[0], c, b);
}

bool conv_direct_dw_enabled(const char* force_variable, const char* disable_variable, bool fallback) {
  if (env_flag(force_variable)) return true;
  return fallback && !env_flag(disable_variable);
}

namespace {

// SiLU of the first product plus its bias, as one node where the CPU kernel takes them.
ggml_tensor* ff_hidden(ggml_context* ctx, ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* x) {
  ggml_tensor* h = product(ctx, w1, x);
  if (b1 != nullptr && elementwise_fits(h, b1, nullptr)) return bias_silu(ctx, h, b1);
  return ggml_silu(ctx, b1 != nullptr ? ggml_add(ctx, h, b1) : h);
}

}  // namespace

ggml_tensor* conformer_ff(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                          ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2, float eps) {
  return linear(ctx, w2, b2, ff_hidden(ctx, w1, b1, layer_norm(ctx, x, norm_w, norm_b, eps)));
}

ggml_tensor* conformer_ff_half(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                               ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2) {
  ggml_tensor* y = product(ctx, w2, ff_hidden(ctx, w1, b1, layer_norm(ctx, x, norm_w, norm_b)));
  return residual_plus(ctx, x, y, b2, 0.5f);
}

ggml_tensor* conformer_conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                                   const ConformerOptions& o, ggml_tensor* residual) {
  const int64_t d = x->ne[0], t = x->ne[1], b = x->ne[2];
  const int k = o.conv_kernel;
  // Channels of the depthwise stage: the model width, or a multiple of it in expanded modules.
  const int64_t c = ggml_nelements(w.conv_pw1_w) / (2 * d);
  // Pointwise 1 and GLU, turned to run along time: [T, C, B].
  ggml_tensor* r = ggml_mul_mat(ctx, ggml_reshape_2d(ctx, w.conv_pw1_w, d, 2 * c), x);  // [2C, T, B]
  ggml_tensor* u;
  if (glu_time_major_fits(r, w.conv_pw1_b)) {
    u = glu_time_major(ctx, r, w.conv_pw1_b);
  } else {
    if (w.conv_pw1_b != nullptr) r = ggml_add(ctx, r, w.conv_pw1_b);
    ggml_tensor* a = ggml_view_3d(ctx, r, c, t, b, r->nb[1], r->nb[2], 0);
    ggml_tensor* g = ggml_view_3d(ctx, r, c, t, b, r->nb[1], r->nb[2], static_cast<size_t>(c) * r->nb[0]);
    u = ggml_mul(ctx, ggml_cont(ctx, a), ggml_sigmoid(ctx, ggml_cont(ctx, g)));
    u = ggml_cont(ctx, ggml_transpose(ctx, u));
  }
  if (o.conv_time_mask != nullptr) u = ggml_mul(ctx, u, o.conv_time_mask);

  int left = o.conv_context_left, right = o.conv_context_right;
  if (left < 0 || right < 0) left = right = (k - 1) / 2;
  int pad = left;
  if (left != right) {
    if (o.conv_cache != nullptr && left > 0) {
      u = ggml_concat(ctx, o.conv_cache, u, 0);  // [left + T, C, 1]
      store_tail(ctx, o.graph, u, o.conv_cache_out, 0, left);
      left = 0;
    }
    // A causal kernel after its cache needs no padding, and a pad of nothing is still a copy.
    if (left > 0 || right > 0) u = ggml_pad_ext(ctx, u, left, right, 0, 0, 0, 0, 0, 0);
    pad = 0;
  }
  ggml_tensor* y;
  if (o.direct_dw) {
    y = conv1d_depthwise_direct(ctx, w.conv_dw_w, u, 1, pad, 1);
  } else {
    y = conv1d_depthwise(ctx, w.conv_dw_w, u, 1, pad, 1);
  }
  // [T, C, B]
  if (!o.conv_layer_norm && affine_silu_fits(y, w.conv_dw_b, w.conv_bn_scale, w.conv_bn_shift)) {
    y = affine_silu_channel_major(ctx, y, w.conv_dw_b, w.conv_bn_scale, w.conv_bn_shift);  // [C, T, B]
  } else {
    y = add_channel_bias(ctx, y, w.conv_dw_b);
    if (o.conv_layer_norm) {
      y = layer_norm(ctx, ggml_cont(ctx, ggml_transpose(ctx, y)), w.conv_ln_w, w.conv_ln_b);
    } else {
      y = ggml_cont(ctx, ggml_transpose(ctx, batch_norm_apply(ctx, y, w.conv_bn_scale, w.conv_bn_shift)));
    }
    y = ggml_silu(ctx, y);
  }
  return linear_onto(ctx, ggml_reshape_2d(ctx, w.conv_pw2_w, c, d), w.conv_pw2_b, y, residual);
}

ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores) {
  const int64_t l = scores->ne[0], t = scores->ne[1], h = scores->ne[2], b = scores->ne[3];
  ggml_tensor* p = ggml_pad_ext(ctx, scores, 1, 0, 0, 0, 0, 0, 0, 0);  // [L+1, T, H, B]
  p = ggml_reshape_4d(ctx, p, t, l + 1, h, b);
  ggml_tensor* v = ggml_view_4d(ctx, p, t, l, h, b, p->nb[1], p->nb[2], p->nb[3], p->nb[1]);
  return ggml_reshape_4d(ctx, ggml_cont(ctx, v), l, t, h, b);
}

namespace {

// [dh, T_q, H, B] head outputs as [D, T_q, B] rows.
ggml_tensor* heads_to_rows(ggml_context* ctx, ggml_tensor* out, int64_t d) {
  out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [dh, H, T_q, B]
  return ggml_reshape_3d(ctx, out, d, out->ne[2], out->ne[3]);
}

// Whether the CPU kernel takes this layer's attention: weights the CPU computes with (in host
// memory), F32 positions, a head width it takes, and no mask or an F32 one of [T_kv, T_q].
bool host_kernel_fits(const ConformerLayerWeights& w, const ggml_tensor* p, const ggml_tensor* mask, int64_t dh,
                      int64_t heads, int64_t t_q, int64_t t_kv) {
  const bool mask_fits = mask == nullptr || (mask->type == GGML_TYPE_F32 && mask->ne[0] == t_kv &&
                                             mask->ne[1] == t_q && mask->ne[2] == 1 && mask->ne[3] == 1 &&
                                             mask->nb[0] == sizeof(float));
  return on_host(w.attn_q_w) && p->type == GGML_TYPE_F32 && mask_fits && rel_pos_attention_fits(dh) &&
         rel_pos_biases_fit(w.pos_bias_u, dh, heads) && rel_pos_biases_fit(w.pos_bias_v, dh, heads);
}

// Relative positions of an attention window (left + right + 1 of them, along dimension `dim` of
// `x`: the positions themselves, or the scores against them) widened to all 2T - 1 of T frames,
// those outside the window zero (the mask hides them), or cut where the window is wider than the
// frames.
ggml_tensor* widen_window(ggml_context* ctx, ggml_tensor* x, int dim, int64_t t, int32_t left, int32_t right) {
  const int64_t e = t - left - 1, f = t - right - 1;
  const int64_t drop_front = e < 0 ? -e : 0, drop_back = f < 0 ? -f : 0;
  if (drop_front > 0 || drop_back > 0) {
    int64_t ne[4] = {x->ne[0], x->ne[1], x->ne[2], x->ne[3]};
    ne[dim] -= drop_front + drop_back;
    x = ggml_view_4d(ctx, x, ne[0], ne[1], ne[2], ne[3], x->nb[1], x->nb[2], x->nb[3],
                     static_cast<size_t>(drop_front) * x->nb[dim]);
  }
  if (e > 0 || f > 0) {
    int pads[8] = {};
    pads[2 * dim] = e > 0 ? static_cast<int>(e) : 0;
    pads[2 * dim + 1] = f > 0 ? static_cast<int>(f) : 0;
    x = ggml_pad_ext(ctx, x, pads[0], pads[1], pads[2], pads[3], pads[4], pads[5], pads[6], pads[7]);
  }
  return x;
}

// Attention over every frame, in blocks of queries so that the score matrices of a long input take
// block × T, not T × T: a block of queries t0..t1 needs only the T + (t1 - t0) - 1 relative positions
// from T - t1 on, and the shift of those lines them up with the keys as the whole matrix would.
// Every score is the same sum either way, so the blocks change no result.
ggml_tensor* full_context_attention(ggml_context* ctx, ggml_tensor* qu, ggml_tensor* qv, ggml_tensor* k, ggml_tensor* p,
                                    ggml_tensor* vt, int64_t dh, int64_t d) {
  // About 2M scores a block (a few 8 MB buffers alive at once), and at most 16 blocks a layer so
  // that the graph of the longest input stays within its node count.
  constexpr int64_t kScoresPerBlock = int64_t{2} << 20, kMaxBlocks = 16;
  const int64_t t = qv->ne[1], nh = qv->ne[2], b = qv->ne[3];
  const int64_t block = std::clamp<int64_t>(
      std::max(kScoresPerBlock / std::max<int64_t>(1, t * nh * b), (t + kMaxBlocks - 1) / kMaxBlocks), 64, t);
  ggml_tensor* out = nullptr;
  for (int64_t t0 = 0; t0 < t; t0 += block) {
    const int64_t n = std::min(block, t - t0), l = t + n - 1;
    ggml_tensor* u = ggml_view_4d(ctx, qu, dh, n, nh, b, qu->nb[1], qu->nb[2], qu->nb[3], static_cast<size_t>(t0) * qu->nb[1]);
    ggml_tensor* v = ggml_view_4d(ctx, qv, dh, n, nh, b, qv->nb[1], qv->nb[2], qv->nb[3], static_cast<size_t>(t0) * qv->nb[1]);
    ggml_tensor* pos = ggml_view_4d(ctx, p, dh, l, nh, 1, p->nb[1], p->nb[2], p->nb[3], static_cast<size_t>(t - t0 - n) * p->nb[1]);
    ggml_tensor* s = rel_shift(ctx, attention_scores(ctx, pos, v));  // [L_block, n, H, B]
    s = ggml_view_4d(ctx, s, t, n, nh, b, s->nb[1], s->nb[2], s->nb[3], 0);  // [T_kv, n, H, B]
    ggml_tensor* scores = ggml_add(ctx, attention_scores(ctx, k, u), s);
    ggml_tensor* a = ggml_soft_max_ext(ctx, scores, nullptr, 1.0f / std::sqrt(static_cast<float>(dh)), 0.0f);
    ggml_tensor* o = weight_values(ctx, vt, a);  // [dh, n, H, B]
    out = out == nullptr ? o : ggml_concat(ctx, out, o, 1);
  }
  return heads_to_rows(ctx, out, d);
}

}  // namespace

ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                          const ConformerOptions& o, int32_t att_context_left, int32_t att_context_right,
                          ggml_tensor* query, ggml_tensor* keys, ggml_tensor* values, ggml_tensor* residual) {
  const bool given_kv = keys != nullptr && values != nullptr;
  ggml_tensor* queries = given_kv || query == nullptr ? x : query;
  ggml_tensor* kv_source = given_kv ? keys : x;
  const int64_t d = x->ne[0], t = queries->ne[1], t_kv = kv_source->ne[1], b = queries->ne[2];
  const int64_t nh = o.n_heads, dh = d / nh;
  const bool turned = o.pos_proj != nullptr && o.pos_proj_turned;
  const int64_t l = o.pos_proj != nullptr ? o.pos_proj->ne[turned ? 0 : 1] : pos_emb->ne[1];
  const bool square = t == t_kv;
  const bool window = att_context_left >= 0 && att_context_right >= 0;
  if (!square) {
    if (l != t + t_kv - 1) {
      std::fprintf(stderr, "conformer rel_pos_mhsa: rectangular pos_emb length %lld != T_q + T_kv - 1 = %lld\n",
                   static_cast<long long>(l), static_cast<long long>(t + t_kv - 1));
      return nullptr;
    }
  } else if ((window && l != int64_t{att_context_left} + att_context_right + 1) || (!window && l != 2 * t - 1)) {
    std::fprintf(stderr, "conformer rel_pos_mhsa: pos_emb length %lld does not fit T = %lld\n",
                 static_cast<long long>(l), static_cast<long long>(t));
    return nullptr;
  }
  ggml_tensor* q = ggml_reshape_4d(ctx, linear(ctx, w.attn_q_w, w.attn_q_b, queries), dh, nh, t, b);
  ggml_tensor* k = ggml_reshape_4d(ctx, given_kv ? keys : linear(ctx, w.attn_k_w, w.attn_k_b, x), dh, nh, t_kv, b);
  ggml_tensor* v = ggml_reshape_4d(ctx, given_kv ? values : linear(ctx, w.attn_v_w, w.attn_v_b, x), dh, nh, t_kv, b);
  // [dh, L, H, 1]: a view of the projection, which the kernel turns as it is.
  ggml_tensor* p = o.pos_proj != nullptr
                       ? o.pos_proj
                       : ggml_permute(ctx, ggml_reshape_4d(ctx, product(ctx, w.attn_pos_w, pos_emb), dh, nh, l, 1),
                                      0, 2, 1, 3);
  // The projection as a contiguous tensor, for the graph nodes that need one; the memo is one.
  const auto contiguous = [&](ggml_tensor* positions) {
    return o.pos_proj != nullptr ? positions : ggml_cont(ctx, positions);
  };
  k = ggml_permute(ctx, k, 0, 2, 1, 3);
  v = ggml_permute(ctx, v, 0, 2, 1, 3);
  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  const bool kernel = (square || !window) && host_kernel_fits(w, p, o.attn_mask, dh, nh, t, t_kv);
  if (turned && (!kernel || window)) {
    std::fprintf(stderr, "conformer rel_pos_mhsa: turned positions need the CPU attention kernel and no window\n");
    return nullptr;
  }
  if (kernel) {
    // The kernel adds the positional biases as it reads the queries.
    ggml_tensor* heads = ggml_permute(ctx, q, 0, 2, 1, 3);  // [dh, T, H, B]
    ggml_tensor* pos = window ? widen_window(ctx, contiguous(p), 1, t, att_context_left, att_context_right) : p;
    ggml_tensor* out =
        turned ? rel_pos_attention_turned(ctx, heads, w.pos_bias_u, w.pos_bias_v, k, pos, v, o.attn_mask, scale)
               : rel_pos_attention(ctx, heads, w.pos_bias_u, w.pos_bias_v, k, pos, v, o.attn_mask, scale);  // [dh, H, T, B]
    return linear_onto(ctx, w.attn_out_w, w.attn_out_b, ggml_reshape_3d(ctx, out, d, t, b), residual);
  }
  p = contiguous(p);
  ggml_tensor* qu = ggml_permute(ctx, ggml_add(ctx, q, w.pos_bias_u), 0, 2, 1, 3);  // [dh, T, H, B]
  ggml_tensor* qv = ggml_cont(ctx, ggml_permute(ctx, ggml_add(ctx, q, w.pos_bias_v), 0, 2, 1, 3));
  ggml_tensor* vt = transpose_values(ctx, v);  // [T_kv', dh, H, B]
  if (square && !window && o.attn_mask == nullptr) {
    return linear_onto(ctx, w.attn_out_w, w.attn_out_b, full_context_attention(ctx, qu, qv, k, p, vt, dh, d), residual);
  }

  ggml_tensor* s = attention_scores(ctx, p, qv);  // [L, T, H, B]
  if (window) s = widen_window(ctx, s, 0, t, att_context_left, att_context_right);
  s = rel_shift(ctx, s);
  s = ggml_view_4d(ctx, s, t_kv, s->ne[1], s->ne[2], s->ne[3], s->nb[1], s->nb[2], s->nb[3], 0);  // [T_kv, T_q, H, B]

  ggml_tensor* kq = attention_scores(ctx, k, qu);  // [T_kv, T_q, H, B]
  ggml_tensor* scores = ggml_add(ctx, kq, s);
  if (o.attn_mask != nullptr) scores = ggml_add(ctx, scores, o.attn_mask);
  ggml_tensor* a = ggml_soft_max_ext(ctx, scores, nullptr, scale, 0.0f);
  return linear_onto(ctx, w.attn_out_w, w.attn_out_b, heads_to_rows(ctx, weight_values(ctx, vt, a), d), residual);
}

ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                             const ConformerOptions& o, int32_t att_context_left, int32_t att_context_right,
                             const ConformerTap* tap) {
  x = conformer_ff_half(ctx, x, w.ff1_norm_w, w.ff1_norm_b, w.ff1_w1, w.ff1_b1, w.ff1_w2, w.ff1_b2);
  tap_call(tap, "after_ff1", x);
  ggml_tensor* h = layer_norm(ctx, x, w.attn_norm_w, w.attn_norm_b);
  if (o.attn_cache != nullptr && o.k_cache != nullptr && o.v_cache != nullptr) {
    // Keys and values of earlier chunks come projected; only the chunk's own are projected here.
    ggml_tensor* keys = after_cache(ctx, o.k_cache, o.k_room, linear(ctx, w.attn_k_w, w.attn_k_b, h));
    ggml_tensor* values = after_cache(ctx, o.v_cache, o.v_room, linear(ctx, w.attn_v_w, w.attn_v_b, h));
    store_tail(ctx, o.graph, keys, o.k_cache_out, 1, o.k_cache->ne[1]);
    store_tail(ctx, o.graph, values, o.v_cache_out, 1, o.v_cache->ne[1]);
    x = rel_pos_mhsa(ctx, h, pos_emb, w, o, att_context_left, att_context_right, nullptr, keys, values, x);
  } else if (o.attn_cache != nullptr) {
    ggml_tensor* all = ggml_concat(ctx, o.attn_cache, h, 1);
    store_tail(ctx, o.graph, all, o.attn_cache_out, 1, o.attn_cache->ne[1]);
    x = rel_pos_mhsa(ctx, all, pos_emb, w, o, att_context_left, att_context_right, h, nullptr, nullptr, x);
  } else {
    x = rel_pos_mhsa(ctx, h, pos_emb, w, o, att_context_left, att_context_right, nullptr, nullptr, nullptr, x);
  }
  if (x == nullptr) return nullptr;
  tap_call(tap, "after_attn", x);
  x = conformer_conv_module(ctx, layer_norm(ctx, x, w.conv_norm_w, w.conv_norm_b), w, o, x);
  tap_call(tap, "after_conv", x);
  x = conformer_ff_half(ctx, x, w.ff2_norm_w, w.ff2_norm_b, w.ff2_w1, w.ff2_b1, w.ff2_w2, w.ff2_b2);
  tap_call(tap, "after_ff2", x);
  x = layer_norm(ctx, x, w.out_norm_w, w.out_norm_b);
  tap_call(tap, "out", x);
  return x;
}

ggml_tensor* conformer_pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                                  const PreEncodeSwitches& sw, const char* prefix, const char* family) {
  const int pad = sw.causal_downsampling ? 0 : 1;
  auto causal = [&](ggml_tensor* x) {
    return sw.causal_downsampling ? ggml_pad_ext(ctx, x, 2, 1, 2, 1, 0, 0, 0, 0) : x;
  };
  // On the CPU the convolutions run as kernels of their own, which read F16 and F32 weights as they are.
  const bool host = on_host(w.conv0_w);
  auto plain = [](const ggml_tensor* kernel) {
    return kernel->type == GGML_TYPE_F32 || kernel->type == GGML_TYPE_F16;
  };
  auto depthwise = [&](ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x) {
    if (host && x->ne[3] == 1 && kernel->ne[3] == x->ne[2] && strided_conv_fits(kernel, bias)) {
      return strided_depthwise_conv2d(ctx, x, kernel, bias, sw.causal_downsampling);
    }
    ggml_tensor* y = sw.stem_direct_dw ? ggml_conv_2d_dw_direct(ctx, as_f32(ctx, kernel), causal(x), 2, 2, pad, pad, 1, 1)
                                       : conv_2d_dw_im2col(ctx, kernel, causal(x), 2, pad);
    return add_plane_bias(ctx, y, bias);
  };
  auto first = [&](ggml_tensor* x) {
    ggml_tensor* kernel = w.conv0_w;
    const int64_t taps = kernel->ne[0] * kernel->ne[1];
    if (!host || !plain(kernel) || kernel->ne[2] != 1 || !single_channel_conv2d_fits(taps) ||
        (w.conv0_b != nullptr && w.conv0_b->type != GGML_TYPE_F32)) {
      return add_plane_bias(ctx, conv_2d(ctx, kernel, x, 2, pad), w.conv0_b);
    }
    ggml_tensor* cols = ggml_im2col(ctx, kernel, x, 2, 2, pad, pad, 1, 1, true, GGML_TYPE_F32);  // [K, OW, OH, N]
    return single_channel_conv2d(ctx, cols, ggml_reshape_2d(ctx, as_f32(ctx, kernel), taps, kernel->ne[3]), w.conv0_b);
  };
  const bool dumping = dump_enabled();
  // A pointwise stage and its ReLU; on the CPU one kernel, the ReLU a node of its own only when a
  // dump names it.
  auto pointwise_relu = [&](ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* x, const char* conv_label,
                            const char* relu_label) {
    if (host && x->ne[3] == 1 && ggml_is_contiguous(x) && kernel->ne[2] == x->ne[2] && pointwise_conv_fits(kernel, bias)) {
      if (!dumping) return named(pointwise_conv2d(ctx, x, kernel, bias, true), prefix, relu_label);
      x = pointwise_conv2d(ctx, x, kernel, bias, false);
    } else {
      x = add_plane_bias(ctx, conv_2d(ctx, kernel, x, 1, 0), bias);
    }
    x = named(x, prefix, conv_label);
    return named(ggml_relu_inplace(ctx, x), prefix, relu_label);
  };
  ggml_tensor* x = nullptr;
  // The first two stages as one kernel, which never stores the first one's output, unless a dump
  // wants each stage by name.
  if (host && !dumping && mel->ne[2] == 1 && mel->ne[3] == 1 && strided_conv_fits(w.conv0_w, w.conv0_b) &&
      strided_conv_fits(w.conv2_w, w.conv2_b) && w.conv2_w->ne[3] == w.conv0_w->ne[3]) {
    x = relu_depthwise_stem(ctx, ggml_transpose(ctx, mel), w.conv0_w, w.conv0_b, w.conv2_w, w.conv2_b,
                            sw.causal_downsampling);
  } else {
    ggml_tensor* m = named(ggml_cont(ctx, ggml_transpose(ctx, mel)), prefix, "mel_t");  // [n_mels, T, 1, B]
    x = named(first(causal(m)), prefix, "conv0");
    x = named(ggml_relu_inplace(ctx, x), prefix, "relu0");
    x = depthwise(w.conv2_w, w.conv2_b, x);
  }
  x = named(x, prefix, "conv2");
  x = pointwise_relu(w.conv3_w, w.conv3_b, x, "conv3", "relu3");
  x = named(depthwise(w.conv5_w, w.conv5_b, x), prefix, "conv5");
  x = pointwise_relu(w.conv6_w, w.conv6_b, x, "conv6", "relu6");  // [F', T', C, B]
  const int64_t f = x->ne[0], t = x->ne[1], c = x->ne[2], b = x->ne[3];
  if (w.out_w != nullptr && w.out_w->ne[0] != f * c) {
    log(TRANSCRIBE_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld",
        family != nullptr ? family : "conformer", static_cast<long long>(f * c),
        static_cast<long long>(w.out_w->ne[0]));
    return nullptr;
  }
  x = named(ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3)), prefix, "permuted");  // [F', C, T', B]
  x = named(ggml_reshape_3d(ctx, x, f * c, t, b), prefix, "flat");
  x = named(linear(ctx, w.out_w, w.out_b, x), prefix, "linear");
  return x;
}

}  // namespace transcribe
