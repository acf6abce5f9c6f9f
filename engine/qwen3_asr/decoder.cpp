/*
 * Prepares the token prompt and the decoder graphs for speech recognition, and turns generated ids
 * back into a transcript. A language hint from language_hint_tokens goes to the end of
 * build_prompt's tokens; the prefill graph covers that prompt with its audio rows, and the step
 * graph continues from the same kind of cache. finish_utterance decodes the ids and lets
 * parse_output split them. Hint and parser share the marker, the prefix and the language table, so
 * a change to one of these affects both directions.
 */
#include "qwen3_asr/decoder.h"

#include <cstring>

#include "core/log.h"
#include "text/tokenizer.h"

namespace transcribe::qwen3_asr {
namespace {

constexpr const char* kMarker = "<asr_text>";
constexpr const char* kLanguagePrefix = "language ";

// Read in both directions with exact, case-sensitive matches: "en" is found, "EN" and "en-US" are
// not. The names become prompt text, so their spelling matters.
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

// For "de" the result is the encoding of "language German" followed by the marker's id. `out` is
// empty after an error, and also after a 0 that means no hint was asked for.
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
  // Looked up as one id, because encoding the marker as ordinary text could split it into several
  // tokens.
  const int marker = tokenizer.find_token(kMarker);
  if (marker < 0) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr: tokenizer vocab missing <asr_text> special token");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // A failed encode may have written some ids already; clearing them keeps half a hint out of the
  // prompt.
  if (int s = tokenizer.encode(std::string(kLanguagePrefix) + name, out)) {
    out.clear();
    return s;
  }
  out.push_back(marker);
  return 0;
}

// The length is 9 + T_enc + 6 plus the hint: T_enc = 3 without a hint gives 18 tokens and audio
// positions 9, 10 and 11.
void build_prompt(const HParams& hp, const ChatTokens& c, int T_enc, const std::vector<int32_t>* hint,
                  std::vector<int32_t>& tokens, std::vector<int64_t>& audio_positions) {
  // This list must stay as long as kPromptPrefix; the system turn in it is empty.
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

// The fields are filled by position, so this order has to follow the declaration of
// causal_lm::LayerWeights.
causal_lm::LayerWeights layer_weights(const DecoderBlock& b) {
  return causal_lm::LayerWeights{b.norm_attn, b.norm_ffn, b.q, b.k, b.v, b.o, b.q_norm, b.k_norm, b.gate_up, b.down,
                                 nullptr};
}

causal_lm::HParams block_params(const HParams& hp) {
  return causal_lm::HParams{hp.dec_n_heads, hp.dec_n_kv_heads, hp.dec_head_dim, hp.max_position_embeddings,
                            hp.rms_norm_eps, hp.rope_theta};
}

causal_lm::Stack tied_stack(ggml_tensor* token_embd, ggml_tensor* output_norm, const std::vector<DecoderBlock>& blocks,
                            const causal_lm::HParams& params) {
  causal_lm::Stack s{token_embd, output_norm, token_embd, {}, params};
  for (const DecoderBlock& b : blocks) s.layers.push_back(layer_weights(b));
  return s;
}

causal_lm::Stack stack(const Tensors& t, const HParams& hp) {
  return tied_stack(t.token_embd, t.output_norm, t.dec_blocks, block_params(hp));
}

PrefillGraph build_prefill_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const causal_lm::KvCache& cache,
                                 int T_prompt, int T_enc, int prefix, int suffix, bool flash, bool last_only, int slot,
                                 int n_slots) {
  PrefillGraph g;
  if (ctx == nullptr || T_prompt <= 0 || T_enc <= 0) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: invalid arg (T_prompt=%d, T_enc=%d)", T_prompt, T_enc);
    return g;
  }
  // The three parts must cover the prompt exactly, for example 9 + 100 + 6 = 115. Adding in 64
  // bits keeps an overflowed sum from matching by accident.
  if (prefix < 0 || suffix < 0 || int64_t{prefix} + T_enc + suffix != T_prompt) {
    log(TRANSCRIBE_LOG_ERROR, "qwen3_asr decoder: prefix_len(%d) + T_enc(%d) + suffix_len(%d) != T_prompt(%d)", prefix,
        T_enc, suffix, T_prompt);
    return g;
  }
  return causal_lm::build_prefill(ctx, stack(t, hp), cache, T_prompt, T_enc, prefix, suffix, flash, last_only, false,
                                  slot, n_slots, "qwen3_asr");
}

StepGraph build_step_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const causal_lm::KvCache& cache,
                           int n_kv, bool flash) {
  return causal_lm::build_step(ctx, stack(t, hp), cache, n_kv, flash, "qwen3_asr");
}

// Reserves room for the whole generation up front: a prompt of 900 needs 1156 positions and gets a
// window of 2048 if the cache is that large.
int step_window(int T_prompt, int cache_n_ctx) { return causal_lm::step_window(T_prompt + kMaxNewTokens, cache_n_ctx); }

void parse_output(const std::string& raw, bool forced, std::string& transcript, std::string& language) {
  language.clear();
  const size_t a = raw.find(kMarker);
  if (a == std::string::npos) {
    transcript = raw;
    return;
  }
  if (!forced) {
    const size_t l = raw.find(kLanguagePrefix);
    // A prefix behind the marker belongs to the transcript and is ignored. In "language
    // English<asr_text>Hi", l = 0 and a = 16, so the name has 16 - 0 - 9 = 7 characters.
    if (l != std::string::npos && l < a) {
      std::string name = raw.substr(l + std::strlen(kLanguagePrefix), a - l - std::strlen(kLanguagePrefix));
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
      // An unlisted name leaves the language empty; the transcript is still extracted.
      if (const char* code = language_code(name)) language = code;
    }
  }
  transcript = raw.substr(a + std::strlen(kMarker));
}

// `ids` is a copy, so dropping the end token does not change the caller's list.
RunResult finish_utterance(const Tokenizer& tokenizer, const HParams& hp, std::vector<int32_t> ids, int n_samples,
                           bool forced) {
  if (!ids.empty() && ids.back() == hp.eos_id) ids.pop_back();
  RunResult r;
  r.raw_text = tokenizer.decode(ids.data(), static_cast<int>(ids.size()));
  parse_output(r.raw_text, forced, r.text, r.detected_language);
  SegmentEntry seg;
  seg.text = r.text;
  // Widened before multiplying: 2,880,000 samples times 1000 exceeds 32 bits, and at 16 kHz they
  // give 180000 ms. A sample rate of zero gives an end of 0.
  seg.t1_ms = hp.sample_rate > 0 ? int64_t{n_samples} * 1000 / hp.sample_rate : 0;
  r.segments.push_back(std::move(seg));
  r.timestamp_kind = TRANSCRIBE_TIMESTAMPS_NONE;
  r.result_valid = true;
  return r;
}

}  // namespace transcribe::qwen3_asr
