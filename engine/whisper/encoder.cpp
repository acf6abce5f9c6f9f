/*
 * Wires the graph that turns one window of log-mel frames into encoder states. encoder_forward
 * connects the layers from a plain set of weight pointers, while build_encoder_graph checks the
 * frame count, creates the input tensor, gathers the weights and wraps the result in a graph.
 * Nothing is computed here: the calls record tensors in ctx, and the mel values have to be
 * uploaded before the graph runs. Intermediates come back through EncoderTaps and are copied into
 * the returned EncoderGraph.
 */
#include "whisper/encoder.h"

#include <cstdio>
#include <utility>

#include "blocks/elementwise.h"
#include "core/log.h"
#include "whisper/layers.h"

namespace transcribe::whisper {

ggml_tensor* encoder_forward(ggml_context* ctx, const EncoderWeights& w, ggml_tensor* mel, bool use_flash,
                             EncoderTaps* taps) {
  // The member pointer picks the field of EncoderTaps to fill; with null taps the tensor is
  // neither named nor marked.
  auto tap = [&](ggml_tensor* x, ggml_tensor* EncoderTaps::*slot, const char* name) {
    if (taps != nullptr) taps->*slot = mark(x, name);
  };
  const int64_t D = w.conv0_w->ne[2];
  ggml_tensor* x = gelu_plus_bias(ctx, conv1d_channels_first(ctx, w.conv0_w, mel, 1, 1), w.conv0_b);  // [D, T_mel, B]
  tap(x, &EncoderTaps::conv1_out, "enc.conv1.out");

  // Stride 2 halves the time axis, so 3000 mel frames give 1500 positions.
  x = gelu_plus_bias(ctx, conv1d_channels_first(ctx, w.conv1_w, x, 2, 1), w.conv1_b);  // [D, T_enc, B]
  tap(x, &EncoderTaps::conv2_out, "enc.conv2.out");

  const int64_t T_enc = x->ne[1];
  ggml_tensor* p = w.pos_emb;
  // A shorter window takes the leading T_enc positions as a view at offset 0, which shares the
  // weight data.
  if (T_enc != p->ne[1]) p = ggml_view_2d(ctx, p, D, T_enc, p->nb[1], 0);
  tap(p, &EncoderTaps::pos_emb, "enc.pos_emb");
  x = ggml_add(ctx, x, p);
  tap(x, &EncoderTaps::embed_out, "enc.embed.out");

  const int H = w.n_heads;
  for (size_t b = 0; b < w.blocks->size(); ++b) {
    const EncoderBlock& blk = (*w.blocks)[b];
    ggml_tensor* h = layer_norm(ctx, x, blk.norm_attn_w, blk.norm_attn_b);
    ggml_tensor* q = split_heads(ctx, linear(ctx, h, blk.q_w, blk.q_b), H);
    ggml_tensor* k = split_heads(ctx, linear(ctx, h, blk.k_w, nullptr), H);
    ggml_tensor* v = split_heads(ctx, linear(ctx, h, blk.v_w, blk.v_b), H);
    // The null mask lets each position attend to the whole window, later frames included.
    ggml_tensor* context = attend(ctx, q, k, v, nullptr, use_flash);  // [D, T_enc, B]
    if (x->ne[2] == 1) context = ggml_reshape_2d(ctx, context, context->ne[0], context->ne[1]);
    x = residual_linear(ctx, x, context, blk.out_w, blk.out_b);

    h = layer_norm(ctx, x, blk.norm_ffn_w, blk.norm_ffn_b);
    x = residual_linear(ctx, x, linear_gelu(ctx, h, blk.fc1_w, blk.fc1_b), blk.fc2_w, blk.fc2_b);
    if (taps != nullptr) {
      char name[64];
      std::snprintf(name, sizeof name, "enc.block.%zu.out", b);
      taps->block_outputs.push_back(mark(x, name));
    }
  }
  return layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const WhisperTensors& t, const WhisperHParams& hp, int n_mel_frames,
                                 bool use_flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "whisper encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
        n_mel_frames);
    return g;
  }
  if (n_mel_frames % 2 != 0) {
    log(TRANSCRIBE_LOG_ERROR,
        "whisper encoder: n_mel_frames=%d must be even (stride-2 conv2 would produce fractional T_enc)", n_mel_frames);
    return g;
  }
  const int T_enc = n_mel_frames / 2;
  if (T_enc > hp.max_source_positions) {
    log(TRANSCRIBE_LOG_ERROR, "whisper encoder: T_enc=%d exceeds max_source_positions=%d", T_enc,
        hp.max_source_positions);
    return g;
  }
  g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames);
  mark(g.mel_in, "enc.mel.in");
  ggml_set_input(g.mel_in);

  // Filled by position, so the order must follow the fields of EncoderWeights; swapped tensor
  // pointers would still compile.
  const EncoderWeights w{t.conv0_w,          t.conv0_b,          t.conv1_w,     t.conv1_b,     t.enc_pos_emb,
                         t.enc_final_norm_w, t.enc_final_norm_b, &t.enc_blocks, hp.enc_n_heads};
  EncoderTaps taps;
  g.out = mark(encoder_forward(ctx, w, g.mel_in, use_flash, &taps), "enc.final");
  ggml_set_output(g.out);
  g.conv1_out = taps.conv1_out;
  g.conv2_out = taps.conv2_out;
  g.pos_emb = taps.pos_emb;
  g.embed_out = taps.embed_out;
  g.block_outputs = std::move(taps.block_outputs);
  // front() and back() are undefined on an empty vector, hence the null fallback.
  g.first_block_out = g.block_outputs.empty() ? nullptr : g.block_outputs.front();
  g.last_block_out = g.block_outputs.empty() ? nullptr : g.block_outputs.back();

  g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "whisper encoder: ggml_new_graph_custom failed");
    return g;
  }
  // Expansion walks back from the output, and the tapped tensors are all ancestors of it, so none
  // needs its own call.
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

}  // namespace transcribe::whisper
