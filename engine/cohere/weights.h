#pragma once
// The Cohere ASR tensor catalogue: handles into the model's weight context, bound by name with
// type and shape checks. The encoder's stem and blocks are named as Parakeet's.
#include <vector>

#include "cohere/hparams.h"
#include "ggml.h"
#include "parakeet/weights.h"

namespace transcribe::cohere {

struct DecoderBlock {
  ggml_tensor *norm_self_w = nullptr, *norm_self_b = nullptr;
  ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr, *self_k_w = nullptr, *self_k_b = nullptr;
  ggml_tensor *self_v_w = nullptr, *self_v_b = nullptr, *self_out_w = nullptr, *self_out_b = nullptr;
  ggml_tensor *norm_cross_w = nullptr, *norm_cross_b = nullptr;
  ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr, *cross_k_w = nullptr, *cross_k_b = nullptr;
  ggml_tensor *cross_v_w = nullptr, *cross_v_b = nullptr, *cross_out_w = nullptr, *cross_out_b = nullptr;
  ggml_tensor *norm_ff_w = nullptr, *norm_ff_b = nullptr;
  ggml_tensor *ff_in_w = nullptr, *ff_in_b = nullptr, *ff_out_w = nullptr, *ff_out_b = nullptr;
};

struct CohereWeights {
  PreEncodeWeights stem;
  std::vector<parakeet::LayerTensors> enc_blocks;
  ggml_tensor *proj_w = nullptr, *proj_b = nullptr;
  ggml_tensor *token_embd = nullptr, *pos_enc = nullptr, *embed_norm_w = nullptr, *embed_norm_b = nullptr;
  std::vector<DecoderBlock> dec_blocks;
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr, *head_b = nullptr;
};

// 0, 1 without a context, 4 (logged) at the first missing or mismatched tensor.
int bind_tensors(ggml_context* meta, const CohereHParams& hp, CohereWeights& w);

}  // namespace transcribe::cohere
