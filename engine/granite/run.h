#pragma once
// The Granite Speech runs: one utterance (stacked features, encoder, projector, the prompt with the
// audio rows spliced in, prefill and greedy steps against the cache), and a batch of them sharing
// one prefill graph and one step loop when the decoder has flash attention.
#include <cstdint>
#include <vector>

#include "transcribe.h"

struct transcribe_session;

namespace transcribe::granite {

struct GraniteModel;

// The ids before and after the audio rows for this run's request; 1 or the tokenizer's status.
transcribe_status build_prompt_tokens(const GraniteModel& model, const transcribe_run_params* params,
                                      std::vector<int32_t>& prefix, std::vector<int32_t>& suffix);

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params);

}  // namespace transcribe::granite
