#include "qwen3_asr/decoder.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "runtime/dump.h"
#include "text/tokenizer.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr int kPrefillNodes = 16384;
constexpr const char* kMarker = "<asr_text>";
constexpr const char* kLanguagePrefix = "language ";

const struct {
  const char* code;
  const char* name;
} kLanguages[] = {{"zh", "Chinese"},    {"en", "English"},  {"yue", "Cantonese"}, {"ar", "Arabic"},
                  {"de", "German"},     {"fr", "French"},   {"es", "Spanish"},    {"pt", "Portuguese"},
                  {"id", "Indonesian"}, {"it", "Italian"},  {"ko", "Korean"},     {"ru", "Russian"},
                  {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"}, {"tr", "Turkish"},
                  {"hi", "Hindi"},      {"ms", "Malay"},    {"nl", "Dutch"},      {"sv", "Swedish"},
                  {"da", "Danish"},     {"fi", "Finnish"},  {"pl", "Polish"},     {"cs", "Czech"},
                  {"fil", "Filipino"},  {"fa", "Persian"},  {"el", "Greek"},      {"ro", "Romanian"},
                  {"hu", "Hungarian"},  {"mk", "Macedonian"}};

bool cache_ready(const causal_lm::KvCache& c) { return c.k != nullptr && c.v != nullptr; }

}  // namespace

const char* language_name(const std::string& code) {
  for (const auto& l : kLanguages) {
    if (code == l.code) return l.name;
  }
  return nullptr;
}

const char* language_code(const std::string& name) {
  for (const auto& l : kLanguages) {
    if (name == l.name) return l.code;
  }
  return nullptr;
}

int language_hint_tokens(const Tokenizer& tokenizer, const char* code, std::vector<int32_t>& out) {
  out.clear();
  if (code == nullptr || code[0] == '\0') return 0;
  const char* name = language_name(code);
  if (name == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
    return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
  }
  if (tokenizer.merges.empty()) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: tokenizer missing encoder (merges unavailable); cannot render language hint");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const int marker = tokenizer.find_token(kMarker);
  if (marker < 0) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (int s = tokenizer.encode(std::string(kLanguagePrefix) + name, out)) {
    out.clear();
    return s;
  }
  out.push_back(marker);
  return 0;
}

void build_prompt(const HParams& hp, const ChatTokens& c, int T_enc, const std::vector<int32_t>* hint,
                  std::vector<int32_t>& tokens, std::vector<int64_t>& audio_positions) {
  tokens = {c.im_start, c.system, c.newline, c.im_end, c.newline, c.im_start, c.user, c.newline,
            hp.audio_start_token_id};
  audio_positions.clear();
  for (int i = 0; i < T_enc; ++i) {
    audio_positions.push_back(static_cast<int64_t>(tokens.size()));
    tokens.push_back(hp.audio_token_id);
  }
  tokens.insert(tokens.end(), {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline});
  if (hint != nullptr) tokens.insert(tokens.end(), hint->begin(), hint->end());
}

causal_lm::LayerWeights layer_weights(const DecoderBlock& b) {
  return causal_lm::LayerWeights{b.norm_attn, b.norm_ffn, b.q, b.k, b.v, b.o, b.q_norm, b.k_norm, b.gate_up, b.down,
                                 nullptr};
}

causal_lm::HParams block_params(const HParams& hp) {
  return causal_lm::HParams{hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.max_position_embeddings,
                            hp.rms_norm_eps, hp.rope_theta};
}

causal_lm::TiedDecoder tied_decoder(const Tensors& t, const HParams& hp) {
  causal_lm::TiedDecoder d{block_params(hp), t.token_embd, t.output_norm, {}};
  for (const DecoderBlock& b : t.dec_blocks) d.layers.push_back(layer_weights(b));
  return d;
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const causal_lm::KvCache& cache,
                                 int T_prompt, int T_enc, int prefix, int suffix, bool flash, bool last_only, int slot,
                                 int n_slots) {
  PrefillGraph g;
  if (ctx == nullptr || T_prompt <= 0 || T_enc <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_enc);
    return g;
  }
  if (prefix < 0 || suffix < 0 || int64_t{prefix} + T_enc + suffix != T_prompt) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)", prefix,
        T_enc, suffix, T_prompt);
    return g;
  }
  if (!cache_ready(cache)) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: kv_cache not initialized");
    return g;
  }
  if (T_prompt > cache.n_ctx) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: T_prompt=%d exceeds kv_cache.n_ctx=%d", T_prompt, cache.n_ctx);
    return g;
  }
  g.T_prompt = T_prompt;
  g.T_enc = T_enc;
  g.prefix = prefix;
  g.suffix = suffix;
  const int64_t H = hp.dec_hidden;
  g.input_ids = causal_lm::input(ctx, GGML_TYPE_I32, {T_prompt}, "dec.input_ids");
  g.enc_out = causal_lm::input(ctx, GGML_TYPE_F32, {H, T_enc}, "dec.enc_out");
  g.positions = causal_lm::input(ctx, GGML_TYPE_I32, {T_prompt}, "dec.positions");
  g.attn_mask = causal_lm::input(ctx, GGML_TYPE_F16, {T_prompt, T_prompt}, "dec.attn_mask");
  g.graph = ggml_new_graph_custom(ctx, kPrefillNodes, false);
  if (g.graph == nullptr) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: ggml_new_graph_custom failed");
    return g;
  }
  ggml_tensor* e = ggml_get_rows(ctx, t.token_embd, g.input_ids);
  g.token_emb = mark(e, "dec.token_emb");
  // The placeholders' own embeddings are never used: the encoder rows take their place.
  ggml_tensor* x = g.enc_out;
  if (prefix > 0) x = ggml_concat(ctx, ggml_view_2d(ctx, e, H, prefix, e->nb[1], 0), x, 1);
  if (suffix > 0) {
    const size_t offset = static_cast<size_t>(prefix + T_enc) * e->nb[1];
    x = ggml_concat(ctx, x, ggml_view_2d(ctx, e, H, suffix, e->nb[1], offset), 1);
  }
  g.audio_injected = mark(x, "dec.audio_injected");
  const causal_lm::TiedDecoder d = tied_decoder(t, hp);
  char name[64];
  for (int il = 0; il < hp.dec_n_layers; ++il) {
    const bool last = il == hp.dec_n_layers - 1;
    x = causal_lm::block_prefill(ctx, g.graph, x, d.layers[static_cast<size_t>(il)], d.hp, cache, il, T_prompt,
                                 g.attn_mask, g.positions, flash, last_only && last, slot, n_slots);
    if (il == 0) g.block_first = mark(x, "dec.block.0.out");
    if (last && il > 0) {
      std::snprintf(name, sizeof name, "dec.block.%d.out", il);
      g.block_last = mark(x, name);
    }
  }
  ggml_tensor* z = causal_lm::tied_head(ctx, d, x, &g.out_before_head);
  if (z->ne[1] > 1) z = ggml_view_2d(ctx, z, z->ne[0], 1, z->nb[1], static_cast<size_t>(z->ne[1] - 1) * z->nb[1]);
  g.logits = mark(ggml_reshape_1d(ctx, ggml_cont(ctx, z), z->ne[0]), "dec.logits_raw");
  ggml_set_output(g.logits);
  ggml_build_forward_expand(g.graph, g.logits);
  for (ggml_tensor* p : {g.token_emb, g.audio_injected, g.block_first, g.block_last, g.out_before_head}) {
    if (p != nullptr) ggml_build_forward_expand(g.graph, p);
  }
  return g;
}

causal_lm::StepGraph build_step_graph(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                      const causal_lm::KvCache& cache, int n_kv, bool flash) {
  if (ctx == nullptr || n_kv <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: invalid arg (max_n_kv=%d)", n_kv);
    return {};
  }
  if (!cache_ready(cache)) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: kv_cache not initialized");
    return {};
  }
  if (n_kv > cache.n_ctx) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step: max_n_kv=%d exceeds kv_cache.n_ctx=%d", n_kv, cache.n_ctx);
    return {};
  }
  return causal_lm::build_step_graph(ctx, tied_decoder(t, hp), cache, n_kv, flash, "qwen3_asr step");
}

causal_lm::BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                                           const causal_lm::KvCache& cache, int T_max, int B,
                                                           bool flash) {
  if (ctx == nullptr || T_max <= 0 || B <= 0 || !cache_ready(cache) || T_max > cache.n_ctx || cache.n_batch != B) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr prefill(batched): invalid arg (T_max=%d, n_batch=%d)", T_max, B);
    return {};
  }
  return causal_lm::build_prefill_graph_batched(ctx, tied_decoder(t, hp), cache, T_max, B, flash,
                                                "qwen3_asr prefill(batched)");
}

causal_lm::BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                                     const causal_lm::KvCache& cache, int n_kv, int B, bool flash) {
  if (ctx == nullptr || n_kv <= 0 || B <= 0 || !cache_ready(cache) || n_kv > cache.n_ctx || cache.n_batch != B) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr step(batched): invalid arg (max_n_kv=%d, n_batch=%d)", n_kv, B);
    return {};
  }
  return causal_lm::build_step_graph_batched(ctx, tied_decoder(t, hp), cache, n_kv, B, flash,
                                             "qwen3_asr step(batched)");
}

int step_window(int T_prompt, int cache_n_ctx) {
  return causal_lm::step_window(T_prompt + kMaxNewTokens, cache_n_ctx);
}

void parse_output(const std::string& raw, bool forced, std::string& transcript, std::string& language) {
  language.clear();
  const size_t a = raw.find(kMarker);
  if (a == std::string::npos) {
    transcript = raw;
    return;
  }
  if (!forced) {
    const size_t l = raw.find(kLanguagePrefix);
    if (l != std::string::npos && l < a) {
      std::string name = raw.substr(l + std::strlen(kLanguagePrefix), a - l - std::strlen(kLanguagePrefix));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
      if (const char* code = language_code(name)) language = code;
    }
  }
  transcript = raw.substr(a + std::strlen(kMarker));
}

RunResult finish_utterance(const Tokenizer& tokenizer, const HParams& hp, std::vector<int32_t> ids, int n_samples,
                           bool forced) {
  if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
  RunResult r;
  r.raw_text = tokenizer.decode(ids.data(), static_cast<int>(ids.size()));
  parse_output(r.raw_text, forced, r.text, r.detected_language);
  SegmentEntry seg;
  seg.text = r.text;
  seg.t1_ms = hp.sample_rate > 0 ? int64_t{n_samples} * 1000 / hp.sample_rate : 0;
  r.segments.push_back(std::move(seg));
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.result_valid = true;
  return r;
}

}  // namespace transcribe::qwen3_asr
