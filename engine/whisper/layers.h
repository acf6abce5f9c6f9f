#pragma once
// Graph pieces shared by the Whisper encoder and decoder: linear layers and the splitting of heads;
// the layer norm, the stem's convolution and the attention are the shared blocks'.
#include "blocks/attention.h"
#include "blocks/conformer.h"
#include "ggml.h"
#include "runtime/dump.h"

namespace transcribe::whisper {

// w·x (+ b when b is set).
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// GELU(w·x + b) and r + (w·x + b), b null or one value per row entry: each one node on a CPU that
// runs the fused kernels (ggml's GELU takes erff one value at a time, and a bias is a pass of its
// own).
ggml_tensor* linear_gelu(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
ggml_tensor* residual_linear(ggml_context* ctx, ggml_tensor* r, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b);
// x [D, T(, B)] -> [hd, T, H(, B)] (contiguous).
ggml_tensor* split_heads(ggml_context* ctx, ggml_tensor* x, int n_heads);

}  // namespace transcribe::whisper
