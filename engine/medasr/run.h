#pragma once
// MedASR runs: the shared front end's features, one graph up to the CTC logits, and the greedy
// collapse on the host, for one utterance or a batch of them.
#include <cstdint>
#include <vector>

#include "core/session.h"
#include "medasr/model.h"

namespace transcribe::medasr {

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params);
// Greedy CTC over frames x V logits: each frame's first maximum (0 with V < 2); a blank resets the
// previous choice, any other choice is emitted with its frame when it differs from the previous one
// and is not hidden, and becomes the previous choice either way.
void ctc_greedy(const float* logits, int v, int frames, int blank, const std::vector<bool>& hidden,
                std::vector<int32_t>& ids, std::vector<int32_t>& frame_index);

}  // namespace transcribe::medasr
