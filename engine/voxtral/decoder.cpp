/*
 * Assembles the prompt ids for a run and wires the decoder graphs over the shared causal_lm
 * blocks. build_prompt reserves a run of audio placeholders, and the single and chunked prefill
 * builders are told where that run lies by prefix, audio and suffix counts. Each graph builder
 * turns the loaded tensors into a causal_lm::Stack; the chunked prefill creates its own inputs and
 * layer loop, while the others hand over to a causal_lm builder. Graphs are only described here,
 * not computed.
 */
#include "voxtral/decoder.h"

#include <cstring>

#include "core/log.h"
#include "runtime/dump.h"
#include "text/tokenizer.h"

namespace transcribe::voxtral {
namespace {

// Node capacity of the chunk graph. A ggml graph does not grow, so this must cover every layer's
// operations.
constexpr int kPrefillNodes = 16384;
constexpr const char* kTag = "voxtral";

const struct {
  const char* code;
  const char* name;
} kLanguageNames[] = {{"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
                      {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"}};

ggml_tensor* input(ggml_context* ctx, ggml_type type, int64_t a, int64_t b, const char* name) {
  // A b of 0 asks for a one-dimensional tensor, which is how the id, position and row inputs below
  // are made.
  return named_input(b > 0 ? ggml_new_tensor_2d(ctx, type, a, b) : ggml_new_tensor_1d(ctx, type, a), name);
}

causal_lm::LayerWeights layer_weights(const DecoderBlock& b) {
  // Filled by position, so the order must follow LayerWeights. The null slots are weights this
  // family does not supply.
  return causal_lm::LayerWeights{b.norm_attn, b.norm_ffn, b.q,       b.k,    b.v,    b.o,
                                 nullptr,     nullptr,    b.gate_up, b.down, nullptr};
}

}  // namespace

std::string language_name(const char* code) {
  if (code == nullptr || code[0] == '\0') return "English";
  // The match is exact and case-sensitive. An unlisted code such as "ja" falls through and yields
  // "Translate this to ja."
  for (const auto& l : kLanguageNames) {
    if (std::strcmp(code, l.code) == 0) return l.name;
  }
  return code;
}

int build_prompt(const Tokenizer& tokenizer, const HParams& hp, const ControlTokens& c, int N,
                 const transcribe_run_params& params, std::vector<int32_t>& out) {
  // Replaces whatever out held. These three ids put the first audio slot at index 3, which
  // kAudioStart repeats, so the two must change together. For N = 2, plain transcription in "en"
  // gives bos, inst, begin_audio, two audio ids, inst_end, the ids of "lang:en", transcribe.
  out = {c.bos, c.inst, c.begin_audio};
  out.insert(out.end(), static_cast<size_t>(N), hp.audio_token_id);
  std::vector<int32_t> words;
  // Translation puts its text before inst_end and adds no transcribe token; params.language plays
  // no part in it.
  if (params.task == 1) {
    // On failure out already holds the start of the prompt, so it is usable only when the status
    // is 0.
    if (int s = tokenizer.encode("Translate this to " + language_name(params.target_language) + ".", words)) {
      log(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode instruction text");
      return s;
    }
    out.insert(out.end(), words.begin(), words.end());
    out.push_back(c.inst_end);
    return 0;
  }
  out.push_back(c.inst_end);
  // Without a language, the transcribe token directly follows inst_end.
  if (params.language != nullptr && params.language[0] != '\0') {
    const std::string text = std::string("lang:") + params.language;
    if (int s = tokenizer.encode(text, words)) {
      log(TRANSCRIBE_LOG_ERROR, "voxtral: failed to encode \"%s\"", text.c_str());
      return s;
    }
    out.insert(out.end(), words.begin(), words.end());
  }
  out.push_back(c.transcribe);
  return 0;
}

causal_lm::Stack stack(const Tensors& t, const HParams& hp) {
  causal_lm::Stack s{t.token_embd,
                     t.output_norm,
                     t.output,
                     {},
                     causal_lm::HParams{hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.max_position_embeddings,
                                        hp.rms_norm_eps, hp.rope_theta}};
  // Layer order matters: a layer's index here also selects its place in the cache when the chunk
  // graph is built.
  for (const DecoderBlock& b : t.dec_blocks) s.layers.push_back(layer_weights(b));
  return s;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                 const causal_lm::KvCache& cache, int T_prompt, int T_enc, int prefix, int suffix,
                                 int flags) {
  if (ctx == nullptr || T_prompt <= 0 || T_enc <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_enc);
    return PrefillGraph{};
  }
  // The sum is taken in 64 bits so that large counts cannot overflow into a false match. For
  // example, 3 + 375 + 2 must equal a T_prompt of 380.
  if (prefix < 0 || suffix < 0 || int64_t{prefix} + T_enc + suffix != T_prompt) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: prefix(%d)+T_enc(%d)+suffix(%d) != T_prompt(%d)", prefix, T_enc, suffix,
        T_prompt);
    return PrefillGraph{};
  }
  // The flags word is split into two booleans here: 0x101 turns on both flash attention and the
  // last-row-only path.
  return causal_lm::build_prefill(ctx, stack(t, hp), cache, T_prompt, T_enc, prefix, suffix, (flags & kFlashFlag) != 0,
                                  (flags & kLastRowOnly) != 0, true, 0, 1, kTag);
}

PrefillChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                            const causal_lm::KvCache& cache, int T_chunk, int max_n_kv, int prefix,
                                            int n_audio, int suffix, bool use_flash, bool is_last) {
  PrefillChunkGraph g;
  // Each mask row spans max_n_kv cache positions, so that span must at least hold the chunk
  // itself.
  if (ctx == nullptr || T_chunk <= 0 || max_n_kv < T_chunk) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: invalid chunk (T_chunk=%d max_n_kv=%d)", T_chunk, max_n_kv);
    return g;
  }
  if (prefix < 0 || n_audio < 0 || suffix < 0 || int64_t{prefix} + n_audio + suffix != T_chunk) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: chunk segments %d+%d+%d != T_chunk(%d)", prefix, n_audio, suffix,
        T_chunk);
    return g;
  }
  if (!cache_ready(cache)) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: kv_cache not initialized");
    return g;
  }
  if (max_n_kv > cache.n_ctx) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: max_n_kv=%d exceeds kv_cache.n_ctx=%d", max_n_kv, cache.n_ctx);
    return g;
  }
  const int64_t H = hp.dec_hidden;
  // The three segments sum to a positive T_chunk, so at least one of input_ids and enc_out exists.
  // A chunk of audio only leaves input_ids null and one of text only leaves enc_out null; test for
  // null before filling them. When present, input_ids covers all T_chunk positions, audio slots
  // included.
  if (prefix + suffix >= 1) g.input_ids = input(ctx, GGML_TYPE_I32, T_chunk, 0, "dec.chunk.input_ids");
  if (n_audio >= 1) g.enc_out = input(ctx, GGML_TYPE_F32, H, n_audio, "dec.chunk.enc_out");
  g.positions = input(ctx, GGML_TYPE_I32, T_chunk, 0, "dec.chunk.positions");
  g.kv_idx = input(ctx, GGML_TYPE_I64, T_chunk, 0, "dec.chunk.kv_idx");
  g.attn_mask = input(ctx, GGML_TYPE_F16, max_n_kv, T_chunk, "dec.chunk.attn_mask");
  g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "voxtral decoder: ggml_new_graph_custom failed");
    // Returns a fresh struct instead of g, so no inputs are handed back without a graph.
    return PrefillChunkGraph{};
  }
  const causal_lm::Stack s = stack(t, hp);
  ggml_tensor* e = g.input_ids != nullptr ? ggml_get_rows(ctx, t.token_embd, g.input_ids) : nullptr;
  ggml_tensor* x = causal_lm::splice_audio(ctx, e, g.enc_out, prefix, n_audio, suffix);
  // Each layer takes the previous layer's output; il tells the block which cache layer it belongs
  // to.
  for (size_t il = 0; il < s.layers.size(); ++il) {
    x = causal_lm::block_chunk(ctx, g.graph, x, s.layers[il], s.hp, cache, static_cast<int>(il), T_chunk, max_n_kv,
                               g.attn_mask, g.positions, g.kv_idx, use_flash);
  }
  // Logits are needed only after the whole prompt. Earlier chunks skip the final norm and the
  // output matrix and serve to fill the cache.
  if (is_last) {
    g.logits = mark(causal_lm::last_logits(ctx, s, causal_lm::final_norm(ctx, s, x)), "dec.logits_raw");
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
  } else {
    // With no logits to act as the root, the last layer's output pulls the layers into the graph.
    ggml_build_forward_expand(g.graph, x);
  }
  return g;
}

StepGraph build_step_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const causal_lm::KvCache& cache,
                           int max_n_kv, bool use_flash) {
  // The Stack is a temporary, but graph nodes point at the weight and cache tensors, which must
  // therefore outlive the graph.
  return causal_lm::build_step(ctx, stack(t, hp), cache, max_n_kv, use_flash, kTag);
}

BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                                const causal_lm::KvCache& cache, int T_max, int max_audio_tokens,
                                                int n_batch, bool use_flash) {
  return causal_lm::build_prefill_batched(ctx, stack(t, hp), cache, T_max, max_audio_tokens, n_batch, use_flash, kTag);
}

BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                          const causal_lm::KvCache& cache, int max_n_kv, int n_batch, bool use_flash) {
  return causal_lm::build_step_batched(ctx, stack(t, hp), cache, max_n_kv, n_batch, use_flash, kTag);
}

}  // namespace transcribe::voxtral
