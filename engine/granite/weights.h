#pragma once
// The Granite Speech tensor catalogue: handles into the model's weight context, bound by name with
// type and shape checks.
#include <vector>

#include "ggml.h"
#include "granite/hparams.h"
#include "runtime/tensors.h"

namespace transcribe::granite {

struct EncoderLayer {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr;
  ggml_tensor *ff1_up_w = nullptr, *ff1_up_b = nullptr, *ff1_down_w = nullptr, *ff1_down_b = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *attn_q = nullptr, *attn_kv = nullptr, *attn_out_w = nullptr, *attn_out_b = nullptr;
  ggml_tensor* attn_rel_pos_emb = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
  ggml_tensor *conv_pw1_w = nullptr, *conv_pw1_b = nullptr, *conv_dw = nullptr;
  ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
  ggml_tensor *conv_pw2_w = nullptr, *conv_pw2_b = nullptr;
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;  // folded by the load
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr;
  ggml_tensor *ff2_up_w = nullptr, *ff2_up_b = nullptr, *ff2_down_w = nullptr, *ff2_down_b = nullptr;
  ggml_tensor *norm_post_w = nullptr, *norm_post_b = nullptr;
};

struct QFormerLayer {
  ggml_tensor *sa_q_w = nullptr, *sa_q_b = nullptr, *sa_k_w = nullptr, *sa_k_b = nullptr;
  ggml_tensor *sa_v_w = nullptr, *sa_v_b = nullptr, *sa_out_w = nullptr, *sa_out_b = nullptr;
  ggml_tensor *norm_sa_w = nullptr, *norm_sa_b = nullptr;
  ggml_tensor *ca_q_w = nullptr, *ca_q_b = nullptr, *ca_k_w = nullptr, *ca_k_b = nullptr;
  ggml_tensor *ca_v_w = nullptr, *ca_v_b = nullptr, *ca_out_w = nullptr, *ca_out_b = nullptr;
  ggml_tensor *norm_ca_w = nullptr, *norm_ca_b = nullptr;
  ggml_tensor *ffn_up_w = nullptr, *ffn_up_b = nullptr, *ffn_down_w = nullptr, *ffn_down_b = nullptr;
  ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
};

struct DecoderLayer {
  ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
  ggml_tensor* gate_up = nullptr;  // packed by the load
};

struct Weights {
  ggml_tensor *input_linear_w = nullptr, *input_linear_b = nullptr;
  ggml_tensor *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
  ggml_tensor *ctc_bypass_w = nullptr, *ctc_bypass_b = nullptr;
  std::vector<EncoderLayer> enc;
  ggml_tensor* proj_query = nullptr;
  ggml_tensor *proj_linear_w = nullptr, *proj_linear_b = nullptr;
  ggml_tensor *qformer_norm_w = nullptr, *qformer_norm_b = nullptr;
  std::vector<QFormerLayer> qformer;
  ggml_tensor* token_embd = nullptr;
  std::vector<DecoderLayer> dec;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* output = nullptr;  // absent with a tied head
};

// The extents of an encoder block: width, feed-forward width, heads × head width, head width,
// relative positions, convolution channels and kernel.
struct EncoderDims {
  int64_t E = 0, F = 0, H = 0, D = 0, P = 0, X = 0, K = 0;
};

EncoderDims encoder_dims(const HParams& hp);
// The 32 file tensors of encoder block i, named "enc.blocks.<i>.<module><separator><part>...".
void bind_encoder_layer(TensorBinder& b, int i, const EncoderDims& dims, char separator, EncoderLayer& l);

// 1 without a context, 4 (logged) at the first missing or mismatched tensor, else 0.
int bind_tensors(ggml_context* meta, const HParams& hp, Weights& w);

}  // namespace transcribe::granite
