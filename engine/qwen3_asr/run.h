#pragma once
// The Qwen3-ASR runs: one utterance (features, encoder, prompt with the audio rows spliced in,
// prefill and greedy steps against the cache), and a batch of them through one encoder graph, one
// prefill graph and one shared step loop when the decoder has flash attention.
#include "transcribe.h"

struct transcribe_session;

namespace transcribe::qwen3_asr {

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params);

}  // namespace transcribe::qwen3_asr
