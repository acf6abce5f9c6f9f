/*
 * Builds the ggml graphs of the realtime audio encoder: a two-convolution stem, rotary
 * sliding-window transformer layers and a projector that stacks frames into audio embeddings. The
 * whole-utterance graphs, single and batched, run all of it at once. The streaming path splits it
 * in two: the embedder chunk graph turns new mel frames into stem frames using saved context, and
 * the encoder chunk graph runs those through the layers against a key/value cache. Both paths
 * share the same convolution, layer and projection helpers. The caller owns the streaming state,
 * chooses the cache rows and fills every input.
 */
#include "voxtral_realtime/encoder.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "blocks/attention.h"
#include "blocks/conformer.h"
#include "blocks/rotary.h"
#include "core/log.h"
#include "runtime/dump.h"

namespace transcribe::voxtral_realtime {
namespace {

// Node capacities fixed at graph creation. The layer graphs grow with the layer count and must
// stay within theirs; the embedder graph holds just the two convolutions.
constexpr int kEncoderNodes = 8192;
constexpr int kEmbedderNodes = 2048;

ggml_tensor* rms_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, float eps) {
  return ggml_mul(ctx, ggml_rms_norm(ctx, x, eps), w);
}

// A kernel-3 convolution of frames [C_in, T, B] (a frame per column) with its bias and the exact
// GELU: [C_out, T_out, B].
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* kernel, ggml_tensor* bias, ggml_tensor* frames, int stride) {
  // The convolution pads nothing itself (the last 0), so context on the left has to be put in by
  // the caller: zeros for whole inputs, saved frames for chunks. T input frames give (T - 3) /
  // stride + 1.
  return ggml_gelu_erf(ctx, ggml_add(ctx, conv1d_channels_first(ctx, kernel, frames, stride, 0), bias));
}

// Zero frames before frames [C, T, B]: [C, n + T, B].
ggml_tensor* pad_before(ggml_context* ctx, ggml_tensor* frames, int n) {
  // Padding goes only on the low side of dimension 1, the time axis, so no output frame depends on
  // later input.
  return ggml_pad_ext(ctx, frames, 0, 0, n, 0, 0, 0, 0, 0);
}

// Where a chunk's layer keeps its keys and values: written to cache rows [write_slot, write_slot +
// T) of layer il, read back from rows [read_start, read_start + read_len).
struct CacheWindow {
  // A null cache is the default and means that the layer attends to its own frames.
  const EncoderKvCache* cache = nullptr;
  ggml_cgraph* graph = nullptr;
  int il = 0, write_slot = 0, read_start = 0, read_len = 0;
};

// Rows [first, first + n) of layer il of a cache tensor as [hd, n, H].
ggml_tensor* cache_rows(ggml_context* ctx, ggml_tensor* t, const HParams& hp, const CacheWindow& w, int64_t first,
                        int64_t n) {
  const size_t es = ggml_element_size(t);
  const int64_t G = int64_t{hp.enc_n_heads} * hp.enc_head_dim;
  // Layers lie one after another, n_ctx rows each, and a row holds G elements, all heads of one
  // frame. For il = 2, n_ctx = 750 and first = 10 the view starts at row 1510.
  const size_t offset = static_cast<size_t>((int64_t{w.il} * w.cache->n_ctx + first) * G) * es;
  // Memory order is head size, head, row. Swapping the two strides, a full row between frames and
  // hd elements between heads, presents it as [hd, n, H] without a copy.
  return ggml_view_3d(ctx, t, hp.enc_head_dim, n, hp.enc_n_heads, G * es, hp.enc_head_dim * es, offset);
}

// One layer over x [D, T, B]: rotary sliding-window attention under the additive mask, then the
// SwiGLU feed-forward, each behind an RMS norm and with its residual. The keys and values are the
// frames' own, or those of the cache window when one is given.
ggml_tensor* encoder_layer(ggml_context* ctx, ggml_tensor* x, const EncoderLayer& l, const HParams& hp,
                           ggml_tensor* positions, ggml_tensor* mask, bool flash, const CacheWindow& window) {
  const int64_t T = x->ne[1], B = x->ne[2], H = hp.enc_n_heads, hd = hp.enc_head_dim;
  ggml_tensor* h = rms_norm(ctx, x, l.norm_attn, hp.enc_rms_norm_eps);
  // Queries, values and both output projections carry a bias; the keys have none.
  ggml_tensor* q = ggml_add(ctx, ggml_mul_mat(ctx, l.q, h), l.q_bias);
  ggml_tensor* k = ggml_mul_mat(ctx, l.k, h);
  ggml_tensor* v = ggml_add(ctx, ggml_mul_mat(ctx, l.v, h), l.v_bias);
  // Rotation happens before the keys are stored, so cached keys already carry the position they
  // were written with and are not rotated again by later chunks. Positions must therefore keep
  // counting across chunks.
  q = rotate_heads(ctx, q, positions, H, hp.enc_rope_theta, hp.enc_max_position_embeddings);  // [hd, H, T]
  k = rotate_heads(ctx, k, positions, H, hp.enc_rope_theta, hp.enc_max_position_embeddings);
  v = ggml_reshape_4d(ctx, v, hd, H, T, B);
  ggml_tensor* keys = ggml_permute(ctx, k, 0, 2, 1, 3);  // [hd, T, H, B]
  ggml_tensor* values = ggml_permute(ctx, v, 0, 2, 1, 3);
  if (window.cache != nullptr) {
    // Counts one sequence's elements, with no batch factor, and ggml_cpy needs equal counts on
    // both sides; the cached path thus works for B = 1 only.
    const int64_t n = int64_t{hd} * H * T;
    const size_t es = ggml_element_size(window.cache->k);
    const size_t at = static_cast<size_t>((int64_t{window.il} * window.cache->n_ctx + window.write_slot) * hd * H) * es;
    // Added to the graph before the attention, so that they run first.
    ggml_build_forward_expand(window.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, window.cache->k, n, at)));
    ggml_build_forward_expand(window.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, window.cache->v, n, at)));
    // These views refer to the cache tensor, not to the copies above, so ggml sees no dependency
    // between them and only graph order protects the read. The window has to cover the rows just
    // written if the chunk is to see itself: with write_slot 100 and T = 8 it must reach row 107.
    keys = cache_rows(ctx, window.cache->k, hp, window, window.read_start, window.read_len);
    values = cache_rows(ctx, window.cache->v, hp, window, window.read_start, window.read_len);
  }
  ggml_tensor* qh = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));  // [hd, T, H, B]
  ggml_tensor* a = attend(ctx, qh, keys, values, mask, flash);        // [H·hd, T, B]
  x = ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, l.out, a), l.out_bias));
  h = rms_norm(ctx, x, l.norm_ffn, hp.enc_rms_norm_eps);
  // The SiLU of the gate branch scales the up branch element by element before the down
  // projection.
  ggml_tensor* f = ggml_mul(ctx, ggml_silu(ctx, ggml_mul_mat(ctx, l.gate, h)), ggml_mul_mat(ctx, l.up, h));
  return ggml_add(ctx, x, ggml_add(ctx, ggml_mul_mat(ctx, l.down, f), l.down_bias));
}

// The first n_tok · downsample_factor frames of x [D, T, B] stacked and projected: [hidden, n_tok, B].
ggml_tensor* project(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* x, int64_t n_tok) {
  // Frames that do not fill a whole token are dropped: with 103 frames and a factor of 4, n_tok is
  // 25 and the last 3 frames are left out.
  ggml_tensor* kept = ggml_view_3d(ctx, x, x->ne[0], n_tok * hp.downsample_factor, x->ne[2], x->nb[1], x->nb[2], 0);
  // The copy is needed because the view can leave gaps between batch entries and ggml reshapes
  // only contiguous data. The reshape holds only if proj_input_dim equals D times
  // downsample_factor.
  ggml_tensor* stacked = ggml_reshape_3d(ctx, ggml_cont(ctx, kept), hp.proj_input_dim, n_tok, x->ne[2]);
  return ggml_mul_mat(ctx, w.proj2_w, ggml_gelu_erf(ctx, ggml_mul_mat(ctx, w.proj1_w, stacked)));
}

// The stem, the layers and the final norm over mel frames [M, n_mel, B]: [D, T_enc, B]. `embedder`
// and `blocks`, when given, get the stem's output and each layer's, named for dumps.
ggml_tensor* encode(ggml_context* ctx, const Weights& w, const HParams& hp, ggml_tensor* mel, ggml_tensor* positions,
                    ggml_tensor* mask, bool flash, ggml_tensor** embedder, std::vector<ggml_tensor*>* blocks) {
  // Two zero frames ahead of a kernel of 3 keep the length: output t sees mel frames t - 2 to t.
  ggml_tensor* x = conv_gelu(ctx, w.conv0_w, w.conv0_b, pad_before(ctx, mel, 2), 1);
  // One zero frame with stride 2 halves the length: 100 frames become 101, then 98 / 2 + 1 = 50,
  // the number encoder_frames predicts.
  x = conv_gelu(ctx, w.conv1_w, w.conv1_b, pad_before(ctx, x, 1), 2);
  if (embedder != nullptr) *embedder = mark(x, "enc.embedder.out");
  char name[64];
  for (size_t il = 0; il < w.enc_layers.size(); ++il) {
    // The empty window selects attention over the whole sequence, limited by the mask alone.
    x = encoder_layer(ctx, x, w.enc_layers[il], hp, positions, mask, flash, CacheWindow{});
    if (blocks != nullptr) {
      std::snprintf(name, sizeof name, "enc.block.%zu.out", il);
      blocks->push_back(mark(x, name));
    }
  }
  return rms_norm(ctx, x, w.enc_final_norm, hp.enc_rms_norm_eps);
}

}  // namespace

// Length after the stem: the first convolution keeps it, and the second gives (n_mel + 1 - 3) / 2
// + 1. Both 100 and 101 mel frames give 50. Has to change together with the padding and stride in
// encode.
int encoder_frames(int n_mel) { return (n_mel - 2) / 2 + 1; }

// Additive mask with row j for the querying frame and column i for the one attended to: 0 where
// visible, minus infinity elsewhere. A frame sees itself and up to window - 1 earlier ones; with a
// window of 3, frame 4 sees 2 to 4 and frame 0 only itself.
std::vector<ggml_fp16_t> encoder_mask(int T_enc, int window) {
  const ggml_fp16_t hidden = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T_enc) * static_cast<size_t>(T_enc), hidden);
  for (int j = 0; j < T_enc; ++j) {
    for (int i = std::max(0, j - window + 1); i <= j; ++i) {
      mask[static_cast<size_t>(j) * static_cast<size_t>(T_enc) + static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    }
  }
  return mask;
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_mel, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel <= 4) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: invalid n_mel_frames=%d", n_mel);
    return g;
  }
  const int T_enc = encoder_frames(n_mel), n_tok = T_enc / hp.downsample_factor;
  // The division rounds down, so inputs shorter than one token's worth of frames end here instead
  // of producing an empty projection.
  if (n_tok < 1) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: T_enc=%d too small", T_enc);
    return g;
  }
  g.T_enc = T_enc;
  g.n_tok = n_tok;
  g.mel_in = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel), "enc.mel.in");
  g.positions = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_enc), "enc.positions");
  g.attn_mask = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_enc, T_enc), "enc.attn_mask");
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  g.enc_out = mark(encode(ctx, w, hp, g.mel_in, g.positions, g.attn_mask, flash, &g.embedder_out, &g.block_outputs),
                   "enc.out");
  g.proj_out = mark(project(ctx, w, hp, g.enc_out, n_tok), "proj.out");
  ggml_set_output(g.proj_out);
  ggml_build_forward_expand(g.graph, g.proj_out);
  // The intermediate taps are expanded too, so that they belong to the graph as well as the
  // projection.
  ggml_build_forward_expand(g.graph, g.embedder_out);
  ggml_build_forward_expand(g.graph, g.enc_out);
  for (ggml_tensor* b : g.block_outputs) ggml_build_forward_expand(g.graph, b);
  return g;
}

// All entries share one length, one position vector and one mask, so shorter utterances must be
// padded to n_mel, and their surplus tokens ignored by the caller.
BatchedEncoderGraph build_encoder_graph_batched(ggml_context* ctx, const Weights& w, const HParams& hp, int n_mel,
                                                int n_batch, bool flash) {
  BatchedEncoderGraph g;
  if (ctx == nullptr || n_mel <= 4 || n_batch < 1) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): invalid arg (n_mel_frames=%d, n_batch=%d)", n_mel,
        n_batch);
    return g;
  }
  const int T_enc = encoder_frames(n_mel), n_tok = T_enc / hp.downsample_factor;
  if (n_tok < 1) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): T_enc=%d too small", T_enc);
    return g;
  }
  g.T_enc = T_enc;
  g.n_tok = n_tok;
  g.n_batch = n_batch;
  g.mel_in = named_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_mel, n_batch), "enc.mel.in.batched");
  g.positions = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T_enc), "enc.positions.batched");
  g.attn_mask = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, T_enc, T_enc), "enc.attn_mask.batched");
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime encoder(batched): ggml_new_graph_custom failed");
    return BatchedEncoderGraph{};
  }
  // No taps are collected for a batch, hence the two null pointers.
  ggml_tensor* x = encode(ctx, w, hp, g.mel_in, g.positions, g.attn_mask, flash, nullptr, nullptr);
  g.proj_out = name_tensor(project(ctx, w, hp, x, n_tok), "proj.out.batched");
  ggml_set_output(g.proj_out);
  ggml_build_forward_expand(g.graph, g.proj_out);
  return g;
}

// Streaming form of the stem, in which saved frames take the place of the zero padding. With both
// caches zeroed, the first chunk matches the start of a whole-utterance run. Chunks must be even
// so that the stride of 2 keeps its phase: 8 new frames become 10 with the cache, 8 after the
// first convolution, 9 with its cache and 4 after the second.
EmbedderChunkGraph build_embedder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int n_new) {
  EmbedderChunkGraph g;
  if (ctx == nullptr || n_new < 2 || n_new % 2 != 0) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: invalid n_new_mel=%d", n_new);
    return g;
  }
  g.n_out = n_new / 2;
  g.mel_in = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, n_new), "enc.mel.chunk.in");
  g.conv0_cache = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.num_mel_bins, 2), "enc.conv0.cache");
  g.conv1_cache = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, 1), "enc.conv1.cache");
  g.graph = ggml_new_graph_custom(ctx, kEmbedderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime embedder chunk: graph alloc failed");
    return EmbedderChunkGraph{};
  }
  ggml_tensor* x = conv_gelu(ctx, w.conv0_w, w.conv0_b, ggml_concat(ctx, g.conv0_cache, g.mel_in, 1), 1);
  // The last frame of the first convolution is the left context of the next chunk's second one, so
  // the caller must carry it over. It is copied out of the view to be a tensor of its own. The
  // next conv0_cache is not produced here, being simply the last two mel frames of the input.
  g.conv1_cache_next = name_tensor(ggml_cont(ctx, ggml_view_2d(ctx, x, x->ne[0], 1, x->nb[1],
                                                               static_cast<size_t>(n_new - 1) * x->nb[1])),
                                   "enc.conv1.cache.next");
  g.out = name_tensor(conv_gelu(ctx, w.conv1_w, w.conv1_b, ggml_concat(ctx, g.conv1_cache, x, 1), 2),
                      "enc.embedder.chunk.out");
  ggml_set_output(g.out);
  ggml_set_output(g.conv1_cache_next);
  ggml_build_forward_expand(g.graph, g.out);
  ggml_build_forward_expand(g.graph, g.conv1_cache_next);
  return g;
}

EncoderChunkGraph build_encoder_chunk_graph(ggml_context* ctx, const Weights& w, const HParams& hp,
                                            const EncoderKvCache& cache, int n_new, int write_slot, int read_start,
                                            int read_len, bool flash) {
  EncoderChunkGraph g;
  // The sums are widened to 64 bits so that large slots cannot overflow past the bound. Both
  // ranges must lie inside the n_ctx rows without wrapping, and n_new must divide into whole
  // tokens, so no frame of a chunk is dropped by the projection.
  if (ctx == nullptr || n_new < 1 || read_len < 1 || write_slot < 0 || read_start < 0 ||
      n_new % hp.downsample_factor != 0 || int64_t{read_start} + read_len > cache.n_ctx ||
      int64_t{write_slot} + n_new > cache.n_ctx || cache.k == nullptr) {
    log(TRANSCRIBE_LOG_ERROR,
        "voxtral_realtime enc-chunk: invalid arg (n_new=%d write_slot=%d read_start=%d read_len=%d n_ctx=%d)", n_new,
        write_slot, read_start, read_len, cache.n_ctx);
    return g;
  }
  g.n_new = n_new;
  g.read_len = read_len;
  g.n_tok = n_new / hp.downsample_factor;
  g.embed_in = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.enc_d_model, n_new), "enc.chunk.embed_in");
  g.positions = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_new), "enc.chunk.positions");
  // One row per new frame over the read window, so column i stands for cache row read_start + i.
  // Rows in the window that are not yet filled, or are too old, have to be masked by the caller.
  g.mask = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F16, read_len, n_new), "enc.chunk.mask");
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral_realtime enc-chunk: graph alloc failed");
    return EncoderChunkGraph{};
  }
  ggml_tensor* x = g.embed_in;
  for (size_t il = 0; il < w.enc_layers.size(); ++il) {
    // Every layer uses the same rows, shifted by il within the cache tensors, and adds its cache
    // writes directly to this graph while it is being built.
    const CacheWindow window{&cache, g.graph, static_cast<int>(il), write_slot, read_start, read_len};
    x = encoder_layer(ctx, x, w.enc_layers[il], hp, g.positions, g.mask, flash, window);
  }
  g.enc_out = name_tensor(rms_norm(ctx, x, w.enc_final_norm, hp.enc_rms_norm_eps), "enc.chunk.enc_out");
  g.proj_out = name_tensor(project(ctx, w, hp, g.enc_out, g.n_tok), "enc.chunk.proj_out");
  ggml_set_output(g.proj_out);
  // The cache writes are already in the graph at this point, so expanding the projection adds only
  // what is still missing.
  ggml_build_forward_expand(g.graph, g.proj_out);
  return g;
}

}  // namespace transcribe::voxtral_realtime
