#pragma once
// The Moonshine tensor catalogue: handles into the model's weight context, bound by name with type
// and shape checks. The token embedding is also the output head.
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "ggml.h"
#include "moonshine/hparams.h"
#include "runtime/tensors.h"

namespace transcribe::moonshine {

struct EncoderBlock {
  ggml_tensor *norm_attn_w = nullptr, *attn_q_w = nullptr, *attn_k_w = nullptr, *attn_v_w = nullptr;
  ggml_tensor *attn_out_w = nullptr, *norm_ffn_w = nullptr;
  ggml_tensor *ffn_fc1_w = nullptr, *ffn_fc1_b = nullptr, *ffn_fc2_w = nullptr, *ffn_fc2_b = nullptr;
};

struct DecoderBlock {
  ggml_tensor *norm_self_w = nullptr, *self_q_w = nullptr, *self_k_w = nullptr, *self_v_w = nullptr;
  ggml_tensor *self_out_w = nullptr;
  ggml_tensor *norm_cross_w = nullptr, *cross_q_w = nullptr, *cross_k_w = nullptr, *cross_v_w = nullptr;
  ggml_tensor *cross_out_w = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *ffn_fc1_w = nullptr, *ffn_fc1_b = nullptr, *ffn_fc2_w = nullptr;
  ggml_tensor *ffn_fc2_b = nullptr;
};

struct MoonshineTensors {
  ggml_tensor *conv0_w = nullptr, *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  // conv1_w and conv2_w laid out for the channels-first products at load, when they could be.
  ggml_tensor *conv1_packed = nullptr, *conv2_packed = nullptr;
  ggml_tensor *groupnorm_w = nullptr, *groupnorm_b = nullptr, *enc_final_norm_w = nullptr;
  std::vector<EncoderBlock> enc_blocks;
  ggml_tensor *token_embd_w = nullptr, *dec_final_norm_w = nullptr;
  std::vector<DecoderBlock> dec_blocks;
};

// Binds "<prefix>.<layer>.<suffix>" names.
struct LayerBinder {
  TensorBinder& b;
  const char* prefix;
  int32_t layer;
  void operator()(ggml_tensor*& slot, TensorTypes types, const char* suffix, std::initializer_list<int64_t> shape) const;
};

// Layer i's blocks, shared with the streaming Moonshine: width d, attention width a (the heads'
// total), feed-forward width f.
void bind_encoder_block(TensorBinder& b, int32_t i, int64_t d, int64_t a, int64_t f, EncoderBlock& l);
void bind_decoder_block(TensorBinder& b, int32_t i, int64_t d, int64_t f, DecoderBlock& l);

// 0, 1 without a context or the stem's three entries, 4 (logged by the check) at the first missing or
// mismatched tensor.
int bind_tensors(ggml_context* meta, const MoonshineHParams& hp, MoonshineTensors& t);

}  // namespace transcribe::moonshine
