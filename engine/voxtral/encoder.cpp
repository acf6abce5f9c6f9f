/*
 * Builds the graphs that turn windows of mel frames into audio embeddings for the decoder: a
 * Whisper encoder pass followed by project. Both builders check the frame count, create a named
 * mel input and return an empty result on failure. The single-window graph also keeps the encoder
 * output and the block outputs as results, while the batched one exposes the projection alone. The
 * tensors live in the caller's ctx and are valid only as long as it is.
 */
#include "voxtral/encoder.h"

#include <utility>

#include "core/log.h"
#include "runtime/dump.h"
#include "whisper/encoder.h"

namespace transcribe::voxtral {
namespace {

constexpr int kEncoderNodes = 8192;

whisper::EncoderWeights encoder_weights(const Tensors& t, const HParams& hp) {
  // Filled by position. The block list is passed by address, so t must stay alive while the
  // weights are in use.
  return whisper::EncoderWeights{t.conv0_w,   t.conv0_b,   t.conv1_w,     t.conv1_b,     t.pos_emb,
                                 t.ln_post_w, t.ln_post_b, &t.enc_blocks, hp.enc_n_heads};
}

// Encoder frames [d_model, T_enc, W] stacked downsample_factor at a time (each column the frames
// one after another) and projected: [hidden_size, T_enc / downsample_factor, W].
ggml_tensor* project(ggml_context* ctx, const Tensors& t, const HParams& hp, ggml_tensor* x) {
  // With 1500 frames, a factor of 4 and a d_model of 1280, this gives 375 columns of 5120 values.
  // The reshape keeps the element count, so it relies on the divisibility and proj_input_dim
  // checks made when the hparams are read.
  const int64_t tokens = x->ne[1] / hp.downsample_factor;
  // ggml_reshape_3d needs contiguous data, which ggml_cont guarantees.
  x = ggml_reshape_3d(ctx, ggml_cont(ctx, x), hp.proj_input_dim, tokens, x->ne[2]);
  return ggml_mul_mat(ctx, t.proj2_w, ggml_gelu_erf(ctx, ggml_mul_mat(ctx, t.proj1_w, x)));
}

}  // namespace

EncoderGraph build_encoder_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, int n_mel_frames,
                                 bool use_flash) {
  EncoderGraph g;
  // An odd count must be refused here, because the halving below would hide it: 3001 / 2 is also
  // 1500.
  if (ctx == nullptr || n_mel_frames <= 0 || n_mel_frames % 2 != 0) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral encoder: invalid n_mel_frames=%d (must be positive even)", n_mel_frames);
    return g;
  }
  if (n_mel_frames / 2 != hp.max_source_positions) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
        n_mel_frames / 2, hp.max_source_positions, 2 * hp.max_source_positions);
    return g;
  }
  g.mel_in = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames), "enc.mel.in");
  whisper::EncoderTaps taps;
  g.enc_out = mark(whisper::encoder_forward(ctx, encoder_weights(t, hp), g.mel_in, use_flash, &taps), "enc.out");
  g.block_outputs = std::move(taps.block_outputs);
  ggml_tensor* p = project(ctx, t, hp, g.enc_out);
  // Drops the window dimension, which is 1 here; the element counts would not match otherwise.
  g.proj_out = mark(ggml_reshape_2d(ctx, p, p->ne[0], p->ne[1]), "proj.out");
  ggml_set_output(g.proj_out);
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.proj_out);
  // These extra roots keep the intermediate results in the graph; ggml does not add a node twice.
  ggml_build_forward_expand(g.graph, g.enc_out);
  for (ggml_tensor* b : g.block_outputs) ggml_build_forward_expand(g.graph, b);
  return g;
}

BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                                int n_mel_frames, int n_windows, bool use_flash) {
  BatchedEncoderGraph g;
  // Flash attention is required, so the encoder call below passes true outright.
  if (ctx == nullptr || n_mel_frames < 1 || n_mel_frames % 2 != 0 || n_windows < 1 || !use_flash) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)",
        n_mel_frames, n_windows, use_flash ? 1 : 0);
    return g;
  }
  if (n_mel_frames / 2 != hp.max_source_positions) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", n_mel_frames / 2,
        hp.max_source_positions);
    return g;
  }
  g.mel_in = named_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames, n_windows),
                         "enc.mel.in.batched");
  ggml_tensor* x = whisper::encoder_forward(ctx, encoder_weights(t, hp), g.mel_in, true, nullptr);
  // The third dimension stays, giving one slice of tokens per window.
  g.proj_out = name_tensor(project(ctx, t, hp, x), "proj.out.batched");
  ggml_set_output(g.proj_out);
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral encoder(batched): ggml_new_graph_custom failed");
    return BatchedEncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.proj_out);
  return g;
}

}  // namespace transcribe::voxtral
