/*
 * Swaps the first two dimensions of an F32 tensor with AVX2, as a custom ggml op whose threads
 * share out bands of eight result rows. Each band goes through the same routine that callers can
 * use on plain float arrays.
 */
#include "blocks/transpose.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

namespace transcribe {

namespace {

// Work items of 8 rows of dst (8 columns of src) of one plane.
void transpose_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* src = dst->src[0];
  // Rounded up: a = 20 gives 3 blocks, the last of 4 rows.
  const int64_t a = src->ne[0], b = src->ne[1], planes = src->ne[2] * src->ne[3], blocks = (a + 7) / 8;
  for (int64_t item = ith; item < blocks * planes; item += nth) {
    // With 3 blocks to a plane, item 4 is rows 8 to 15 of plane 1. No two items share a result
    // row, so the threads need no lock.
    const int64_t r0 = (item % blocks) * 8, plane = item / blocks, i2 = plane % src->ne[2], i3 = plane / src->ne[2];
    const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(src->data) + i2 * src->nb[2] +
                                                    i3 * src->nb[3]) + r0;
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + r0 * dst->nb[1] + i2 * dst->nb[2] +
                                         i3 * dst->nb[3]);
    transpose_floats(in, static_cast<int64_t>(src->nb[1] / sizeof(float)), std::min<int64_t>(8, a - r0), b, out,
                     static_cast<int64_t>(dst->nb[1] / sizeof(float)));
  }
}

}  // namespace

// Runs of 8 x 8 blocks transposed in registers; a last block of fewer rows and the columns past the
// last whole block go one by one.
__attribute__((target("avx2"))) void transpose_floats(const float* src, int64_t src_stride, int64_t a, int64_t b,
                                                      float* dst, int64_t dst_stride) {
  for (int64_t r0 = 0; r0 < a; r0 += 8) {
    const int rows = static_cast<int>(std::min<int64_t>(8, a - r0));
    const auto in = [&](int64_t j) { return src + j * src_stride + r0; };
    float* out[8];
    for (int r = 0; r < rows; ++r) out[r] = dst + (r0 + r) * dst_stride;
    // Of b = 21 columns, 16 go by registers and 5 singly. A short block takes none, as an 8-float
    // load would run past its row.
    const int64_t whole = rows == 8 ? b - b % 8 : 0;
    for (int64_t j = 0; j < whole; j += 8) {
      __m256 x[8], u[8], w[8];
      for (int r = 0; r < 8; ++r) x[r] = _mm256_loadu_ps(in(j + r));
      for (int r = 0; r < 8; r += 2) {
        u[r] = _mm256_unpacklo_ps(x[r], x[r + 1]);
        u[r + 1] = _mm256_unpackhi_ps(x[r], x[r + 1]);
      }
      for (int r = 0; r < 8; r += 4) {
        w[r] = _mm256_shuffle_ps(u[r], u[r + 2], _MM_SHUFFLE(1, 0, 1, 0));
        w[r + 1] = _mm256_shuffle_ps(u[r], u[r + 2], _MM_SHUFFLE(3, 2, 3, 2));
        w[r + 2] = _mm256_shuffle_ps(u[r + 1], u[r + 3], _MM_SHUFFLE(1, 0, 1, 0));
        w[r + 3] = _mm256_shuffle_ps(u[r + 1], u[r + 3], _MM_SHUFFLE(3, 2, 3, 2));
      }
      // AVX shuffles stay within 128-bit lanes, so w[r] holds column r of rows 0 to 3 in its low
      // lane and column r + 4 in its high one, and w[r + 4] the same of rows 4 to 7. Joining low
      // lanes gives result row r, high lanes row r + 4.
      for (int r = 0; r < 4; ++r) {
        _mm256_storeu_ps(out[r] + j, _mm256_permute2f128_ps(w[r], w[r + 4], 0x20));
        _mm256_storeu_ps(out[r + 4] + j, _mm256_permute2f128_ps(w[r], w[r + 4], 0x31));
      }
    }
    for (int64_t j = whole; j < b; ++j) {
      const float* x = in(j);
      for (int r = 0; r < rows; ++r) out[r][j] = x[r];
    }
  }
}

bool transposed_fits(const ggml_tensor* x) {
  static const bool cpu = __builtin_cpu_supports("avx2");
  return cpu && x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float);
}

ggml_tensor* transposed(ggml_context* ctx, ggml_tensor* x) {
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[1], x->ne[0], x->ne[2], x->ne[3], &x, 1, transpose_op,
                        GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe
