#pragma once
// The MOSS tensor catalogue: handles into the model's weight context, bound by name with type and
// shape checks. The encoder blocks are Whisper's.
#include <vector>

#include "ggml.h"
#include "moss/hparams.h"
#include "whisper/tensors.h"

namespace transcribe::moss {

using EncoderBlock = whisper::EncoderBlock;

struct DecoderBlock {
  ggml_tensor *attn_norm = nullptr, *ffn_norm = nullptr;
  ggml_tensor *wq = nullptr, *wk = nullptr, *wv = nullptr, *wo = nullptr;
  ggml_tensor *q_norm = nullptr, *k_norm = nullptr;
  ggml_tensor *w_gate = nullptr, *w_up = nullptr, *w_down = nullptr;
  ggml_tensor* w_gate_up = nullptr;  // packed by the load
};

struct Tensors {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor* pos_emb = nullptr;
  ggml_tensor *final_norm_w = nullptr, *final_norm_b = nullptr;
  std::vector<EncoderBlock> enc_blocks;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderBlock> dec_blocks;
  ggml_tensor* output_norm = nullptr;
};

// 1 without a context, 4 (logged) at the first missing or mismatched tensor, else 0.
int bind_tensors(ggml_context* meta, const HParams& hp, Tensors& t);

}  // namespace transcribe::moss
