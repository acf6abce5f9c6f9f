#pragma once
// The Moonshine runs: one utterance (encoder, cross projection, greedy decoding from the start token
// to the end-of-stream token or the position cap) and a batch of them (the decoder batched on GPU
// backends).
#include <cstddef>
#include <cstdint>

#include "moonshine/model.h"
#include "transcribe.h"

struct transcribe_session;

namespace transcribe::moonshine {

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params);

// Frees the session's graph context and makes a new one of `bytes` without data; false when that
// fails.
bool reset_compute_context(MoonshineSession& session, size_t bytes);
// One token through a freshly built decoder graph at position n_past: `next` gets the token it
// predicts (from the arg-max, or from the log-probabilities on the first step, which dumps the
// decoder's intermediates); a later step with a dump label dumps its raw logits. Both cache
// counters become n_past + 1. 0, 4 or 7.
transcribe_status decode_token(MoonshineSession& session, const MoonshineModel& model, int n_past, int32_t token,
                               bool first, const char* dump_label, int32_t& next);

}  // namespace transcribe::moonshine
