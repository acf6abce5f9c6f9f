/*
 * Looks up a speech model's tensors by name, checks their type and shape through a TensorBinder,
 * and stores the handles in the weight structs. bind_tensors is the entry point: the encoder comes
 * first, then a CTC or transducer head chosen by head_kind, then the speaker kernels. The binder's
 * ok flag carries failure between these steps, ending the layer loops early and deciding the
 * return code. Shapes are in ggml order, innermost dimension first, so a linear weight reads
 * {inputs, outputs}.
 */
#include "parakeet/weights.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "core/log.h"
#include "runtime/tensors.h"

namespace transcribe::parakeet {
namespace {

using Types = TensorTypes;

}  // namespace

// The LSTM matrices hold four gates together, hence 4 * p: with p = 640, Wx and Wh are {640, 2560}
// and the bias is {2560}. Input and state share the width p, so the layers stack without a
// projection between them.
void bind_transducer_head(TensorBinder& b, int64_t d, int64_t p, int64_t v, int64_t j, int64_t n_out, int32_t n_layers,
                          HeadTensors& h) {
  b.bind(h.pred_embed, Types::weight, "pred.embed.weight", {p, v});
  // A negative count would turn into a huge size_t, so it is clamped to an empty list. The assign
  // also replaces handles left by an earlier call with nulls.
  h.pred_layers.assign(static_cast<size_t>(std::max(0, n_layers)), PredictorLayerTensors{});
  char name[64];
  for (int32_t i = 0; i < n_layers && b.ok; ++i) {
    PredictorLayerTensors& l = h.pred_layers[static_cast<size_t>(i)];
    std::snprintf(name, sizeof name, "pred.lstm.%d.Wx", i);
    b.bind(l.wx, Types::weight, name, {p, 4 * p});
    std::snprintf(name, sizeof name, "pred.lstm.%d.Wh", i);
    b.bind(l.wh, Types::weight, name, {p, 4 * p});
    std::snprintf(name, sizeof name, "pred.lstm.%d.bias", i);
    b.bind(l.bias, Types::f32, name, {4 * p});
  }
  // Encoder width d and predictor width p are both projected to j, so that the two can be combined
  // before the output layer maps j to n_out scores.
  b.bind(h.joint_enc_w, Types::weight, "joint.enc.weight", {d, j});
  b.bind(h.joint_enc_b, Types::f32, "joint.enc.bias", {j});
  b.bind(h.joint_pred_w, Types::weight, "joint.pred.weight", {p, j});
  b.bind(h.joint_pred_b, Types::f32, "joint.pred.bias", {j});
  b.bind(h.joint_out_w, Types::weight, "joint.out.weight", {j, n_out});
  b.bind(h.joint_out_b, Types::f32, "joint.out.bias", {n_out});
}

// The shapes tell the convolutions apart: {3, 3, 1, c} on conv 2 and 5 is depthwise, one filter
// per channel, and {1, 1, c, c} on conv 3 and 6 mixes channels. In conv 0 the 1 is the single
// channel of the mel input.
void bind_stem(TensorBinder& b, int64_t c, int64_t bands, int64_t d, PreEncodeWeights& s) {
  b.bind(s.conv0_w, Types::conv, "enc.pre_encode.conv.0.weight", {3, 3, 1, c});
  b.bind(s.conv0_b, Types::f32, "enc.pre_encode.conv.0.bias", {c});
  b.bind(s.conv2_w, Types::conv, "enc.pre_encode.conv.2.weight", {3, 3, 1, c});
  b.bind(s.conv2_b, Types::f32, "enc.pre_encode.conv.2.bias", {c});
  b.bind(s.conv3_w, Types::conv, "enc.pre_encode.conv.3.weight", {1, 1, c, c});
  b.bind(s.conv3_b, Types::f32, "enc.pre_encode.conv.3.bias", {c});
  b.bind(s.conv5_w, Types::conv, "enc.pre_encode.conv.5.weight", {3, 3, 1, c});
  b.bind(s.conv5_b, Types::f32, "enc.pre_encode.conv.5.bias", {c});
  b.bind(s.conv6_w, Types::conv, "enc.pre_encode.conv.6.weight", {1, 1, c, c});
  b.bind(s.conv6_b, Types::f32, "enc.pre_encode.conv.6.bias", {c});
  // A time step is flattened to channels times remaining bands before this projection: c = 256 and
  // bands = 10 need 2560 inputs.
  b.bind(s.out_w, Types::weight, "enc.pre_encode.out.weight", {c * bands, d});
  b.bind(s.out_b, Types::f32, "enc.pre_encode.out.bias", {d});
}

// Run this after a successful bind, since both pointwise handles are dereferenced. Weights of
// other types, and the depthwise weight, are not listed.
int promote_layer_pointwise(std::vector<LayerTensors>& layers, const BackendSet& backends, const char* tag,
                            ggml_context*& ctx, ggml_backend_buffer_t& buffer) {
  PromotionList list;
  for (LayerTensors& l : layers) {
    // The entry pairs the handle's address with the tensor it holds now. That address points into
    // `layers`, so the vector must not be resized while the list is in use.
    if (l.pw1_w->type == GGML_TYPE_F16) list.emplace_back(&l.pw1_w, l.pw1_w);
    if (l.pw2_w->type == GGML_TYPE_F16) list.emplace_back(&l.pw2_w, l.pw2_w);
  }
  return promote_conv_pw_to_f32(backends, list, tag, ctx, buffer);
}

// Fills one block; sizing the layer list, looping and checking b.ok are left to the caller. Unlike
// bind_encoder it takes no hparams, so biases and batch-norm statistics are required
// unconditionally.
void bind_biased_block(TensorBinder& b, int32_t i, int64_t d, int64_t h, int64_t e, int64_t k, LayerTensors& l) {
  char name[128];
  auto t = [&](ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) {
    std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, suffix);
    b.bind(slot, types, name, shape);
  };
  t(l.norm_ff1_w, Types::f32, "norm_ff1.weight", {d});
  t(l.norm_ff1_b, Types::f32, "norm_ff1.bias", {d});
  t(l.ff1_w1, Types::weight, "ff1.linear1.weight", {d, e});
  t(l.ff1_b1, Types::f32, "ff1.linear1.bias", {e});
  t(l.ff1_w2, Types::weight, "ff1.linear2.weight", {e, d});
  t(l.ff1_b2, Types::f32, "ff1.linear2.bias", {d});
  t(l.norm_attn_w, Types::f32, "norm_attn.weight", {d});
  t(l.norm_attn_b, Types::f32, "norm_attn.bias", {d});
  t(l.q_w, Types::weight, "attn.linear_q.weight", {d, d});
  t(l.q_b, Types::f32, "attn.linear_q.bias", {d});
  t(l.k_w, Types::weight, "attn.linear_k.weight", {d, d});
  t(l.k_b, Types::f32, "attn.linear_k.bias", {d});
  t(l.v_w, Types::weight, "attn.linear_v.weight", {d, d});
  t(l.v_b, Types::f32, "attn.linear_v.bias", {d});
  t(l.out_w, Types::weight, "attn.linear_out.weight", {d, d});
  t(l.out_b, Types::f32, "attn.linear_out.bias", {d});
  t(l.pos_w, Types::weight, "attn.linear_pos.weight", {d, d});
  // One vector per head, of the head's width: d = 512 and h = 8 give {64, 8}. h must not be zero.
  t(l.pos_bias_u, Types::f32, "attn.pos_bias_u", {d / h, h});
  t(l.pos_bias_v, Types::f32, "attn.pos_bias_v", {d / h, h});
  t(l.norm_conv_w, Types::f32, "norm_conv.weight", {d});
  t(l.norm_conv_b, Types::f32, "norm_conv.bias", {d});
  // Doubles the channels for the gated linear unit, which halves them again; the depthwise weight
  // below is therefore sized for d channels, not 2 * d.
  t(l.pw1_w, Types::conv, "conv.pointwise1.weight", {1, d, 2 * d});
  t(l.pw1_b, Types::f32, "conv.pointwise1.bias", {2 * d});
  t(l.dw_w, Types::conv, "conv.depthwise.weight", {k, 1, d});
  t(l.dw_b, Types::f32, "conv.depthwise.bias", {d});
  t(l.pw2_w, Types::conv, "conv.pointwise2.weight", {1, d, d});
  t(l.pw2_b, Types::f32, "conv.pointwise2.bias", {d});
  t(l.bn_w, Types::f32, "conv.bn.weight", {d});
  t(l.bn_b, Types::f32, "conv.bn.bias", {d});
  t(l.bn_mean, Types::f32, "conv.bn.running_mean", {d});
  t(l.bn_var, Types::f32, "conv.bn.running_var", {d});
  t(l.norm_ff2_w, Types::f32, "norm_ff2.weight", {d});
  t(l.norm_ff2_b, Types::f32, "norm_ff2.bias", {d});
  t(l.ff2_w1, Types::weight, "ff2.linear1.weight", {d, e});
  t(l.ff2_b1, Types::f32, "ff2.linear1.bias", {e});
  t(l.ff2_w2, Types::weight, "ff2.linear2.weight", {e, d});
  t(l.ff2_b2, Types::f32, "ff2.linear2.bias", {d});
  t(l.norm_out_w, Types::f32, "norm_out.weight", {d});
  t(l.norm_out_b, Types::f32, "norm_out.bias", {d});
}

void bind_encoder(TensorBinder& b, const ParakeetHParams& hp, ParakeetWeights& w) {
  const int64_t d = hp.d_model, h = hp.n_heads, dh = d / h, f = hp.d_ff, k = hp.conv_kernel;
  const int64_t c = hp.subsampling_channels, m3 = stem_mel_bands(hp);
  bind_stem(b, c, m3, d, w.stem);

  // Fresh entries start with null handles, and those that the hparams rule out below stay null.
  w.layers.assign(static_cast<size_t>(hp.n_layers), LayerTensors{});
  char name[128];
  for (int32_t i = 0; i < hp.n_layers && b.ok; ++i) {
    LayerTensors& l = w.layers[static_cast<size_t>(i)];
    auto t = [&](ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) {
      std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, suffix);
      b.bind(slot, types, name, shape);
    };
    t(l.norm_ff1_w, Types::f32, "norm_ff1.weight", {d});
    t(l.norm_ff1_b, Types::f32, "norm_ff1.bias", {d});
    t(l.ff1_w1, Types::weight, "ff1.linear1.weight", {d, f});
    t(l.ff1_w2, Types::weight, "ff1.linear2.weight", {f, d});
    t(l.norm_attn_w, Types::f32, "norm_attn.weight", {d});
    t(l.norm_attn_b, Types::f32, "norm_attn.bias", {d});
    t(l.q_w, Types::weight, "attn.linear_q.weight", {d, d});
    t(l.k_w, Types::weight, "attn.linear_k.weight", {d, d});
    t(l.v_w, Types::weight, "attn.linear_v.weight", {d, d});
    t(l.out_w, Types::weight, "attn.linear_out.weight", {d, d});
    t(l.pos_w, Types::weight, "attn.linear_pos.weight", {d, d});
    t(l.pos_bias_u, Types::f32, "attn.pos_bias_u", {dh, h});
    t(l.pos_bias_v, Types::f32, "attn.pos_bias_v", {dh, h});
    t(l.norm_conv_w, Types::f32, "norm_conv.weight", {d});
    t(l.norm_conv_b, Types::f32, "norm_conv.bias", {d});
    t(l.pw1_w, Types::conv, "conv.pointwise1.weight", {1, d, 2 * d});
    t(l.dw_w, Types::conv, "conv.depthwise.weight", {k, 1, d});
    t(l.pw2_w, Types::conv, "conv.pointwise2.weight", {1, d, d});
    t(l.bn_w, Types::f32, "conv.bn.weight", {d});
    t(l.bn_b, Types::f32, "conv.bn.bias", {d});
    // The scale and shift above are bound under the conv.bn names whatever the norm type; the
    // running statistics are required for batch norm alone.
    if (hp.conv_norm_type == kBatchNorm) {
      t(l.bn_mean, Types::f32, "conv.bn.running_mean", {d});
      t(l.bn_var, Types::f32, "conv.bn.running_var", {d});
    }
    t(l.norm_ff2_w, Types::f32, "norm_ff2.weight", {d});
    t(l.norm_ff2_b, Types::f32, "norm_ff2.bias", {d});
    t(l.ff2_w1, Types::weight, "ff2.linear1.weight", {d, f});
    t(l.ff2_w2, Types::weight, "ff2.linear2.weight", {f, d});
    t(l.norm_out_w, Types::f32, "norm_out.weight", {d});
    t(l.norm_out_b, Types::f32, "norm_out.bias", {d});
    // Covers the linear and convolution biases. The norm biases, pos_bias_u and pos_bias_v are
    // bound above regardless, and linear_pos has no bias in either case.
    if (hp.use_bias) {
      t(l.ff1_b1, Types::f32, "ff1.linear1.bias", {f});
      t(l.ff1_b2, Types::f32, "ff1.linear2.bias", {d});
      t(l.q_b, Types::f32, "attn.linear_q.bias", {d});
      t(l.k_b, Types::f32, "attn.linear_k.bias", {d});
      t(l.v_b, Types::f32, "attn.linear_v.bias", {d});
      t(l.out_b, Types::f32, "attn.linear_out.bias", {d});
      t(l.pw1_b, Types::f32, "conv.pointwise1.bias", {2 * d});
      t(l.dw_b, Types::f32, "conv.depthwise.bias", {d});
      t(l.pw2_b, Types::f32, "conv.pointwise2.bias", {d});
      t(l.ff2_b1, Types::f32, "ff2.linear1.bias", {f});
      t(l.ff2_b2, Types::f32, "ff2.linear2.bias", {d});
    }
  }
}

namespace {

void bind_speaker_kernels(TensorBinder& b, const ParakeetHParams& hp, ParakeetWeights& w) {
  const int64_t d = hp.d_model;
  w.spk_kernels.clear();
  char name[128];
  for (int32_t position : hp.spk_kernel_layers) {
    SpeakerKernelWeights& k = w.spk_kernels.emplace_back();
    k.position = position;
    k.background = hp.add_bg_spk_kernel;
    // The first number is the encoder position, the second the layer inside the kernel: position 0
    // with suffix "3.weight" gives "enc.spk_kernel.0.3.weight".
    auto t = [&](ggml_tensor*& slot, Types types, const char* kernel, const char* suffix,
                 std::initializer_list<int64_t> shape) {
      std::snprintf(name, sizeof name, "enc.%s.%d.%s", kernel, position, suffix);
      b.bind(slot, types, name, shape);
    };
    t(k.w0, Types::weight, "spk_kernel", "0.weight", {d, d});
    t(k.b0, Types::f32, "spk_kernel", "0.bias", {d});
    t(k.w3, Types::weight, "spk_kernel", "3.weight", {d, d});
    t(k.b3, Types::f32, "spk_kernel", "3.bias", {d});
    if (k.background) {
      t(k.bg_w0, Types::weight, "bg_spk_kernel", "0.weight", {d, d});
      t(k.bg_b0, Types::f32, "bg_spk_kernel", "0.bias", {d});
      t(k.bg_w3, Types::weight, "bg_spk_kernel", "3.weight", {d, d});
      t(k.bg_b3, Types::f32, "bg_spk_kernel", "3.bias", {d});
    }
  }
}

}  // namespace

// A non-zero return can leave w partly filled, so use its handles only after 0. hp is written too,
// because the CTC class count comes from the tensor.
int bind_tensors(ggml_context* meta, ParakeetHParams& hp, ParakeetWeights& w) {
  if (meta == nullptr) return 1;
  TensorBinder b{meta, "parakeet"};
  const int64_t d = hp.d_model;
  bind_encoder(b, hp, w);
  if (!b.ok) return 4;

  if (hp.head_kind == kHeadCtc) {
    // The class count is read from the tensor itself, so it is fetched by hand first; its third
    // dimension then sets the size that the bias must match.
    ggml_tensor* head = ggml_get_tensor(meta, "head.ctc.weight");
    if (head == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "parakeet: missing tensor \"head.ctc.weight\"");
      return 4;
    }
    const int64_t x = head->ne[2];
    // The count includes one class beyond the vocabulary: 1024 symbols give x = 1025. The range is
    // checked before x is narrowed to 32 bits.
    if (x <= 1 || x > kMaxVocab) {
      log(TRANSCRIBE_LOG_ERROR, "parakeet: head.ctc.weight vocab+1 (=%lld) must be > 1", static_cast<long long>(x));
      return 4;
    }
    b.bind(w.ctc_w, Types::weight, "head.ctc.weight", {1, d, x});
    b.bind(w.ctc_b, Types::f32, "head.ctc.bias", {x});
    hp.ctc_classes = b.ok ? static_cast<int32_t>(x) : 0;
  } else {
    // w is passed as its HeadTensors base. The joint scores the vocabulary plus the extra outputs:
    // 1025 and 5 give n_out = 1030, while the embedding keeps 1025 rows.
    bind_transducer_head(b, d, hp.predictor_hidden, hp.predictor_vocab, hp.joint_hidden,
                         hp.predictor_vocab + hp.joint_num_extra_outputs, hp.predictor_n_layers, w);
  }
  bind_speaker_kernels(b, hp, w);
  return b.ok ? 0 : 4;
}

}  // namespace transcribe::parakeet
