#pragma once
// Graph pieces shared by the Whisper encoder and decoder: layer norm, linear layers, the
// convolution of the stem and multi-head attention over prepared heads.
#include "ggml.h"

namespace transcribe::whisper {

constexpr float kLayerNormEps = 1e-5f;

ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// w·x (+ b when b is set).
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// Kernel [K, C_in, C_out] over x [T, C_in] (time fastest) -> [C_out, T_out]. The patches stay in
// single precision so an F32 model is computed in F32 throughout.
ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding);
// x [D, T] -> [hd, T, H] (contiguous).
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int n_heads);
// q [hd, T_q, H], k and v [hd, T_k, H]; mask F16 [T_k, T_q] or null. Result [hd·H, T_q].
ggml_tensor* attend(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                    bool use_flash);
// Names a tensor and marks it for dumping.
ggml_tensor* mark(ggml_tensor* t, const char* name);

}  // namespace transcribe::whisper
