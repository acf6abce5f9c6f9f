#include "whisper/encoder.h"

#include <cstdio>

#include "core/log.h"
#include "whisper/layers.h"

namespace transcribe::whisper {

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
  const int64_t D = hp.enc_d_model;
  const int H = hp.enc_n_heads;

  g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames);
  mark(g.mel_in, "enc.mel.in");
  ggml_set_input(g.mel_in);

  ggml_tensor* x = ggml_cont(ctx, ggml_transpose(ctx, g.mel_in));  // [T_mel, M]
  x = conv1d(ctx, t.conv0_w, x, 1, 1);                             // [D, T_mel]
  if (t.conv0_b != nullptr) x = ggml_add(ctx, x, t.conv0_b);
  x = ggml_gelu_erf(ctx, x);
  g.conv1_out = mark(x, "enc.conv1.out");

  x = ggml_cont(ctx, ggml_transpose(ctx, x));  // [T_mel, D]
  x = conv1d(ctx, t.conv1_w, x, 2, 1);         // [D, T_enc]
  if (t.conv1_b != nullptr) x = ggml_add(ctx, x, t.conv1_b);
  x = ggml_gelu_erf(ctx, x);
  g.conv2_out = mark(x, "enc.conv2.out");

  ggml_tensor* p = t.enc_pos_emb;
  if (T_enc != hp.max_source_positions) p = ggml_view_2d(ctx, p, D, T_enc, p->nb[1], 0);
  g.pos_emb = mark(p, "enc.pos_emb");
  x = ggml_add(ctx, x, p);
  g.embed_out = mark(x, "enc.embed.out");

  for (int b = 0; b < hp.enc_n_layers; ++b) {
    const EncoderBlock& blk = t.enc_blocks[static_cast<size_t>(b)];
    ggml_tensor* h = layer_norm(ctx, x, blk.norm_attn_w, blk.norm_attn_b);
    ggml_tensor* q = split_heads(ctx, linear(ctx, h, blk.q_w, blk.q_b), H);
    ggml_tensor* k = split_heads(ctx, linear(ctx, h, blk.k_w, nullptr), H);
    ggml_tensor* v = split_heads(ctx, linear(ctx, h, blk.v_w, blk.v_b), H);
    ggml_tensor* context = attend(ctx, q, k, v, nullptr, use_flash);
    x = ggml_add(ctx, x, linear(ctx, context, blk.out_w, blk.out_b));

    h = layer_norm(ctx, x, blk.norm_ffn_w, blk.norm_ffn_b);
    h = ggml_gelu_erf(ctx, linear(ctx, h, blk.fc1_w, blk.fc1_b));
    x = ggml_add(ctx, x, linear(ctx, h, blk.fc2_w, blk.fc2_b));
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.%d.out", b);
    g.block_outputs.push_back(mark(x, name));
  }
  g.first_block_out = g.block_outputs.empty() ? nullptr : g.block_outputs.front();
  g.last_block_out = g.block_outputs.empty() ? nullptr : g.block_outputs.back();

  g.out = mark(layer_norm(ctx, x, t.enc_final_norm_w, t.enc_final_norm_b), "enc.final");
  ggml_set_output(g.out);

  g.graph = ggml_new_graph_custom(ctx, kEncoderGraphNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "whisper encoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.out);
  return g;
}

}  // namespace transcribe::whisper
