#pragma once
// The Parakeet tensor catalogue: handles into the model's tensor context, bound by name with type
// and shape checks.
#include <vector>

#include "blocks/conformer.h"
#include "ggml.h"
#include "parakeet/hparams.h"
#include "runtime/tensors.h"

namespace transcribe::parakeet {

struct LayerTensors {
  ggml_tensor *norm_ff1_w = nullptr, *norm_ff1_b = nullptr, *ff1_w1 = nullptr, *ff1_w2 = nullptr;
  ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
  ggml_tensor *q_w = nullptr, *k_w = nullptr, *v_w = nullptr, *out_w = nullptr, *pos_w = nullptr;
  ggml_tensor *pos_bias_u = nullptr, *pos_bias_v = nullptr;
  ggml_tensor *norm_conv_w = nullptr, *norm_conv_b = nullptr;
  ggml_tensor *pw1_w = nullptr, *dw_w = nullptr, *pw2_w = nullptr;
  ggml_tensor *bn_w = nullptr, *bn_b = nullptr, *bn_mean = nullptr, *bn_var = nullptr;
  ggml_tensor *norm_ff2_w = nullptr, *norm_ff2_b = nullptr, *ff2_w1 = nullptr, *ff2_w2 = nullptr;
  ggml_tensor *norm_out_w = nullptr, *norm_out_b = nullptr;
  // With use_bias.
  ggml_tensor *ff1_b1 = nullptr, *ff1_b2 = nullptr, *q_b = nullptr, *k_b = nullptr, *v_b = nullptr, *out_b = nullptr;
  ggml_tensor *pw1_b = nullptr, *dw_b = nullptr, *pw2_b = nullptr, *ff2_b1 = nullptr, *ff2_b2 = nullptr;
  // The folded batch norm (batch-norm models).
  ggml_tensor *bn_scale = nullptr, *bn_shift = nullptr;
};

struct PredictorLayerTensors {
  ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
};

// The head: a transducer's prediction network and joint, or a CTC projection. The GigaAM family's
// heads are these same tensors under the same names.
struct HeadTensors {
  ggml_tensor* pred_embed = nullptr;
  std::vector<PredictorLayerTensors> pred_layers;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr, *joint_pred_w = nullptr, *joint_pred_b = nullptr;
  ggml_tensor *joint_out_w = nullptr, *joint_out_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

// A speaker kernel at encoder position `position`: two linear layers with a ReLU between, and with
// `background` the background speaker's kernel of the same form.
struct SpeakerKernelWeights {
  int32_t position = 0;
  bool background = false;
  ggml_tensor *w0 = nullptr, *b0 = nullptr, *w3 = nullptr, *b3 = nullptr;
  ggml_tensor *bg_w0 = nullptr, *bg_b0 = nullptr, *bg_w3 = nullptr, *bg_b3 = nullptr;
};

struct ParakeetWeights : HeadTensors {
  PreEncodeWeights stem;
  std::vector<LayerTensors> layers;
  std::vector<SpeakerKernelWeights> spk_kernels;
};

// The 8x subsampling stem of `c` channels over `bands` mel bands after it, into width d, in
// catalogue order (the Cohere ASR encoder's stem is named alike).
void bind_stem(TensorBinder& b, int64_t c, int64_t bands, int64_t d, PreEncodeWeights& stem);

// Binds, in catalogue order, the prediction network (an embedding of v rows of width p and
// n_layers LSTM layers) and the joint (encoder width d, hidden j, n_out outputs).
void bind_transducer_head(TensorBinder& b, int64_t d, int64_t p, int64_t v, int64_t j, int64_t n_out, int32_t n_layers,
                          HeadTensors& h);

// Binds conformer block i ("enc.blocks.<i>.*") of width d, h heads, feed-forward width e and
// kernel k, with a bias on every projection and convolution, in catalogue order.
void bind_biased_block(TensorBinder& b, int32_t i, int64_t d, int64_t h, int64_t e, int64_t k, LayerTensors& l);

// The layers' F16 pointwise-convolution weights promoted to F32 on a CPU primary. 0 or 8.
int promote_layer_pointwise(std::vector<LayerTensors>& layers, const BackendSet& backends, const char* tag,
                            ggml_context*& ctx, ggml_backend_buffer_t& buffer);

// The stem and the conformer layers in catalogue order (the binder's prefix before every name); the
// Sortformer family's encoder is the same catalogue.
void bind_encoder(TensorBinder& b, const ParakeetHParams& hp, ParakeetWeights& w);

// 0, 1 without a context, 4 (logged) at the first missing or mismatched tensor. Sets ctc_classes.
int bind_tensors(ggml_context* meta, ParakeetHParams& hp, ParakeetWeights& w);

}  // namespace transcribe::parakeet
