/*
 * Ties the file's tensor names and expected shapes to the slots of MedAsrTensors, then folds each
 * layer's batch norm into a scale and a shift. bind_tensors needs only the metadata context, while
 * fuse_batch_norm works on tensor values and so must wait until the weights are loaded. raw_bn is
 * the hand-over between the two and is empty after a successful fold.
 */
#include "medasr/weights.h"

#include <cstdio>

#include "core/log.h"
#include "runtime/tensors.h"

namespace transcribe::medasr {

int bind_tensors(ggml_context* meta, const MedAsrHParams& hp, MedAsrTensors& t) {
  if (meta == nullptr) return 1;
  using Types = TensorTypes;
  TensorBinder b{meta, "medasr"};
  const int64_t h = hp.hidden, i_ff = hp.intermediate, k = hp.sub_kernel, c = hp.sub_channels, v = hp.vocab_size;
  b.bind(t.mel_filterbank, Types::f32, "frontend.mel_filterbank", {hp.num_mels, hp.n_fft / 2 + 1});
  b.bind(t.window, Types::f32, "frontend.window", {hp.win_length});
  // Shapes are given in ggml order, innermost first, so a matrix of {inputs, outputs} takes
  // num_mel_bins values to h.
  b.bind(t.dense0_w, Types::weight, "enc.subsampling.dense_0.weight", {hp.num_mel_bins, h});
  b.bind(t.dense0_b, Types::f32, "enc.subsampling.dense_0.bias", {h});
  b.bind(t.conv0_w, Types::conv, "enc.subsampling.conv_0.weight", {k, h, h});
  b.bind(t.conv0_b, Types::f32, "enc.subsampling.conv_0.bias", {h});
  // Convolution kernels are {width, channels in, channels out}: this one narrows or widens h
  // channels to c, and dense_1 brings c back to h.
  b.bind(t.conv1_w, Types::conv, "enc.subsampling.conv_1.weight", {k, h, c});
  b.bind(t.conv1_b, Types::f32, "enc.subsampling.conv_1.bias", {c});
  b.bind(t.dense1_w, Types::weight, "enc.subsampling.dense_1.weight", {c, h});
  b.bind(t.dense1_b, Types::f32, "enc.subsampling.dense_1.bias", {h});

  t.blocks.assign(static_cast<size_t>(hp.n_layers), ConformerLayerWeights{});
  t.raw_bn.assign(static_cast<size_t>(hp.n_layers), RawBatchNorm{});
  char name[128];
  // Ends at the first layer with a failed bind, since the result is then already settled.
  for (int32_t i = 0; i < hp.n_layers && b.ok; ++i) {
    ConformerLayerWeights& l = t.blocks[static_cast<size_t>(i)];
    RawBatchNorm& bn = t.raw_bn[static_cast<size_t>(i)];
    auto bind = [&](ggml_tensor*& slot, Types types, const char* suffix, std::initializer_list<int64_t> shape) {
      // name is one buffer that each call rewrites; for layer 3, the suffix conv_bn.bias gives
      // enc.blocks.3.conv_bn.bias.
      std::snprintf(name, sizeof name, "enc.blocks.%d.%s", i, suffix);
      b.bind(slot, types, name, shape);
    };
    bind(l.ff1_norm_w, Types::f32, "norm_ff1.weight", {h});
    bind(l.ff1_w1, Types::weight, "ff1_up.weight", {h, i_ff});
    bind(l.ff1_w2, Types::weight, "ff1_down.weight", {i_ff, h});
    bind(l.attn_norm_w, Types::f32, "norm_attn.weight", {h});
    bind(l.attn_q_w, Types::weight, "attn_q.weight", {h, h});
    bind(l.attn_k_w, Types::weight, "attn_k.weight", {h, h});
    bind(l.attn_v_w, Types::weight, "attn_v.weight", {h, h});
    bind(l.attn_out_w, Types::weight, "attn_o.weight", {h, h});
    bind(l.conv_norm_w, Types::f32, "norm_conv.weight", {h});
    // This projection gives 2 * h channels while the depthwise kernel below has h, so the block
    // must halve them in between.
    bind(l.conv_pw1_w, Types::conv, "conv_pointwise1.weight", {1, h, 2 * h});
    bind(l.conv_dw_w, Types::conv, "conv_depthwise.weight", {hp.conv_kernel, 1, h});
    bind(l.conv_pw2_w, Types::conv, "conv_pointwise2.weight", {1, h, h});
    bind(bn.weight, Types::f32, "conv_bn.weight", {h});
    bind(bn.bias, Types::f32, "conv_bn.bias", {h});
    bind(bn.running_mean, Types::f32, "conv_bn.running_mean", {h});
    bind(bn.running_var, Types::f32, "conv_bn.running_var", {h});
    bind(l.ff2_norm_w, Types::f32, "norm_ff2.weight", {h});
    bind(l.ff2_w1, Types::weight, "ff2_up.weight", {h, i_ff});
    bind(l.ff2_w2, Types::weight, "ff2_down.weight", {i_ff, h});
    bind(l.out_norm_w, Types::f32, "norm_post.weight", {h});
  }
  b.bind(t.out_norm, Types::f32, "enc.out_norm.weight", {h});
  // The CTC projection is stored as a convolution of width 1, hence the leading 1 before the h
  // inputs and v outputs.
  b.bind(t.ctc_w, Types::conv, "ctc.proj.weight", {1, h, v});
  b.bind(t.ctc_b, Types::f32, "ctc.proj.bias", {v});
  return b.ok ? 0 : 4;
}

int fuse_batch_norm(const MedAsrHParams& hp, MedAsrTensors& t) {
  if (hp.n_layers <= 0 || hp.hidden <= 0) return 1;
  if (t.raw_bn.size() != static_cast<size_t>(hp.n_layers)) {
    log(TRANSCRIBE_LOG_ERROR, "medasr fuse_batch_norm: raw BN catalog size %zu != n_layers %d", t.raw_bn.size(),
        hp.n_layers);
    return 4;
  }
  t.bn_scale.assign(static_cast<size_t>(hp.n_layers), std::vector<float>(static_cast<size_t>(hp.hidden), 0.0f));
  t.bn_shift.assign(static_cast<size_t>(hp.n_layers), std::vector<float>(static_cast<size_t>(hp.hidden), 0.0f));
  for (int32_t i = 0; i < hp.n_layers; ++i) {
    const RawBatchNorm& bn = t.raw_bn[static_cast<size_t>(i)];
    // The null tests come first, so fold_batch_norm is reached only with all four tensors present.
    if (bn.weight == nullptr || bn.bias == nullptr || bn.running_mean == nullptr || bn.running_var == nullptr ||
        !fold_batch_norm(bn.weight, bn.bias, bn.running_mean, bn.running_var, t.bn_scale[static_cast<size_t>(i)],
                         t.bn_shift[static_cast<size_t>(i)], "medasr fuse_batch_norm")) {
      log(TRANSCRIBE_LOG_ERROR, "medasr fuse_batch_norm: missing raw BN tensor at layer %d", i);
      return 4;
    }
  }
  // Once folded, the raw tensors are not needed again. A second call would find an empty
  // catalogue, fail the size test above and return 4.
  t.raw_bn.clear();
  return 0;
}

}  // namespace transcribe::medasr
