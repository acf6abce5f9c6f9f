#pragma once
// The Fun-ASR-Nano tensor catalogue: the SANM encoder (the SenseVoice layout without its prompt
// table and head), the transformer adaptor and the Qwen-style decoder, bound by name with type and
// shape checks.
#include <vector>

#include "blocks/sanm.h"
#include "funasr_nano/hparams.h"
#include "ggml.h"
#include "qwen3_asr/weights.h"

namespace transcribe::funasr_nano {

struct AdaptorBlock {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

using DecoderLayer = qwen3_asr::DecoderBlock;

struct Weights {
  SanmLayerWeights first_layer;          // "enc.encoders0.0", input width d_input
  std::vector<SanmLayerWeights> layers;  // "enc.encoders.%d", n_blocks − 1
  ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr;
  std::vector<SanmLayerWeights> tp_layers;  // "enc.tp_encoders.%d", tp_blocks
  ggml_tensor *tp_norm_w = nullptr, *tp_norm_b = nullptr;
  ggml_tensor *linear1_w = nullptr, *linear1_b = nullptr, *linear2_w = nullptr, *linear2_b = nullptr;
  std::vector<AdaptorBlock> adaptor;
  ggml_tensor* token_embd = nullptr;  // also the head
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
};

// 1 without a context, 4 (logged) at the first missing or mismatched tensor, else 0.
int bind_tensors(ggml_context* meta, const HParams& hp, Weights& w);

}  // namespace transcribe::funasr_nano
