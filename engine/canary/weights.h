#pragma once
// The Canary tensor catalogue: the FastConformer encoder (the Parakeet layout, every bias
// present), the optional projection to the decoder width and the transformer decoder.
#include <vector>

#include "canary/hparams.h"
#include "ggml.h"
#include "parakeet/weights.h"

namespace transcribe::canary {

struct DecoderLayerTensors {
  ggml_tensor *norm1_w = nullptr, *norm1_b = nullptr;
  ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr, *self_k_w = nullptr, *self_k_b = nullptr;
  ggml_tensor *self_v_w = nullptr, *self_v_b = nullptr, *self_o_w = nullptr, *self_o_b = nullptr;
  ggml_tensor *norm2_w = nullptr, *norm2_b = nullptr;
  ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr, *cross_k_w = nullptr, *cross_k_b = nullptr;
  ggml_tensor *cross_v_w = nullptr, *cross_v_b = nullptr, *cross_o_w = nullptr, *cross_o_b = nullptr;
  ggml_tensor *norm3_w = nullptr, *norm3_b = nullptr;
  ggml_tensor *up_w = nullptr, *up_b = nullptr, *down_w = nullptr, *down_b = nullptr;
};

struct CanaryTensors {
  parakeet::ParakeetWeights encoder;  // the stem and the blocks; the head fields stay empty
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
  ggml_tensor *token_emb = nullptr, *pos_enc = nullptr, *emb_norm_w = nullptr, *emb_norm_b = nullptr;
  std::vector<DecoderLayerTensors> layers;
  ggml_tensor *norm_w = nullptr, *norm_b = nullptr, *head_w = nullptr, *head_b = nullptr;
};

// 0, 1 without a context, 4 (logged) at the first missing or mismatched tensor.
int bind_tensors(ggml_context* meta, const CanaryHParams& hp, CanaryTensors& t);
// The matrices the graphs only ever multiply by activations.
std::vector<const ggml_tensor*> multiplied_weights(const CanaryTensors& t);

}  // namespace transcribe::canary
