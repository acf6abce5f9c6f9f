#pragma once
// The Canary-Qwen runs: one utterance (log-mel features, the encoder with its projection, the chat
// prompt with the audio rows spliced in, one prefill and greedy steps on a fixed step graph), and
// a batch of them through one prefill graph and one shared step loop when the decoder has flash
// attention.
#include "transcribe.h"

struct transcribe_session;

namespace transcribe::canary_qwen {

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params);

}  // namespace transcribe::canary_qwen
