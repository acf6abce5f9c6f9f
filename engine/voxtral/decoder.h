#pragma once
// The Voxtral language-model half: the instruction prompt around the audio tokens (transcription,
// with an optional language, or translation into a named language), and the decoder graphs over
// the shared causal-LM blocks with the untied output matrix: the single-shot prefill that splices
// the audio embeddings into the token embeddings, one prefill chunk, the step, and their batched
// forms.
#include <cstdint>
#include <string>
#include <vector>

#include "blocks/causal_lm.h"
#include "ggml.h"
#include "transcribe.h"
#include "voxtral/hparams.h"
#include "voxtral/weights.h"

namespace transcribe {
class Tokenizer;
}

namespace transcribe::voxtral {

// The first audio slot of every prompt: after bos, [INST] and [BEGIN_AUDIO].
inline constexpr int32_t kAudioStart = 3;

// The prefill graph's flags: flash attention in bits 0-7, the last row only through the final
// layer and the head in bits 8-15.
inline constexpr int kFlashFlag = 0xFF;
inline constexpr int kLastRowOnly = 0x100;

// The name a translation instruction uses for a target language code: English for none, "" or
// "en", the seven other names the model knows, any other code unchanged.
std::string language_name(const char* code);

// The prompt for N audio tokens and the run's task: 0 or the tokenizer's status (logged as
// "voxtral: failed to encode instruction text" or "voxtral: failed to encode \"lang:..\"").
int build_prompt(const Tokenizer& tokenizer, const HParams& hp, const ControlTokens& c, int N,
                 const transcribe_run_params& params, std::vector<int32_t>& out);

// The shared decoder over this family's weights.
causal_lm::Stack stack(const Tensors& t, const HParams& hp);

using PrefillGraph = causal_lm::PrefillGraph;
using StepGraph = causal_lm::StepGraph;
using BatchedPrefillGraph = causal_lm::BatchedPrefillGraph;
using BatchedStepGraph = causal_lm::BatchedStepGraph;

struct PrefillChunkGraph {
  ggml_tensor* input_ids = nullptr;  // "dec.chunk.input_ids" I32 [T_chunk], when any are text
  ggml_tensor* enc_out = nullptr;    // "dec.chunk.enc_out" F32 [hidden_size, n_audio], when there are any
  ggml_tensor* positions = nullptr;  // "dec.chunk.positions" I32 [T_chunk]
  ggml_tensor* kv_idx = nullptr;     // "dec.chunk.kv_idx" I64 [T_chunk]
  ggml_tensor* attn_mask = nullptr;  // "dec.chunk.attn_mask" F16 [max_n_kv, T_chunk]
  ggml_tensor* logits = nullptr;     // "dec.logits_raw" F32 [vocab_size], the last chunk only
  ggml_cgraph* graph = nullptr;
};

// A prompt of T_prompt = prefix + T_enc + suffix tokens from position 0, the T_enc audio columns in
// place of the placeholders after the prefix.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                 const causal_lm::KvCache& cache, int T_prompt, int T_enc, int prefix, int suffix,
                                 int flags);
// T_chunk = prefix + n_audio + suffix prompt positions written at their rows, attending over the
// first max_n_kv cache positions; the logits of its last row when is_last.
PrefillChunkGraph build_prefill_chunk_graph(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                            const causal_lm::KvCache& cache, int T_chunk, int max_n_kv, int prefix,
                                            int n_audio, int suffix, bool use_flash, bool is_last);
StepGraph build_step_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const causal_lm::KvCache& cache,
                           int max_n_kv, bool use_flash);
BatchedPrefillGraph build_prefill_graph_batched(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                                const causal_lm::KvCache& cache, int T_max, int max_audio_tokens,
                                                int n_batch, bool use_flash);
BatchedStepGraph build_step_graph_batched(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                          const causal_lm::KvCache& cache, int max_n_kv, int n_batch, bool use_flash);

}  // namespace transcribe::voxtral
