#pragma once
// The MedASR tensor catalogue, the raw batch norms of the convolution modules and their folded
// per-channel scales and shifts.
#include <vector>

#include "blocks/conformer.h"
#include "ggml.h"
#include "medasr/hparams.h"


namespace transcribe::medasr {


// Lives from binding to folding within one load.
struct RawBatchNorm {
  ggml_tensor *weight = nullptr, *bias = nullptr, *running_mean = nullptr, *running_var = nullptr;
};

struct MedAsrTensors {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *dense0_w = nullptr, *dense0_b = nullptr, *conv0_w = nullptr, *conv0_b = nullptr;
  ggml_tensor *conv1_w = nullptr, *conv1_b = nullptr, *dense1_w = nullptr, *dense1_b = nullptr;
  std::vector<ConformerLayerWeights> blocks;  // the block's tensors in the shared blocks' roles
  ggml_tensor *out_norm = nullptr, *ctc_w = nullptr, *ctc_b = nullptr;
  std::vector<RawBatchNorm> raw_bn;
  std::vector<std::vector<float>> bn_scale, bn_shift;  // per layer, hidden values each
};

// 0, 1 for a null context, 4 (logged) for the first missing, mistyped or misshapen tensor.
int bind_tensors(ggml_context* meta, const MedAsrHParams& hp, MedAsrTensors& t);
// Folds every layer's raw batch norm into its scale and shift and empties the raw catalogue: 0, 1
// for a geometry without layers, 4 (logged) for a miscounted catalogue or a missing tensor.
int fuse_batch_norm(const MedAsrHParams& hp, MedAsrTensors& t);

}  // namespace transcribe::medasr
