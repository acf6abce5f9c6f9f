#pragma once
// Products of Q8_0 weights whose rows are regrouped by eights, on the CPU with AVX2. ggml's own
// Q8_0 product on x86 reads one row against one column at a time and turns every block's integer
// sum into floats; with eight rows side by side, one load of an activation pair serves eight rows,
// and a block's sums become floats once for all of them. The payload keeps its size, so a weight
// is regrouped in place after loading; from then on only product() may multiply it.
#include <cstdint>

#include "ggml.h"

namespace transcribe {

// One Q8_0 block as ggml stores it: an F16 scale and 32 signed quants.
struct Q8Block {
  ggml_fp16_t d;
  int8_t qs[32];
};
static_assert(sizeof(Q8Block) == 34);

// Whether `w` can be regrouped here: a 2-D Q8_0 weight in host memory whose rows come in whole
// groups of eight, not regrouped yet, on a CPU with AVX2, FMA and F16C.
bool q8_regroup_fits(const ggml_tensor* w);

// Regroups the payload of a weight that q8_regroup_fits in place and marks it regrouped.
void regroup_q8_rows(ggml_tensor* w);

bool q8_regrouped(const ggml_tensor* w);

// w x, as ggml_mul_mat(w, x) for a weight [K, N] and activations [K, ...]: on the grouped kernel
// when w is regrouped (the activations as F32 rows quantised to Q8_0 as ggml does), ggml's otherwise.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x);

// False, logged under the tag, when a node of `graph` other than product()'s own reads a regrouped
// weight (ggml's product would take the regrouped bytes for plain rows).
bool regrouped_weights_fit(ggml_cgraph* graph, const char* tag);

}  // namespace transcribe
