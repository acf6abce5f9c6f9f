/*
 * Describes the encoder as ggml tensors without computing anything. The mel input passes through
 * the two convolutions, each conformer block then feeds the next, and the last block's result is
 * kept both channels first and transposed. The returned record holds the inputs that the caller
 * has to fill, the outputs and some intermediate results; its tensors live in the caller's
 * context. Whether padding masks exist also decides how attention is computed.
 */
#include "gigaam/encoder.h"

#include <cstdio>
#include <cstring>

#include "blocks/attention.h"
#include "blocks/conformer.h"
#include "blocks/rotary.h"
#include "core/log.h"
#include "runtime/dump.h"

namespace transcribe::gigaam {
namespace {

// Node capacity of the full graph. ggml aborts when a graph outgrows its capacity, so nodes added
// to a block count once for each layer against this number.
constexpr int kGraphNodes = 8192;
constexpr float kRopeBase = 5000.0f;

ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  return ggml_add(ctx, ggml_mul_mat(ctx, w, x), b);
}

// [hd, H, T, B] heads of x [D, T, B] as [hd, T, H, B].
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, int64_t n_heads) {
  // The reshape needs contiguous data, which a matrix product followed by an add gives. The
  // permute copies nothing and only changes the strides.
  return ggml_permute(ctx, ggml_reshape_4d(ctx, x, x->ne[0] / n_heads, n_heads, x->ne[1], x->ne[2]), 0, 2, 1, 3);
}

}  // namespace

GigaamEncoderGraph build_encoder(ggml_context* ctx, const GigaamTensors& t, const GigaamHParams& hp, int n_mel_frames,
                                 const char* backend_name, int batch, bool masks) {
  GigaamEncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "gigaam encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
        n_mel_frames);
    return g;
  }
  const int64_t T = n_mel_frames, B = batch < 1 ? 1 : batch, D = hp.d_model, H = hp.n_heads;
  const bool padded = B > 1 && masks;
  g.mel_in = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, T, hp.num_mels, B);
  if (g.mel_in == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "gigaam encoder: failed to allocate mel_in tensor");
    return GigaamEncoderGraph{};
  }
  named_input(g.mel_in, "mel.in");
  // Both lengths must match what the convolutions produce, or the masks won't broadcast. For T =
  // 100, t1 = 99 / 2 + 1 = 50 and t_enc = 25.
  const int64_t t1 = (T - 1) / 2 + 1, t_enc = encoder_frames(T);
  if (padded) {
    g.stage1_mask = named_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t1, 1, B), "enc.pre_encode.mask_s1");
    g.stage2_mask = named_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, t_enc, 1, B), "enc.pre_encode.mask_s2");
  }

  // The convolutions give channels first; the first one's output goes back to time first for its
  // mask and the second convolution.
  const int pad = (hp.subs_kernel_size - 1) / 2;
  ggml_tensor* x = ggml_relu(ctx, ggml_add(ctx, conv1d(ctx, t.conv0_w, g.mel_in, 2, pad), t.conv0_b));  // [D, T1, B]
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                                                          // [T1, D, B]
  // Clearing the padded frames here keeps a short clip's padding from leaking into its last real
  // frames through the second convolution. The mask's middle axis of 1 spreads over all channels.
  if (g.stage1_mask != nullptr) x = ggml_mul(ctx, x, g.stage1_mask);
  x = ggml_relu(ctx, ggml_add(ctx, conv1d(ctx, t.conv2_w, x, 2, pad), t.conv2_b));  // [D, T', B]
  // Channels come first at this point, so the mask needs its time axis second to line up.
  if (g.stage2_mask != nullptr) x = ggml_mul(ctx, x, ggml_reshape_3d(ctx, g.stage2_mask, 1, t_enc, B));
  g.subsample_out = mark(x, "enc.subsample.out");
  // Without blocks the graph ends at the subsampled features, still [D, T', B], and positions and
  // encoded stay null.
  if (hp.n_layers < 1 || t.blocks.empty()) {
    g.output = x;
    g.graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(g.graph, x);
    return g;
  }
  if (padded) {
    g.attn_pad_mask = named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, 1, B), "enc.attn_pad_mask");
    g.conv_pad_mask = named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, B, 1), "enc.conv_pad_mask");
  }
  g.positions = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc), "enc.positions");

  // Only accelerators take the fused kernel; the CPU's explicit softmax is faster on these shapes.
  const bool non_cpu = backend_name != nullptr && std::strstr(backend_name, "CPU") == nullptr;
  // The fused path is taken only without a padding mask, and a null backend name counts as the
  // CPU.
  const bool flash = non_cpu && g.attn_pad_mask == nullptr;
  // One row of key positions is repeated for each of the t_enc queries, since padding hides the
  // same keys from all of them. The head axis stays 1 and broadcasts.
  ggml_tensor* score_mask =
      g.attn_pad_mask != nullptr ? ggml_repeat_4d(ctx, g.attn_pad_mask, t_enc, t_enc, 1, B) : nullptr;
  // Picks the blocks to mark: 16 layers give 7 and 15. A single layer gives middle = -1, which
  // matches no block.
  const int middle = hp.n_layers / 2 - 1, last = hp.n_layers - 1;
  ConformerOptions opt;
  opt.d_model = hp.d_model;
  opt.n_heads = hp.n_heads;
  opt.conv_kernel = hp.conv_kernel;
  opt.direct_dw = true;
  opt.conv_time_mask = g.conv_pad_mask;
  opt.conv_layer_norm = true;
  char name[64];
  for (int i = 0; i < hp.n_layers; ++i) {
    const ConformerLayerWeights& l = t.blocks[static_cast<size_t>(i)];
    ggml_tensor* x1 = conformer_ff_half(ctx, x, l.ff1_norm_w, l.ff1_norm_b, l.ff1_w1, l.ff1_b1, l.ff1_w2, l.ff1_b2);
    ggml_tensor* a = layer_norm(ctx, x1, l.attn_norm_w, l.attn_norm_b);
    // The rotation comes before the query and key projections, so its per-head result is folded
    // back to full width for them.
    ggml_tensor* r = ggml_reshape_3d(ctx, rotate_heads(ctx, a, g.positions, hp.n_heads, kRopeBase), D, t_enc, B);
    ggml_tensor* q = heads(ctx, linear(ctx, l.attn_q_w, l.attn_q_b, r), H);
    ggml_tensor* k = heads(ctx, linear(ctx, l.attn_k_w, l.attn_k_b, r), H);
    ggml_tensor* v = heads(ctx, linear(ctx, l.attn_v_w, l.attn_v_b, a), H);
    ggml_tensor* x2 = ggml_add(ctx, x1, linear(ctx, l.attn_out_w, l.attn_out_b, attend(ctx, q, k, v, score_mask, flash)));

    ggml_tensor* x3 = conformer_conv_module(ctx, layer_norm(ctx, x2, l.conv_norm_w, l.conv_norm_b), l, opt, x2);
    ggml_tensor* x4 = conformer_ff_half(ctx, x3, l.ff2_norm_w, l.ff2_norm_b, l.ff2_w1, l.ff2_b1, l.ff2_w2, l.ff2_b2);
    x = layer_norm(ctx, x4, l.out_norm_w, l.out_norm_b);
    g.block_outputs.push_back(x);
    if (i == 0) {
      g.block0_after_attn = x2;
      g.block0_after_conv = x3;
    }
    if (i == 0 || i == middle || i == last) {
      std::snprintf(name, sizeof name, "enc.block.%d.out", i);
      mark(x, name);
    }
  }
  g.encoded = name_tensor(x, "rnnt.encoded");
  // encoded feeds the transpose below, so without the output flag the graph allocator could reuse
  // its memory before the caller reads it.
  ggml_set_output(g.encoded);
  g.output = ggml_cont(ctx, ggml_transpose(ctx, x));
  mark(g.output, "enc.out");
  ggml_set_output(g.output);
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  // Expanding from the final output alone also reaches encoded and the block results, since they
  // all lie on the way to it.
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

}  // namespace transcribe::gigaam
