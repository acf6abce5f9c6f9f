#pragma once
// The Whisper tensor catalogue: every weight by name, shape and allowed storage types, bound from a
// context that holds tensor metadata (a GGUF file's, or the one the legacy build filled).
#include <vector>

#include "ggml.h"
#include "runtime/tensors.h"
#include "whisper/hparams.h"

namespace transcribe::whisper {

struct EncoderBlock {
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *q_b = nullptr, *k_w = nullptr, *v_w = nullptr, *v_b = nullptr;
  ggml_tensor *out_w = nullptr, *out_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct DecoderBlock {
  ggml_tensor *norm_self_w = nullptr, *norm_self_b = nullptr;
  ggml_tensor *self_q_w = nullptr, *self_q_b = nullptr, *self_k_w = nullptr, *self_v_w = nullptr, *self_v_b = nullptr;
  ggml_tensor *self_out_w = nullptr, *self_out_b = nullptr;
  ggml_tensor *norm_cross_w = nullptr, *norm_cross_b = nullptr;
  ggml_tensor *cross_q_w = nullptr, *cross_q_b = nullptr, *cross_k_w = nullptr, *cross_v_w = nullptr,
              *cross_v_b = nullptr;
  ggml_tensor *cross_out_w = nullptr, *cross_out_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
  ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr, *fc2_w = nullptr, *fc2_b = nullptr;
};

struct WhisperTensors {
  ggml_tensor* mel_filterbank = nullptr;
  ggml_tensor* window = nullptr;
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor* enc_pos_emb = nullptr;
  ggml_tensor *enc_final_norm_w = nullptr, *enc_final_norm_b = nullptr;
  std::vector<EncoderBlock> enc_blocks;
  ggml_tensor* token_embd = nullptr;
  ggml_tensor* dec_pos_emb = nullptr;
  ggml_tensor *dec_final_norm_w = nullptr, *dec_final_norm_b = nullptr;
  std::vector<DecoderBlock> dec_blocks;
};

// 1 for a null context; 4 at the first tensor that is missing or has a refused type or shape.
int bind_tensors(ggml_context* meta, const WhisperHParams& hp, WhisperTensors& out);
// Encoder block i of width d and feed-forward width f ("enc.blocks.<i>.*"), shared with the
// families that carry a Whisper encoder; the binder's ok turns false at the first tensor refused.
void bind_encoder_block(TensorBinder& b, int32_t i, int64_t d, int64_t f, EncoderBlock& l);

}  // namespace transcribe::whisper
