/*
 * Lays out the three compute graphs of a non-autoregressive transcription and does the token work
 * between them on the host. The encoder's concatenated captures have the shape of the projector's
 * input, and the projector's rows become the audio part of the decoder's sequence. Between these
 * passes, pool_bpe_ctc turns the BPE logits into draft ids and expand_with_slots spreads them out
 * for the decoder, whose logits collapse_argmax reduces to the final ids. The builders compute
 * nothing: they return named tensors for the caller to fill and read, and a null graph means
 * failure.
 */
#include "granite_nar/graphs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "blocks/conformer.h"
#include "core/log.h"
#include "runtime/dump.h"

namespace transcribe::granite_nar {
namespace {

// ggml fixes a graph's node capacity at creation and asserts when it is exceeded, so adding
// operations per block or allowing more layers has to be weighed against these limits.
constexpr int kEncoderNodes = 16384;
constexpr int kProjectorNodes = 4096;

// A null bias means a layer without one. Otherwise the bias is broadcast over the columns of the
// product.
ggml_tensor* linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  return b != nullptr ? ggml_add(ctx, y, b) : y;
}

// Learned embeddings may be stored in another type; they are added to activations, so they are
// brought to f32 first.
ggml_tensor* as_f32(ggml_context* ctx, ggml_tensor* t) {
  return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

}  // namespace

// The values are matched to the fields by position, so their order has to follow BlockShape.
granite::BlockShape block_shape(const HParams& hp) {
  return {hp.enc_hidden, hp.enc_n_heads, hp.enc_head_dim, hp.conv_kernel_size, hp.enc_max_pos_emb};
}

// T is the number of stacked feature frames, and a graph built for one T fits that length alone.
// Besides the block stack it taps two CTC heads and the layers listed in layer_indices. The caller
// has to test graph, since an early failure returns an empty struct.
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int T) {
  EncoderGraph g;
  const int C = hp.context_size, n = hp.enc_n_layers;
  if (ctx == nullptr || T < 1 || C < 1) return g;
  const granite::BlockShape shape = block_shape(hp);
  g.in = granite::encoder_inputs(ctx, hp.enc_input_dim, shape, C, T);
  ggml_tensor* x = g.input_linear =
      mark(linear(ctx, w.input_linear_w, w.input_linear_b, g.in.mel_in), "enc.input_linear.out");
  std::vector<ggml_tensor*> captured(hp.layer_indices.size(), nullptr);
  char name[64];
  for (int i = 0; i < n; ++i) {
    x = granite::encoder_block(ctx, x, w.enc[static_cast<size_t>(i)], g.in, shape);
    if (x == nullptr) return EncoderGraph{};
    // With 16 blocks this is the output of block 7, halfway through the stack.
    if (i + 1 == n / 2) {
      // The character CTC: its blank probability tells how much each frame says.
      g.ctc_logits = name_tensor(linear(ctx, w.ctc_proj_w, w.ctc_proj_b, x), "enc.ctc_logits");
      ggml_tensor* p = ggml_soft_max(ctx, g.ctc_logits);
      // Class 0 is the blank, so the view takes the first value of each frame's row. Those values
      // lie a whole row apart in memory, and the copy makes them contiguous for the reshape.
      ggml_tensor* blank = ggml_cont(ctx, ggml_view_2d(ctx, p, 1, T, p->nb[1], 0));
      g.blank_probs = name_tensor(ggml_reshape_1d(ctx, blank, T), "enc.mid_blank_probs");
      // The class probabilities are mapped back to the encoder width and added, so later blocks
      // see the intermediate guess. This comes before the capture below, so a capture of this
      // block includes the addition.
      x = ggml_add(ctx, x, linear(ctx, w.ctc_bypass_w, w.ctc_bypass_b, p));
    }
    // Several indices may name the same block, for instance 0 and 1, so the whole list is scanned
    // and each match gets its slot.
    for (size_t k = 0; k < hp.layer_indices.size(); ++k) {
      if (capture_block(hp.layer_indices[k], n) == i) captured[k] = x;
    }
    std::snprintf(name, sizeof name, "enc.block.%d.out", i);
    // The first matching branch wins: 16 blocks mark 0, 7, 8 and 15, while 2 blocks mark just the
    // first and the last.
    if (i == 0) {
      g.block_first = mark(x, name);
    } else if (i == n - 1) {
      g.block_last = mark(x, name);
    } else if (i == n / 2) {
      g.block_middle = mark(x, name);
    } else if (i == n / 2 - 1) {
      g.block_before_middle = mark(x, name);
    }
  }
  if (w.ctc_bpe_w != nullptr) g.bpe_logits = name_tensor(linear(ctx, w.ctc_bpe_w, w.ctc_bpe_b, x), "enc.ctc_bpe_logits");
  ggml_tensor* cat = nullptr;
  for (size_t k = 0; k < captured.size(); ++k) {
    if (captured[k] == nullptr) {
      log(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: missing capture for layer index %d", hp.layer_indices[k]);
      return EncoderGraph{};
    }
    // Joined along the width in the order of layer_indices, not of the blocks. The projector's
    // slice l and its norm l rely on that order.
    cat = cat == nullptr ? captured[k] : ggml_concat(ctx, cat, captured[k], 0);
  }
  // With one block there is no character CTC: no blank probabilities, and the run's text stays empty.
  if (cat == nullptr) return EncoderGraph{};
  g.cat_out = name_tensor(cat, "enc.cat_out");
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "granite_nar encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  // The output flag keeps the allocator from reusing these buffers before the host reads them.
  // Each one is expanded separately because the CTC heads need not lie on the path to cat_out.
  for (ggml_tensor* t : {g.cat_out, g.ctc_logits, g.blank_probs, g.bpe_logits}) {
    if (t == nullptr) continue;
    ggml_set_output(t);
    ggml_build_forward_expand(g.graph, t);
  }
  // Without a BPE head and with early captures alone, later blocks are reached from no output.
  // Expanding them here brings them into the dump; nodes already present are not added twice.
  if (dump_enabled()) {
    for (ggml_tensor* t : {g.input_linear, g.block_first, g.block_before_middle, g.block_middle, g.block_last}) {
      if (t != nullptr) ggml_build_forward_expand(g.graph, t);
    }
  }
  return g;
}

// Cuts the T frames into blocks of S and gives each block Q = S / r queries that attend within it.
// For T = 100, S = 15 and r = 5 that is Q = 3, 7 blocks, 5 padding frames and 21 output rows.
ProjectorGraph build_projector_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int T) {
  ProjectorGraph g;
  const int Hp = hp.prj_hidden, np = hp.prj_n_heads, S = hp.prj_block_size, r = hp.prj_downsample_rate;
  const int L = hp.prj_num_encoder_layers, Ce = hp.prj_encoder_dim;
  if (ctx == nullptr || T < 1 || S < 1 || r < 1 || L < 1) return g;
  if (np < 1 || Hp % np != 0) {
    log(TRANSCRIBE_LOG_ERROR, "granite_nar projector: prj_hidden (%d) %% n_heads (%d) != 0", Hp, np);
    return g;
  }
  const int Q = S / r, Nb = (T + S - 1) / S;
  const float eps = hp.prj_layernorm_eps;
  g.n_blocks = Nb;
  g.n_out = Nb * Q;
  g.pad_length = S * Nb - T;
  g.enc_in = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, static_cast<int64_t>(Ce) * L, T), "proj.enc_in");
  ggml_tensor* normed = nullptr;
  for (int l = 0; l < L; ++l) {
    // The slice for layer l starts l * Ce floats into each frame, so with Ce = 1024 the second
    // begins at 1024. Each has its own norm weights, which is why the captures are separated and
    // joined again.
    ggml_tensor* slice = ggml_cont(ctx, ggml_view_2d(ctx, g.enc_in, Ce, T, g.enc_in->nb[1],
                                                     static_cast<size_t>(l) * Ce * ggml_element_size(g.enc_in)));
    slice = layer_norm(ctx, slice, w.layer_norm_w[static_cast<size_t>(l)], w.layer_norm_b[static_cast<size_t>(l)], eps);
    normed = normed == nullptr ? slice : ggml_concat(ctx, normed, slice, 0);
  }
  ggml_tensor* h = ggml_gelu(ctx, linear(ctx, w.layer_projector_w, w.layer_projector_b, normed));  // [Hp, T]
  // The padding joins after the projection and the GELU, so it is already Hp wide. It is a graph
  // input without contents of its own: when pad is set, the caller has to fill it.
  if (g.pad_length > 0) {
    g.pad = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Hp, g.pad_length), "proj.t_pad_zero");
    h = ggml_concat(ctx, h, g.pad, 1);
  }
  ggml_tensor* blocks = ggml_reshape_3d(ctx, h, Hp, S, Nb);
  // The window positions repeat for each block and go to keys and values alone; the means below
  // are taken from blocks without them.
  ggml_tensor* kv = ggml_add(ctx, blocks, ggml_reshape_3d(ctx, as_f32(ctx, w.window_positions), Hp, S, 1));
  // Each query starts from the mean of its r frames.
  ggml_tensor* groups = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, blocks, Hp, r, Q, Nb), 1, 0, 2, 3));
  // ggml_mean averages along the first extent, so the permute turned [Hp, r, Q, Nb] into [r, Hp,
  // Q, Nb]. The mean leaves [1, Hp, Q, Nb], reshaped here to a row per query.
  ggml_tensor* x = ggml_reshape_3d(ctx, ggml_mean(ctx, groups), Hp, Q, Nb);
  x = ggml_add(ctx, x, ggml_reshape_3d(ctx, as_f32(ctx, w.query), Hp, Q, 1));
  const int hd = Hp / np;
  // Nb is the batch extent of the attention, so a query sees just the S frames of its own block.
  // kv stays the same through the layers while x is refined by residual additions.
  for (const ProjectorLayer& l : w.prj) {
    ggml_tensor* y = layer_norm(ctx, x, l.norm_attn_w, l.norm_attn_b, eps);
    ggml_tensor* a = granite::qformer_attention(ctx, linear(ctx, l.q_w, l.q_b, y), linear(ctx, l.k_w, l.k_b, kv),
                                                linear(ctx, l.v_w, l.v_b, kv), np, hd);
    x = ggml_add(ctx, x, linear(ctx, l.o_w, l.o_b, a));
    y = layer_norm(ctx, x, l.norm_ffn_w, l.norm_ffn_b, eps);
    x = ggml_add(ctx, x, linear(ctx, l.fc2_w, l.fc2_b, ggml_silu(ctx, linear(ctx, l.fc1_w, l.fc1_b, y))));
  }
  g.qformer_out = mark(x, "proj.qformer.out");
  ggml_tensor* y = layer_norm(ctx, x, w.out_norm_w, w.out_norm_b, eps);
  // Puts the blocks back in time order as one sequence. Rows drawn from padding are kept and
  // counted in n_out.
  y = ggml_reshape_2d(ctx, y, Hp, static_cast<int64_t>(Q) * Nb);
  g.output = name_tensor(linear(ctx, w.out_linear_w, w.out_linear_b, y), "proj.out");
  ggml_set_output(g.output);
  g.graph = ggml_new_graph_custom(ctx, kProjectorNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "granite_nar projector: ggml_new_graph_custom failed");
    return ProjectorGraph{};
  }
  ggml_build_forward_expand(g.graph, g.output);
  if (dump_enabled()) ggml_build_forward_expand(g.graph, g.qformer_out);
  return g;
}

// The sequence is A audio rows followed by Nt text rows, so both counts must be positive. The text
// logits are appended to the graph that build_prefill made.
DecoderGraph build_decoder_graph(ggml_context* ctx, const causal_lm::Stack& stack, const causal_lm::KvCache& cache,
                                 const HParams& hp, int A, int Nt) {
  DecoderGraph g;
  if (ctx == nullptr || A <= 0 || Nt <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "granite_nar decoder: invalid (n_audio=%d, n_text=%d)", A, Nt);
    return g;
  }
  g.pass = causal_lm::build_prefill(ctx, stack, cache, A + Nt, A, 0, Nt, false, false, true, 0, 1, "granite_nar");
  if (g.pass.graph == nullptr) return DecoderGraph{};
  ggml_tensor* states = g.pass.out_before_head;
  // Skips the A audio rows, so the costly product with the vocabulary is done for text positions
  // alone.
  ggml_tensor* text = ggml_view_2d(ctx, states, states->ne[0], Nt, states->nb[1], static_cast<size_t>(A) * states->nb[1]);
  ggml_tensor* logits = ggml_mul_mat(ctx, stack.token_embd, text);
  // A scaling of 8 multiplies by 0.125; 1 or a non-positive value adds no operation. The argmax is
  // the same either way.
  if (hp.logits_scaling > 0.0f && hp.logits_scaling != 1.0f) logits = ggml_scale(ctx, logits, 1.0f / hp.logits_scaling);
  g.text_logits = name_tensor(logits, "dec.text_logits");
  ggml_set_output(g.text_logits);
  ggml_build_forward_expand(g.pass.graph, g.text_logits);
  g.graph = g.pass.graph;
  g.n_audio = A;
  g.n_text = Nt;
  return g;
}

// A window of 4 over 10 frames gives the ranges 0-3, 4-7 and 8-9, each yielding at most one id.
// ids is cleared first, so rejected input leaves it empty.
void pool_bpe_ctc(const std::vector<float>& importance, const float* logits, int B, int T, int window, int blank_id,
                  std::vector<int32_t>& ids) {
  ids.clear();
  if (B < 1 || T < 1 || window < 1) return;
  if (importance.size() < static_cast<size_t>(T)) {
    log(TRANSCRIBE_LOG_ERROR, "granite_nar BPE CTC: importance has %zu entries, need >= %d", importance.size(), T);
    return;
  }
  if (B < 2) return;
  std::vector<double> pooled(static_cast<size_t>(B));
  int prev = -1;
  for (int start = 0; start < T; start += window) {
    const int end = std::min(start + window, T);
    double sum = 0.0;
    for (int t = start; t < end; ++t) sum += importance[static_cast<size_t>(t)];
    // A window with almost no weight counts as blank, which also avoids dividing by zero below.
    int d = blank_id;
    if (sum > 1e-9) {
      std::fill(pooled.begin(), pooled.end(), 0.0);
      for (int t = start; t < end; ++t) {
        // The weights of a window add up to 1, so a short last window is on the same scale as a
        // full one.
        const double weight = importance[static_cast<size_t>(t)] / sum;
        const float* row = logits + static_cast<size_t>(t) * static_cast<size_t>(B);
        for (int k = 0; k < B; ++k) pooled[static_cast<size_t>(k)] += weight * row[k];
      }
      d = static_cast<int>(std::max_element(pooled.begin(), pooled.end()) - pooled.begin());
    }
    // With blank 0 the classes are shifted by one against the token ids. Classes 5, 5, 0, 5 give
    // 4, 4: the repeat merges, but the blank between makes the last 5 count anew.
    if (d != blank_id && d != prev) ids.push_back(blank_id == 0 ? d - 1 : d);
    prev = d;
  }
}

// Ids 7 and 9 give eight entries: fill, 7, fill, 9 and four more fills. From four ids on, 2n + 1
// sets the length, with a free slot before, between and after the ids.
void expand_with_slots(const std::vector<int32_t>& ids, int32_t fill, std::vector<int32_t>& out) {
  out.assign(std::max<size_t>(8, 2 * ids.size() + 1), fill);
  for (size_t k = 0; k < ids.size(); ++k) out[2 * k + 1] = ids[k];
}

// prev also takes the end-of-text id, so A, A, eot, A yields A, A. With fewer than two classes the
// logits are not read and each position counts as id 0.
void collapse_argmax(const float* logits, int Vs, int Nt, int32_t eot, std::vector<int32_t>& ids) {
  ids.clear();
  int32_t prev = -1;
  for (int i = 0; i < Nt; ++i) {
    const float* row = logits + static_cast<size_t>(i) * static_cast<size_t>(std::max(Vs, 0));
    const int32_t d = Vs < 2 ? 0 : static_cast<int32_t>(std::max_element(row, row + Vs) - row);
    if (d != eot && d != prev) ids.push_back(d);
    prev = d;
  }
}

}  // namespace transcribe::granite_nar
