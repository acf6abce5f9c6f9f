#pragma once
// Graph blocks of the FastConformer encoders: layer norm, convolutions, folded batch norm, the
// half-step feed-forward module, the convolution module, relative-position self-attention, the
// whole conformer layer and the 8x subsampling stem. Every function adds nodes to a graph under
// construction; the callers own weights and inputs. Sequences are [d_model, T, B] between blocks.
#include <cstdint>

#include "ggml.h"

namespace transcribe {

struct ConformerLayerWeights {
  ggml_tensor *ff1_norm_w = nullptr, *ff1_norm_b = nullptr;
  ggml_tensor *ff1_w1 = nullptr, *ff1_b1 = nullptr, *ff1_w2 = nullptr, *ff1_b2 = nullptr;
  ggml_tensor *attn_norm_w = nullptr, *attn_norm_b = nullptr;
  ggml_tensor *attn_q_w = nullptr, *attn_q_b = nullptr, *attn_k_w = nullptr, *attn_k_b = nullptr;
  ggml_tensor *attn_v_w = nullptr, *attn_v_b = nullptr, *attn_out_w = nullptr, *attn_out_b = nullptr;
  ggml_tensor *attn_pos_w = nullptr, *pos_bias_u = nullptr, *pos_bias_v = nullptr;
  ggml_tensor *conv_norm_w = nullptr, *conv_norm_b = nullptr;
  ggml_tensor *conv_pw1_w = nullptr, *conv_pw1_b = nullptr, *conv_dw_w = nullptr, *conv_dw_b = nullptr;
  ggml_tensor *conv_pw2_w = nullptr, *conv_pw2_b = nullptr;
  ggml_tensor *conv_bn_scale = nullptr, *conv_bn_shift = nullptr;
  ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr;
  ggml_tensor *ff2_norm_w = nullptr, *ff2_norm_b = nullptr;
  ggml_tensor *ff2_w1 = nullptr, *ff2_b1 = nullptr, *ff2_w2 = nullptr, *ff2_b2 = nullptr;
  ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
};

struct ConformerOptions {
  int32_t d_model = 0, n_heads = 0, conv_kernel = 0;
  bool direct_dw = true;
  bool stem_direct_dw = true, causal_downsampling = false;
  // Additive mask over [T_kv, T_q] (the attention window, or padding), or null.
  ggml_tensor* attn_mask = nullptr;
  // Depthwise padding; a negative value in either means (K-1)/2 on both sides.
  int32_t conv_context_left = -1, conv_context_right = -1;
  // Frames [T, 1, 1] multiplied into the depthwise convolution's input, so that padding frames
  // reach no real one; or null.
  ggml_tensor* conv_time_mask = nullptr;
  bool conv_layer_norm = false;
  // Streaming caches, batch 1, each with where its new contents go (added to `graph`):
  // attn_cache [D, C] normalised attention inputs of earlier chunks; with k_cache and v_cache
  // [D, C] also set, their projected keys and values instead. conv_cache [conv_context_left, D]
  // the convolution module's last input frames. A store keeps the last C (or left) frames of the
  // cache followed by the chunk.
  ggml_tensor *attn_cache = nullptr, *attn_cache_out = nullptr;
  ggml_tensor *k_cache = nullptr, *v_cache = nullptr, *k_cache_out = nullptr, *v_cache_out = nullptr;
  // Optional: the tensors [D, C + R] whose first C columns k_cache and v_cache view; a chunk of at
  // most R frames writes its keys and values into the room after them instead of joining copies.
  ggml_tensor *k_room = nullptr, *v_room = nullptr;
  ggml_tensor *conv_cache = nullptr, *conv_cache_out = nullptr;
  // Position embeddings already projected by attn_pos_w, [head_dim, L, n_heads], or null; with
  // pos_proj_turned [L, head_dim, n_heads], as the CPU attention kernel reads them (attention with
  // no window only).
  ggml_tensor* pos_proj = nullptr;
  bool pos_proj_turned = false;
  ggml_cgraph* graph = nullptr;
};

// Called with each tapped stage of a block: "after_ff1", "after_attn", "after_conv", "after_ff2", "out".
struct ConformerTap {
  void (*fn)(void* user_data, const char* name, ggml_tensor* tensor) = nullptr;
  void* user_data = nullptr;
};

struct PreEncodeWeights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr;
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr, *conv3_w = nullptr, *conv3_b = nullptr;
  ggml_tensor *conv5_w = nullptr, *conv5_b = nullptr, *conv6_w = nullptr, *conv6_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
};

// The stem's switches.
struct PreEncodeSwitches {
  bool stem_direct_dw = true;
  bool causal_downsampling = false;
};

// Length after one stride-2 stage of the stem (3x3 kernel): padding 1, or the causal 2 + 1.
int64_t stem_stage_length(int64_t n, bool causal);
// Length after the three stages.
int64_t stem_length(int64_t n, bool causal);

// ggml's norm with epsilon `eps`, times the weight and plus the bias when given.
ggml_tensor* layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* weight, ggml_tensor* bias, float eps = 1e-5f);
// Kernel [K, C_in, C_out] over x [T, C_in, B] (time fastest) -> [C_out, T_out, B]. The patches stay
// in single precision so an F32 model is computed in F32 throughout.
ggml_tensor* conv1d(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding);
// conv1d over x [C_in, T, B] (channels fastest) -> [C_out, T_out, B]. A patch of such a signal is
// K whole frames in a row, so the product reads the patches in place: no im2col and no transposes.
// `packed`, when given, is the kernel laid out [C_in, K, C_out] at load (pack_channels_first_kernels);
// otherwise the graph transposes the kernel.
ggml_tensor* conv1d_channels_first(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                                   ggml_tensor* packed = nullptr);
// conv1d for a kernel of one input channel [K, 1, C_out], computed as outer products.
ggml_tensor* conv1d_single_input(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding);
// A 2-D convolution, kernel [KW, KH, 1, OC] over x [W, H, 1, N] with the same stride and padding on
// both axes -> [OW, OH, OC, N] in F32, computed as outer products.
ggml_tensor* conv2d_single_input(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding);
// x [T, C, ...] * scale + shift, both [C].
ggml_tensor* batch_norm_apply(ggml_context* ctx, ggml_tensor* x, ggml_tensor* scale, ggml_tensor* shift);
// Depthwise 1-D convolution of x [T, C, B] with a K x C kernel; result [T_out, C, B].
ggml_tensor* conv1d_depthwise(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                              int dilation);
// The same by ggml's direct depthwise kernel, whatever the batch, the kernel in F32; x contiguous.
ggml_tensor* conv1d_depthwise_direct(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* x, int stride, int padding,
                                     int dilation);

bool conv_direct_dw_enabled(const char* force_variable, const char* disable_variable, bool fallback);

// FF(x) = w2 · SiLU(w1 · LN(x) + b1) + b2, the layer norm with epsilon `eps`; no residual.
ggml_tensor* conformer_ff(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                          ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2, float eps = 1e-5f);
// x + 0.5 * FF(x).
ggml_tensor* conformer_ff_half(ggml_context* ctx, ggml_tensor* x, ggml_tensor* norm_w, ggml_tensor* norm_b,
                               ggml_tensor* w1, ggml_tensor* b1, ggml_tensor* w2, ggml_tensor* b2);
// x is the conv-norm output [D, T, B]; result [D, T, B]. The pointwise layers are matrix products;
// the first one's width (2C outputs) sets the C channels of the depthwise stage. With `residual`
// [D, T, B] the result is residual + the module's output.
ggml_tensor* conformer_conv_module(ggml_context* ctx, ggml_tensor* x, const ConformerLayerWeights& w,
                                   const ConformerOptions& o, ggml_tensor* residual = nullptr);
// scores [L, T, H, B]; element (j, i) of the result is element (j + T - 1 - i, i) of the input.
ggml_tensor* rel_shift(ggml_context* ctx, ggml_tensor* scores);
// Self-attention of x [D, T, B] with relative positions pos_emb [D, L] (or options.pos_proj); L
// must be 2T - 1 or, with a window, left + right + 1 (the window's mask then comes in
// options.attn_mask). With `query` [D, T_q, B], x gives the keys and values; with `keys` and
// `values` [D, T_kv, B] (projected), x gives the queries. Outside the square case L must be
// T_q + T_kv - 1, row i standing for query-minus-key position T_kv - 1 - i. With `residual`
// [D, T_q, B] the result is residual + the attention. Null when the lengths do not fit.
ggml_tensor* rel_pos_mhsa(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                          const ConformerOptions& o, int32_t att_context_left, int32_t att_context_right,
                          ggml_tensor* query = nullptr, ggml_tensor* keys = nullptr, ggml_tensor* values = nullptr,
                          ggml_tensor* residual = nullptr);
ggml_tensor* conformer_block(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pos_emb, const ConformerLayerWeights& w,
                             const ConformerOptions& o, int32_t att_context_left, int32_t att_context_right,
                             const ConformerTap* tap);
// mel [T, n_mels, 1, B] -> [d_model, T', B], or null (logged) when out_w does not fit the stem.
ggml_tensor* conformer_pre_encode(ggml_context* ctx, const PreEncodeWeights& w, ggml_tensor* mel,
                                  const PreEncodeSwitches& switches, const char* name_prefix, const char* family);

}  // namespace transcribe
