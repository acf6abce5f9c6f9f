#pragma once
// Graph blocks of the SANM encoders: self-attention whose values also feed an FSMN memory block (a
// depthwise convolution over time) added to the attention output, and a ReLU feed-forward, both
// behind layer norms with epsilon 1e-12; plus the host table of sinusoidal positions these encoders
// add to their input. Sequences are [D, T, B] between blocks.
#include <cstdint>
#include <vector>

#include "ggml.h"

namespace transcribe {

struct SanmLayerWeights {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;  // before the attention; [D_in]
  ggml_tensor *qkv_w = nullptr, *qkv_b = nullptr;      // [D_in, 3D], [3D]: query rows, then key, then value
  ggml_tensor *out_w = nullptr, *out_b = nullptr;      // [D, D], [D]
  ggml_tensor* fsmn_w = nullptr;                       // K x D depthwise kernel
  ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;  // before the feed-forward; [D]
  ggml_tensor *ff_w1 = nullptr, *ff_b1 = nullptr, *ff_w2 = nullptr, *ff_b2 = nullptr;
};

struct SanmOptions {
  int32_t n_heads = 0;
  int32_t d_model = 0;
  int32_t fsmn_kernel = 0;
  // Additive mask over the keys ([T, 1, 1, B] or [T, T, 1, B]), or null.
  ggml_tensor* attn_mask = nullptr;
  // Frames [1, T, B] multiplied into the values before the memory convolution, or null.
  ggml_tensor* fsmn_mask = nullptr;
  // ggml's fused attention; taken only when there is no attention mask.
  bool flash_attn = false;
};

// ggml's norm with epsilon 1e-12, times the weight, plus the bias when given.
ggml_tensor* layer_norm_eps12(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias);

// The memory block on values v [D, T, B]: v (times the mask when set) convolved over time with the
// K x D kernel (by ggml's direct depthwise kernel in F32), padded (K-1)/2 on both sides, plus the
// unmasked v.
ggml_tensor* fsmn_memory(ggml_context* ctx, ggml_tensor* v, ggml_tensor* kernel, ggml_tensor* mask);

// x + attention(norm1(x)), then + feed-forward(norm2(.)): [D, T, B].
ggml_tensor* sanm_layer(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& o);
// The first layer of an encoder, from x [D_in, T, B]: the attention has no residual.
ggml_tensor* sanm_layer_first(ggml_context* ctx, ggml_tensor* x, const SanmLayerWeights& w, const SanmOptions& o);

// count rows of dim values into `out`: row j holds sin((j+1) f_i) at i and cos((j+1) f_i) at half + i,
// f_i = 10000^(-i / (half - 1)), half = dim / 2. All zeros when dim < 4 or count < 1; with an odd dim
// the last value of every row is 0.
void sinusoidal_positions(std::vector<float>& out, int dim, int count);

}  // namespace transcribe
