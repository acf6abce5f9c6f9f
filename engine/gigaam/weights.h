#pragma once
// The GigaAM tensor catalogue: handles into the model's tensor context, bound by name with type and
// shape checks.
#include <vector>

#include "blocks/conformer.h"
#include "ggml.h"
#include "gigaam/hparams.h"
#include "parakeet/weights.h"

namespace transcribe::gigaam {


struct GigaamTensors {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  std::vector<ConformerLayerWeights> blocks;  // the block's tensors in the shared blocks' roles
  parakeet::HeadTensors head;  // the CTC projection, or the RNN-T prediction network and joint
};

// 0, 1 for a null context, 4 (logged) for the first missing, mistyped or misshapen tensor.
int bind_tensors(ggml_context* meta, const GigaamHParams& hp, GigaamTensors& t);

}  // namespace transcribe::gigaam
