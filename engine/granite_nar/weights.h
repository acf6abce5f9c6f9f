#pragma once
// The Granite Speech NAR tensor catalogue: the Granite encoder blocks (under their own names), the
// CTC heads, the block projector and the bidirectional decoder.
#include <vector>

#include "ggml.h"
#include "granite/weights.h"
#include "granite_nar/hparams.h"

namespace transcribe::granite_nar {

struct ProjectorLayer {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *k_b = nullptr;
  ggml_tensor *v_w = nullptr, *v_b = nullptr, *o_w = nullptr, *o_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct DecoderLayer {
  ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
};

struct Weights {
  ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr;
  ggml_tensor *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
  ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
  ggml_tensor *ctc_bpe_w = nullptr, *ctc_bpe_b = nullptr;  // absent without a BPE head
  std::vector<granite::EncoderLayer> enc;
  std::vector<ggml_tensor*> layer_norm_w, layer_norm_b;  // one per captured layer
  ggml_tensor *layer_projector_w = nullptr, *layer_projector_b = nullptr;
  ggml_tensor *out_norm_w = nullptr, *out_norm_b = nullptr;
  ggml_tensor *out_linear_w = nullptr, *out_linear_b = nullptr;
  ggml_tensor* query = nullptr;
  ggml_tensor* window_positions = nullptr;
  std::vector<ProjectorLayer> prj;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderLayer> dec;
  ggml_tensor* output_norm = nullptr;
};

// 1 without a context, 4 (logged) at the first missing or mismatched tensor, else 0.
int bind_tensors(ggml_context* meta, const HParams& hp, Weights& w);

}  // namespace transcribe::granite_nar
