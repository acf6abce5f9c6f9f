#pragma once
// Passes over every value of an activation, as custom ggml ops on the CPU: ggml's GELU calls erff
// one value at a time, its group norm with one group runs on one thread, and a bias, a scale or a
// shift is a pass of its own each (and on a streaming chunk of a frame or two, a node is mostly its
// barrier).
#include "ggml.h"

namespace transcribe {

// Whether the ops below take x and its per-channel vectors: x of F32 with contiguous rows of C
// values, `a` and `b` C F32 values in host memory (`b` may be null), on a CPU with AVX2 and FMA, C a
// whole number of 8-float loads.
bool elementwise_fits(const ggml_tensor* x, const ggml_tensor* a, const ggml_tensor* b);

// GELU (with the exact erf) of x [C, ...] plus bias [C] -> F32 of x's shape.
ggml_tensor* bias_gelu_erf(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias);

// SiLU of x [C, ...] plus bias [C] -> F32 of x's shape.
ggml_tensor* bias_silu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias);

// x + scale (y + bias), x and y of one shape [C, ...], bias [C] or null: a residual connection
// after a product, one node where ggml's form is three.
ggml_tensor* scaled_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* bias, float scale);

// GELU (exact erf) of x plus bias (or null), and x + scale (y + bias) (bias or null): the fused
// nodes above where they take their inputs (and where they save a node), ggml's ops otherwise.
ggml_tensor* gelu_plus_bias(ggml_context* ctx, ggml_tensor* x, ggml_tensor* bias);
ggml_tensor* residual_plus(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* bias, float scale);

// A layer norm of each row of x [C, ...] (its own mean and variance, as ggml_norm), times weight [C]
// plus bias [C] (or null) -> F32 of x's shape: one node where ggml's form is three.
ggml_tensor* layer_norm_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps);

// The gated linear unit of a convolution module, turned to run along time: of each row of r
// [2C, T, B], the first C values plus their bias times the sigmoid of the last C plus theirs, as
// [T, C, B]. bias [2C] or null. Fits: r of F32, contiguous, C a whole number of 8-float loads.
bool glu_time_major_fits(const ggml_tensor* r, const ggml_tensor* bias);
ggml_tensor* glu_time_major(ggml_context* ctx, ggml_tensor* r, ggml_tensor* bias);

// SiLU((y + bias) scale + shift) per channel of a time-major y [T, C, B] (a depthwise convolution's
// output and its batch norm), turned back to [C, T, B]: one node where ggml's form is five. bias may
// be null. Fits: y of F32, contiguous, C a whole number of 8-float loads, the vectors C F32 values in
// host memory.
bool affine_silu_fits(const ggml_tensor* y, const ggml_tensor* bias, const ggml_tensor* scale,
                      const ggml_tensor* shift);
ggml_tensor* affine_silu_channel_major(ggml_context* ctx, ggml_tensor* y, ggml_tensor* bias, ggml_tensor* scale,
                                       ggml_tensor* shift);

// A group norm of one group over x [C, T]: the mean and variance of all its values, then per
// channel times weight [C] plus bias [C] -> [C, T].
ggml_tensor* single_group_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps);

}  // namespace transcribe
