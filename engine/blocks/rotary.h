#pragma once
// Rotary position embeddings over the heads of a projection: every pair of a head's rotated
// dimensions is turned by position · base^(-2i/rotated) with no context extension. The GigaAM and
// MedASR conformers pair dimension i with i + head_dim/2 over the whole head (ggml's NEOX mode);
// Moonshine pairs adjacent dimensions over the first part of each head (ggml's mode 0).
#include <cstdint>

#include "ggml.h"

namespace transcribe {

// x [D, T, B] in n_heads heads, positions I32 [T]; result [D/n_heads, n_heads, T, B]. `trained`
// is the context the model was trained on; without extension it changes nothing.
ggml_tensor* rotate_heads(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int32_t n_heads, float base,
                          int32_t trained = 0);

// x [D, T] in n_heads heads, positions I32 [T]; the first n_rot (even) dimensions of each head
// turned in adjacent pairs, the rest passed through. Result [D/n_heads, n_heads, T].
ggml_tensor* rotate_head_pairs(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int32_t n_heads,
                               int32_t n_rot, float base);

}  // namespace transcribe
