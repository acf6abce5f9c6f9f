#pragma once
// The streaming Moonshine tensor catalogue: handles into the model's weight context, bound by name
// with type and shape checks. The blocks are the Moonshine ones; the output head is a tensor of its
// own and absolute positions enter through the adapter's table.
#include <vector>

#include "ggml.h"
#include "moonshine/weights.h"
#include "moonshine_streaming/hparams.h"

namespace transcribe::moonshine_streaming {

using moonshine::DecoderBlock;
using moonshine::EncoderBlock;

struct MoonshineStreamingTensors {
  ggml_tensor *comp_log_k = nullptr, *linear_w = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor *conv2_w = nullptr, *conv2_b = nullptr, *enc_final_norm_w = nullptr;
  std::vector<EncoderBlock> enc_blocks;
  ggml_tensor* adapter_pos_emb_w = nullptr;
  ggml_tensor* adapter_proj_w = nullptr;  // only with adapter_has_proj
  ggml_tensor *token_embd_w = nullptr, *dec_final_norm_w = nullptr, *lm_head_w = nullptr;
  std::vector<DecoderBlock> dec_blocks;
};

// 0, 1 without a context, 4 (logged by the check) at the first missing or mismatched tensor.
int bind_tensors(ggml_context* meta, const MoonshineStreamingHParams& hp, MoonshineStreamingTensors& t);

}  // namespace transcribe::moonshine_streaming
