/*
 * Each builder here adds one custom ggml node to a graph, and when the graph is computed every
 * thread runs that node's kernel with its own ith of nth. A kernel reads its operands back from
 * dst->src in the order the builder listed them, takes a contiguous part of the output from share,
 * and writes it eight floats at a time with no tail loop. The *_fits predicates hold the layout
 * rules that the kernels rely on but do not test, so they have to be asked before a builder is
 * called. gelu_plus_bias and residual_plus ask for themselves and fall back to plain ggml ops.
 */
#include "blocks/elementwise.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "blocks/lanes.h"
#include "blocks/op_userdata.h"
#include "runtime/backends.h"

namespace transcribe {

namespace {

// Counts rows straight through dimensions 1 to 3 using nb[1] alone, so planes must follow each
// other without a gap, which rows_fit checks. nb[1] itself may be larger than the row's values.
float* row_of(const ggml_tensor* t, int64_t r) {
  return reinterpret_cast<float*>(static_cast<char*>(t->data) + r * t->nb[1]);
}

// Rows of the op's output a thread writes: a contiguous share.
void share(int64_t rows, int ith, int nth, int64_t& r0, int64_t& r1) {
  // Rounded up, so the last threads may get less or nothing: 10 rows on 4 threads give 0-3, 3-6,
  // 6-9 and 9-10, while 2 rows on 4 threads leave the last two with the empty range 2-2. The min
  // calls keep both ends within rows.
  const int64_t per = (rows + nth - 1) / nth;
  r0 = std::min(rows, per * ith);
  r1 = std::min(rows, r0 + per);
}

// 1 / (1 + e^-x), with e^-|x| so that the exponential never overflows.
__attribute__((target("avx2,fma"))) inline __m256 sigmoid8(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  // Setting the sign bit gives -|x|, the range exp8 is made for.
  const __m256 e = exp8(_mm256_or_ps(x, _mm256_set1_ps(-0.0f)));
  const __m256 positive = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_GE_OQ);
  // For x >= 0 this is 1 / (1 + e), otherwise e / (1 + e), which is the same function with both
  // sides multiplied by e^x. For x = -2, e is about 0.135 and the result 0.135 / 1.135 = 0.119;
  // for x = 2 it is 1 / 1.135 = 0.881.
  return _mm256_div_ps(_mm256_blendv_ps(e, one, positive), _mm256_add_ps(one, e));
}

__attribute__((target("avx2,fma"))) inline __m256 silu8(__m256 x) { return _mm256_mul_ps(x, sigmoid8(x)); }

// Eight values of one column of a time-major [T, C] plane: rows c .. c + 7 at time t.
__attribute__((target("avx2,fma"))) inline __m256 column8(const float* plane, int64_t t, int64_t c, int64_t stride) {
  // The offsets are 32-bit, so 7 * stride has to fit in an int; affine_silu_fits bounds the
  // plane's size for this.
  const __m256i offsets = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                             _mm256_set1_epi32(static_cast<int>(stride)));
  return _mm256_i32gather_ps(plane + c * stride + t, offsets, sizeof(float));
}

// A stateless functor, so that bias_activation_op gets its activation as a template argument and
// the call can be inlined into the loop. It carries the same target attribute as the helper it
// calls.
struct Gelu {
  __attribute__((target("avx2,fma"))) __m256 operator()(__m256 x) const { return gelu_erf8(x); }
};
struct Silu {
  __attribute__((target("avx2,fma"))) __m256 operator()(__m256 x) const { return silu8(x); }
};

// The activation of each value after its channel's bias.
template <class Activation>
__attribute__((target("avx2,fma"))) void bias_activation_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor *x = dst->src[0], *bias = dst->src[1];
  const int64_t c = x->ne[0];
  const auto* b = static_cast<const float*>(bias->data);
  int64_t r0, r1;
  share(ggml_nrows(x), ith, nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    const float* in = row_of(x, r);
    // The output is a fresh, densely packed tensor, so its rows are c floats apart, whereas the
    // input goes through row_of because its rows may be spaced wider.
    float* out = static_cast<float*>(dst->data) + r * c;
    // Full loads only: c must be a multiple of 8, or the last step would read and write past the
    // row.
    for (int64_t i = 0; i < c; i += 8) {
      _mm256_storeu_ps(out + i, Activation{}(_mm256_add_ps(_mm256_loadu_ps(in + i), _mm256_loadu_ps(b + i))));
    }
  }
}

// Adds the bias to y before scaling, so the scale applies to both: x = 1, y = 2, bias = 0.5 and
// scale = 0.5 give 1 + 2.5 * 0.5 = 2.25. A missing bias shows as a null src[2], because
// scaled_residual then passes two arguments.
__attribute__((target("avx2,fma"))) void residual_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor *x = dst->src[0], *y = dst->src[1], *bias = dst->src[2];
  const __m256 k = _mm256_set1_ps(from_userdata(userdata));
  const int64_t c = x->ne[0];
  const auto* b = bias != nullptr ? static_cast<const float*>(bias->data) : nullptr;
  int64_t r0, r1;
  share(ggml_nrows(x), ith, nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    const float *in = row_of(x, r), *add = row_of(y, r);
    float* out = static_cast<float*>(dst->data) + r * c;
    for (int64_t i = 0; i < c; i += 8) {
      const __m256 sum = b != nullptr ? _mm256_add_ps(_mm256_loadu_ps(add + i), _mm256_loadu_ps(b + i))
                                      : _mm256_loadu_ps(add + i);
      const __m256 v = _mm256_mul_ps(sum, k);
      _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(in + i), v));
    }
  }
}

// Threads take blocks of eight channels; each time step's eight values go to eight rows.
__attribute__((target("avx2,fma"))) void glu_time_major_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor *r = dst->src[0], *bias = dst->src[1];
  const int64_t t_len = dst->ne[0], c = dst->ne[1], batches = dst->ne[2];
  const auto* b = bias != nullptr ? static_cast<const float*>(bias->data) : nullptr;
  int64_t g0, g1;
  // The unit of work is a block of eight channels in one batch, so no two threads write the same
  // output row. With c = 16 and 2 batches there are 4 blocks, and block 3 is batch 1 starting at
  // channel 8.
  share(c / 8 * batches, ith, nth, g0, g1);
  for (int64_t g = g0; g < g1; ++g) {
    const int64_t batch = g / (c / 8), c0 = g % (c / 8) * 8;
    const __m256 bias_a = b != nullptr ? _mm256_loadu_ps(b + c0) : _mm256_setzero_ps();
    // The bias holds 2C values laid out like an input row: the first C belong to the values, the
    // last C to the gates.
    const __m256 bias_g = b != nullptr ? _mm256_loadu_ps(b + c + c0) : _mm256_setzero_ps();
    float* out = static_cast<float*>(dst->data) + (batch * c + c0) * t_len;
    for (int64_t t = 0; t < t_len; ++t) {
      const float* in = row_of(r, batch * t_len + t);
      const __m256 a = _mm256_add_ps(_mm256_loadu_ps(in + c0), bias_a);
      const __m256 gate = _mm256_add_ps(_mm256_loadu_ps(in + c + c0), bias_g);
      alignas(32) float u[8];
      _mm256_store_ps(u, _mm256_mul_ps(a, sigmoid8(gate)));
      // Turns the layout around: the eight channels lie side by side in the input but t_len floats
      // apart in the output, hence the detour through u.
      for (int j = 0; j < 8; ++j) out[j * t_len + t] = u[j];
    }
  }
}

// Threads take time steps: each output row gathers one column of the channel rows.
__attribute__((target("avx2,fma"))) void affine_silu_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor *y = dst->src[0], *scale = dst->src[1], *shift = dst->src[2], *bias = dst->src[3];
  const int64_t c = dst->ne[0], t_len = dst->ne[1], batches = dst->ne[2];
  const auto *b = bias != nullptr ? static_cast<const float*>(bias->data) : nullptr,
             *k = static_cast<const float*>(scale->data), *m = static_cast<const float*>(shift->data);
  int64_t r0, r1;
  share(t_len * batches, ith, nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    // Output rows run through time within a batch, then on to the next batch: with t_len = 100,
    // row 205 is batch 2, time step 5.
    const int64_t batch = r / t_len, t = r % t_len;
    const auto* plane = static_cast<const float*>(y->data) + batch * c * t_len;
    float* out = static_cast<float*>(dst->data) + r * c;
    for (int64_t i = 0; i < c; i += 8) {
      const __m256 y8 = column8(plane, t, i, t_len);
      const __m256 v = b != nullptr ? _mm256_add_ps(y8, _mm256_loadu_ps(b + i)) : y8;
      // Scale before shift, and the bias before both, as in (y + bias) * scale + shift; the three
      // vectors are indexed by channel, like the output row.
      const __m256 w = _mm256_add_ps(_mm256_mul_ps(v, _mm256_loadu_ps(k + i)), _mm256_loadu_ps(m + i));
      _mm256_storeu_ps(out + i, silu8(w));
    }
  }
}

// Every thread sums the whole input (a stem's few megabytes, from the shared cache) for the mean
// and then the variance, since a custom op has no barrier to share them at, and normalises its rows.
__attribute__((target("avx2,fma"))) void group_norm_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor *x = dst->src[0], *weight = dst->src[1], *bias = dst->src[2];
  const float eps = from_userdata(userdata);
  const int64_t c = x->ne[0], rows = ggml_nrows(x);
  // Row sums are taken in float and gathered in double, so that rounding does not build up over a
  // long input.
  double total = 0.0;
  for (int64_t r = 0; r < rows; ++r) {
    const float* in = row_of(x, r);
    __m256 s = _mm256_setzero_ps();
    for (int64_t i = 0; i < c; i += 8) s = _mm256_add_ps(s, _mm256_loadu_ps(in + i));
    total += sum8(s);
  }
  const double n = static_cast<double>(c * rows), mean = total / n;
  const __m256 m = _mm256_set1_ps(static_cast<float>(mean));
  double squares = 0.0;
  for (int64_t r = 0; r < rows; ++r) {
    const float* in = row_of(x, r);
    __m256 s = _mm256_setzero_ps();
    for (int64_t i = 0; i < c; i += 8) {
      const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(in + i), m);
      s = _mm256_fmadd_ps(d, d, s);
    }
    squares += sum8(s);
  }
  // eps sits under the root and keeps the scale finite when all values are equal; each output
  // value is then just its channel's bias.
  const __m256 scale = _mm256_set1_ps(static_cast<float>(1.0 / std::sqrt(squares / n + eps)));
  const auto* w = static_cast<const float*>(weight->data);
  const auto* b = static_cast<const float*>(bias->data);
  int64_t r0, r1;
  // Only the writing is divided among the threads. The statistics above must cover all rows in
  // each thread, or the shares would be normalised differently.
  share(rows, ith, nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    const float* in = row_of(x, r);
    float* out = static_cast<float*>(dst->data) + r * c;
    for (int64_t i = 0; i < c; i += 8) {
      const __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(in + i), m), scale);
      _mm256_storeu_ps(out + i, _mm256_fmadd_ps(v, _mm256_loadu_ps(w + i), _mm256_loadu_ps(b + i)));
    }
  }
}

// Each row normalised by its own mean and variance (both passes over the row in cache).
__attribute__((target("avx2,fma"))) void layer_norm_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor *x = dst->src[0], *weight = dst->src[1], *bias = dst->src[2];
  const float eps = from_userdata(userdata);
  const int64_t c = x->ne[0];
  const auto* w = static_cast<const float*>(weight->data);
  const auto* b = bias != nullptr ? static_cast<const float*>(bias->data) : nullptr;
  int64_t r0, r1;
  share(ggml_nrows(x), ith, nth, r0, r1);
  for (int64_t r = r0; r < r1; ++r) {
    const float* in = row_of(x, r);
    __m256 s = _mm256_setzero_ps();
    for (int64_t i = 0; i < c; i += 8) s = _mm256_add_ps(s, _mm256_loadu_ps(in + i));
    const __m256 m = _mm256_set1_ps(static_cast<float>(double{sum8(s)} / static_cast<double>(c)));
    s = _mm256_setzero_ps();
    for (int64_t i = 0; i < c; i += 8) {
      const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(in + i), m);
      s = _mm256_fmadd_ps(d, d, s);
    }
    // The variance divides by c, not c - 1. A row of four 1s and four 3s has mean 2 and variance
    // 1, so with a tiny eps it becomes about -1 and 1 before the weight and bias.
    const __m256 scale = _mm256_set1_ps(1.0f / std::sqrt(sum8(s) / static_cast<float>(c) + eps));
    float* out = static_cast<float*>(dst->data) + r * c;
    for (int64_t i = 0; i < c; i += 8) {
      const __m256 v = _mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(in + i), m), scale),
                                     _mm256_loadu_ps(w + i));
      _mm256_storeu_ps(out + i, b != nullptr ? _mm256_add_ps(v, _mm256_loadu_ps(b + i)) : v);
    }
  }
}

// The order of args fixes what bias_activation_op finds in src[0] and src[1]. The bias is required
// here, since the kernel loads it unconditionally.
template <class Activation>
ggml_tensor* bias_activation(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
  ggml_tensor* args[] = {x, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 2,
                        bias_activation_op<Activation>, GGML_N_TASKS_MAX, nullptr);
}

// Null passes, for the vectors that are optional; a caller that needs the vector tests for null
// itself. The rest lets a kernel read c floats directly from v->data.
bool channel_vector(const ggml_tensor* v, int64_t c) {
  return v == nullptr || (v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && ggml_nelements(v) == c && on_host(v));
}

// F32 rows of a whole number of 8-float loads, the rows one after another, on a CPU with AVX2 and FMA.
bool rows_fit(const ggml_tensor* x) {
  // nb[1] is left free, so rows with a gap between them are accepted, as long as the planes
  // continue the same spacing for row_of.
  return avx2_fma() && x != nullptr && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[0] % 8 == 0 &&
         x->nb[2] == x->nb[1] * x->ne[1] && x->nb[3] == x->nb[2] * x->ne[2];
}

}  // namespace

bool elementwise_fits(const ggml_tensor* x, const ggml_tensor* a, const ggml_tensor* b) {
  return rows_fit(x) && a != nullptr && channel_vector(a, x->ne[0]) && channel_vector(b, x->ne[0]);
}

ggml_tensor* bias_gelu_erf(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
  return bias_activation<Gelu>(ctx, x, bias);
}

ggml_tensor* bias_silu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
  return bias_activation<Silu>(ctx, x, bias);
}

ggml_tensor* scaled_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* bias, float scale) {
  // The bias comes last so that it can be left out by passing a count of 2.
  ggml_tensor* args[] = {x, y, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, bias != nullptr ? 3 : 2,
                        residual_op, GGML_N_TASKS_MAX, as_userdata(scale));
}

ggml_tensor* gelu_plus_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias) {
  if (bias == nullptr) return ggml_gelu_erf(ctx, x);
  if (elementwise_fits(x, bias, nullptr)) return bias_gelu_erf(ctx, x, bias);
  // ggml_add broadcasts the bias over the rows, so this path also takes lengths and layouts that
  // the fused kernel cannot.
  return ggml_gelu_erf(ctx, ggml_add(ctx, x, bias));
}

ggml_tensor* residual_plus(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* bias, float scale) {
  // Without a bias or a scale ggml's sum is one node already.
  const bool one_node = bias == nullptr && scale == 1.0f;
  // The kernel walks x and y with the same row and column indices, so shapes must match exactly; a
  // y that has to be broadcast goes to ggml_add below.
  if (!one_node && ggml_are_same_shape(x, y) && rows_fit(x) && rows_fit(y) && channel_vector(bias, x->ne[0])) {
    return scaled_residual(ctx, x, y, bias, scale);
  }
  ggml_tensor* sum = bias != nullptr ? ggml_add(ctx, y, bias) : y;
  return ggml_add(ctx, x, scale == 1.0f ? sum : ggml_scale(ctx, sum, scale));
}

ggml_tensor* layer_norm_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
  ggml_tensor* args[] = {x, weight, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, bias != nullptr ? 3 : 2,
                        layer_norm_op, GGML_N_TASKS_MAX, as_userdata(eps));
}

bool glu_time_major_fits(const ggml_tensor* r, const ggml_tensor* bias) {
  // ne[0] is 2C, so a multiple of 16 makes C a multiple of 8. The fourth dimension must be 1
  // because the output is built with three.
  return avx2_fma() && r != nullptr && r->type == GGML_TYPE_F32 && ggml_is_contiguous(r) && r->ne[0] % 16 == 0 &&
         r->ne[3] == 1 && channel_vector(bias, r->ne[0]);
}

ggml_tensor* glu_time_major(ggml_context* ctx, ggml_tensor* r, ggml_tensor* bias) {
  ggml_tensor* args[] = {r, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, r->ne[1], r->ne[0] / 2, r->ne[2], 1, args, bias != nullptr ? 2 : 1,
                        glu_time_major_op, GGML_N_TASKS_MAX, nullptr);
}

bool affine_silu_fits(const ggml_tensor* y, const ggml_tensor* bias, const ggml_tensor* scale,
                      const ggml_tensor* shift) {
  // y is time-major, so its channels are in ne[1]. The null test is needed here because c is read
  // before the checks below.
  const int64_t c = y != nullptr ? y->ne[1] : 0;
  return avx2_fma() && y != nullptr && y->type == GGML_TYPE_F32 && ggml_is_contiguous(y) && c % 8 == 0 &&
         y->ne[3] == 1 && c * y->ne[0] <= INT32_MAX && scale != nullptr && shift != nullptr &&
         channel_vector(bias, c) && channel_vector(scale, c) && channel_vector(shift, c);
}

ggml_tensor* affine_silu_channel_major(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias, ggml_tensor* scale,
                                       ggml_tensor* shift) {
  // This order differs from the parameters': the optional bias goes last, so that scale and shift
  // keep src[1] and src[2] without it.
  ggml_tensor* args[] = {y, scale, shift, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, y->ne[1], y->ne[0], y->ne[2], 1, args, bias != nullptr ? 4 : 3,
                        affine_silu_op, GGML_N_TASKS_MAX, nullptr);
}

// x must be two-dimensional: the output has ne[1] rows, while the kernel writes one for each row
// ggml_nrows counts. Weight and bias are both required, as group_norm_op loads them without a null
// test.
ggml_tensor* single_group_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps) {
  ggml_tensor* args[] = {x, weight, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], 1, 1, args, 3, group_norm_op, GGML_N_TASKS_MAX,
                        as_userdata(eps));
}

}  // namespace transcribe
