#pragma once
// The Canary run: features, the encoder, the cross-attention cache, the prompt and greedy decoding
// on the per-token path (CPU-like backends) or the fixed-shape step graph (GPU backends); and the
// batched run of several utterances under one prompt.
#include <chrono>
#include <cstdint>
#include <vector>

#include "canary/model.h"

namespace transcribe::canary {

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params);

// startoftranscript, source, task, target, PNC; empty when a token it needs is undefined.
std::vector<int32_t> build_prompt_canary(const CanaryHParams& hp, int32_t source, int32_t target, const char* task,
                                         bool pnc);
// ["▁"], startofcontext, startoftranscript, "<|emo:undefined|>", source, target, PNC, noitn,
// notimestamp, nodiarize; empty when a token it needs is undefined.
std::vector<int32_t> build_prompt_canary2(const CanaryModel& model, const CanaryHParams& hp, int32_t source,
                                          int32_t target, bool pnc);
// The decoder context of the session's cache: the session's n_ctx below max_position (else
// max_position), raised to hold a prompt of `prompt_len` and one token.
int32_t decoder_context(const CanaryHParams& hp, int32_t session_n_ctx, int32_t prompt_len);
// The text, raw text and single segment of the output tokens, and decode_us.
void finish_result(CanarySession& session, std::chrono::steady_clock::time_point decode_start,
                   const std::vector<int32_t>& tokens, const CanaryModel& model, const transcribe_run_params& params);

}  // namespace transcribe::canary
