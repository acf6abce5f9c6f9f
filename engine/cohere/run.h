#pragma once
// The Cohere ASR runs: one utterance, and a batch of them (the decoder batched on GPU backends).
#include "transcribe.h"

struct transcribe_session;

namespace transcribe::cohere {

inline constexpr int kMaxNewTokens = 512;

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params);

}  // namespace transcribe::cohere
