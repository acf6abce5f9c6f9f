#pragma once
// The realtime Voxtral tensor catalogue: handles into the model's weight context, bound by name with
// type and shape checks.
#include <vector>

#include "ggml.h"
#include "voxtral_realtime/hparams.h"

namespace transcribe::voxtral_realtime {

struct EncoderLayer {
  ggml_tensor* norm_attn = nullptr;
  ggml_tensor *q = nullptr, *q_bias = nullptr, *k = nullptr, *v = nullptr, *v_bias = nullptr;
  ggml_tensor *out = nullptr, *out_bias = nullptr;
  ggml_tensor* norm_ffn = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr, *down_bias = nullptr;
};

struct DecoderLayer {
  ggml_tensor *norm_attn = nullptr, *norm_ffn = nullptr;
  ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  ggml_tensor *gate = nullptr, *up = nullptr, *down = nullptr;
  ggml_tensor* gate_up = nullptr;  // packed by the load
  ggml_tensor *ada_1 = nullptr, *ada_2 = nullptr;
};

struct Weights {
  ggml_tensor *conv0_w = nullptr, *conv0_b = nullptr, *conv1_w = nullptr, *conv1_b = nullptr;
  ggml_tensor* enc_final_norm = nullptr;
  std::vector<EncoderLayer> enc_layers;
  ggml_tensor *proj1_w = nullptr, *proj2_w = nullptr;
  ggml_tensor* token_embd = nullptr;  // also the output head
  std::vector<DecoderLayer> dec_layers;
  ggml_tensor* output_norm = nullptr;
  ggml_tensor* time_inv_freq = nullptr;
};

// 1 without a context, 4 (logged) at the first missing or mismatched tensor or a layer whose gate
// and up differ in type, else 0.
int bind_tensors(ggml_context* meta, const HParams& hp, Weights& w);

}  // namespace transcribe::voxtral_realtime
