#include "blocks/attention.h"

#include <cmath>

namespace transcribe {

namespace {

// ggml's F32 dot products take 64 floats a step on AVX-512 (32 on AVX2) and the rest of a row one
// at a time, each waiting on the one before.
constexpr int64_t kDotStep = 64;

// Keys per head width past which a head of one step has its scores summed along the keys: there
// the outer product was faster at 1 and 4 threads, below it mixed, and for wider heads never
// (bench/attention_scores).
constexpr int64_t kScoresAlongKeysPast = 4;

int64_t to_whole_steps(int64_t n) { return (kDotStep - n % kDotStep) % kDotStep; }

}  // namespace

ggml_tensor* attention_scores(ggml_context* ctx, ggml_tensor* k, ggml_tensor* q) {
  const int64_t hd = k->ne[0], t_k = k->ne[1];
  if (k->type != GGML_TYPE_F32 || q->type != GGML_TYPE_F32) return ggml_mul_mat(ctx, k, q);
  // A head that is not a whole number of steps leaves each score's dot product partly in the scalar
  // tail, five to ten times slower; and a head of one step over many keys makes one call per key
  // and query, each too short to pay for itself.
  const bool short_dots = hd % kDotStep != 0 || (hd == kDotStep && t_k > kScoresAlongKeysPast * hd);
  if (!short_dots) return ggml_mul_mat(ctx, k, q);
  return attention_scores_along_keys(ctx, k, q);
}

ggml_tensor* attention_scores_along_keys(ggml_context* ctx, ggml_tensor* k, ggml_tensor* q) {
  // As an outer product over the head width the sums run along the keys instead, whose rows are
  // padded to whole steps for it and cut back after.
  const int64_t t_k = k->ne[1], pad = to_whole_steps(t_k);
  ggml_tensor* kt = ggml_pad_ext(ctx, ggml_permute(ctx, k, 1, 0, 2, 3), 0, static_cast<int>(pad), 0, 0, 0, 0, 0, 0);
  ggml_tensor* scores = ggml_out_prod(ctx, kt, ggml_permute(ctx, q, 1, 0, 2, 3));  // [T_k + pad, T_q, H, B]
  if (pad == 0) return scores;
  return ggml_view_4d(ctx, scores, t_k, scores->ne[1], scores->ne[2], scores->ne[3], scores->nb[1], scores->nb[2],
                      scores->nb[3], 0);
}

ggml_tensor* transpose_values(ggml_context* ctx, ggml_tensor* v) {
  ggml_tensor* vt = ggml_permute(ctx, v, 1, 0, 2, 3);
  if (v->type != GGML_TYPE_F32) return ggml_cont(ctx, vt);
  // The products with the probabilities sum along the keys: a short take's 63 keys would all fall
  // in the scalar tail.
  return ggml_pad_ext(ctx, vt, 0, static_cast<int>(to_whole_steps(v->ne[1])), 0, 0, 0, 0, 0, 0);
}

ggml_tensor* weight_values(ggml_context* ctx, ggml_tensor* vt, ggml_tensor* probs) {
  if (vt->ne[0] > probs->ne[0]) {
    probs = ggml_pad_ext(ctx, probs, 0, static_cast<int>(vt->ne[0] - probs->ne[0]), 0, 0, 0, 0, 0, 0);
  }
  return ggml_mul_mat(ctx, vt, probs);
}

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
    ggml_tensor* scores = attention_scores(ctx, k, q);  // [T_k, T_q, H, B]
    if (!ggml_is_contiguous(scores)) scores = ggml_cont(ctx, scores);
    scores = ggml_soft_max_ext(ctx, scores, mask, scale, 0.0f);
    ggml_tensor* kqv = weight_values(ctx, transpose_values(ctx, v), scores);  // [hd, T_q, H, B]
    context = ggml_cont(ctx, ggml_permute(ctx, kqv, 0, 2, 1, 3));  // [hd, H, T_q, B]
  }
  return ggml_reshape_3d(ctx, context, hd * H, n_q, B);
}

}  // namespace transcribe
