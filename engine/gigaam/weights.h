#pragma once
// The GigaAM tensor catalogue: handles into the model's tensor context, bound by name with type and
// shape checks.
#include <vector>

#include "ggml.h"
#include "gigaam/hparams.h"

namespace transcribe::gigaam {

struct BlockTensors {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
  ggml_tensor *ff1_w1 = nullptr, *ff1_b1 = nullptr, *ff1_w2 = nullptr, *ff1_b2 = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
  ggml_tensor *pw1_w = nullptr, *pw1_b = nullptr, *dw_w = nullptr, *dw_b = nullptr;
  ggml_tensor *conv_ln_w = nullptr, *conv_ln_b = nullptr, *pw2_w = nullptr, *pw2_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
  ggml_tensor *v_w = nullptr, *v_b = nullptr, *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
  ggml_tensor *ff2_w1 = nullptr, *ff2_b1 = nullptr, *ff2_w2 = nullptr, *ff2_b2 = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
};

struct PredictorLayer {
  ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
};

struct GigaamTensors {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  std::vector<BlockTensors> blocks;
  // CTC head.
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
  // RNN-T head.
  ggml_tensor* embed = nullptr;
  std::vector<PredictorLayer> lstm;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr, *joint_pred_w = nullptr, *joint_pred_b = nullptr;
  ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
};

// 0, 1 for a null context, 4 (logged) for the first missing, mistyped or misshapen tensor.
int bind_tensors(ggml_context* meta, const GigaamHParams& hp, GigaamTensors& t);

}  // namespace transcribe::gigaam
