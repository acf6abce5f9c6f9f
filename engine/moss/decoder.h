#pragma once
// The MOSS language-model half: the prompt (the file's prefix tokens, the audio placeholders with
// decimal time markers between them, the suffix tokens), the audio rows put in the placeholders'
// place, and the decoder graphs: the whole prompt at once, one chunk of it, one step, and the
// batched prefill and step. The layers are the shared causal-LM blocks; the output matrix is the
// token embedding.
#include <cstdint>
#include <vector>

#include "blocks/causal_lm.h"
#include "ggml.h"
#include "moss/hparams.h"
#include "moss/weights.h"

namespace transcribe::moss {

// Appends n placeholders (audio_token_id) to the span and each one's index in the span to
// `positions`.
void append_audio_tokens(const HParams& hp, std::vector<int32_t>& span, std::vector<int32_t>& positions, int64_t n);
// T_enc placeholders with the time markers: after every time_marker_every_seconds seconds of
// audio tokens the seconds' decimal digits (digit tokens, no placeholders).
void build_audio_span(const HParams& hp, int T_enc, std::vector<int32_t>& span, std::vector<int32_t>& positions);
// Prefix, span, suffix; `audio_positions` are the placeholders' indices in the prompt.
void build_prompt(const HParams& hp, int T_enc, std::vector<int32_t>& prompt, std::vector<int32_t>& audio_positions);
// audio_dense (T_prompt rows of dec_hidden) holds embedding row i at row audio_positions[i], zeros
// elsewhere; keep_mask (T_prompt) is 0 there and 1 elsewhere.
void scatter_audio(int dec_hidden, int T_prompt, const std::vector<float>& embeddings,
                   const std::vector<int32_t>& audio_positions, std::vector<float>& audio_dense,
                   std::vector<float>& keep_mask);

// Decoder layer il's weights in the shared blocks' terms and the whole model, its head the token
// embedding.
causal_lm::LayerWeights layer_weights(const DecoderBlock& b);
causal_lm::Stack stack(const Tensors& t, const HParams& hp);

struct PrefillGraph {
  ggml_tensor* input_ids = nullptr;    // "dec.input_ids" I32 [T]
  ggml_tensor* audio_dense = nullptr;  // "dec.audio_dense" F32 [dec_hidden, T]
  ggml_tensor* keep_mask = nullptr;    // "dec.keep_mask" F32 [1, T]
  ggml_tensor* positions = nullptr;    // "dec.positions" I32 [T]
  ggml_tensor* attn_mask = nullptr;    // "dec.attn_mask" F16 [T, T]
  ggml_tensor* logits = nullptr;       // "dec.logits_raw" F32 [vocab], the last position
  ggml_tensor *token_emb = nullptr, *audio_injected = nullptr, *block_first = nullptr, *block_last = nullptr;
  ggml_tensor* out_before_head = nullptr;
  ggml_cgraph* graph = nullptr;
  int32_t T_prompt = 0;
};

struct ChunkGraph {
  ggml_tensor* input_ids = nullptr;    // "dec.chunk.input_ids" I32 [T_chunk]
  ggml_tensor* audio_dense = nullptr;  // "dec.chunk.audio_dense" F32 [dec_hidden, T_chunk]
  ggml_tensor* keep_mask = nullptr;    // "dec.chunk.keep_mask" F32 [1, T_chunk]
  ggml_tensor* positions = nullptr;    // "dec.chunk.positions" I32 [T_chunk]
  ggml_tensor* kv_idx = nullptr;       // "dec.chunk.kv_idx" I64 [T_chunk]
  ggml_tensor* attn_mask = nullptr;    // "dec.chunk.attn_mask" F16 [max_n_kv, T_chunk]
  ggml_tensor* logits = nullptr;       // "dec.logits_raw" F32 [vocab], last chunk only
  ggml_cgraph* graph = nullptr;
  int32_t T_chunk = 0, max_n_kv = 0;
};

using StepGraph = causal_lm::StepGraph;
using PrefillBatchGraph = causal_lm::BatchedPrefillGraph;
using StepBatchGraph = causal_lm::BatchedStepGraph;

// Each builder that refuses its arguments logs why and returns a record without a graph.
PrefillGraph build_prefill_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const causal_lm::KvCache& cache,
                                 int T_prompt, bool decoder_use_flash, bool last_only);
ChunkGraph build_chunk_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const causal_lm::KvCache& cache,
                             int T_chunk, int max_n_kv, bool decoder_use_flash, bool is_last);
StepGraph build_step_graph(ggml_context* ctx, const Tensors& t, const HParams& hp, const causal_lm::KvCache& cache,
                           int max_n_kv, bool decoder_use_flash);
PrefillBatchGraph build_prefill_graph_batched(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                              const causal_lm::KvCache& cache, int T, int T_enc_max, int B,
                                              bool decoder_use_flash);
StepBatchGraph build_step_graph_batched(ggml_context* ctx, const Tensors& t, const HParams& hp,
                                        const causal_lm::KvCache& cache, int n_kv, int B, bool decoder_use_flash);

}  // namespace transcribe::moss
