/*
 * Lays out the encoder as a ggml graph without computing anything: the caller fills the input
 * tensors, runs the graph and reads the logits. Data passes from the mel input through the stem,
 * which cuts the time axis about fourfold, then block by block to the output norm and the CTC
 * projection. The frame count from encoder_frames sizes the positions and masks, so it has to
 * agree with what the stem's convolutions really produce. Shapes in the comments are in ggml
 * order, fastest dimension first.
 */
#include "medasr/encoder.h"

#include <cstdio>

#include "blocks/attention.h"
#include "blocks/conformer.h"
#include "blocks/rotary.h"
#include "core/log.h"
#include "runtime/dump.h"
#include "runtime/env.h"

namespace transcribe::medasr {
namespace {

// Capacity of the graph; ggml asserts when expansion goes past it, so recheck it when adding
// operations to a block or allowing more layers.
constexpr int kGraphNodes = 8192;

// A product whose F16 weight is computed at F32 precision.
ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  if (w->type == GGML_TYPE_F16) ggml_prec_set_acc(y, GGML_PREC_F32);
  return y;
}

// a·x, leaving x itself when a is 1.
ggml_tensor* weighted(ggml_context* ctx, ggml_tensor* x, float a) { return a == 1.0f ? x : ggml_scale(ctx, x, a); }

// Computes w0·x + w1·f. Weights of 1 and 0.5 cost one scale and one add; two weights of 1 leave a
// plain add.
ggml_tensor* residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* f, float w0, float w1) {
  return ggml_add(ctx, weighted(ctx, x, w0), weighted(ctx, f, w1));
}

}  // namespace

// Callers should test the graph field: it stays null on both failure paths, even though the second
// returns a record whose tensors are already set.
MedAsrEncoderGraph build_encoder(ggml_context* ctx, const MedAsrTensors& t, const MedAsrHParams& hp, int n_mel_frames,
                                 int batch, bool masks) {
  MedAsrEncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "medasr encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
        n_mel_frames);
    return g;
  }
  const int64_t T = n_mel_frames, B = batch < 1 ? 1 : batch, h = hp.hidden, H = hp.n_heads, hd = h / H;
  // For a sub_kernel of 5, 100 mel frames give 48 after the first convolution and 22 after the
  // second, so t_enc is 22.
  const int64_t t_enc = encoder_frames(hp, T);
  const float eps = hp.layer_norm_eps;
  g.mel_in = mark(named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, hp.num_mels, T, 1, B), "mel.in"), "mel.in");

  // The convolutions give channels first; the first one's output goes back to time first for the
  // second.
  ggml_tensor* mel = ggml_reshape_3d(ctx, g.mel_in, hp.num_mels, T, B);
  ggml_tensor* x = ggml_relu(ctx, ggml_add(ctx, product(ctx, t.dense0_w, mel), t.dense0_b));  // [h, T, B]
  g.stem_dense0 = mark(x, "enc.subsampling.dense_0.out");
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                                                    // [T, h, B]
  x = ggml_relu(ctx, ggml_add(ctx, conv1d(ctx, t.conv0_w, x, hp.sub_stride, 0), t.conv0_b));    // [h, T1, B]
  g.stem_conv0 = mark(x, "enc.subsampling.conv_0.out");
  x = ggml_cont(ctx, ggml_transpose(ctx, x));                                                    // [T1, h, B]
  x = ggml_relu(ctx, ggml_add(ctx, conv1d(ctx, t.conv1_w, x, hp.sub_stride, 0), t.conv1_b));    // [C, T', B]
  g.stem_conv1 = mark(x, "enc.subsampling.conv_1.out");
  x = ggml_add(ctx, product(ctx, t.dense1_w, x), t.dense1_b);  // [h, T', B]
  g.subsampling_out = mark(x, "enc.subsampling.out");

  g.positions = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, t_enc), "enc.positions");
  // Without masks both pointers stay null, and padded frames of a batch are then treated like real
  // ones.
  if (B > 1 && masks) {
    g.attn_pad_mask = named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, 1, B), "enc.attn_pad_mask");
    g.conv_pad_mask = named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, t_enc, 1, B, 1), "enc.conv_pad_mask");
  }
  char name[64];
  // These are graph inputs, not catalogue weights, so they must be filled before computing. The
  // tensor named "bias" is the one kept in bn_shift.
  for (int i = 0; i < hp.n_layers; ++i) {
    std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.scale", i);
    g.bn_scale.push_back(named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, h), name));
    std::snprintf(name, sizeof name, "enc.block.%d.conv_bn.bias", i);
    g.bn_shift.push_back(named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, h), name));
  }

  bool flash = true, unused = true;
  apply_flash_attn_env(flash, unused);
  // A pad mask forces the explicit attention path, whatever the environment asked for.
  flash = flash && g.attn_pad_mask == nullptr;
  // Repeats the per-key mask for each of the T' queries; the head dimension stays 1 and
  // broadcasts.
  ggml_tensor* score_mask =
      g.attn_pad_mask != nullptr ? ggml_repeat_4d(ctx, g.attn_pad_mask, t_enc, t_enc, 1, B) : nullptr;
  ConformerOptions opt;
  opt.d_model = hp.hidden;
  opt.n_heads = hp.n_heads;
  opt.conv_kernel = hp.conv_kernel;
  opt.direct_dw = true;
  // Left and right context add up to conv_kernel - 1, which keeps T' unchanged so that the
  // residual add fits. A kernel of 32 gives 15 and 16, a kernel of 9 gives 4 and 4.
  opt.conv_context_left = (hp.conv_kernel - 1) / 2;
  opt.conv_context_right = hp.conv_kernel - 1 - opt.conv_context_left;
  opt.conv_time_mask = g.conv_pad_mask;
  opt.conv_layer_norm = false;
  for (int i = 0; i < hp.n_layers; ++i) {
    // A copy, so that the two batch norm inputs can be put in without touching the shared
    // catalogue.
    ConformerLayerWeights l = t.blocks[static_cast<size_t>(i)];
    l.conv_bn_scale = g.bn_scale[static_cast<size_t>(i)];
    l.conv_bn_shift = g.bn_shift[static_cast<size_t>(i)];
    ggml_tensor* f = conformer_ff(ctx, x, l.ff1_norm_w, nullptr, l.ff1_w1, nullptr, l.ff1_w2, nullptr, eps);
    ggml_tensor* x1 = residual(ctx, x, f, hp.ff_residual_w0, hp.ff_residual_w1);

    ggml_tensor* a = layer_norm(ctx, x1, l.attn_norm_w, nullptr, eps);
    // Queries and keys are rotated, values are not: position enters attention through the
    // query-key products alone.
    auto rotated = [&](ggml_tensor* w) {
      ggml_tensor* r = rotate_heads(ctx, product(ctx, w, a), g.positions, hp.n_heads, hp.rope_theta, hp.max_pos_emb);
      return ggml_permute(ctx, r, 0, 2, 1, 3);  // [hd, T', H, B]
    };
    ggml_tensor* q = rotated(l.attn_q_w);
    ggml_tensor* k = rotated(l.attn_k_w);
    ggml_tensor* v = ggml_permute(ctx, ggml_reshape_4d(ctx, product(ctx, l.attn_v_w, a), hd, H, t_enc, B), 0, 2, 1, 3);
    // Unlike the feed-forward and convolution residuals, this one is unweighted.
    ggml_tensor* x2 = ggml_add(ctx, x1, product(ctx, l.attn_out_w, attend(ctx, q, k, v, score_mask, flash)));

    ggml_tensor* c = conformer_conv_module(ctx, layer_norm(ctx, x2, l.conv_norm_w, nullptr, eps), l, opt);
    ggml_tensor* x3 = residual(ctx, x2, c, hp.conv_residual_w0, hp.conv_residual_w1);
    ggml_tensor* f2 = conformer_ff(ctx, x3, l.ff2_norm_w, nullptr, l.ff2_w1, nullptr, l.ff2_w2, nullptr, eps);
    ggml_tensor* x4 = residual(ctx, x3, f2, hp.ff_residual_w0, hp.ff_residual_w1);
    x = layer_norm(ctx, x4, l.out_norm_w, nullptr, eps);
    std::snprintf(name, sizeof name, "enc.block.%d.out", i);
    g.block_outputs.push_back(mark(x, name));
    if (i == 0) {
      g.block0_post_ff1 = mark(x1, "enc.block.0.post_ff1");
      g.block0_post_attn = mark(x2, "enc.block.0.post_attn");
      g.block0_post_conv = mark(x3, "enc.block.0.post_conv");
      g.block0_post_ff2 = mark(x4, "enc.block.0.post_ff2");
    }
  }
  g.normalised = mark(layer_norm(ctx, x, t.out_norm, nullptr, eps), "enc.out_norm.out");
  // Views the CTC weight as an [h, V] matrix so that the head is one matrix product; ggml asserts
  // unless it holds exactly h·V elements.
  ggml_tensor* proj = ggml_reshape_2d(ctx, t.ctc_w, h, hp.vocab_size);
  g.logits_raw = name_tensor(ggml_add(ctx, product(ctx, proj, g.normalised), t.ctc_b), "enc.ctc_logits.raw");
  g.logits = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, g.logits_raw)), "enc.ctc_logits");
  // The output flag keeps the allocator from reusing these buffers, so both can still be read
  // after the run.
  ggml_set_output(g.logits_raw);
  ggml_set_output(g.logits);
  g.output = g.logits_raw;
  g.graph = ggml_new_graph_custom(ctx, kGraphNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "medasr encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.logits_raw);
  // Adds just the transpose and its copy, as the raw logits are already in the graph; without it
  // the transposed logits would never be computed.
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

}  // namespace transcribe::medasr
