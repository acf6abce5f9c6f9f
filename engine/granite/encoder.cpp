/*
 * Builds the ggml graphs of a block-attention conformer encoder and of a query-based projector
 * that shortens its rows, and prepares host-side inputs for the encoder. Mel frames are stacked in
 * pairs into the rows the encoder reads; the encoder splits T rows into blocks of C for attention
 * and joins several layers' outputs into one wide row per frame. The projector cuts T rows into
 * windows and gives a fixed number of audio rows for each. EncoderInputs carries the input tensors
 * and block layout from graph building to upload_encoder_inputs, which may run only after the
 * graph has been allocated. A failed build is reported by a null graph.
 */
#include "granite/encoder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "blocks/attention.h"
#include "blocks/conformer.h"
#include "blocks/granite_conformer.h"
#include "core/log.h"
#include "frontend/mel_frontend.h"
#include "ggml-backend.h"
#include "runtime/dump.h"

namespace transcribe::granite {
namespace {

constexpr float kEncoderEps = 1e-5f;
constexpr int kEncoderNodes = 16384;
constexpr int kProjectorNodes = 4096;

// `b` may be null for a projection without a bias.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Hands the layer's tensors to the shared conformer convolution under that block's names. The norm
// before the convolution is applied here, while the residual is added by encoder_block. The fields
// not set keep their defaults, among them any bias for the depthwise step.
ggml_tensor* conv_module(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const BlockShape& shape) {
  ConformerLayerWeights cw;
  cw.conv_pw1_w = l.conv_pw1_w;
  cw.conv_pw1_b = l.conv_pw1_b;
  cw.conv_dw_w = l.conv_dw;
  cw.conv_bn_scale = l.bn_scale;
  cw.conv_bn_shift = l.bn_shift;
  cw.conv_pw2_w = l.conv_pw2_w;
  cw.conv_pw2_b = l.conv_pw2_b;
  ConformerOptions o;
  o.d_model = shape.hidden;
  o.conv_kernel = shape.conv_kernel;
  return conformer_conv_module(ctx, layer_norm(ctx, x, l.norm_conv_w, l.norm_conv_b, kEncoderEps), cw, o);
}

}  // namespace

// Joins mel frames 2t and 2t + 1 into one row of 2 * n_mels floats. Returns 0, 1 for input too
// short to give a pair, 4 for a buffer smaller than its frame count, or the frontend's own status;
// `out` and `T` are written only on success.
int stack_mel_frames(const MelFrontend& frontend, const float* pcm, int n_samples, int n_threads,
                     std::vector<float>& out, int& T, const char* tag) {
  if (pcm == nullptr || n_samples < 1) return 1;
  std::vector<float> mel;
  int n_mels = 0, frames = 0;
  if (int s = frontend.compute(pcm, static_cast<size_t>(n_samples), mel, n_mels, frames, n_threads)) return s;
  // An odd last frame is dropped: 101 frames give F = 100 and T = 50. With 0 or 1 frames no pair
  // is left.
  int F = frames - frames % 2;
  if (F <= 1 || n_mels < 1) return 1;
  // The mel buffer holds one row for each mel band, and a row may be longer than `frames`, so its
  // true length is derived from the buffer size.
  const auto stride = static_cast<int>(mel.size() / static_cast<size_t>(n_mels));
  if (stride < F) {
    log(TRANSCRIBE_LOG_ERROR, "%s: mel buffer stride (%d) < expected frames (%d)", tag, stride, F);
    return 4;
  }
  T = F / 2;
  const auto M = static_cast<size_t>(n_mels);
  out.assign(static_cast<size_t>(T) * 2 * M, 0.0f);
  for (size_t t = 0; t < static_cast<size_t>(T); ++t) {
    for (size_t c = 0; c < M; ++c) {
      // Transposes while stacking: `mel` is ordered by band and then time, `out` by time and then
      // band.
      out[t * 2 * M + c] = mel[c * static_cast<size_t>(stride) + 2 * t];
      out[t * 2 * M + M + c] = mel[c * static_cast<size_t>(stride) + 2 * t + 1];
    }
  }
  return 0;
}

// Entry (i, j) is the query position minus the key position, shifted by max_pos_emb so that it can
// index an embedding table. With C = 4 and max_pos_emb = 512, row 0 column 3 is 509, the diagonal
// is 512 and row 3 column 0 is 515. Nothing is clamped, so C - 1 must not exceed max_pos_emb or
// indices turn negative.
std::vector<int32_t> attention_distances(int C, int max_pos_emb) {
  std::vector<int32_t> d(static_cast<size_t>(C) * static_cast<size_t>(C));
  for (int i = 0; i < C; ++i) {
    for (int j = 0; j < C; ++j) d[static_cast<size_t>(i) * static_cast<size_t>(C) + static_cast<size_t>(j)] = i - j + max_pos_emb;
  }
  return d;
}

// Added to attention scores: key columns from `v` on become minus infinity in every row, so with C
// = 4 and v = 3 only column 3 is hidden. Rows of padded queries keep their valid keys too, because
// a row of nothing but minus infinity would turn into NaN in the softmax. A full block, v = C,
// gets all zeros.
std::vector<float> last_block_mask(int C, int v) {
  std::vector<float> m(static_cast<size_t>(C) * static_cast<size_t>(C), 0.0f);
  if (v > 0 && v < C) {
    for (int i = 0; i < C; ++i) {
      std::fill(m.begin() + static_cast<std::ptrdiff_t>(i) * C + v, m.begin() + static_cast<std::ptrdiff_t>(i + 1) * C,
                -INFINITY);
    }
  }
  return m;
}

BlockShape block_shape(const HParams& hp) {
  return {hp.enc_hidden, hp.enc_n_heads, hp.enc_head_dim, hp.conv_kernel_size, hp.enc_max_pos_emb};
}

EncoderInputs encoder_inputs(ggml_context* ctx, int input_dim, const BlockShape& shape, int C, int T) {
  EncoderInputs in;
  // Rounds up to whole blocks. T = 450 with C = 200 gives 3 blocks, 50 valid rows in the last one
  // and 150 rows of padding; T = 400 gives 2 full blocks and no padding tensor. For T of at least
  // 1, last_valid lies between 1 and C.
  const int N = (T + C - 1) / C;
  in.n_blocks = N;
  in.last_valid = T - C * (N - 1);
  in.block = C;
  in.T = T;
  in.mel_in = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, input_dim, T), "enc.mel_in");
  in.attention_dists =
      named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, static_cast<int64_t>(C) * C), "enc.attention_dists");
  in.last_block_mask = named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, C, C, 1, N), "enc.last_block_mask");
  if (T < N * C) {
    in.zero_pad = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, shape.hidden, N * C - T), "enc.zero_pad");
  }
  return in;
}

// `features` must hold input_dim * T floats, the full size of mel_in.
void upload_encoder_inputs(const EncoderInputs& in, const float* features, const BlockShape& shape) {
  ggml_backend_tensor_set(in.mel_in, features, 0, ggml_nbytes(in.mel_in));
  const std::vector<int32_t> dists = attention_distances(in.block, shape.max_pos_emb);
  ggml_backend_tensor_set(in.attention_dists, dists.data(), 0, ggml_nbytes(in.attention_dists));
  std::vector<float> mask(static_cast<size_t>(ggml_nelements(in.last_block_mask)), 0.0f);
  const std::vector<float> last = last_block_mask(in.block, in.last_valid);
  // The block index is the outermost dimension, so the last block's mask is the final C * C
  // floats. The blocks before it are full and keep zeros.
  std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(last.size()));
  ggml_backend_tensor_set(in.last_block_mask, mask.data(), 0, ggml_nbytes(in.last_block_mask));
  // Allocated graph memory has no defined content, so the padding must be written as zeros
  // explicitly.
  if (in.zero_pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(in.zero_pad)), 0.0f);
    ggml_backend_tensor_set(in.zero_pad, zeros.data(), 0, ggml_nbytes(in.zero_pad));
  }
}

// One conformer layer: half feed-forward, block attention, convolution, second half feed-forward,
// closing norm. Attention and convolution add their residuals here. Null comes back when the
// attention cannot be built, and the caller then gives up the whole graph.
ggml_tensor* encoder_block(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const EncoderInputs& in,
                           const BlockShape& shape) {
  x = conformer_ff_half(ctx, x, l.norm_ff1_w, l.norm_ff1_b, l.ff1_up_w, l.ff1_up_b, l.ff1_down_w, l.ff1_down_b);
  const granite_conformer::ShawAttnWeights aw{l.norm_attn_w, l.norm_attn_b, l.attn_q,     l.attn_kv,
                                               l.attn_rel_pos_emb, l.attn_out_w, l.attn_out_b};
  ggml_tensor* a = granite_conformer::shaw_block_attn(ctx, x, in.zero_pad, in.attention_dists, in.last_block_mask, aw,
                                                      shape.n_heads, shape.head_dim, kEncoderEps, in.block,
                                                      in.n_blocks, in.T);
  if (a == nullptr) return nullptr;
  x = ggml_add(ctx, x, a);
  x = ggml_add(ctx, x, conv_module(ctx, x, l, shape));
  x = conformer_ff_half(ctx, x, l.norm_ff2_w, l.norm_ff2_b, l.ff2_up_w, l.ff2_up_b, l.ff2_down_w, l.ff2_down_b);
  return layer_norm(ctx, x, l.norm_post_w, l.norm_post_b, kEncoderEps);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int T) {
  EncoderGraph g;
  const int C = hp.context_size;
  if (ctx == nullptr || T < 1 || C < 1) return g;
  const BlockShape shape = block_shape(hp);
  g.in = encoder_inputs(ctx, hp.enc_input_dim, shape, C, T);
  ggml_tensor* x = g.input_linear =
      mark(linear(ctx, w.input_linear_w, w.input_linear_b, g.in.mel_in), "enc.input_linear.out");
  std::vector<ggml_tensor*> captured;
  const int n = hp.enc_n_layers;
  char name[64];
  for (int i = 0; i < n; ++i) {
    const int block = i + 1;
    x = encoder_block(ctx, x, w.enc[static_cast<size_t>(i)], g.in, shape);
    if (x == nullptr) return EncoderGraph{};
    // Layer numbers in cat_hidden_layers start at 1. The capture happens before the
    // self-conditioning below, so a captured middle layer does not contain the feedback.
    if (std::find(hp.cat_hidden_layers.begin(), hp.cat_hidden_layers.end(), block) != hp.cat_hidden_layers.end()) {
      captured.push_back(x);
    }
    if (block == n / 2) {
      // Self-conditioning: the CTC posteriors of this block fed back through the bypass.
      ggml_tensor* p = ggml_soft_max(ctx, linear(ctx, w.ctc_proj_w, w.ctc_proj_b, x));
      x = ggml_add(ctx, x, linear(ctx, w.ctc_bypass_w, w.ctc_bypass_b, p));
    }
    std::snprintf(name, sizeof name, "enc.block.%d.out", i);
    // The first test that matches wins: with two layers, layer 1 counts as the last and
    // block_middle stays null, which is why the dump loop below checks for null.
    if (i == 0) {
      g.block_first = mark(x, name);
    } else if (i == n - 1) {
      g.block_last = mark(x, name);
    } else if (i == n / 2) {
      g.block_middle = mark(x, name);
    }
  }
  // Joins along the feature dimension, captured layers in order and the final output last. Two
  // captured layers of width 1024 would make rows of 3072, so the width depends on how many layers
  // are listed.
  ggml_tensor* out = nullptr;
  for (ggml_tensor* c : captured) out = out == nullptr ? c : ggml_concat(ctx, out, c, 0);
  out = out == nullptr ? x : ggml_concat(ctx, out, x, 0);
  g.output = name_tensor(out, "enc.out");
  ggml_set_output(g.output);
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "granite encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.output);
  if (dump_enabled()) {
    for (ggml_tensor* t : {g.input_linear, g.block_first, g.block_middle, g.block_last}) {
      if (t != nullptr) ggml_build_forward_expand(g.graph, t);
    }
  }
  return g;
}

// Windows sit in the outermost dimension, so a query attends only within its own window. Query and
// key lengths may differ, which lets the same code serve self-attention and cross-attention. No
// mask is passed.
ggml_tensor* qformer_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, int n_heads,
                               int head_dim) {
  auto heads = [&](ggml_tensor* t) {  // [Hp, L, M] -> [hd, L, heads, M]
    if (!ggml_is_contiguous(t)) t = ggml_cont(ctx, t);
    t = ggml_reshape_4d(ctx, t, head_dim, n_heads, t->ne[1], t->ne[2]);
    return ggml_cont(ctx, ggml_permute(ctx, t, 0, 2, 1, 3));
  };
  return attend(ctx, heads(q), heads(k), heads(v), nullptr, false);
}

ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int T) {
  ProjectorGraph g;
  const int Hp = hp.prj_hidden, np = hp.prj_n_heads, W = hp.window_size, Ce = hp.prj_encoder_hidden_size;
  if (ctx == nullptr || T < 1 || W < 1) return g;
  // Each head gets Hp / np features, so a remainder would break the reshape into heads; testing np
  // first also avoids a remainder by zero.
  if (np < 1 || Hp % np != 0) {
    log(TRANSCRIBE_LOG_ERROR, "granite projector: prj_hidden (%d) not divisible by n_heads (%d)", Hp, np);
    return g;
  }
  // Rounds up to whole windows. T = 50 with W = 15 gives M = 4 windows and 10 rows of padding; at
  // 3 queries per window that makes 12 audio rows.
  const int M = (T + W - 1) / W, Q = queries_per_window(hp), hd = Hp / np;
  const float eps = hp.prj_layer_norm_eps;
  g.n_windows = M;
  g.n_audio = M * Q;
  g.pad = W * M - T;
  g.enc_in = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Ce, T), "proj.enc_in");
  ggml_tensor* enc = g.enc_in;
  if (g.pad > 0) {
    // A graph input like enc_in, so it has to be filled before computing; it exists only when T is
    // not a multiple of W.
    g.enc_pad = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Ce, g.pad), "proj.enc_pad");
    enc = ggml_concat(ctx, enc, g.enc_pad, 1);
  }
  enc = ggml_reshape_3d(ctx, enc, Ce, W, M);
  // The learned queries are brought to float and normalized once, then repeated for each window.
  // ggml can only repeat whole copies, so Q must be a multiple of kQueryRows.
  ggml_tensor* query = w.proj_query->type == GGML_TYPE_F32 ? w.proj_query : ggml_cast(ctx, w.proj_query, GGML_TYPE_F32);
  query = layer_norm(ctx, ggml_reshape_2d(ctx, query, Hp, kQueryRows), w.qformer_norm_w, w.qformer_norm_b, eps);
  ggml_tensor* x = ggml_repeat_4d(ctx, query, Hp, Q, M, 1);
  // Queries first attend to each other, then to the encoder rows of their window, then pass the
  // feed-forward step. Unlike in the encoder layers, each norm follows its residual addition.
  for (const QFormerLayer& l : w.qformer) {
    ggml_tensor* a = qformer_attention(ctx, linear(ctx, l.sa_q_w, l.sa_q_b, x), linear(ctx, l.sa_k_w, l.sa_k_b, x),
                                       linear(ctx, l.sa_v_w, l.sa_v_b, x), np, hd);
    x = layer_norm(ctx, ggml_add(ctx, x, linear(ctx, l.sa_out_w, l.sa_out_b, a)), l.norm_sa_w, l.norm_sa_b, eps);
    a = qformer_attention(ctx, linear(ctx, l.ca_q_w, l.ca_q_b, x), linear(ctx, l.ca_k_w, l.ca_k_b, enc),
                          linear(ctx, l.ca_v_w, l.ca_v_b, enc), np, hd);
    x = layer_norm(ctx, ggml_add(ctx, x, linear(ctx, l.ca_out_w, l.ca_out_b, a)), l.norm_ca_w, l.norm_ca_b, eps);
    ggml_tensor* f = linear(ctx, l.ffn_down_w, l.ffn_down_b, ggml_gelu_erf(ctx, linear(ctx, l.ffn_up_w, l.ffn_up_b, x)));
    x = layer_norm(ctx, ggml_add(ctx, x, f), l.norm_ffn_w, l.norm_ffn_b, eps);
  }
  g.qformer_out = mark(x, "proj.qformer.out");
  // Flattens the windows into one sequence: query q of window m becomes row m * Q + q, which keeps
  // the rows in time order by window.
  x = ggml_reshape_2d(ctx, x, Hp, static_cast<int64_t>(Q) * M);
  g.output = name_tensor(linear(ctx, w.proj_linear_w, w.proj_linear_b, x), "proj.out");
  ggml_set_output(g.output);
  g.graph = ggml_new_graph_custom(ctx, kProjectorNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "granite projector: ggml_new_graph_custom failed");
    return ProjectorGraph{};
  }
  ggml_build_forward_expand(g.graph, g.output);
  if (dump_enabled()) ggml_build_forward_expand(g.graph, g.qformer_out);
  return g;
}

}  // namespace transcribe::granite
