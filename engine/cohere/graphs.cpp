/*
 * Builds the ggml graphs of the Cohere encoder and decoder and manages the key/value cache the
 * decoder graphs share. The encoder's projected rows go through a cross graph, which writes each
 * layer's cross keys and values into the cache; the decoder and step graphs then read those and
 * add their own self keys and values. The builders only describe the work: the caller allocates a
 * graph, fills its inputs and computes it, with the cross graph before any decoding. Cache tensors
 * are flat, ordered by layer, utterance and position, and writers and readers must compute the
 * same offsets.
 */
#include "cohere/graphs.h"

#include <cstdio>
#include <cstring>

#include "blocks/attention.h"
#include "blocks/causal_lm.h"
#include "blocks/conformer.h"
#include "core/log.h"
#include "parakeet/encoder.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "whisper/layers.h"

namespace transcribe::cohere {
namespace {

using causal_lm::input;
using whisper::linear;

// Node capacities for ggml_new_graph_custom. A graph cannot grow past its capacity, so more layers
// or more nodes per layer may call for larger values.
constexpr int kEncoderNodes = 16384;
constexpr int kCrossNodes = 4096;
constexpr int kDecoderNodes = 8192;
constexpr int kBatchedStepNodes = 16384;

// q [H, n] or [H, 1, n] split into heads as [hd, n, h] (or [hd, 1, h, n] for the batch).
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* q, int h, int n) {
  const int64_t hd = q->ne[0] / h;
  // With H = 1024, h = 8 and n = 5 the reshape gives [128, 8, 5] and the permute [128, 5, 8]. This
  // is a view with swapped strides, not a copy.
  return ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, h, n), 0, 2, 1, 3);
}

ggml_tensor* batch_heads(ggml_context* ctx, ggml_tensor* q, int h, int n) {
  const int64_t hd = q->ne[0] / h;
  // Here n counts utterances with one query each: H = 1024, h = 8 and n = 4 go from [128, 8, 4] to
  // [128, 1, 8, 4]. ggml_cont then lays the permuted data out contiguously.
  return ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, q, hd, h, n), 0, 2, 3, 1));
}

// Layer `layer` of a cache tensor of `positions` rows of H per utterance, as [hd, n, h] (B = 1) or
// [hd, n, h, B] over the first n rows.
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* cache, int hidden, int n_heads, int positions, int n,
                        int batch, int layer) {
  const size_t es = ggml_element_size(cache);
  const int64_t hd = hidden / n_heads;
  // Skips whole layers, each of batch * positions rows. Layer 2 with 4 utterances, 448 positions,
  // hidden 1024 and F16 starts at 2 * 4 * 448 * 1024 * 2 = 7340032 bytes. The cast comes first so
  // that the product is formed in size_t.
  const size_t offset = static_cast<size_t>(layer) * batch * positions * hidden * es;
  // A step along positions is a full row of hidden values and a step along heads is only hd
  // values, so the strides alone split the heads and no data moves.
  if (batch == 1) return ggml_view_3d(ctx, cache, hd, n, n_heads, hidden * es, hd * es, offset);
  // The stride between utterances covers all their positions, not just the n in view, so the rows
  // past n are stepped over.
  return ggml_view_4d(ctx, cache, hd, n, n_heads, batch, hidden * es, hd * es,
                      static_cast<size_t>(hidden) * positions * es, offset);
}

// The token and position rows are added before the norm. g is null in the step graphs, which
// leaves the three intermediate tensors unnamed there.
ggml_tensor* embed(ggml_context* ctx, const CohereWeights& w, ggml_tensor* ids, ggml_tensor* positions,
                   DecoderGraph* g) {
  ggml_tensor* tok = ggml_get_rows(ctx, w.token_embd, ids);
  ggml_tensor* pos = ggml_get_rows(ctx, w.pos_enc, positions);
  ggml_tensor* x = layer_norm(ctx, ggml_add(ctx, tok, pos), w.embed_norm_w, w.embed_norm_b);
  if (g != nullptr) {
    g->token_emb = named_output(tok, "dec.token_emb");
    g->pos_emb = named_output(pos, "dec.pos_emb");
    g->embed_norm = named_output(x, "dec.embed_norm");
  }
  return x;
}

// Only the branch sees the normalised input; x itself is added back unchanged. An activation other
// than "relu" runs as SiLU.
ggml_tensor* feed_forward(ggml_context* ctx, ggml_tensor* x, const DecoderBlock& b, bool relu) {
  ggml_tensor* f = linear(ctx, layer_norm(ctx, x, b.norm_ff_w, b.norm_ff_b), b.ff_in_w, b.ff_in_b);
  f = relu ? ggml_relu(ctx, f) : ggml_silu(ctx, f);
  return ggml_add(ctx, x, linear(ctx, f, b.ff_out_w, b.ff_out_b));
}

// Attention of the n queries of layer `layer` over the cross part of the cache (B = 1).
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* c, const CohereHParams& hp, const DecoderBlock& b,
                             const CohereKvCache& cache, int layer, int n, int T_enc, bool flash) {
  // Only the queries are projected here. K and V must already be in the cache from the cross
  // graph, and no mask is passed because all T_enc frames belong to the one utterance.
  const int H = hp.dec_hidden, h = hp.dec_n_heads;
  ggml_tensor* q = heads(ctx, linear(ctx, c, b.cross_q_w, b.cross_q_b), h, n);
  ggml_tensor* K = cache_view(ctx, cache.kv_cross_k, H, h, cache.n_cross, T_enc, 1, layer);
  ggml_tensor* V = cache_view(ctx, cache.kv_cross_v, H, h, cache.n_cross, T_enc, 1, layer);
  return linear(ctx, attend(ctx, q, K, V, nullptr, flash), b.cross_out_w, b.cross_out_b);
}

ggml_tensor* head_logits(ggml_context* ctx, const CohereWeights& w, ggml_tensor* x, ggml_tensor** before_head) {
  ggml_tensor* t = layer_norm(ctx, x, w.final_norm_w, w.final_norm_b);
  if (before_head != nullptr) *before_head = named_output(t, "dec.out_before_head");
  // The token embedding doubles as the output matrix, giving one score per vocabulary entry for
  // each row of t; only the bias is separate.
  return ggml_add(ctx, ggml_mul_mat(ctx, w.token_embd, t), w.head_b);
}

void copy_into(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* src, ggml_tensor* cache, int64_t n_elem,
               int64_t offset_elem) {
  const size_t es = ggml_element_size(cache);
  // The copy is expanded into the graph at once. Later reads view the cache tensor and do not
  // depend on the copy, so without this the write would be missing from the graph, and added later
  // it would run after the reads.
  ggml_build_forward_expand(graph, ggml_cpy(ctx, src, ggml_view_1d(ctx, cache, n_elem, offset_elem * es)));
}

// The graphs read the cross part as exactly T_enc frames per utterance.
bool ready(const CohereKvCache& cache, int T_enc) {
  // The cross writers place layer l after l * T_enc rows per utterance and the readers after l *
  // n_cross, so the two meet only when the sizes are equal.
  return cache.kv_self_k != nullptr && cache.kv_cross_k != nullptr && T_enc == cache.n_cross;
}

}  // namespace

bool kv_cache_init_batched(CohereKvCache& cache, ggml_backend_t backend, int n_self, int n_cross, int hidden,
                           int n_layers, int n_batch, int type) {
  // A batch count of 1 or less selects the single layout: one utterance, no cross mask and fuller
  // logging.
  const bool single = n_batch <= 1;
  // Type 0 is F32 and type 1 is F16. This test precedes the free, so a bad type leaves an existing
  // cache as it was, whereas the later failures leave it empty.
  if (type < 0 || type >= 2) {
    if (single) {
      log(TRANSCRIBE_LOG_ERROR, "cohere kv_cache: unsupported kv_type=%d (only F16/F32)", type);
    } else {
      log(TRANSCRIBE_LOG_ERROR, "cohere kv_cache(batched): unsupported kv_type");
    }
    return false;
  }
  kv_cache_free(cache);
  const int64_t b = single ? 1 : n_batch;
  // Element counts are 64-bit. Hidden 1024 with 8 layers and one utterance is 8192 per position,
  // so 1024 self positions need 8388608 elements in each self tensor, or 16 MiB as F16.
  const int64_t per_layer = static_cast<int64_t>(hidden) * n_layers * b;
  const int64_t self_n = per_layer * n_self, cross_n = per_layer * n_cross;
  // Room for five tensor headers: the four cache tensors and the batch's cross mask. The last
  // field turns off allocation in the context, so the data goes into the backend buffer created
  // below.
  ggml_init_params p{ggml_tensor_overhead() * 5 + 256, nullptr, true};
  // A size of zero or less, or a null backend, leaves the context null and ends in the same
  // failure as ggml_init.
  cache.ctx = self_n > 0 && cross_n > 0 && backend != nullptr ? ggml_init(p) : nullptr;
  if (cache.ctx == nullptr) {
    if (single) log(TRANSCRIBE_LOG_ERROR, "cohere kv_cache: ggml_init failed");
    return false;
  }
  const ggml_type t = type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  cache.kv_self_k = ggml_set_name(ggml_new_tensor_1d(cache.ctx, t, self_n), "kv_self_k");
  cache.kv_self_v = ggml_set_name(ggml_new_tensor_1d(cache.ctx, t, self_n), "kv_self_v");
  cache.kv_cross_k = ggml_set_name(ggml_new_tensor_1d(cache.ctx, t, cross_n), "kv_cross_k");
  cache.kv_cross_v = ggml_set_name(ggml_new_tensor_1d(cache.ctx, t, cross_n), "kv_cross_v");
  if (!single) {
    // The mask lives beside the cache rather than in a compute context, so it outlasts context
    // resets and can be reused by each step. Its shape gives every utterance its own row of
    // n_cross entries, broadcast over heads and queries.
    cache.cross_mask = ggml_set_name(ggml_new_tensor_4d(cache.ctx, GGML_TYPE_F16, n_cross, 1, 1, b), "step.cross_mask");
  }
  cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
  if (cache.buffer == nullptr) {
    if (single) log(TRANSCRIBE_LOG_ERROR, "cohere kv_cache: buffer alloc failed");
    kv_cache_free(cache);
    return false;
  }
  // New backend memory has undefined contents; clearing it makes rows that have not been written
  // yet read as zeros.
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_self = n_self;
  cache.n_cross = n_cross;
  cache.n_batch = static_cast<int32_t>(b);
  if (single) {
    // Doubled because the values take as much room as the keys.
    const size_t bytes = (ggml_nbytes(cache.kv_self_k) + ggml_nbytes(cache.kv_cross_k)) * 2;
    log(TRANSCRIBE_LOG_INFO,
        "cohere kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
        static_cast<double>(bytes) / (1024.0 * 1024.0), type == 1 ? "f16" : "f32", n_self, n_layers, n_cross,
        n_layers);
  }
  return true;
}

bool kv_cache_init(CohereKvCache& cache, ggml_backend_t backend, int n_self, int n_cross, int hidden, int n_layers,
                   int type) {
  return kv_cache_init_batched(cache, backend, n_self, n_cross, hidden, n_layers, 1, type);
}

void kv_cache_free(CohereKvCache& cache) {
  safe_backend_buffer_free(cache.buffer);
  if (cache.ctx != nullptr) ggml_free(cache.ctx);
  // Freeing the context invalidates the tensor pointers too. Resetting the whole struct clears
  // them along with the sizes, and ready then refuses the cache.
  cache = CohereKvCache{};
}

void fill_positions(int d_model, int n_frames, std::vector<float>& out) {
  // Offsets between n frames run from n - 1 down to -(n - 1), which makes 2n - 1 rows: 100 frames
  // start at 99 and need 199. The count must match the pos_emb input of the encoder graph.
  parakeet::fill_relative_positions(d_model, n_frames - 1, 2 * n_frames - 1, out);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp, int n_mel_frames,
                                 const char* backend_name) {
  EncoderGraph g;
  // The backend's name only sets the default for direct depthwise convolution;
  // conv_direct_dw_enabled also gets the names of two environment switches.
  const bool fast_dw = backend_name != nullptr && (std::strstr(backend_name, "Vulkan") != nullptr ||
                                                   std::strstr(backend_name, "CUDA") != nullptr);
  const bool direct_dw = conv_direct_dw_enabled("TRANSCRIBE_CONV_DIRECT_DW", "TRANSCRIBE_CONV_NO_DIRECT_DW", fast_dw);
  if (ctx == nullptr || n_mel_frames <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "cohere encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
        n_mel_frames);
    return g;
  }
  if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
    log(TRANSCRIBE_LOG_ERROR,
        "cohere encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
        hp.subsampling_factor, hp.num_mels);
    return g;
  }
  // Frames lie along the first dimension and mel bins along the second, so the host data must hold
  // each bin's frames contiguously.
  g.mel_in = input(ctx, GGML_TYPE_F32, {n_mel_frames, 128, 1, 1}, "mel.in");
  ggml_tensor* x = conformer_pre_encode(ctx, w.stem, g.mel_in, PreEncodeSwitches{direct_dw, false}, "enc.pre_encode", "cohere");
  if (x == nullptr) return EncoderGraph{};
  g.stem_out = mark(x, "enc.pre_encode.out");
  // The frame count after subsampling is read from the stem's result, so the position table below
  // follows whatever the stem produced.
  const auto t = static_cast<int32_t>(x->ne[1]);
  if (!w.enc_blocks.empty()) {
    g.pos_emb = input(ctx, GGML_TYPE_F32, {hp.enc_d_model, 2 * t - 1}, "pos_emb.in");
    ConformerOptions o;
    o.d_model = hp.enc_d_model;
    o.n_heads = hp.enc_n_heads;
    o.conv_kernel = hp.enc_conv_kernel;
    o.direct_dw = direct_dw;
    o.stem_direct_dw = direct_dw;
    // The layers' batch norms are folded, so they take the batch-norm form of the shared block.
    const parakeet::ParakeetHParams folded{};
    const auto n = static_cast<int32_t>(w.enc_blocks.size());
    // With 48 blocks the middle is index 23. With 2 or 3 it is 0, the first block, so block_middle
    // stays unset, and with 1 it is -1 and matches no block.
    const int32_t middle = n / 2 - 1;
    char name[64];
    for (int32_t i = 0; i < n; ++i) {
      x = conformer_block(ctx, x, g.pos_emb, parakeet::layer_weights(w.enc_blocks[static_cast<size_t>(i)], folded), o,
                          -1, -1, nullptr);
      if (x == nullptr) return EncoderGraph{};
      if (i == 0 || i == middle || i == n - 1) {
        std::snprintf(name, sizeof name, "enc.block.%d.out", i);
        ggml_tensor* labelled = mark(x, name);
        if (i == 0) g.block_first = labelled;
        if (i == middle && i != 0) g.block_middle = labelled;
        if (i == n - 1) g.block_last = labelled;
      }
    }
  }
  g.final_state = mark(ggml_cont(ctx, x), "enc.final");
  g.output = linear(ctx, g.final_state, w.proj_w, w.proj_b);
  named_output(g.output, "enc_dec_proj.out");
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "cohere encoder: ggml_new_graph_custom failed");
    return EncoderGraph{};
  }
  // Expanding from the projected output pulls in everything it depends on, including the marked
  // intermediate tensors.
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                  const CohereKvCache& cache, int T_enc) {
  CrossKvGraph g;
  if (ctx == nullptr || T_enc <= 0 || !ready(cache, T_enc)) {
    log(TRANSCRIBE_LOG_ERROR, "cohere cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx), T_enc);
    return g;
  }
  const int H = hp.dec_hidden;
  g.encoder_out = input(ctx, GGML_TYPE_F32, {H, T_enc}, "dec.encoder_out");
  g.graph = ggml_new_graph_custom(ctx, kCrossNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "cohere cross_kv: ggml_new_graph_custom failed");
    return CrossKvGraph{};
  }
  // Each layer takes a solid block of H * T_enc elements, so layer l starts at l * n_elem. The
  // rows are stored with their heads unsplit, and cache_view splits them when they are read.
  const int64_t n_elem = static_cast<int64_t>(H) * T_enc;
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const DecoderBlock& b = w.dec_blocks[static_cast<size_t>(l)];
    copy_into(ctx, g.graph, linear(ctx, g.encoder_out, b.cross_k_w, b.cross_k_b), cache.kv_cross_k, n_elem, l * n_elem);
    copy_into(ctx, g.graph, linear(ctx, g.encoder_out, b.cross_v_w, b.cross_v_b), cache.kv_cross_v, n_elem, l * n_elem);
  }
  return g;
}

DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                    const CohereKvCache& cache, int n_tokens, int n_past, int T_enc, bool argmax,
                                    bool flash) {
  DecoderGraph g;
  // Positions past the cache or the position table would be written or read out of bounds.
  if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0 || n_past < 0 || !ready(cache, T_enc) ||
      n_past + n_tokens > cache.n_self || n_past + n_tokens > hp.max_seq_len) {
    log(TRANSCRIBE_LOG_ERROR, "cohere decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", static_cast<void*>(ctx),
        n_tokens, T_enc);
    return g;
  }
  const int H = hp.dec_hidden, h = hp.dec_n_heads, n = n_tokens, n_kv = n_past + n_tokens;
  g.token_ids = input(ctx, GGML_TYPE_I32, {n}, "dec.token_ids");
  g.pos_ids = input(ctx, GGML_TYPE_I32, {n}, "dec.pos_ids");
  ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, &g);
  ggml_tensor* mask = nullptr;
  // A single new token has no later position to hide, so it needs no mask. Otherwise there is one
  // row per new token over all n_kv keys: with n_past = 3 and n = 2 the first row has to block key
  // 4.
  if (n >= 2) {
    g.causal_mask = input(ctx, GGML_TYPE_F32, {n_kv, n}, "dec.causal_mask");
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  g.graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "cohere decoder_kv: ggml_new_graph_custom failed");
    return DecoderGraph{};
  }
  const bool relu = hp.activation == "relu";
  char name[64];
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const DecoderBlock& b = w.dec_blocks[static_cast<size_t>(l)];
    ggml_tensor* a = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor* q = heads(ctx, linear(ctx, a, b.self_q_w, b.self_q_b), h, n);
    const int64_t n_elem = static_cast<int64_t>(H) * n;
    // First element for the new rows: the layers before, then the rows already cached. Layer 1
    // with n_self = 448, n_past = 10 and H = 1024 gives (448 + 10) * 1024 = 468992.
    const int64_t offset = (static_cast<int64_t>(l) * cache.n_self + n_past) * H;
    copy_into(ctx, g.graph, linear(ctx, a, b.self_k_w, b.self_k_b), cache.kv_self_k, n_elem, offset);
    copy_into(ctx, g.graph, linear(ctx, a, b.self_v_w, b.self_v_b), cache.kv_self_v, n_elem, offset);
    // The view covers the past and the n rows just queued for writing, so the new tokens attend to
    // themselves as well.
    ggml_tensor* K = cache_view(ctx, cache.kv_self_k, H, h, cache.n_self, n_kv, 1, l);
    ggml_tensor* V = cache_view(ctx, cache.kv_self_v, H, h, cache.n_self, n_kv, 1, l);
    x = ggml_add(ctx, x, linear(ctx, attend(ctx, q, K, V, mask, flash), b.self_out_w, b.self_out_b));
    x = ggml_add(ctx, x, cross_attention(ctx, layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b), hp, b, cache, l, n,
                                         T_enc, flash));
    x = feed_forward(ctx, x, b, relu);
    std::snprintf(name, sizeof name, "dec.block.%d.out", l);
    g.block_outputs.push_back(named_output(x, name));
  }
  ggml_tensor* z = head_logits(ctx, w, x, &g.out_before_head);
  g.logits_raw = named_output(z, "dec.logits_raw");
  if (argmax) {
    // Only the last token's scores decide what comes next, so the view starts n - 1 rows in.
    if (n > 1) z = ggml_cont(ctx, ggml_view_2d(ctx, z, z->ne[0], 1, z->nb[1], static_cast<size_t>(n - 1) * z->nb[1]));
    g.argmax = named_output(ggml_argmax(ctx, z), "dec.argmax");
    ggml_build_forward_expand(g.graph, g.argmax);
    return g;
  }
  // The argmax branch returns before this because log-softmax keeps the order of the scores and
  // would not change the choice.
  if (hp.log_softmax) z = ggml_log(ctx, ggml_soft_max(ctx, z));
  g.logits = named_output(z, "dec.logits");
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

StepGraph build_step_graph(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                           const CohereKvCache& cache, int max_n_kv, int T_enc, bool flash) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0 || !ready(cache, T_enc)) {
    log(TRANSCRIBE_LOG_ERROR, "cohere step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return g;
  }
  // K and V below view max_n_kv rows of each layer, and more than n_self would run into the next
  // layer's rows.
  if (max_n_kv > cache.n_self) {
    log(TRANSCRIBE_LOG_ERROR, "cohere step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_self);
    return g;
  }
  const int H = hp.dec_hidden, h = hp.dec_n_heads;
  g.max_n_kv = max_n_kv;
  g.token_id = input(ctx, GGML_TYPE_I32, {1}, "step.token_id");
  g.pos_id = input(ctx, GGML_TYPE_I32, {1}, "step.pos_id");
  // The row to write is an input rather than a fixed offset, so one graph can be computed again
  // for each token with new ids, index and mask.
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
  // All max_n_kv rows are read at each step, so the caller's mask must shut out those not written
  // yet.
  g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
  g.graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "cohere step: ggml_new_graph_custom failed");
    return StepGraph{};
  }
  ggml_tensor* x = embed(ctx, w, g.token_id, g.pos_id, nullptr);
  const bool relu = hp.activation == "relu";
  const size_t es = ggml_element_size(cache.kv_self_k);
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const DecoderBlock& b = w.dec_blocks[static_cast<size_t>(l)];
    ggml_tensor* a = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor* q = heads(ctx, linear(ctx, a, b.self_q_w, b.self_q_b), h, 1);
    const size_t offset = static_cast<size_t>(l) * cache.n_self * H * es;
    // The write view spans all n_self rows but attention reads just the first max_n_kv, so kv_idx
    // has to stay below max_n_kv for the new token to be seen.
    ggml_tensor* k_rows = ggml_view_2d(ctx, cache.kv_self_k, H, cache.n_self, H * es, offset);
    ggml_tensor* v_rows = ggml_view_2d(ctx, cache.kv_self_v, H, cache.n_self, H * es, offset);
    // Expanded before K and V are used, so the token's own key and value are in the cache when
    // attention reads it.
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, k_rows, linear(ctx, a, b.self_k_w, b.self_k_b), g.kv_idx));
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, v_rows, linear(ctx, a, b.self_v_w, b.self_v_b), g.kv_idx));
    ggml_tensor* K = cache_view(ctx, cache.kv_self_k, H, h, cache.n_self, max_n_kv, 1, l);
    ggml_tensor* V = cache_view(ctx, cache.kv_self_v, H, h, cache.n_self, max_n_kv, 1, l);
    x = ggml_add(ctx, x, linear(ctx, attend(ctx, q, K, V, g.mask, flash), b.self_out_w, b.self_out_b));
    x = ggml_add(ctx, x, cross_attention(ctx, layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b), hp, b, cache, l, 1,
                                         T_enc, flash));
    x = feed_forward(ctx, x, b, relu);
  }
  g.argmax = named_output(ggml_argmax(ctx, head_logits(ctx, w, x, nullptr)), "step.argmax");
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                          const CohereKvCache& cache, int T_max, int n) {
  CrossKvGraph g;
  // The batch size is part of every layer offset, so n has to equal the count the cache was made
  // for.
  if (ctx == nullptr || T_max <= 0 || n <= 0 || !ready(cache, T_max) || n != cache.n_batch) return g;
  const int H = hp.dec_hidden;
  g.encoder_out = named_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, H, T_max, n), "dec.encoder_out");
  g.graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
  if (g.graph == nullptr) return CrossKvGraph{};
  const size_t es = ggml_element_size(cache.kv_cross_k);
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const DecoderBlock& b = w.dec_blocks[static_cast<size_t>(l)];
    const size_t offset = static_cast<size_t>(l) * H * T_max * n * es;
    const struct {
      ggml_tensor* w;
      ggml_tensor* b;
      ggml_tensor* cache;
    } parts[] = {{b.cross_k_w, b.cross_k_b, cache.kv_cross_k}, {b.cross_v_w, b.cross_v_b, cache.kv_cross_v}};
    for (const auto& p : parts) {
      // Utterances lie side by side inside a layer, each with T_max rows whatever its real length.
      // ready has already tied T_max to n_cross, so cache_view finds the same blocks.
      ggml_tensor* dst = ggml_view_3d(ctx, p.cache, H, T_max, n, H * es, static_cast<size_t>(H) * T_max * es, offset);
      ggml_build_forward_expand(g.graph, ggml_cpy(ctx, linear(ctx, g.encoder_out, p.w, p.b), dst));
    }
  }
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const CohereWeights& w, const CohereHParams& hp,
                                          const CohereKvCache& cache, int n_kv, int T_max, int n, bool flash) {
  BatchedStepGraph g;
  if (ctx == nullptr || n_kv <= 0 || T_max <= 0 || n <= 0) return g;
  // The attention calls below pass true for flash, so there is no slower path to fall back on.
  if (!flash) {
    log(TRANSCRIBE_LOG_ERROR, "cohere step(batched): requires flash path");
    return g;
  }
  if (!ready(cache, T_max) || cache.cross_mask == nullptr || n_kv > cache.n_self || n != cache.n_batch) return g;
  const int H = hp.dec_hidden, h = hp.dec_n_heads;
  g.n_kv = n_kv;
  g.n = n;
  g.token_ids = input(ctx, GGML_TYPE_I32, {n}, "step.token_ids");
  g.pos_ids = input(ctx, GGML_TYPE_I32, {n}, "step.pos_ids");
  // One index per utterance, so utterances with prompts of different lengths can write at
  // different positions in the same step.
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1, n}, "step.kv_idx");
  // One mask row per utterance, broadcast over the heads, because each has its own set of filled
  // positions.
  g.self_mask = input(ctx, GGML_TYPE_F16, {n_kv, 1, 1, n}, "step.self_mask");
  // Taken from the cache and not created as an input of this graph, so its contents must be set
  // there before the first step.
  g.cross_mask = cache.cross_mask;
  g.graph = ggml_new_graph_custom(ctx, kBatchedStepNodes, false);
  if (g.graph == nullptr) return BatchedStepGraph{};
  ggml_tensor* x = embed(ctx, w, g.token_ids, g.pos_ids, nullptr);
  const bool relu = hp.activation == "relu";
  const size_t es = ggml_element_size(cache.kv_self_k);
  for (int l = 0; l < hp.dec_n_layers; ++l) {
    const DecoderBlock& b = w.dec_blocks[static_cast<size_t>(l)];
    ggml_tensor* a = layer_norm(ctx, x, b.norm_self_w, b.norm_self_b);
    ggml_tensor* q = batch_heads(ctx, linear(ctx, a, b.self_q_w, b.self_q_b), h, n);
    const size_t offset = static_cast<size_t>(l) * n * cache.n_self * H * es;
    const struct {
      ggml_tensor* w;
      ggml_tensor* b;
      ggml_tensor* cache;
    } parts[] = {{b.self_k_w, b.self_k_b, cache.kv_self_k}, {b.self_v_w, b.self_v_b, cache.kv_self_v}};
    for (const auto& p : parts) {
      ggml_tensor* rows = ggml_view_3d(ctx, p.cache, H, cache.n_self, n, H * es,
                                       static_cast<size_t>(H) * cache.n_self * es, offset);
      // linear returns one row per utterance as [H, n]. The extra dimension turns that into one
      // row for each utterance's own block, as ggml_set_rows needs to pair it with kv_idx.
      ggml_tensor* src = ggml_reshape_3d(ctx, linear(ctx, a, p.w, p.b), H, 1, n);
      ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, rows, src, g.kv_idx));
    }
    ggml_tensor* K = cache_view(ctx, cache.kv_self_k, H, h, cache.n_self, n_kv, n, l);
    ggml_tensor* V = cache_view(ctx, cache.kv_self_v, H, h, cache.n_self, n_kv, n, l);
    // Merges the heads back into one row of H per utterance, the shape that x has, so that the
    // projected result can be added to it.
    ggml_tensor* o = ggml_reshape_2d(ctx, attend(ctx, q, K, V, g.self_mask, true), H, n);
    x = ggml_add(ctx, x, linear(ctx, o, b.self_out_w, b.self_out_b));
    ggml_tensor* c = layer_norm(ctx, x, b.norm_cross_w, b.norm_cross_b);
    ggml_tensor* cq = batch_heads(ctx, linear(ctx, c, b.cross_q_w, b.cross_q_b), h, n);
    ggml_tensor* CK = cache_view(ctx, cache.kv_cross_k, H, h, T_max, T_max, n, l);
    ggml_tensor* CV = cache_view(ctx, cache.kv_cross_v, H, h, T_max, T_max, n, l);
    ggml_tensor* co = ggml_reshape_2d(ctx, attend(ctx, cq, CK, CV, g.cross_mask, true), H, n);
    x = ggml_add(ctx, x, linear(ctx, co, b.cross_out_w, b.cross_out_b));
    x = feed_forward(ctx, x, b, relu);
  }
  // The scores have one row per utterance, so the argmax yields n token ids in batch order.
  g.argmax = named_output(ggml_argmax(ctx, head_logits(ctx, w, x, nullptr)), "step.argmax");
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

}  // namespace transcribe::cohere
