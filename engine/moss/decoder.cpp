/*
 * Turns a count of audio tokens into a prompt, puts the audio embeddings in the placeholders'
 * rows, and builds the ggml graphs that run the decoder over the result. build_prompt fixes the
 * token ids and the placeholder positions; scatter_audio uses these positions to lay out the dense
 * audio rows and the mask that the prefill and chunk graphs take as inputs. The graph builders
 * share one view of the weights, made by stack, and one key-value cache owned by the caller. They
 * only describe the computation: allocating the graph, filling its inputs and running it are left
 * to the caller.
 */
#include "moss/decoder.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "runtime/dump.h"

namespace transcribe::moss {
namespace {

// Node capacity of both the whole-prompt graph and the chunk graph. A ggml graph does not grow, so
// the blocks of the deepest accepted model must fit in it together with the head.
constexpr int kPrefillNodes = 16384;
constexpr const char* kTag = "moss";

// The logits of the last column of normed states, named "dec.logits_raw".
ggml_tensor* logits_of(ggml_context* ctx, const causal_lm::Stack& d, ggml_tensor* normed) {
  // Only the last position predicts the next token, so the head is not applied to the other
  // columns.
  ggml_tensor* logits = mark(causal_lm::last_logits(ctx, d, normed), "dec.logits_raw");
  // The output flag keeps the scheduler from reusing this tensor's memory for later nodes, so the
  // logits can still be read after the compute.
  ggml_set_output(logits);
  return logits;
}

// Whole float-to-integer conversion of a non-negative value, saturated.
int64_t whole(float v) { return v >= 9.0e18f ? INT64_MAX : static_cast<int64_t>(v); }

}  // namespace

// The index is taken before the push, so it is the slot the placeholder is about to fill. Because
// it comes from the span's size and not from a counter of its own, it stays right when marker
// digits stand between two calls. An n of zero or less appends nothing.
void append_audio_tokens(const HParams& hp, std::vector<int32_t>& span, std::vector<int32_t>& positions, int64_t n) {
  for (int64_t i = 0; i < n; ++i) {
    positions.push_back(static_cast<int32_t>(span.size()));
    span.push_back(hp.audio_token_id);
  }
}

void build_audio_span(const HParams& hp, int T_enc, std::vector<int32_t>& span, std::vector<int32_t>& positions) {
  span.clear();
  positions.clear();
  const int64_t E = hp.time_marker_every_seconds;
  const float tps = hp.audio_tokens_per_second;
  // Without usable markers the span is plain placeholders. A T_enc of zero or less leaves both
  // vectors empty.
  if (T_enc <= 0 || !hp.enable_time_marker || E <= 0) {
    append_audio_tokens(hp, span, positions, std::max(T_enc, 0));
    return;
  }
  // The load refuses a rate that is not finite and positive; the products are kept in 64 bits so
  // that no rate and spacing overflow them.
  const float per_marker = tps * static_cast<float>(E);
  // Below one token per marker the interval would be cut to 0, and the loop would write digits
  // with no audio between them. The negated comparison also takes this branch for NaN.
  if (!(per_marker >= 1.0f)) {
    append_audio_tokens(hp, span, positions, T_enc);
    return;
  }
  // The fraction is dropped once here, so the markers are evenly spaced in tokens and may fall
  // slightly ahead of the true second.
  const int64_t interval = whole(per_marker);
  const int64_t total_seconds = whole(static_cast<float>(T_enc) / tps);
  if (E > total_seconds) {
    append_audio_tokens(hp, span, positions, T_enc);
    return;
  }
  int64_t emitted = 0;
  for (int64_t d = E; d <= total_seconds; d += E) {
    // The target is the running total of placeholders due before marker d, not a step from the
    // last one. d is a multiple of E, so the division is exact.
    const int64_t target = (d / E) * interval;
    if (target - emitted >= 1) {
      append_audio_tokens(hp, span, positions, target - emitted);
      emitted = target;
    }
    // d is positive and has at most 19 digits, so the text and its terminator fit.
    char text[24];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(d));
    // The digits go into the span but not into positions, so no audio row replaces them. The load
    // has made sure that digit_tokens has exactly ten entries, which keeps the index in range.
    for (const char* c = text; *c != '\0'; ++c) span.push_back(hp.digit_tokens[static_cast<size_t>(*c - '0')]);
  }
  // The audio after the last marker. Together with the loop's runs it brings the placeholders to
  // T_enc, one for each embedding row.
  if (T_enc - emitted > 0) append_audio_tokens(hp, span, positions, T_enc - emitted);
}

void build_prompt(const HParams& hp, int T_enc, std::vector<int32_t>& prompt, std::vector<int32_t>& audio_positions) {
  std::vector<int32_t> span;
  build_audio_span(hp, T_enc, span, audio_positions);
  const auto prefix = static_cast<int32_t>(hp.prompt_prefix_tokens.size());
  // build_audio_span counts from the start of the span; adding the prefix length turns this into
  // prompt indices. With a prefix of 3 tokens, span index 0 becomes 3.
  for (int32_t& p : audio_positions) p += prefix;
  prompt = hp.prompt_prefix_tokens;
  prompt.insert(prompt.end(), span.begin(), span.end());
  prompt.insert(prompt.end(), hp.prompt_suffix_tokens.begin(), hp.prompt_suffix_tokens.end());
}

// Each position must lie below T_prompt, and embeddings must hold a row of dec_hidden floats for
// each of them; the caller guarantees both. With dec_hidden = 2 and audio_positions = {3}, the
// first embedding row lands in floats 6 and 7 of audio_dense and keep_mask[3] becomes 0.
void scatter_audio(int dec_hidden, int T_prompt, const std::vector<float>& embeddings,
                   const std::vector<int32_t>& audio_positions, std::vector<float>& audio_dense,
                   std::vector<float>& keep_mask) {
  const auto H = static_cast<size_t>(dec_hidden);
  audio_dense.assign(static_cast<size_t>(T_prompt) * H, 0.0f);
  keep_mask.assign(static_cast<size_t>(T_prompt), 1.0f);
  for (size_t i = 0; i < audio_positions.size(); ++i) {
    const auto p = static_cast<size_t>(audio_positions[i]);
    std::copy_n(embeddings.begin() + static_cast<std::ptrdiff_t>(i * H), H, audio_dense.begin() + static_cast<std::ptrdiff_t>(p * H));
    keep_mask[p] = 0.0f;
  }
}

// The values are matched by place, so their order must follow the fields of
// causal_lm::LayerWeights. The gate and up projections come as one tensor, w_gate_up.
causal_lm::LayerWeights layer_weights(const DecoderBlock& b) {
  return causal_lm::LayerWeights{b.attn_norm, b.ffn_norm, b.wq,        b.wk,     b.wv,   b.wo,
                                 b.q_norm,    b.k_norm,   b.w_gate_up, b.w_down, nullptr};
}

// token_embd appears twice, as the input embedding and as the output matrix; the load refuses a
// file with untied embeddings. The layers keep the order of dec_blocks, so a layer's index here is
// also the index the builders hand to the cache.
causal_lm::Stack stack(const Tensors& t, const HParams& hp) {
  causal_lm::Stack d{t.token_embd,
                     t.output_norm,
                     t.token_embd,
                     {},
                     causal_lm::HParams{hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.max_position_embeddings,
                                        hp.rms_norm_eps, hp.rope_theta}};
  for (const DecoderBlock& b : t.dec_blocks) d.layers.push_back(layer_weights(b));
  return d;
}

// Test the returned graph pointer before use: after a failed ggml_new_graph_custom the input
// tensors are already set although there is no graph.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const causal_lm::KvCache& cache,
                                 int T_prompt, bool decoder_use_flash, bool last_only) {
  PrefillGraph g;
  if (ctx == nullptr || T_prompt <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "moss decoder: invalid T_prompt=%d", T_prompt);
    return g;
  }
  if (!causal_lm::cache_ready(cache)) {
    log(TRANSCRIBE_LOG_ERROR, "moss decoder: kv_cache not initialized");
    return g;
  }
  // The whole prompt goes into the cache in one pass, so the cache needs a cell for each of its
  // tokens.
  if (cache.n_ctx < T_prompt) {
    log(TRANSCRIBE_LOG_ERROR, "moss decoder: T_prompt=%d exceeds n_ctx=%d", T_prompt, cache.n_ctx);
    return g;
  }
  g.T_prompt = T_prompt;
  const int64_t H = hp.dec_hidden;
  g.input_ids = causal_lm::input(ctx, GGML_TYPE_I32, {T_prompt}, "dec.input_ids");
  g.audio_dense = causal_lm::input(ctx, GGML_TYPE_F32, {H, T_prompt}, "dec.audio_dense");
  g.keep_mask = causal_lm::input(ctx, GGML_TYPE_F32, {1, T_prompt}, "dec.keep_mask");
  g.positions = causal_lm::input(ctx, GGML_TYPE_I32, {T_prompt}, "dec.positions");
  g.attn_mask = causal_lm::input(ctx, GGML_TYPE_F16, {T_prompt, T_prompt}, "dec.attn_mask");
  g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "moss decoder: ggml_new_graph_custom failed");
    return g;
  }
  const causal_lm::Stack d = stack(t, hp);
  g.token_emb = mark(ggml_get_rows(ctx, d.token_embd, g.input_ids), "dec.token_emb");
  // keep_mask and audio_dense are expected as scatter_audio lays them out: mask 0 where an audio
  // row takes the placeholder's place, 1 where the token's embedding stays.
  ggml_tensor* x = g.audio_injected = mark(causal_lm::blend_audio(ctx, g.token_emb, g.keep_mask, g.audio_dense),
                                           "dec.audio_injected");
  char name[64];
  for (int il = 0; il < hp.dec_n_layers; ++il) {
    const bool last = il == hp.dec_n_layers - 1;
    // last_only is passed on for the final block alone. The earlier blocks get false, since the
    // block after them attends over the whole prompt.
    x = causal_lm::block_prefill(ctx, g.graph, x, d.layers[static_cast<size_t>(il)], d.hp, cache, il, T_prompt,
                                 g.attn_mask, g.positions, decoder_use_flash, last_only && last, 0, 1);
    if (il == 0) g.block_first = mark(x, "dec.block.0.out");
    // In a model with one layer this is also layer 0, so block_first and block_last are the same
    // tensor under the same name.
    if (last) {
      std::snprintf(name, sizeof name, "dec.block.%d.out", il);
      g.block_last = mark(x, name);
    }
  }
  g.out_before_head = mark(causal_lm::final_norm(ctx, d, x), "dec.out_before_head");
  g.logits = logits_of(ctx, d, g.out_before_head);
  ggml_build_forward_expand(g.graph, g.logits);
  // Nodes already in the graph are not added again. No null check is needed, because the load
  // refuses a model without decoder layers and both block pointers are therefore set.
  for (ggml_tensor* p : {g.token_emb, g.audio_injected, g.block_first, g.block_last, g.out_before_head}) {
    ggml_build_forward_expand(g.graph, p);
  }
  return g;
}

// max_n_kv is the number of cache cells the attention looks at, so it must hold at least this
// chunk and at most the cache. With max_n_kv = 8 and T_chunk = 3 the mask has 3 rows of 8 entries,
// and kv_idx has one cache index for each of the 3 tokens.
ChunkGraph build_chunk_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const causal_lm::KvCache& cache,
                             int T_chunk, int max_n_kv, bool decoder_use_flash, bool is_last) {
  ChunkGraph g;
  if (ctx == nullptr || T_chunk <= 0 || max_n_kv < T_chunk) {
    log(TRANSCRIBE_LOG_ERROR, "moss decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_chunk, max_n_kv);
    return g;
  }
  if (!causal_lm::cache_ready(cache)) {
    log(TRANSCRIBE_LOG_ERROR, "moss decoder: kv_cache not initialized");
    return g;
  }
  if (cache.n_ctx < max_n_kv) {
    log(TRANSCRIBE_LOG_ERROR, "moss decoder: max_n_kv=%d exceeds n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  g.T_chunk = T_chunk;
  g.max_n_kv = max_n_kv;
  const int64_t H = hp.dec_hidden;
  g.input_ids = causal_lm::input(ctx, GGML_TYPE_I32, {T_chunk}, "dec.chunk.input_ids");
  g.audio_dense = causal_lm::input(ctx, GGML_TYPE_F32, {H, T_chunk}, "dec.chunk.audio_dense");
  g.keep_mask = causal_lm::input(ctx, GGML_TYPE_F32, {1, T_chunk}, "dec.chunk.keep_mask");
  g.positions = causal_lm::input(ctx, GGML_TYPE_I32, {T_chunk}, "dec.chunk.positions");
  g.kv_idx = causal_lm::input(ctx, GGML_TYPE_I64, {T_chunk}, "dec.chunk.kv_idx");
  g.attn_mask = causal_lm::input(ctx, GGML_TYPE_F16, {max_n_kv, T_chunk}, "dec.chunk.attn_mask");
  g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "moss decoder: ggml_new_graph_custom failed");
    return g;
  }
  const causal_lm::Stack d = stack(t, hp);
  ggml_tensor* x =
      causal_lm::blend_audio(ctx, ggml_get_rows(ctx, d.token_embd, g.input_ids), g.keep_mask, g.audio_dense);
  for (int il = 0; il < hp.dec_n_layers; ++il) {
    x = causal_lm::block_chunk(ctx, g.graph, x, d.layers[static_cast<size_t>(il)], d.hp, cache, il, T_chunk, max_n_kv,
                               g.attn_mask, g.positions, g.kv_idx, decoder_use_flash);
  }
  // An earlier chunk only has to advance the cache, so it is built without norm and head. Its root
  // is then the last block's output and g.logits stays null.
  if (is_last) {
    g.logits = logits_of(ctx, d, causal_lm::final_norm(ctx, d, x));
    ggml_build_forward_expand(g.graph, g.logits);
  } else {
    ggml_build_forward_expand(g.graph, x);
  }
  return g;
}

// The step and the two batched builders add only the MOSS view of the weights; the argument checks
// and the graph itself belong to the shared causal-LM code.
StepGraph build_step_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const causal_lm::KvCache& cache,
                           int max_n_kv, bool decoder_use_flash) {
  return causal_lm::build_step(ctx, stack(t, hp), cache, max_n_kv, decoder_use_flash, kTag);
}

PrefillBatchGraph build_prefill_graph_batched(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                              const causal_lm::KvCache& cache, int T, int T_enc_max, int B,
                                              bool decoder_use_flash) {
  return causal_lm::build_prefill_batched(ctx, stack(t, hp), cache, T, T_enc_max, B, decoder_use_flash, kTag);
}

StepBatchGraph build_step_graph_batched(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                        const causal_lm::KvCache& cache, int n_kv, int B, bool decoder_use_flash) {
  return causal_lm::build_step_batched(ctx, stack(t, hp), cache, n_kv, B, decoder_use_flash, kTag);
}

}  // namespace transcribe::moss
