/*
 * Builds the ggml graphs that take raw audio to encoder states and then to tokens, and the
 * key/value cache the decoder graphs share. The cross graphs project the encoder states into the
 * cross cache once; the decoder and step graphs read them there while adding their own keys and
 * values to the self cache. So the cache must be allocated first and the cross graph computed
 * before any decoding. These functions only describe the work: the caller uploads the inputs and
 * runs the graph. Arguments that are refused give back a default-built struct.
 */
#include "moonshine/graphs.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>

#include "blocks/attention.h"
#include "blocks/causal_lm.h"
#include "blocks/conformer.h"
#include "blocks/conv_kernel.h"
#include "blocks/elementwise.h"
#include "blocks/rotary.h"
#include "core/log.h"
#include "runtime/backends.h"
#include "runtime/dump.h"
#include "whisper/layers.h"

namespace transcribe::moonshine {
namespace {

using causal_lm::input;
using whisper::linear;

// Node capacities, fixed when a graph is created. ggml asserts instead of growing when a graph
// takes more nodes, so added operations or deeper models must still fit.
constexpr int kEncoderNodes = 8192;
constexpr int kCrossNodes = 4096;
constexpr int kDecoderNodes = 8192;
constexpr int kBatchedCrossNodes = 8192;
constexpr int kBatchedStepNodes = 16384;

// PAD: zeros after each head's hd values up to hdp. The padding kernel takes F32 only, so cache
// views of another precision are converted first.
ggml_tensor* pad(ggml_context* ctx, ggml_tensor* x, const HeadWidths& w) {
  if (w.padded_head_dim <= w.head_dim) return x;
  x = x->type == GGML_TYPE_F32 ? ggml_cont(ctx, x) : ggml_cast(ctx, x, GGML_TYPE_F32);
  // Zeros add nothing to a dot product, so the scores stay the same. With head_dim 36 and
  // padded_head_dim 40, four zeros follow each head's values.
  return ggml_pad(ctx, x, w.padded_head_dim - w.head_dim, 0, 0, 0);
}

// Layer `layer` of a cache tensor of `positions` rows of D per item, as [hd, n, H] (B = 1) or
// [hd, n, H, B] over the first n rows.
ggml_tensor* cache_view(ggml_context* ctx, ggml_tensor* cache, int d, const HeadWidths& w, int positions, int n,
                        int batch, int layer) {
  const size_t es = ggml_element_size(cache);
  const int64_t hd = w.head_dim, h = d / w.head_dim;
  // Layers follow one another as blocks of batch * positions rows. With d 8, positions 10 and a
  // batch of 2, layer 3 starts at element 3 * 2 * 10 * 8 = 480. positions must be the allocated
  // row count, not the n rows that are read, or later layers would start in the wrong place.
  const size_t offset = static_cast<size_t>(layer) * batch * positions * d * es;
  // A cached row holds all heads of one position side by side. Stepping d elements for the next
  // position and hd for the next head gives the [hd, n, H] order without a permute or a copy.
  if (batch == 1) return ggml_view_3d(ctx, cache, hd, n, h, d * es, hd * es, offset);
  return ggml_view_4d(ctx, cache, hd, n, h, batch, d * es, hd * es, static_cast<size_t>(d) * positions * es, offset);
}

ggml_tensor* rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* positions, int n_heads, const HeadWidths& w,
                  float theta) {
  return rotate_head_pairs(ctx, x, positions, n_heads, w.rotary_dims, theta);
}

}  // namespace

// HEADS: [hd, H, T] (or [hd, H, B] for the batch, one token each) as [hd, T, H] (or [hd, 1, H, B]).
ggml_tensor* heads(ggml_context* ctx, ggml_tensor* x, bool batch) {
  // The arguments of ggml_permute say where each source axis goes: the heads go to axis 2, the
  // batch to axis 3, and the unused fourth axis, of size 1, becomes the single token on axis 1.
  if (batch) return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 3, 1));
  return ggml_cont(ctx, ggml_permute(ctx, x, 0, 2, 1, 3));
}

// ATTN over padded heads, scaled by the unpadded width; the padding is cut off again. Result
// [H·hd, T_q, B].
ggml_tensor* attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask, bool flash,
                       const HeadWidths& w) {
  // The padding adds nothing to the scores, so dividing by the root of the padded width would make
  // them too small.
  const float scale = 1.0f / std::sqrt(static_cast<float>(w.head_dim));
  ggml_tensor* r = attend_scaled(ctx, pad(ctx, q, w), pad(ctx, k, w), pad(ctx, v, w), mask, flash, scale);
  if (w.padded_head_dim <= w.head_dim) return r;
  // The result holds the padded heads end to end. With 8 heads padded from 36 to 40, ne[0] is 320,
  // h is 8 and the cut leaves 288.
  const int64_t hd = w.head_dim, hdp = w.padded_head_dim, h = r->ne[0] / hdp, n = r->ne[1], b = r->ne[2];
  const size_t es = ggml_element_size(r);
  ggml_tensor* cut = ggml_view_4d(ctx, r, hd, h, n, b, hdp * es, hdp * h * es, hdp * h * n * es, 0);
  // The cut view has gaps where the padding was, and a reshape needs contiguous data, so ggml_cont
  // packs it first.
  return ggml_reshape_3d(ctx, ggml_cont(ctx, cut), hd * h, n, b);
}

ggml_tensor* gelu_ffn(ggml_context* ctx, ggml_tensor* x, const EncoderBlock& b) {
  return linear(ctx, gelu_plus_bias(ctx, ggml_mul_mat(ctx, b.ffn_fc1_w, x), b.ffn_fc1_b), b.ffn_fc2_w, b.ffn_fc2_b);
}

void copy_into(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* src, ggml_tensor* cache, int64_t n_elem,
               int64_t offset_elem) {
  const size_t es = ggml_element_size(cache);
  // No later operation takes the copy's result as a source, so expanding from the output alone
  // would leave the copy out. It is therefore added to the graph here. Offsets come in elements
  // and are turned into bytes for the view.
  ggml_build_forward_expand(graph, ggml_cpy(ctx, src, ggml_view_1d(ctx, cache, n_elem, offset_elem * es)));
}

namespace {

// before_head may be null; otherwise it receives the normalised state that the head is applied to.
ggml_tensor* head_logits(ggml_context* ctx, const DecoderView& dec, ggml_tensor* x, ggml_tensor** before_head) {
  ggml_tensor* t = layer_norm(ctx, x, dec.final_norm, nullptr);
  if (before_head != nullptr) *before_head = t;
  return ggml_mul_mat(ctx, dec.head, t);
}

bool has_cache(const MoonshineKvCache& cache) { return cache.kv_self_k != nullptr && cache.kv_cross_k != nullptr; }

// The projections of the batched cross fill, K and V of one layer into 3-D views [D, T_max, n].
void fill_cross_layer(ggml_context* ctx, ggml_cgraph* graph, ggml_tensor* enc, const DecoderBlock& b,
                      const MoonshineKvCache& cache, int d, int T_max, int n, int layer) {
  const size_t es = ggml_element_size(cache.kv_cross_k);
  // Has to match the layout cache_view assumes for n items of T_max rows, since
  // build_step_graph_batched reads these rows back through it.
  const size_t offset = static_cast<size_t>(layer) * d * T_max * n * es;
  const struct {
    ggml_tensor* w;
    ggml_tensor* cache;
  } parts[] = {{b.cross_k_w, cache.kv_cross_k}, {b.cross_v_w, cache.kv_cross_v}};
  for (const auto& p : parts) {
    ggml_tensor* dst = ggml_view_3d(ctx, p.cache, d, T_max, n, d * es, static_cast<size_t>(d) * T_max * es, offset);
    ggml_build_forward_expand(graph, ggml_cpy(ctx, ggml_mul_mat(ctx, p.w, enc), dst));
  }
}

}  // namespace

// Type 0 stores F32 and type 1 F16; a batch below 1 counts as 1. An unsupported type returns
// before the old cache is touched, while any later failure leaves the cache empty, because the old
// one has been freed by then.
bool kv_cache_init_batched(MoonshineKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model,
                           int n_layers, int n_batch, int type, const char* tag) {
  const bool single = n_batch <= 1;
  if (type != 0 && type != 1) {
    if (single) {
      log(TRANSCRIBE_LOG_ERROR, "%s kv_cache: unsupported kv_type=%d (only F16/F32)", tag, type);
    } else {
      log(TRANSCRIBE_LOG_ERROR, "%s kv_cache(batched): unsupported kv_type", tag);
    }
    return false;
  }
  kv_cache_free(cache);
  const int64_t b = single ? 1 : n_batch;
  // Each cached position holds d_model values for every layer and batch item. With d_model 288, 6
  // layers and a batch of 2 that is 3456 values, so 100 positions take 345600 elements in each of
  // the two tensors.
  const int64_t per_position = static_cast<int64_t>(d_model) * n_layers * b;
  const int64_t self_n = per_position * n_ctx, cross_n = per_position * n_cross;
  // The context holds tensor descriptors only, four of them or five with the batch's cross mask;
  // the data goes into the backend buffer allocated below.
  ggml_init_params p{ggml_tensor_overhead() * (single ? 4 : 5) + 256, nullptr, true};
  // A null backend or a size that is not positive takes the same exit as a failed ggml_init.
  cache.ctx = self_n > 0 && cross_n > 0 && backend != nullptr ? ggml_init(p) : nullptr;
  if (cache.ctx == nullptr) {
    if (single) log(TRANSCRIBE_LOG_ERROR, "%s kv_cache: ggml_init failed", tag);
    return false;
  }
  const ggml_type t = type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32;
  cache.kv_self_k = ggml_set_name(ggml_new_tensor_1d(cache.ctx, t, self_n), "kv_self_k");
  cache.kv_self_v = ggml_set_name(ggml_new_tensor_1d(cache.ctx, t, self_n), "kv_self_v");
  cache.kv_cross_k = ggml_set_name(ggml_new_tensor_1d(cache.ctx, t, cross_n), "kv_cross_k");
  cache.kv_cross_v = ggml_set_name(ggml_new_tensor_1d(cache.ctx, t, cross_n), "kv_cross_v");
  if (!single) {
    // The mask sits in the cache because it depends only on the utterances' encoder lengths, which
    // stay the same through the whole decode.
    cache.cross_mask =
        ggml_set_name(ggml_new_tensor_4d(cache.ctx, GGML_TYPE_F16, n_cross, 1, 1, b), "step.cross_mask");
  }
  cache.buffer = ggml_backend_alloc_ctx_tensors(cache.ctx, backend);
  if (cache.buffer == nullptr) {
    if (single) log(TRANSCRIBE_LOG_ERROR, "%s kv_cache: buffer alloc failed", tag);
    kv_cache_free(cache);
    return false;
  }
  // The step graphs read rows that have not been written yet and rely on the mask to hide them.
  // Stray memory could hold a NaN, which a mask added to the scores would not remove.
  ggml_backend_buffer_clear(cache.buffer, 0);
  cache.n_ctx = n_ctx;
  cache.n_cross = n_cross;
  cache.n_batch = static_cast<int32_t>(b);
  return true;
}

bool kv_cache_init(MoonshineKvCache& cache, ggml_backend_t backend, int n_ctx, int n_cross, int d_model, int n_layers,
                   int type, const char* tag) {
  return kv_cache_init_batched(cache, backend, n_ctx, n_cross, d_model, n_layers, 1, type, tag);
}

void kv_cache_free(MoonshineKvCache& cache) {
  safe_backend_buffer_free(cache.buffer);
  if (cache.ctx != nullptr) ggml_free(cache.ctx);
  // Resetting every field drops the freed pointers, so the struct can be initialised or freed
  // again.
  cache = MoonshineKvCache{};
}

DecoderView decoder_view(const MoonshineTensors& t, const MoonshineHParams& hp) {
  DecoderView v;
  // The view borrows from t: it holds a pointer to the block list and must not outlive the
  // tensors.
  v.blocks = &t.dec_blocks;
  v.token_embd = t.token_embd_w;
  v.final_norm = t.dec_final_norm_w;
  // The token embedding also serves as the output head, so a token's logit is the dot product of
  // the final state with that token's embedding.
  v.head = t.token_embd_w;
  v.d_model = hp.dec_d_model;
  v.n_heads = hp.dec_n_heads;
  v.ffn_dim = hp.dec_ffn_dim;
  v.widths = decoder_heads(hp);
  v.rope_theta = hp.rope_theta;
  return v;
}

ggml_tensor* gated_ffn(ggml_context* ctx, ggml_tensor* x, const DecoderBlock& b) {
  ggml_tensor* h = linear(ctx, x, b.ffn_fc1_w, b.ffn_fc1_b);
  // The first projection is twice as wide as the second one's input: the activation splits it in
  // two halves and multiplies the first by the SiLU of the second.
  return linear(ctx, ggml_swiglu_swapped(ctx, h), b.ffn_fc2_w, b.ffn_fc2_b);
}

ggml_tensor* cross_attention(ggml_context* ctx, ggml_tensor* h, const DecoderView& dec, const DecoderBlock& b,
                             const MoonshineKvCache& cache, int layer, int T_enc, bool flash) {
  const int d = dec.d_model;
  const int64_t n = h->ne[1];
  // Cross queries are not rotated, and neither are the cached cross keys; positions enter only
  // through self-attention.
  ggml_tensor* q = heads(ctx, ggml_reshape_3d(ctx, linear(ctx, h, b.cross_q_w, nullptr), dec.widths.head_dim,
                                              dec.n_heads, n),
                         false);
  // The strides follow the n_cross rows allocated, but only the first T_enc are viewed. Rows past
  // the encoder's output are thus out of reach, and the attention needs no mask.
  ggml_tensor* k = cache_view(ctx, cache.kv_cross_k, d, dec.widths, cache.n_cross, T_enc, 1, layer);
  ggml_tensor* v = cache_view(ctx, cache.kv_cross_v, d, dec.widths, cache.n_cross, T_enc, 1, layer);
  ggml_tensor* a = attention(ctx, q, k, v, nullptr, flash, dec.widths);
  return linear(ctx, ggml_reshape_2d(ctx, a, d, n), b.cross_out_w, nullptr);
}

EncoderGraph build_encoder_graph(ggml_context* ctx, const MoonshineTensors& t, const MoonshineHParams& hp,
                                 int n_samples, bool flash) {
  EncoderGraph g;
  if (ctx == nullptr || n_samples < 1) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine encoder: invalid arg (ctx=%p, n_samples=%d)", static_cast<void*>(ctx),
        n_samples);
    return g;
  }
  const int64_t frames = encoder_frames(hp, n_samples);
  if (frames < 1) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine encoder: input too short (n_samples=%d produces T_enc<=0)", n_samples);
    return g;
  }
  const int T = static_cast<int>(frames), D = hp.enc_d_model, H = hp.enc_n_heads;
  // One stride for each of the three convolutions, so the list must hold at least three values.
  const std::vector<int32_t>& s = hp.conv_strides;
  const HeadWidths w = encoder_heads(hp);
  g.t_enc = T;
  g.audio_in = input(ctx, GGML_TYPE_F32, {n_samples}, "enc.audio.in");
  g.pos_ids = input(ctx, GGML_TYPE_I32, {T}, "enc.pos_ids");

  // The convolutions take time first and give channels first.
  ggml_tensor* x = nullptr;
  // Both branches give the first convolution passed through tanh. The general one needs the
  // samples as a 2-D tensor with a single channel.
  if (sample_conv_fits(g.audio_in, t.conv0_w)) {
    x = sample_conv_tanh(ctx, g.audio_in, t.conv0_w, s[0]);
  } else {
    x = ggml_tanh(ctx, conv1d(ctx, t.conv0_w, ggml_reshape_2d(ctx, g.audio_in, n_samples, 1), s[0], 0));
  }
  g.conv1_out = mark(ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), "enc.conv1.out");
  if (hp.groupnorm_num_groups == 1 && elementwise_fits(g.conv1_out, t.groupnorm_w, t.groupnorm_b)) {
    x = single_group_norm(ctx, g.conv1_out, t.groupnorm_w, t.groupnorm_b, hp.groupnorm_eps);
  } else {
    x = ggml_group_norm(ctx, ggml_reshape_4d(ctx, g.conv1_out, D, x->ne[1], 1, 1), hp.groupnorm_num_groups,
                        hp.groupnorm_eps);
    // The general branch applies the learned scale and bias as separate steps after the
    // normalisation, whereas single_group_norm takes them as arguments.
    x = ggml_add(ctx, ggml_mul(ctx, ggml_reshape_2d(ctx, x, D, x->ne[1]), t.groupnorm_w), t.groupnorm_b);
  }
  g.groupnorm_out = mark(x, "enc.groupnorm.out");
  x = conv1d_channels_first(ctx, t.conv1_w, x, s[1], 0, t.conv1_packed);
  g.conv2_out = mark(gelu_plus_bias(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), t.conv1_b), "enc.conv2.out");
  x = conv1d_channels_first(ctx, t.conv2_w, g.conv2_out, s[2], 0, t.conv2_packed);
  x = g.conv3_out = mark(gelu_plus_bias(ctx, ggml_reshape_2d(ctx, x, x->ne[0], x->ne[1]), t.conv2_b), "enc.conv3.out");

  char name[64];
  for (size_t i = 0; i < t.enc_blocks.size(); ++i) {
    const EncoderBlock& b = t.enc_blocks[i];
    ggml_tensor* h = layer_norm(ctx, x, b.norm_attn_w, nullptr);
    // Queries and keys are rotated by position, values are not. rope also splits the rows into
    // heads, which is why the values below need a reshape of their own.
    ggml_tensor* q = heads(ctx, rope(ctx, linear(ctx, h, b.attn_q_w, nullptr), g.pos_ids, H, w, hp.rope_theta), false);
    ggml_tensor* k = heads(ctx, rope(ctx, linear(ctx, h, b.attn_k_w, nullptr), g.pos_ids, H, w, hp.rope_theta), false);
    ggml_tensor* v = heads(ctx, ggml_reshape_3d(ctx, linear(ctx, h, b.attn_v_w, nullptr), w.head_dim, H, T), false);
    // With no mask, each frame attends to the whole utterance, both before and after itself.
    ggml_tensor* a = ggml_reshape_2d(ctx, attention(ctx, q, k, v, nullptr, flash, w), D, T);
    x = ggml_add(ctx, x, linear(ctx, a, b.attn_out_w, nullptr));
    x = ggml_add(ctx, x, gelu_ffn(ctx, layer_norm(ctx, x, b.norm_ffn_w, nullptr), b));
    std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
    g.block_outputs.push_back(mark(x, name));
  }
  g.final_out = named_output(mark(layer_norm(ctx, x, t.enc_final_norm_w, nullptr), "enc.final"), "enc.final");
  g.graph = ggml_new_graph_custom(ctx, kEncoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine encoder: ggml_new_graph_custom failed");
    // Returns a fresh struct, so the caller does not receive tensors filled in without a graph to
    // run them.
    return EncoderGraph{};
  }
  ggml_build_forward_expand(g.graph, g.final_out);
  return g;
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const DecoderView& dec, const MoonshineKvCache& cache, int T_enc) {
  CrossKvGraph g;
  // T_enc may be smaller than n_cross; a cache made for longer audio can be used for shorter
  // input.
  if (ctx == nullptr || T_enc < 1 || !has_cache(cache) || T_enc > cache.n_cross) {
    log(TRANSCRIBE_LOG_ERROR, "%s cross_kv: invalid arg (ctx=%p, T_enc=%d)", dec.tag, static_cast<void*>(ctx), T_enc);
    return g;
  }
  const int D = dec.d_model;
  g.encoder_out = input(ctx, GGML_TYPE_F32, {D, T_enc}, "dec.encoder_out");
  g.graph = ggml_new_graph_custom(ctx, kCrossNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "%s cross_kv: ggml_new_graph_custom failed", dec.tag);
    return CrossKvGraph{};
  }
  const int64_t n_elem = static_cast<int64_t>(D) * T_enc;
  for (size_t l = 0; l < dec.blocks->size(); ++l) {
    const DecoderBlock& b = (*dec.blocks)[l];
    // The step between layers is n_cross rows though only T_enc are written, as cross_attention
    // expects. With D 4, T_enc 3 and n_cross 5, layer 2 writes 12 elements from element 40.
    const auto offset = static_cast<int64_t>(l) * D * cache.n_cross;
    copy_into(ctx, g.graph, ggml_mul_mat(ctx, b.cross_k_w, g.encoder_out), cache.kv_cross_k, n_elem, offset);
    copy_into(ctx, g.graph, ggml_mul_mat(ctx, b.cross_v_w, g.encoder_out), cache.kv_cross_v, n_elem, offset);
  }
  return g;
}

CrossKvGraph build_cross_kv_graph(ggml_context* ctx, const MoonshineTensors& t, const MoonshineHParams& hp,
                                  const MoonshineKvCache& cache, int T_enc) {
  return build_cross_kv_graph(ctx, decoder_view(t, hp), cache, T_enc);
}

// Runs n_tokens at once after n_past cached positions, so it serves a whole prompt as well as a
// single token. n_past is built into the offsets and view sizes, which means each new n_past needs
// a new graph.
DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const DecoderView& dec, const MoonshineKvCache& cache,
                                    int n_tokens, int n_past, int T_enc, bool want_argmax, bool flash) {
  DecoderGraph g;
  if (ctx == nullptr || n_tokens < 1 || T_enc < 1 || n_past < 0 || !has_cache(cache) || T_enc > cache.n_cross) {
    log(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: invalid arg (ctx=%p, n_tokens=%d, T_enc=%d)", dec.tag,
        static_cast<void*>(ctx), n_tokens, T_enc);
    return g;
  }
  const int n = n_tokens, n_kv = n_past + n_tokens, D = dec.d_model, H = dec.n_heads;
  if (n_kv > cache.n_ctx) {
    log(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: n_kv=%d exceeds n_ctx=%d", dec.tag, n_kv, cache.n_ctx);
    return g;
  }
  const HeadWidths& w = dec.widths;
  const bool first = n_past == 0;
  g.token_ids = input(ctx, GGML_TYPE_I32, {n}, "dec.token_ids");
  g.pos_ids = input(ctx, GGML_TYPE_I32, {n}, "dec.pos_ids");
  ggml_tensor* mask = nullptr;
  // A single token may look at every cached row and at itself, so it needs no mask. For more, the
  // caller must fill one: with n_past 4 and n 2 it is 6 wide and 2 high, and the first row has to
  // hide column 5.
  if (n >= 2) {
    g.causal_mask = input(ctx, GGML_TYPE_F32, {n_kv, n}, "dec.causal_mask");
    mask = ggml_cast(ctx, g.causal_mask, GGML_TYPE_F16);
  }
  auto tag = [first](ggml_tensor* t, const char* name) { return first ? mark(t, name) : name_tensor(t, name); };
  ggml_tensor* x = tag(ggml_get_rows(ctx, dec.token_embd, g.token_ids), "dec.token_emb");
  g.token_emb = x;
  // Scaling by 1 changes no value; it gives embed_sum a tensor and a name of its own, apart from
  // token_emb.
  x = tag(ggml_scale(ctx, x, 1.0f), "dec.embed_sum");
  g.embed_sum = x;
  // Created before the blocks, because copy_into appends the cache writes to it while they are
  // built.
  g.graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "%s decoder_kv: ggml_new_graph_custom failed", dec.tag);
    return DecoderGraph{};
  }
  char name[64];
  for (size_t l = 0; l < dec.blocks->size(); ++l) {
    const DecoderBlock& b = (*dec.blocks)[l];
    const int layer = static_cast<int>(l);
    ggml_tensor* h = layer_norm(ctx, x, b.norm_self_w, nullptr);
    ggml_tensor* q = rope(ctx, linear(ctx, h, b.self_q_w, nullptr), g.pos_ids, H, w, dec.rope_theta);
    ggml_tensor* k = rope(ctx, linear(ctx, h, b.self_k_w, nullptr), g.pos_ids, H, w, dec.rope_theta);
    const int64_t n_elem = static_cast<int64_t>(D) * n;
    // The new rows go right after the n_past earlier ones of the layer. With n_ctx 10, n_past 3
    // and D 4, layer 1 writes from element (10 + 3) * 4 = 52.
    const int64_t offset = (static_cast<int64_t>(l) * cache.n_ctx + n_past) * D;
    copy_into(ctx, g.graph, k, cache.kv_self_k, n_elem, offset);
    copy_into(ctx, g.graph, linear(ctx, h, b.self_v_w, nullptr), cache.kv_self_v, n_elem, offset);
    // These views start at the layer's first row and include the rows just written. They refer to
    // the cache tensor, not to the copies, so only the order of the graph puts the write before
    // the read: the copies must be expanded before the attention is.
    ggml_tensor* K = cache_view(ctx, cache.kv_self_k, D, w, cache.n_ctx, n_kv, 1, layer);
    ggml_tensor* V = cache_view(ctx, cache.kv_self_v, D, w, cache.n_ctx, n_kv, 1, layer);
    ggml_tensor* a = ggml_reshape_2d(ctx, attention(ctx, heads(ctx, q, false), K, V, mask, flash, w), D, n);
    x = ggml_add(ctx, x, linear(ctx, a, b.self_out_w, nullptr));
    x = ggml_add(ctx, x, cross_attention(ctx, layer_norm(ctx, x, b.norm_cross_w, nullptr), dec, b, cache, layer, T_enc,
                                         flash));
    x = ggml_add(ctx, x, gated_ffn(ctx, layer_norm(ctx, x, b.norm_ffn_w, nullptr), b));
    std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
    g.block_outputs.push_back(tag(x, name));
  }
  ggml_tensor* z = head_logits(ctx, dec, x, &g.out_before_head);
  tag(g.out_before_head, "dec.out_before_head");
  g.logits_raw = tag(z, "dec.logits_raw");
  if (want_argmax) {
    // Marked as an output so that the allocator does not reuse the logits' memory for later
    // operations.
    ggml_set_output(z);
    // Only the last token's row predicts the next token. For n 3 the view starts two rows in, and
    // the argmax then gives one id.
    if (n > 1) z = ggml_cont(ctx, ggml_view_2d(ctx, z, z->ne[0], 1, z->nb[1], static_cast<size_t>(n - 1) * z->nb[1]));
    g.argmax = named_output(ggml_argmax(ctx, z), "dec.argmax");
    ggml_build_forward_expand(g.graph, g.argmax);
    return g;
  }
  // Without the argmax, the caller gets log probabilities for every token passed in, not just for
  // the last.
  g.logits = named_output(tag(ggml_log(ctx, ggml_soft_max(ctx, z)), "dec.logits"), "dec.logits");
  ggml_build_forward_expand(g.graph, g.logits);
  return g;
}

DecoderGraph build_decoder_kv_graph(ggml_context* ctx, const MoonshineTensors& t, const MoonshineHParams& hp,
                                    const MoonshineKvCache& cache, int n_tokens, int n_past, int T_enc,
                                    bool want_argmax, bool flash) {
  return build_decoder_kv_graph(ctx, decoder_view(t, hp), cache, n_tokens, n_past, T_enc, want_argmax, flash);
}

// One token in a graph of fixed shape. The row to write comes in through kv_idx and the attention
// spans max_n_kv rows at any step, so neither depends on the current length, and one graph can
// serve step after step with new inputs.
StepGraph build_step_graph(ggml_context* ctx, const MoonshineTensors& t, const MoonshineHParams& hp,
                           const MoonshineKvCache& cache, int max_n_kv, int T_enc, bool flash) {
  StepGraph g;
  if (ctx == nullptr || max_n_kv < 1 || T_enc < 1 || !has_cache(cache) || T_enc > cache.n_cross) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine step: invalid arg (max_n_kv=%d, T_enc=%d)", max_n_kv, T_enc);
    return g;
  }
  if (max_n_kv > cache.n_ctx) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  const DecoderView dec = decoder_view(t, hp);
  const int D = dec.d_model, H = dec.n_heads;
  const HeadWidths& w = dec.widths;
  g.max_n_kv = max_n_kv;
  g.token_id = input(ctx, GGML_TYPE_I32, {1}, "step.token_id");
  g.pos_id = input(ctx, GGML_TYPE_I32, {1}, "step.pos_id");
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1}, "step.kv_idx");
  // This mask alone hides the rows not written yet. With max_n_kv 8 and the token at row 5,
  // columns 0 to 5 must be open and 6 and 7 closed.
  g.mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1}, "step.mask");
  g.graph = ggml_new_graph_custom(ctx, kDecoderNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "moonshine step: ggml_new_graph_custom failed");
    return StepGraph{};
  }
  ggml_tensor* x = ggml_get_rows(ctx, dec.token_embd, g.token_id);
  const size_t es = ggml_element_size(cache.kv_self_k);
  for (size_t l = 0; l < dec.blocks->size(); ++l) {
    const DecoderBlock& b = (*dec.blocks)[l];
    const int layer = static_cast<int>(l);
    ggml_tensor* h = layer_norm(ctx, x, b.norm_self_w, nullptr);
    ggml_tensor* q = rope(ctx, linear(ctx, h, b.self_q_w, nullptr), g.pos_id, H, w, dec.rope_theta);
    ggml_tensor* k = rope(ctx, linear(ctx, h, b.self_k_w, nullptr), g.pos_id, H, w, dec.rope_theta);
    const size_t offset = l * cache.n_ctx * D * es;
    // The window covers one layer's n_ctx rows, so kv_idx counts from the layer's own first row
    // and the same index works for every layer.
    ggml_tensor* k_rows = ggml_view_2d(ctx, cache.kv_self_k, D, cache.n_ctx, D * es, offset);
    ggml_tensor* v_rows = ggml_view_2d(ctx, cache.kv_self_v, D, cache.n_ctx, D * es, offset);
    // The write is expanded at once, ahead of the attention that reads the row back through
    // cache_view.
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, k_rows, ggml_reshape_2d(ctx, k, D, 1), g.kv_idx));
    ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, v_rows, linear(ctx, h, b.self_v_w, nullptr), g.kv_idx));
    ggml_tensor* K = cache_view(ctx, cache.kv_self_k, D, w, cache.n_ctx, max_n_kv, 1, layer);
    ggml_tensor* V = cache_view(ctx, cache.kv_self_v, D, w, cache.n_ctx, max_n_kv, 1, layer);
    ggml_tensor* a = ggml_reshape_2d(ctx, attention(ctx, heads(ctx, q, false), K, V, g.mask, flash, w), D, 1);
    x = ggml_add(ctx, x, linear(ctx, a, b.self_out_w, nullptr));
    x = ggml_add(ctx, x, cross_attention(ctx, layer_norm(ctx, x, b.norm_cross_w, nullptr), dec, b, cache, layer, T_enc,
                                         flash));
    x = ggml_add(ctx, x, gated_ffn(ctx, layer_norm(ctx, x, b.norm_ffn_w, nullptr), b));
  }
  g.argmax = named_output(ggml_argmax(ctx, head_logits(ctx, dec, x, nullptr)), "step.argmax");
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const DecoderView& dec, const MoonshineKvCache& cache,
                                          int T_max, int n_batch) {
  CrossKvGraph g;
  // Here T_max has to equal n_cross, not just fit in it: the fill steps T_max rows from one
  // utterance to the next, and the step graph reads with the same stride.
  if (ctx == nullptr || T_max < 1 || n_batch < 1 || !has_cache(cache) || T_max != cache.n_cross ||
      n_batch != cache.n_batch) {
    return g;
  }
  const int D = dec.d_model;
  // Shorter utterances must be padded to T_max. Their padding is projected and cached as well, and
  // the cross mask has to hide it during decoding.
  g.encoder_out = named_input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, D, T_max, n_batch), "dec.encoder_out");
  g.graph = ggml_new_graph_custom(ctx, kBatchedCrossNodes, false);
  if (g.graph == nullptr) return CrossKvGraph{};
  for (size_t l = 0; l < dec.blocks->size(); ++l) {
    fill_cross_layer(ctx, g.graph, g.encoder_out, (*dec.blocks)[l], cache, D, T_max, n_batch, static_cast<int>(l));
  }
  return g;
}

CrossKvGraph build_cross_kv_graph_batched(ggml_context* ctx, const MoonshineTensors& t, const MoonshineHParams& hp,
                                          const MoonshineKvCache& cache, int T_max, int n_batch) {
  return build_cross_kv_graph_batched(ctx, decoder_view(t, hp), cache, T_max, n_batch);
}

// The batched form of build_step_graph: every utterance advances by one token per run, each with
// its own position, cache row and masks, so utterances of different length can share the graph.
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const DecoderView& dec, const MoonshineKvCache& cache,
                                          int max_n_kv, int T_max, int n_batch, bool flash) {
  BatchedStepGraph g;
  if (ctx == nullptr || max_n_kv < 1 || T_max < 1 || n_batch < 1) return g;
  if (!flash) {
    log(TRANSCRIBE_LOG_ERROR, "%s step(batched): requires flash path", dec.tag);
    return g;
  }
  if (!has_cache(cache) || cache.cross_mask == nullptr || T_max != cache.n_cross || max_n_kv > cache.n_ctx ||
      n_batch != cache.n_batch) {
    return g;
  }
  const int D = dec.d_model, H = dec.n_heads, n = n_batch;
  const HeadWidths& w = dec.widths;
  g.max_n_kv = max_n_kv;
  g.n = n;
  g.token_ids = input(ctx, GGML_TYPE_I32, {n}, "step.token_ids");
  g.pos_ids = input(ctx, GGML_TYPE_I32, {n}, "step.pos_ids");
  // One row index for each utterance, counted from the start of that utterance's own rows.
  g.kv_idx = input(ctx, GGML_TYPE_I64, {1, n}, "step.kv_idx");
  g.self_mask = input(ctx, GGML_TYPE_F16, {max_n_kv, 1, 1, n}, "step.self_mask");
  // Taken from the cache instead of being made as an input, so it is filled once for the cache and
  // not again for each step graph.
  g.cross_mask = cache.cross_mask;
  g.graph = ggml_new_graph_custom(ctx, kBatchedStepNodes, false);
  if (g.graph == nullptr) return BatchedStepGraph{};
  ggml_tensor* x = ggml_get_rows(ctx, dec.token_embd, g.token_ids);  // [D, n]
  const size_t es = ggml_element_size(cache.kv_self_k);
  for (size_t l = 0; l < dec.blocks->size(); ++l) {
    const DecoderBlock& b = (*dec.blocks)[l];
    const int layer = static_cast<int>(l);
    ggml_tensor* h = layer_norm(ctx, x, b.norm_self_w, nullptr);
    // The last axis counts utterances here, not time, so pos_ids gives each utterance the position
    // of its single token.
    ggml_tensor* q = rope(ctx, linear(ctx, h, b.self_q_w, nullptr), g.pos_ids, H, w, dec.rope_theta);
    ggml_tensor* k = rope(ctx, linear(ctx, h, b.self_k_w, nullptr), g.pos_ids, H, w, dec.rope_theta);
    // A layer holds n blocks of n_ctx rows. With n 4, n_ctx 10 and D 8, layer 1 starts at element
    // 320, and utterance 2 lies another 160 further on.
    const size_t offset = l * n * cache.n_ctx * D * es;
    const struct {
      ggml_tensor* src;
      ggml_tensor* cache;
    } parts[] = {{k, cache.kv_self_k}, {linear(ctx, h, b.self_v_w, nullptr), cache.kv_self_v}};
    for (const auto& p : parts) {
      ggml_tensor* rows = ggml_view_3d(ctx, p.cache, D, cache.n_ctx, n, D * es,
                                       static_cast<size_t>(D) * cache.n_ctx * es, offset);
      // The reshape makes one row of D values for each utterance, to match the one index each has
      // in kv_idx.
      ggml_build_forward_expand(g.graph, ggml_set_rows(ctx, rows, ggml_reshape_3d(ctx, p.src, D, 1, n), g.kv_idx));
    }
    ggml_tensor* K = cache_view(ctx, cache.kv_self_k, D, w, cache.n_ctx, max_n_kv, n, layer);
    ggml_tensor* V = cache_view(ctx, cache.kv_self_v, D, w, cache.n_ctx, max_n_kv, n, layer);
    ggml_tensor* a = attention(ctx, heads(ctx, q, true), K, V, g.self_mask, true, w);
    x = ggml_add(ctx, x, linear(ctx, ggml_reshape_2d(ctx, a, D, n), b.self_out_w, nullptr));
    ggml_tensor* c = layer_norm(ctx, x, b.norm_cross_w, nullptr);
    ggml_tensor* cq = heads(ctx, ggml_reshape_3d(ctx, linear(ctx, c, b.cross_q_w, nullptr), w.head_dim, H, n), true);
    // All T_max rows are viewed for every utterance, so unlike the single form this attention
    // depends on cross_mask to leave out the padding.
    ggml_tensor* CK = cache_view(ctx, cache.kv_cross_k, D, w, T_max, T_max, n, layer);
    ggml_tensor* CV = cache_view(ctx, cache.kv_cross_v, D, w, T_max, T_max, n, layer);
    ggml_tensor* co = attention(ctx, cq, CK, CV, g.cross_mask, true, w);
    x = ggml_add(ctx, x, linear(ctx, ggml_reshape_2d(ctx, co, D, n), b.cross_out_w, nullptr));
    x = ggml_add(ctx, x, gated_ffn(ctx, layer_norm(ctx, x, b.norm_ffn_w, nullptr), b));
  }
  // The logits have one row for each utterance, so the argmax gives n token ids, in batch order.
  g.argmax = named_output(ggml_argmax(ctx, head_logits(ctx, dec, x, nullptr)), "step.argmax");
  ggml_build_forward_expand(g.graph, g.argmax);
  return g;
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const MoonshineTensors& t, const MoonshineHParams& hp,
                                          const MoonshineKvCache& cache, int max_n_kv, int T_max, int n_batch,
                                          bool flash) {
  return build_step_graph_batched(ctx, decoder_view(t, hp), cache, max_n_kv, T_max, n_batch, flash);
}

}  // namespace transcribe::moonshine
