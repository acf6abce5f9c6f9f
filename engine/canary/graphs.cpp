/*
 * Builds the ggml graphs of an encoder-decoder speech model and the key/value cache its decoder
 * graphs share. The encoder's output goes through the cross graph, which stores every layer's
 * cross keys and values in the cache; the decoder graph then runs several tokens at once, and the
 * step graph one token per utterance, both appending self-attention rows to the cache and reading
 * them back. The cross graph has to be computed before either decoder graph, and with the same T,
 * since T sets the spacing of the layers in the cross tensors.
 */
#include "canary/graphs.h"

#include <cmath>
#include <cstdio>

#include "blocks/attention.h"
#include "blocks/conformer.h"
#include "core/log.h"
#include "parakeet/encoder.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "whisper/caches.h"
#include "whisper/layers.h"

namespace transcribe::canary {
namespace {

using whisper::cache_elements;
using whisper::linear;
using whisper::metadata_context;
using whisper::split_heads;

// Capacities in nodes, for all the layers together: ggml aborts when a graph outgrows its own, so
// operations added to a layer count once per layer.
constexpr int kCrossNodes = 4096, kCrossBatchedNodes = 8192, kDecoderNodes = 8192, kBatchedStepNodes = 16384;

// Whatever the cache held is freed first, and each failure leaves it empty, so a false return
// never keeps the old contents.
bool build_cache(CanaryKvCache& cache, ggml_backend_t backend, int n_ctx, int T_enc, int d_model, int n_layers,
                 int kv_type, int n_batch, bool quiet) {
  kv_cache_free(cache);
  int64_t self_n = 0, cross_n = 0;
  if (!cache_elements(d_model, n_layers, n_ctx, n_batch, self_n) ||
      !cache_elements(d_model, n_layers, T_enc, n_batch, cross_n)) {
    if (!quiet) log(TRANSCRIBE_LOG_ERROR, "canary kv_cache: invalid size (n_ctx=%d, T_enc=%d)", n_ctx, T_enc);
    return false;
  }
  // Room for five tensors: self and cross keys and values, and the cross mask of a batch.
  cache.ctx = metadata_context(5);
  if (cache.ctx == nullptr) {
    if (!quiet) log(TRANSCRIBE_LOG_ERROR, "canary kv_cache: ggml_init failed");
    return false;
  }
  const ggml_type type = kv_type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  cache.kv_self_k = ggml_set_name(ggml_new_tensor_1d(cache.ctx, type, self_n), "kv_self_k");
  cache.kv_self_v = ggml_set_name(ggml_new_tensor_1d(cache.ctx, type, self_n), "kv_self_v");
  cache.kv_cross_k = ggml_set_name(ggml_new_tensor_1d(cache.ctx, type, cross_n), "kv_cross_k");
  cache.kv_cross_v = ggml_set_name(ggml_new_tensor_1d(cache.ctx, type, cross_n), "kv_cross_v");
  if (n_batch > 1) {
    // Only a batch has this mask; for one utterance it stays unset and the step attends to all T
    // frames.
    cache.cross_mask = ggml_set_name(ggml_new_tensor_4d(cache.ctx, GGML_TYPE_F16, T_enc, 1, 1, n_batch), "step.cross_mask");
  }
  cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
  if (cache.buffer == nullptr) {
    if (!quiet) log(TRANSCRIBE_LOG_ERROR, "canary kv_cache: buffer alloc failed");
    ggml_free(cache.ctx);
    cache = CanaryKvCache{};
    return false;
  }
  // The step graph views max_n_kv rows whether or not they have been written, so they must hold
  // defined numbers. A zeroed additive mask hides nothing until the caller fills it.
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_ctx = n_ctx;
  cache.T_enc = T_enc;
  cache.n_batch = n_batch;
  return true;
}

// Keys or values [hd, n, H, B] of one layer of a cache whose layer holds `positions` rows per utterance.
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* tensor, int d_model, int n_heads, int n, int positions,
                        int n_batch, int layer) {
  // A layer is stored utterance after utterance, each as `positions` rows of d_model floats, with
  // the heads side by side in a row. The strides therefore go to the next position by a whole row
  // and to the next head by hd floats. With d_model 1024, 8 heads and F16, that is 2048 and 256
  // bytes; with 100 positions and 2 utterances, layer 3 starts at byte 2048 × 100 × 2 × 3 =
  // 1228800. `n` may be less than `positions`: it limits what is read, not the spacing.
  const size_t es = ggml_element_size(tensor);
  const int64_t hd = d_model / n_heads;
  const size_t row = static_cast<size_t>(d_model) * es;
  return ggml_view_4d(ctx, tensor, hd, n, n_heads, n_batch, row, hd * es, row * positions,
                      row * positions * n_batch * static_cast<size_t>(layer));
}

// Token and position rows are summed before the norm, so `ids` and `positions` need equal lengths,
// and each index has to lie within its table. Tensors dumped here are set as outputs, which keeps
// ggml's allocator from reusing their memory before they are read.
ggml_tensor* embed(ggml_context* ctx, const CanaryTensors& t, ggml_tensor* ids, ggml_tensor* positions, bool dump) {
  ggml_tensor* tok = ggml_get_rows(ctx, t.token_emb, ids);
  ggml_tensor* pos = ggml_get_rows(ctx, t.pos_enc, positions);
  if (tok->type != GGML_TYPE_F32) tok = ggml_cast(ctx, tok, GGML_TYPE_F32);
  ggml_tensor* x = layer_norm(ctx, ggml_add(ctx, tok, pos), t.emb_norm_w, t.emb_norm_b);
  if (dump) {
    ggml_set_output(mark(tok, "dec.token_emb"));
    ggml_set_output(mark(pos, "dec.pos_emb"));
    ggml_set_output(mark(x, "dec.embed_norm"));
  }
  return x;
}

// Returns the branch without its residual, which the callers add. Any activation name other than
// "relu" selects SiLU.
ggml_tensor* feed_forward(ggml_context* ctx, const DecoderLayerTensors& l, const CanaryHParams& hp, ggml_tensor* x) {
  ggml_tensor* h = linear(ctx, layer_norm(ctx, x, l.norm3_w, l.norm3_b), l.up_w, l.up_b);
  h = hp.dec.activation == "relu" ? ggml_relu(ctx, h) : ggml_silu(ctx, h);
  return linear(ctx, h, l.down_w, l.down_b);
}

// Queries [hd, 1, H, B] of one token per utterance, x [E, B].
ggml_tensor* batched_queries(ggml_context* ctx, ggml_tensor* x, int n_heads) {
  // The token axis of length 1 goes in ahead of the batch, which puts the utterances in the fourth
  // dimension, where cache_view has them too.
  const int64_t e = x->ne[0], hd = e / n_heads, b = x->ne[1];
  ggml_tensor* q = ggml_reshape_4d(ctx, x, hd, n_heads, 1, b);
  return ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
}

// For a single utterance. T serves as both the row count and the spacing, which matches how
// cross_kv packs the layers when T is shorter than the cache was allocated for. There is no mask,
// so every frame is attended to.
ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* h, const CanaryKvCache& cache,
                             const DecoderLayerTensors& l, int n_heads, int d_model, int layer, int T, bool flash) {
  ggml_tensor* q = split_heads(ctx, linear(ctx, h, l.cross_q_w, l.cross_q_b), n_heads);
  ggml_tensor* k = cache_view(ctx, cache.kv_cross_k, d_model, n_heads, T, T, 1, layer);
  ggml_tensor* v = cache_view(ctx, cache.kv_cross_v, d_model, n_heads, T, T, 1, layer);
  return linear(ctx, attend(ctx, q, k, v, nullptr, flash), l.cross_o_w, l.cross_o_b);
}

void name_layer_output(ggml_tensor* x, const char* format, int layer) {
  char name[64];
  std::snprintf(name, sizeof name, format, layer);
  ggml_set_output(mark(x, name));
}

// The result is unnormalized; a caller that wants log-probabilities applies the softmax and log
// itself.
ggml_tensor* final_logits(ggml_context* ctx, const CanaryTensors& t, ggml_tensor* x, bool dump) {
  ggml_tensor* h = layer_norm(ctx, x, t.norm_w, t.norm_b);
  ggml_tensor* logits = linear(ctx, h, t.head_w, t.head_b);
  if (dump) {
    mark(h, "dec.out_before_head");
    ggml_set_output(mark(logits, "dec.logits_raw"));
  }
  return logits;
}

// The graph has no single result: its products are the copies into the cache, each added as a root
// of its own. A null graph in the returned value means that ggml could not create it, which the
// callers have to check.
CrossKvGraph cross_kv(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& hp, const CanaryKvCache& cache,
                      int T, int n_batch, int nodes) {
  CrossKvGraph g;
  const int e = hp.dec.d_model;
  g.encoder_out = named_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, e, T, n_batch), "dec.encoder_out");
  g.graph = ggml_new_graph_custom(ctx, nodes, false);
  if (g.graph == nullptr) return g;
  // Floats per layer. The projections come out as [e, T, n_batch], in the very order cache_view
  // reads, so a flat copy of n elements is enough, and ggml_cpy converts to F16 when the cache is
  // F16. With e 1024, T 100 and one utterance in F16, layer 2 starts at byte 2 × 102400 × 2 =
  // 409600.
  const int64_t n = static_cast<int64_t>(e) * T * n_batch;
  const size_t es = ggml_element_size(cache.kv_cross_k);
  for (int i = 0; i < hp.dec.n_layers; ++i) {
    const DecoderLayerTensors& l = t.layers[static_cast<size_t>(i)];
    const size_t offset = static_cast<size_t>(i) * static_cast<size_t>(n) * es;
    ggml_tensor* k = linear(ctx, g.encoder_out, l.cross_k_w, l.cross_k_b);
    ggml_tensor* v = linear(ctx, g.encoder_out, l.cross_v_w, l.cross_v_b);
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.kv_cross_k, n, offset)));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.kv_cross_v, n, offset)));
  }
  return g;
}

}  // namespace

bool kv_cache_init(CanaryKvCache& cache, ggml_backend_t backend, int n_ctx, int T_enc, int d_model, int n_layers,
                   int kv_type) {
  // Tested before build_cache, so an unsupported type leaves an existing cache as it was, while a
  // failure further on empties it.
  if (kv_type < 0 || kv_type >= 2) {
    log(TRANSCRIBE_LOG_ERROR, "canary kv_cache: unsupported kv_type=%d", kv_type);
    return false;
  }
  if (!build_cache(cache, backend, n_ctx, T_enc, d_model, n_layers, kv_type, 1, false)) return false;
  const size_t bytes = ggml_nbytes(cache.kv_self_k) * 2 + ggml_nbytes(cache.kv_cross_k) * 2;
  log(TRANSCRIBE_LOG_INFO,
      "canary kv_cache: allocated %.1f MB (%s) (self: %d session x %d layers, cross: %d T_enc x %d layers)",
      static_cast<double>(bytes) / (1024.0 * 1024.0), ggml_type_name(cache.kv_self_k->type), n_ctx, n_layers, T_enc,
      n_layers);
  return true;
}

// A batch of one or less becomes a plain cache without a cross mask, which build_step_graph takes
// and build_step_graph_batched refuses. For real batches build_cache runs quietly, and the caller
// learns of a failure from the return value alone.
bool kv_cache_init_batched(CanaryKvCache& cache, ggml_backend_t backend, int n_ctx, int T_enc, int d_model,
                           int n_layers, int kv_type, int n_batch) {
  if (n_batch <= 1) return kv_cache_init(cache, backend, n_ctx, T_enc, d_model, n_layers, kv_type);
  if (kv_type < 0 || kv_type >= 2) {
    log(TRANSCRIBE_LOG_ERROR, "canary kv_cache(batched): unsupported kv_type");
    return false;
  }
  return build_cache(cache, backend, n_ctx, T_enc, d_model, n_layers, kv_type, n_batch, true);
}

// The tensor structs live in the context, so the reset also drops pointers that would otherwise
// dangle.
void kv_cache_free(CanaryKvCache& cache) {
  safe_backend_buffer_free(cache.buffer);
  if (cache.ctx != nullptr) ggml_free(cache.ctx);
  cache = CanaryKvCache{};
}

// Carries the encoder's settings over to the structure parakeet's builder reads. Fields not
// assigned here keep that structure's defaults, so a new encoder setting has no effect until it is
// copied here.
parakeet::ParakeetHParams encoder_geometry(const CanaryHParams& hp) {
  parakeet::ParakeetHParams g;
  g.head_kind = parakeet::kHeadCtc;
  g.n_layers = hp.enc.n_layers;
  g.d_model = hp.enc.d_model;
  g.n_heads = hp.enc.n_heads;
  g.d_ff = hp.enc.d_ff;
  g.conv_kernel = hp.enc.conv_kernel;
  g.subsampling_factor = hp.enc.subsampling_factor;
  g.subsampling_channels = hp.enc.subsampling_channels;
  g.pos_emb_max_len = hp.enc.pos_emb_max_len;
  g.use_bias = true;
  g.conv_norm_type = parakeet::kBatchNorm;
  g.num_mels = hp.num_mels;
  g.sample_rate = hp.sample_rate;
  g.hop_length = hp.hop_length;
  return g;
}

// Frames left after subsampling n frames by f. For a power of two each halving rounds up, so n =
// 101 and f = 8 give 51, 26, then 13. Other factors divide once and round down: 101 by 6 gives 16.
// Zero or negative input gives 0.
int32_t encoder_frames(int32_t n, int32_t f) {
  if (n <= 0 || f <= 0) return 0;
  if (f == 1) return n;
  if ((f & (f - 1)) != 0) return n / f;
  for (int32_t k = f; k > 1; k /= 2) n = (n - 1) / 2 + 1;
  return n;
}

// On failure the returned graph is the default one, so callers have to test it before use. An
// unsupported shape is logged here; a failure inside parakeet::build_encoder returns without a
// message from this function.
EncoderGraph build_encoder_graph(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& hp,
                                 const parakeet::ParakeetHParams& geometry, int n_mel_frames) {
  EncoderGraph g;
  if (ctx == nullptr || n_mel_frames <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "canary encoder: invalid arg (ctx=%p, n_mel_frames=%d)", static_cast<void*>(ctx),
        n_mel_frames);
    return g;
  }
  if (hp.enc.subsampling_factor != 8 || hp.num_mels != 128) {
    log(TRANSCRIBE_LOG_ERROR,
        "canary encoder: unsupported geometry subsampling_factor=%d num_mels=%d (only 8/128 implemented)",
        hp.enc.subsampling_factor, hp.num_mels);
    return g;
  }
  parakeet::ParakeetEncoderGraph p = parakeet::build_encoder(ctx, t.encoder, geometry, n_mel_frames);
  if (p.graph == nullptr || p.output == nullptr) return g;
  g.mel_in = p.mel_in;
  g.pos_emb = p.pos_emb;
  g.stem_out = p.stem_out;
  g.native = p.output;
  g.n_frames = p.n_frames;
  g.n_positions = p.n_positions;
  g.graph = p.graph;
  g.output = p.output;
  mark(g.native, "enc.native");
  // The projection is optional. Without it `output` and `native` are the same tensor; with it the
  // new nodes must be added to the finished encoder graph, or they would not be computed.
  if (t.proj_w != nullptr) {
    g.output = linear(ctx, g.native, t.proj_w, t.proj_b);
    ggml_build_forward_expand(g.graph, g.output);
  }
  ggml_set_output(mark(g.output, "enc.final"));
  return g;
}

// T_enc may be shorter than the cache's capacity. The layers are then packed T_enc rows apart, so
// the decoder graphs reading them have to be built with this T_enc and not with the cache's.
CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& hp,
                                  const CanaryKvCache& cache, int T_enc) {
  if (ctx == nullptr || T_enc <= 0 || T_enc > cache.T_enc) {
    log(TRANSCRIBE_LOG_ERROR, "canary cross_kv: invalid arg (ctx=%p, T_enc=%d)", static_cast<void*>(ctx), T_enc);
    return {};
  }
  CrossKvGraph g = cross_kv(ctx, t, hp, cache, T_enc, 1, kCrossNodes);
  if (g.graph == nullptr) log(TRANSCRIBE_LOG_ERROR, "canary cross_kv: ggml_new_graph_custom failed");
  return g;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& hp,
                                          const CanaryKvCache& cache, int T_max, int n_batch) {
  // Unlike the single form, a batch must fill the cache exactly, as its cross mask is T_enc frames
  // wide for each of n_batch utterances. Mismatches return an empty graph without a log line.
  if (ctx == nullptr || T_max <= 0 || n_batch < 1 || T_max != cache.T_enc || n_batch != cache.n_batch) return {};
  return cross_kv(ctx, t, hp, cache, T_max, n_batch, kCrossBatchedNodes);
}

// Runs n_tokens at once after n_past rows already in the cache: n_past = 0 for a prompt, more to
// continue. It writes self rows n_past to n_past + n_tokens - 1 of each layer and attends over
// everything up to there. The views assume one utterance, so the cache has to be one built for a
// batch of 1.
DecoderGraph build_decoder_graph_kv(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& hp,
                                    const CanaryKvCache& cache, int n_tokens, int n_past, int T_enc, bool argmax,
                                    bool flash) {
  DecoderGraph g;
  if (ctx == nullptr || n_tokens <= 0 || T_enc <= 0 || n_past < 0 || n_past + n_tokens > cache.n_ctx ||
      T_enc > cache.T_enc) {
    log(TRANSCRIBE_LOG_ERROR, "canary decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", static_cast<void*>(ctx),
        n_tokens, T_enc);
    return g;
  }
  const int e = hp.dec.d_model, h = hp.dec.n_heads, n_kv = n_past + n_tokens;
  g.token_ids = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.token_ids");
  g.pos_ids = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_tokens), "dec.pos_ids");
  ggml_tensor* x = embed(ctx, t, g.token_ids, g.pos_ids, true);
  ggml_tensor* mask = nullptr;
  // A single token may look at every row before it and at itself, so it needs no mask, and the
  // caller has no mask input to fill. For more tokens, row i of the additive mask has to hide the
  // columns past n_past + i: with n_past 4 and 3 tokens it is 7 wide, and the first token sees
  // columns 0 to 4.
  if (n_tokens >= 2) {
    g.causal_mask = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, n_kv, n_tokens), "dec.causal_mask");
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  g.graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "canary decoder_kv: ggml_new_graph_custom failed");
    return g;
  }
  const size_t es = ggml_element_size(cache.kv_self_k);
  const int n_layers = hp.dec.n_layers;
  for (int i = 0; i < n_layers; ++i) {
    const DecoderLayerTensors& l = t.layers[static_cast<size_t>(i)];
    // The first, middle and last layers: 0, 6 and 11 of 12.
    const bool dump = (i == 0 || i == n_layers / 2 || i == n_layers - 1) && i < 64;
    ggml_tensor* hn = layer_norm(ctx, x, l.norm1_w, l.norm1_b);
    ggml_tensor* q = split_heads(ctx, linear(ctx, hn, l.self_q_w, l.self_q_b), h);
    ggml_tensor* k = linear(ctx, hn, l.self_k_w, l.self_k_b);
    ggml_tensor* v = linear(ctx, hn, l.self_v_w, l.self_v_b);
    // The first new row of this layer, in bytes. With n_ctx 512 and n_past 10, layer 2 starts
    // writing at row 2 × 512 + 10 = 1034.
    const size_t offset = (static_cast<size_t>(i) * cache.n_ctx + n_past) * e * es;
    const int64_t n_elem = static_cast<int64_t>(e) * n_tokens;
    // The copies must enter the graph before the attention does. K and V below are views of the
    // cache tensors and have no edge to these copies, so only the order of insertion makes ggml
    // write the new rows before reading them.
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, k, ggml_view_1d(ctx, cache.kv_self_k, n_elem, offset)));
    ggml_build_forward_expand(g.graph, ggml_cpy(ctx, v, ggml_view_1d(ctx, cache.kv_self_v, n_elem, offset)));
    ggml_tensor* K = cache_view(ctx, cache.kv_self_k, e, h, n_kv, cache.n_ctx, 1, i);
    ggml_tensor* V = cache_view(ctx, cache.kv_self_v, e, h, n_kv, cache.n_ctx, 1, i);
    ggml_tensor* sa = linear(ctx, attend(ctx, q, K, V, mask, flash), l.self_o_w, l.self_o_b);
    x = ggml_add(ctx, x, sa);
    ggml_tensor* ca = cross_attention(ctx, layer_norm(ctx, x, l.norm2_w, l.norm2_b), cache, l, h, e, i, T_enc, flash);
    x = ggml_add(ctx, x, ca);
    ggml_tensor* ff = feed_forward(ctx, l, hp, x);
    x = ggml_add(ctx, x, ff);
    if (dump) {
      name_layer_output(sa, "dec.layer.%d.self_attn.out", i);
      name_layer_output(ca, "dec.layer.%d.cross_attn.out", i);
      name_layer_output(ff, "dec.layer.%d.ffn.out", i);
    }
  }
  ggml_tensor* logits = final_logits(ctx, t, x, true);
  // Without argmax the caller gets log-probabilities. With it the raw logits will do, since
  // softmax and log keep the order of the values.
  g.logits = argmax ? logits : ggml_log(ctx, ggml_soft_max(ctx, logits));
  ggml_set_output(name_tensor(g.logits, "dec.logits"));
  ggml_tensor* result = g.logits;
  if (argmax) {
    // Only the last token's row decides the next token, so argmax gets that row alone and yields
    // one id instead of n_tokens.
    ggml_tensor* last = n_tokens >= 2 ? ggml_cont(ctx, ggml_view_1d(ctx, logits, logits->ne[0],
                                                                    logits->nb[1] * (n_tokens - 1)))
                                      : logits;
    g.argmax = ggml_argmax(ctx, last);
    ggml_set_output(name_tensor(g.argmax, "dec.argmax"));
    result = g.argmax;
  }
  // Expanding the final tensor is enough, as the logits are among its ancestors in the argmax
  // case.
  ggml_build_forward_expand(g.graph, result);
  return g;
}

namespace {

// The one-token step of B utterances, one graph for every step of a decode: each writes its keys
// and values at row kv_idx and attends over the first max_n_kv rows under the self mask.
StepGraph step_graph(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& hp, const CanaryKvCache& cache,
                     int max_n_kv, int T, int n_batch, bool flash, int nodes) {
  StepGraph g;
  const bool batched = n_batch > 1;
  const int e = hp.dec.d_model, h = hp.dec.n_heads;
  g.max_n_kv = max_n_kv;
  g.n_batch = n_batch;
  g.token_id = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), batched ? "step.token_ids" : "step.token_id");
  g.pos_id = named_input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, n_batch), batched ? "step.pos_ids" : "step.pos_id");
  // The cache row each utterance writes in this step. It has to be below max_n_kv, or the
  // attention would not see the new token's own key.
  g.kv_idx = named_input(ggml_new_tensor_2d(ctx, GGML_TYPE_I64, 1, n_batch), "step.kv_idx");
  // Its width is fixed at max_n_kv, so the caller refills it at every step to hide the rows not
  // yet written, whose zeroed keys would otherwise take a share of the softmax. At row 5 of 64,
  // columns 0 to 5 stay open and 6 to 63 are hidden.
  g.mask = named_input(ggml_new_tensor_4d(ctx, GGML_TYPE_F16, max_n_kv, 1, 1, n_batch),
                       batched ? "step.self_mask" : "step.mask");
  g.graph = ggml_new_graph_custom(ctx, nodes, false);
  if (g.graph == nullptr) return g;
  ggml_tensor* x = embed(ctx, t, g.token_id, g.pos_id, false);  // [E, B]
  const size_t es = ggml_element_size(cache.kv_self_k);
  const size_t row = static_cast<size_t>(e) * es;
  for (int i = 0; i < hp.dec.n_layers; ++i) {
    const DecoderLayerTensors& l = t.layers[static_cast<size_t>(i)];
    ggml_tensor* hn = layer_norm(ctx, x, l.norm1_w, l.norm1_b);
    ggml_tensor* q = batched_queries(ctx, linear(ctx, hn, l.self_q_w, l.self_q_b), h);
    // One row per utterance in the third dimension, which ggml_set_rows pairs with the utterance's
    // own index in kv_idx.
    ggml_tensor* k = ggml_reshape_3d(ctx, linear(ctx, hn, l.self_k_w, l.self_k_b), e, 1, n_batch);
    ggml_tensor* v = ggml_reshape_3d(ctx, linear(ctx, hn, l.self_v_w, l.self_v_b), e, 1, n_batch);
    // Layers are n_ctx × n_batch rows apart, the spacing cache_view uses below; the two have to
    // change together. With e 1024 in F16, n_ctx 512 and 4 utterances, layer 1 starts at byte 2048
    // × 512 × 4 = 4194304.
    const size_t offset = row * cache.n_ctx * n_batch * static_cast<size_t>(i);
    ggml_tensor* k_rows = ggml_view_3d(ctx, cache.kv_self_k, e, cache.n_ctx, n_batch, row, row * cache.n_ctx, offset);
    ggml_tensor* v_rows = ggml_view_3d(ctx, cache.kv_self_v, e, cache.n_ctx, n_batch, row, row * cache.n_ctx, offset);
    // The row is an input here and not a view offset as in the decoder graph, which is what lets
    // one graph serve successive steps. These writes too must be added ahead of the attention that
    // reads the cache.
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, k_rows, k, g.kv_idx));
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, v_rows, v, g.kv_idx));
    ggml_tensor* K = cache_view(ctx, cache.kv_self_k, e, h, max_n_kv, cache.n_ctx, n_batch, i);
    ggml_tensor* V = cache_view(ctx, cache.kv_self_v, e, h, max_n_kv, cache.n_ctx, n_batch, i);
    // Back to [E, B], the shape of x, for the residual and for the next layer's batched_queries.
    ggml_tensor* sa = ggml_reshape_2d(ctx, attend(ctx, q, K, V, g.mask, flash), e, n_batch);
    x = ggml_add(ctx, x, linear(ctx, sa, l.self_o_w, l.self_o_b));

    ggml_tensor* hc = layer_norm(ctx, x, l.norm2_w, l.norm2_b);
    ggml_tensor* qc = batched_queries(ctx, linear(ctx, hc, l.cross_q_w, l.cross_q_b), h);
    ggml_tensor* Kc = cache_view(ctx, cache.kv_cross_k, e, h, T, T, n_batch, i);
    ggml_tensor* Vc = cache_view(ctx, cache.kv_cross_v, e, h, T, T, n_batch, i);
    // The mask belongs to the cache and not to the graph: all layers and steps read the same one,
    // so the caller fills it once per batch, hiding the frames past each utterance's end.
    ggml_tensor* ca = ggml_reshape_2d(ctx, attend(ctx, qc, Kc, Vc, cache.cross_mask, flash), e, n_batch);
    x = ggml_add(ctx, x, linear(ctx, ca, l.cross_o_w, l.cross_o_b));
    x = ggml_add(ctx, x, feed_forward(ctx, l, hp, x));
  }
  g.logits = final_logits(ctx, t, x, false);
  ggml_set_output(name_tensor(g.logits, "step.logits"));
  // One id per utterance, taken over each row of the logits.
  g.argmax = ggml_argmax(ctx, g.logits);
  ggml_set_output(name_tensor(g.argmax, "step.argmax"));
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

}  // namespace

// Takes only a cache built for one utterance, and T_enc has to be the value the cross graph was
// built with. Each rejected argument is logged and gives an empty graph.
StepGraph build_step_graph(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& hp,
                           const CanaryKvCache& cache, int max_n_kv, int T_enc, bool flash) {
  if (ctx == nullptr || max_n_kv <= 0 || T_enc <= 0 || T_enc > cache.T_enc || cache.n_batch != 1) {
    log(TRANSCRIBE_LOG_ERROR, "canary step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return {};
  }
  if (max_n_kv > cache.n_ctx) {
    log(TRANSCRIBE_LOG_ERROR, "canary step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return {};
  }
  StepGraph g = step_graph(ctx, t, hp, cache, max_n_kv, T_enc, 1, flash, kDecoderNodes);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "canary step: ggml_new_graph_custom failed");
    return {};
  }
  return g;
}

// Needs at least two utterances, a cache of exactly this batch and length, and its cross mask,
// without which the padding of shorter utterances would be attended to. Only a request without
// flash attention is logged; other mismatches, and a graph ggml could not create, show only as a
// null graph.
StepGraph build_step_graph_batched(ggml_context* ctx, const CanaryTensors& t, const CanaryHParams& hp,
                                   const CanaryKvCache& cache, int max_n_kv, int T_max, int n_batch, bool flash) {
  if (ctx == nullptr || max_n_kv <= 0 || max_n_kv > cache.n_ctx || T_max <= 0 || T_max != cache.T_enc ||
      n_batch < 2 || n_batch != cache.n_batch || cache.cross_mask == nullptr) {
    return {};
  }
  if (!flash) {
    log(TRANSCRIBE_LOG_ERROR, "canary step(batched): requires flash path");
    return {};
  }
  return step_graph(ctx, t, hp, cache, max_n_kv, T_max, n_batch, flash, kBatchedStepNodes);
}

}  // namespace transcribe::canary
