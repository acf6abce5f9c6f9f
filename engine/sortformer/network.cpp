/*
 * Builds the ggml graph that turns pre-encoded frames into per-frame speaker probabilities; it
 * only records operations, and the caller allocates and computes them. diarization_network scales
 * its input, passes it through the conformer layers and hands the result to speaker_head, which
 * projects it to the transformer's width, applies the transformer layers in order and ends in a
 * sigmoid. speaker_head can also be put on top of an encoder graph built elsewhere.
 */
#include "sortformer/network.h"

#include <cmath>

#include "blocks/attention.h"
#include "blocks/conformer.h"
#include "blocks/rel_pos_attention.h"
#include "parakeet/encoder.h"
#include "runtime/backends.h"

namespace transcribe::sortformer {
namespace {

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
}

}  // namespace

ggml_tensor* transformer_layer(ggml_context* ctx, const TransformerLayerWeights& w, ggml_tensor* x, int e, int h, int t) {
  // e must be a multiple of h, or the reshape below cannot hold all the elements: e = 192 and h =
  // 8 give dh = 24.
  const int dh = e / h;
  auto heads = [&](ggml_tensor* y) {  // [e, t] -> [dh, t, h]
    return ggml_permute(ctx, ggml_reshape_3d(ctx, y, dh, h, t), 0, 2, 1, 3);
  };
  ggml_tensor* q = heads(linear(ctx, w.q_w, w.q_b, x));
  ggml_tensor* k = heads(linear(ctx, w.k_w, w.k_b, x));
  ggml_tensor* v = heads(linear(ctx, w.v_w, w.v_b, x));
  // Scaling q and k each by dh^(-1/4) scales their product by 1 / sqrt(dh), as `attend` does.
  ggml_tensor* o = nullptr;
  if (on_host(w.q_w) && rel_pos_attention_fits(dh)) {
    o = dot_product_attention(ctx, q, k, v, nullptr, 1.0f / std::sqrt(static_cast<float>(dh)));  // [dh, h, t, 1]
  } else {
    o = attend(ctx, q, k, v, nullptr, false);  // [e, t, 1]
  }
  // Both branches leave the heads of one frame side by side in memory, so a single reshape to [e,
  // t] serves either shape of o.
  ggml_tensor* att = linear(ctx, w.out_w, w.out_b, ggml_reshape_2d(ctx, o, e, t));
  ggml_tensor* x1 = layer_norm(ctx, ggml_add(ctx, x, att), w.norm_1_w, w.norm_1_b);
  ggml_tensor* ff = linear(ctx, w.ff_out_w, w.ff_out_b, ggml_relu(ctx, linear(ctx, w.ff_in_w, w.ff_in_b, x1)));
  return layer_norm(ctx, ggml_add(ctx, x1, ff), w.norm_2_w, w.norm_2_b);
}

ggml_tensor* speaker_head(ggml_context* ctx, const Diarizer& d, ggml_tensor* encoded, ggml_tensor** projected,
                          ggml_tensor** transformed) {
  const SortformerHeadWeights& w = d.head;
  const int e = d.hparams.tf_d_model, h = d.hparams.tf_n_heads;
  const auto g = static_cast<int>(encoded->ne[1]);
  ggml_tensor* x = linear(ctx, w.encoder_proj_w, w.encoder_proj_b, ggml_reshape_2d(ctx, encoded, encoded->ne[0], g));
  if (projected != nullptr) *projected = x;
  for (const TransformerLayerWeights& layer : w.layers) x = transformer_layer(ctx, layer, x, e, h, g);
  if (transformed != nullptr) *transformed = x;
  x = ggml_relu(ctx, linear(ctx, w.fc1_w, w.fc1_b, ggml_relu(ctx, x)));
  // A sigmoid rates each speaker on its own, so the S values of a frame need not sum to 1 and
  // several speakers can be active at once.
  return ggml_sigmoid(ctx, linear(ctx, w.single_spk_head_w, w.single_spk_head_b, x));
}

ggml_tensor* diarization_network(ggml_context* ctx, const Diarizer& d, ggml_tensor* x, ggml_tensor* pos) {
  const parakeet::ParakeetHParams& hp = d.encoder;
  x = ggml_scale(ctx, x, std::sqrt(static_cast<float>(hp.d_model)));
  const bool direct_dw = conv_direct_dw_enabled("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", true);
  const ConformerOptions o = parakeet::encoder_options(hp, direct_dw);
  for (const parakeet::LayerTensors& layer : d.encoder_weights.layers) {
    x = conformer_block(ctx, x, pos, parakeet::layer_weights(layer, hp), o, -1, -1, nullptr);
    // The null goes up to the caller, which must test it before it expands a graph.
    if (x == nullptr) return nullptr;
  }
  return speaker_head(ctx, d, x);
}

}  // namespace transcribe::sortformer
