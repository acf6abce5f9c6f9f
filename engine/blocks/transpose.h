#pragma once
// The transpose of a tensor's first two dimensions on the CPU. ggml's copy of a permuted view moves
// one float per call, which on a streaming chunk cost more than the attention it fed.
#include <cstdint>

#include "ggml.h"

namespace transcribe {

// Whether `transposed` takes x: F32 with contiguous rows, on a CPU with AVX2.
bool transposed_fits(const ggml_tensor* x);

// dst[r][j] = src[j][r] for r < a and j < b: b rows of at least a floats, `src_stride` floats apart,
// into a rows of at least b, `dst_stride` apart. Needs AVX2.
void transpose_floats(const float* src, int64_t src_stride, int64_t a, int64_t b, float* dst, int64_t dst_stride);

// x [a, b, c, d] as a contiguous [b, a, c, d].
ggml_tensor* transposed(ggml_context* ctx, ggml_tensor* x);

}  // namespace transcribe
