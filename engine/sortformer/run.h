#pragma once
// The Sortformer run: a whole buffer diarized chunk by chunk into speaker segments, and the turning
// of per-frame probabilities into segments that the Parakeet multi-talker mode shares.
#include "core/session.h"
#include "transcribe.h"

namespace transcribe::sortformer {

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);

// Appends to the session's speaker segments, speaker by speaker (numbered from 1) and in time
// within a speaker, one segment per run of frames whose probability is above `threshold`.
// probs: n_frames rows of n_speakers.
void speaker_segments_from_probs(transcribe_session& session, const float* probs, int n_frames, int n_speakers,
                                 double frame_ms, float threshold);

}  // namespace transcribe::sortformer
