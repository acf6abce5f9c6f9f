/*
 * Connects the GigaAM tensor handles to the tensors of a ggml context, by name, element type and a
 * shape worked out from the hyperparameters. The frontend and subsampling tensors come first, then
 * the layers, then the CTC or transducer head. One binder is shared by all of them and keeps the
 * outcome in its `ok` flag, which becomes the return value.
 */
#include "gigaam/weights.h"

#include <cstdio>

#include "runtime/tensors.h"

namespace transcribe::gigaam {

int bind_tensors(ggml_context* meta, const GigaamHParams& hp, GigaamTensors& t) {
  if (meta == nullptr) return 1;
  using Types = TensorTypes;
  TensorBinder b{meta, "gigaam"};
  // Shapes are in ggml order, innermost dimension first: a linear weight is {inputs, outputs} and
  // a convolution {kernel, inputs, outputs}. `bins` counts the non-negative frequencies of a real
  // FFT, so an n_fft of 320 would give 161.
  const int64_t d = hp.d_model, f = hp.d_ff, k = hp.subs_kernel_size, bins = hp.n_fft / 2 + 1;
  b.bind(t.mel_filterbank, Types::f32, "frontend.mel_filterbank", {bins, hp.num_mels});
  b.bind(t.window, Types::f32, "frontend.window", {hp.win_length});
  b.bind(t.conv0_w, Types::conv, "enc.pre_encode.conv.0.weight", {k, hp.feat_in, d});
  b.bind(t.conv0_b, Types::f32, "enc.pre_encode.conv.0.bias", {d});
  b.bind(t.conv2_w, Types::conv, "enc.pre_encode.conv.2.weight", {k, d, d});
  b.bind(t.conv2_b, Types::f32, "enc.pre_encode.conv.2.bias", {d});

  // Sized before any slot is bound, so the references taken in the loop stay valid, and handles
  // from an earlier bind are replaced by empty ones.
  t.blocks.assign(static_cast<size_t>(hp.n_layers), ConformerLayerWeights{});
  char name[128];
  // Stops at the first layer with a failed tensor.
  for (int32_t i = 0; i < hp.n_layers && b.ok; ++i) {
    ConformerLayerWeights& l = t.blocks[static_cast<size_t>(i)];
    // Puts the layer's prefix before the suffix, so layer 3 looks up names such as
    // "enc.blocks.3.ff1.linear1.weight". The name buffer is overwritten by the next call.
    auto bind = [&](ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) {
      std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, suffix);
      b.bind(slot, types, name, shape);
    };
    bind(l.ff1_norm_w, Types::f32, "norm_ff1.weight", {d});
    bind(l.ff1_norm_b, Types::f32, "norm_ff1.bias", {d});
    bind(l.ff1_w1, Types::weight, "ff1.linear1.weight", {d, f});
    bind(l.ff1_b1, Types::f32, "ff1.linear1.bias", {f});
    bind(l.ff1_w2, Types::weight, "ff1.linear2.weight", {f, d});
    bind(l.ff1_b2, Types::f32, "ff1.linear2.bias", {d});
    bind(l.conv_norm_w, Types::f32, "norm_conv.weight", {d});
    bind(l.conv_norm_b, Types::f32, "norm_conv.bias", {d});
    // Gives 2 * d channels while pointwise2 takes d, so the convolution module has to halve them
    // in between. The depthwise weight has one input channel for each of its d filters.
    bind(l.conv_pw1_w, Types::conv, "conv.pointwise1.weight", {1, d, 2 * d});
    bind(l.conv_pw1_b, Types::f32, "conv.pointwise1.bias", {2 * d});
    bind(l.conv_dw_w, Types::conv, "conv.depthwise.weight", {hp.conv_kernel, 1, d});
    bind(l.conv_dw_b, Types::f32, "conv.depthwise.bias", {d});
    bind(l.conv_ln_w, Types::f32, "conv.ln.weight", {d});
    bind(l.conv_ln_b, Types::f32, "conv.ln.bias", {d});
    bind(l.conv_pw2_w, Types::conv, "conv.pointwise2.weight", {1, d, d});
    bind(l.conv_pw2_b, Types::f32, "conv.pointwise2.bias", {d});
    bind(l.attn_norm_w, Types::f32, "norm_attn.weight", {d});
    bind(l.attn_norm_b, Types::f32, "norm_attn.bias", {d});
    bind(l.attn_q_w, Types::weight, "attn.linear_q.weight", {d, d});
    bind(l.attn_q_b, Types::f32, "attn.linear_q.bias", {d});
    bind(l.attn_k_w, Types::weight, "attn.linear_k.weight", {d, d});
    bind(l.attn_k_b, Types::f32, "attn.linear_k.bias", {d});
    bind(l.attn_v_w, Types::weight, "attn.linear_v.weight", {d, d});
    bind(l.attn_v_b, Types::f32, "attn.linear_v.bias", {d});
    bind(l.attn_out_w, Types::weight, "attn.linear_out.weight", {d, d});
    bind(l.attn_out_b, Types::f32, "attn.linear_out.bias", {d});
    bind(l.ff2_norm_w, Types::f32, "norm_ff2.weight", {d});
    bind(l.ff2_norm_b, Types::f32, "norm_ff2.bias", {d});
    bind(l.ff2_w1, Types::weight, "ff2.linear1.weight", {d, f});
    bind(l.ff2_b1, Types::f32, "ff2.linear1.bias", {f});
    bind(l.ff2_w2, Types::weight, "ff2.linear2.weight", {f, d});
    bind(l.ff2_b2, Types::f32, "ff2.linear2.bias", {d});
    bind(l.out_norm_w, Types::f32, "norm_out.weight", {d});
    bind(l.out_norm_b, Types::f32, "norm_out.bias", {d});
  }
  if (hp.head_kind == kHeadCtc) {
    // The CTC projection is stored as a convolution of width 1, hence the leading 1 in its shape.
    b.bind(t.head.ctc_w, Types::conv, "head.ctc.weight", {1, d, hp.head_classes});
    b.bind(t.head.ctc_b, Types::f32, "head.ctc.bias", {hp.head_classes});
  } else {
    parakeet::bind_transducer_head(b, d, hp.pred_hidden, hp.pred_vocab, hp.joint_hidden, hp.joint_classes,
                                   hp.pred_n_layers, t.head);
  }
  return b.ok ? 0 : 4;
}

}  // namespace transcribe::gigaam
