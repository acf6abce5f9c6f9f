#pragma once
// The Qwen3-ASR language-model half: the chat prompt around the audio rows, the forced-language
// hint, the prefill graph that splices the audio embeddings into the token embeddings, the
// one-token step graph, their batched forms, and the parsing of the generated text. The layers are
// the shared causal-LM blocks; the output matrix is the token embedding.
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/causal_lm.h"
#include "core/session.h"
#include "ggml.h"
#include "qwen3_asr/hparams.h"
#include "qwen3_asr/weights.h"

namespace transcribe {
class Tokenizer;
}

namespace transcribe::qwen3_asr {

// The first audio row of every prompt: the nine tokens before it.
inline constexpr int32_t kPromptPrefix = 9;

// The publisher's name of a language code, or null; and the code of a name, or null.
const char* language_name(const std::string& code);
const char* language_code(const std::string& name);

// "language " + the language's name, encoded, then <asr_text>. A null or empty code gives no
// tokens and 0; an unknown code 10; a tokenizer that cannot encode or lacks <asr_text> 4.
int language_hint_tokens(const Tokenizer& tokenizer, const char* code, std::vector<int32_t>& out);

// The chat prompt with T_enc audio placeholders and the hint (or none) after the assistant's turn;
// `audio_positions` gets 9 .. 8 + T_enc.
void build_prompt(const HParams& hp, const ChatTokens& chat, int T_enc, const std::vector<int32_t>* hint,
                  std::vector<int32_t>& tokens, std::vector<int64_t>& audio_positions);

// Decoder layer il's weights in the shared blocks' terms, and the blocks' settings.
causal_lm::LayerWeights layer_weights(const DecoderBlock& b);
causal_lm::HParams block_params(const HParams& hp);

// The shared decoder over these blocks with these settings: the head is the token embedding.
causal_lm::Stack tied_stack(ggml_tensor* token_embd, ggml_tensor* output_norm, const std::vector<DecoderBlock>& blocks,
                            const causal_lm::HParams& params);

// The shared decoder over this family's weights: the head is the token embedding.
causal_lm::Stack stack(const Tensors& t, const HParams& hp);

using PrefillGraph = causal_lm::PrefillGraph;
using StepGraph = causal_lm::StepGraph;

PrefillGraph build_prefill_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const causal_lm::KvCache& cache,
                                 int T_prompt, int T_enc, int prefix, int suffix, bool flash, bool last_only,
                                 int slot = 0, int n_slots = 1);
StepGraph build_step_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const causal_lm::KvCache& cache,
                           int n_kv, bool flash);

// The step graph's key window: the smallest power of two of at least 1024 and T_prompt + 256,
// capped at the cache.
int step_window(int T_prompt, int cache_n_ctx);

// The transcript after the first "<asr_text>" (the whole text without one) and, unless the
// language was forced, the code of the name after "language " before the marker.
void parse_output(const std::string& raw, bool forced, std::string& transcript, std::string& language);

// The result of the generated ids (a trailing end-of-text removed): the text, the raw text, the
// detected language and one segment over the audio's n_samples.
RunResult finish_utterance(const Tokenizer& tokenizer, const HParams& hp, std::vector<int32_t> ids, int n_samples,
                           bool forced);

}  // namespace transcribe::qwen3_asr
