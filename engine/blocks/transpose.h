#pragma once
// The transpose of a tensor's first two dimensions on the CPU. ggml's copy of a permuted view moves
// one float per call, which on a streaming chunk cost more than the attention it fed.
#include "ggml.h"

namespace transcribe {

// Whether `transposed` takes x: F32 with contiguous rows, on a CPU with AVX2.
bool transposed_fits(const ggml_tensor* x);

// x [a, b, c, d] as a contiguous [b, a, c, d].
ggml_tensor* transposed(ggml_context* ctx, ggml_tensor* x);

}  // namespace transcribe
