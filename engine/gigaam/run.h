#pragma once
// GigaAM runs: features, the encoder graph, host decoding of the head and the session's result, for
// one utterance or a batch of them.
#include "core/session.h"
#include "gigaam/model.h"

namespace transcribe::gigaam {

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params);
// Decodes T rows of D encoder floats of utterance `index` (-1 for a single run) and writes the
// session's result: 0, or the decoder's status with nothing written.
transcribe_status decode(GigaamSession& session, const GigaamModel& model, const float* enc, int t, int d, int index);
// 1.0 for the first (frames - 1) / 2 + 1 (stage 1) or (frames - 1) / 4 + 1 (stage 2) entries of
// each utterance's row of the stage mask, 0.0 after.
void upload_stage_mask(ggml_tensor* mask, const std::vector<int>& mel_frames, int stage);

}  // namespace transcribe::gigaam
