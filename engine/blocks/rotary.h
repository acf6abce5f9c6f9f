#pragma once
// Rotary position embedding of the GigaAM and MedASR conformers: each head's dimension i is paired
// with i + head_dim/2 (ggml's NEOX mode) and the pair turned by position · base^(-2i/head_dim),
// with no context extension.
#include <cstdint>

#include "ggml.h"

namespace transcribe {

// x [D, T, B] in n_heads heads, positions I32 [T]; result [D/n_heads, n_heads, T, B]. `trained`
// is the context the model was trained on; without extension it changes nothing.
ggml_tensor* rotate_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int32_t n_heads, float base,
                          int32_t trained = 0);

}  // namespace transcribe
