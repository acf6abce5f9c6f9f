#include "whisper/encoder.h"

#include <cstdio>

#include "core/log.h"
#include "whisper/layers.h"

namespace transcribe::whisper {

Stem encoder_stem(ggml_context* ctx, ggml_tensor* x, ggml_tensor* conv0_w, ggml_tensor* conv0_b, ggml_tensor* conv1_w,
                  ggml_tensor* conv1_b) {
  Stem s;
  x = conv1d(ctx, conv0_w, x, 1, 1);  // [D, T_mel]
  if (conv0_b != nullptr) x = ggml_add(ctx, x, conv0_b);
  s.first = ggml_gelu_erf(ctx, x);
  x = ggml_cont(ctx, ggml_transpose(ctx, s.first));  // [T_mel, D]
  x = conv1d(ctx, conv1_w, x, 2, 1);                 // [D, T_mel / 2]
  if (conv1_b != nullptr) x = ggml_add(ctx, x, conv1_b);
  s.out = ggml_gelu_erf(ctx, x);
  return s;
}

ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& b, int n_heads, bool use_flash) {
  ggml_tensor* h = layer_norm(ctx, x, b.norm_attn_w, b.norm_attn_b);
  ggml_tensor* q = split_heads(ctx, linear(ctx, h, b.q_w, b.q_b), n_heads);
  ggml_tensor* k = split_heads(ctx, linear(ctx, h, b.k_w, nullptr), n_heads);
  ggml_tensor* v = split_heads(ctx, linear(ctx, h, b.v_w, b.v_b), n_heads);
  ggml_tensor* context = attend(ctx, q, k, v, nullptr, use_flash);
  x = ggml_add(ctx, x, linear(ctx, context, b.out_w, b.out_b));
  h = layer_norm(ctx, x, b.norm_ffn_w, b.norm_ffn_b);
  h = ggml_gelu_erf(ctx, linear(ctx, h, b.fc1_w, b.fc1_b));
  return ggml_add(ctx, x, linear(ctx, h, b.fc2_w, b.fc2_b));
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
  const int64_t D = hp.enc_d_model;
  const int H = hp.enc_n_heads;

  g.mel_in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel_frames);
  mark(g.mel_in, "enc.mel.in");
  ggml_set_input(g.mel_in);

  const Stem stem = encoder_stem(ctx, ggml_cont(ctx, ggml_transpose(ctx, g.mel_in)), t.conv0_w, t.conv0_b, t.conv1_w,
                                 t.conv1_b);
  g.conv1_out = mark(stem.first, "enc.conv1.out");
  g.conv2_out = mark(stem.out, "enc.conv2.out");
  ggml_tensor* x = stem.out;

  ggml_tensor* p = t.enc_pos_emb;
  if (T_enc != hp.max_source_positions) p = ggml_view_2d(ctx, p, D, T_enc, p->nb[1], 0);
  g.pos_emb = mark(p, "enc.pos_emb");
  x = ggml_add(ctx, x, p);
  g.embed_out = mark(x, "enc.embed.out");

  for (int b = 0; b < hp.enc_n_layers; ++b) {
    x = encoder_block(ctx, x, t.enc_blocks[static_cast<size_t>(b)], H, use_flash);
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
