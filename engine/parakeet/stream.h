#pragma once
// Cache-aware streaming of chunked Parakeet models: audio is fed piece by piece, and each time a
// whole chunk of new mel frames (plus the analysis look-ahead) is there, the chunk encoder encodes
// it after its caches and the RNN-T stream decoder extends the transcript.
#include "core/session.h"
#include "parakeet/model.h"

namespace transcribe::parakeet {

// The left and right contexts of a stream: the model's, or the menu entry the "PKST" extension asks for.
transcribe_status resolve_att_context(const ParakeetModel& model, const transcribe_stream_params& stream,
                                      int32_t& left, int32_t& right);
// Whether the model can stream at all: chunked attention with usable contexts, an RNN-T head and
// features that do not depend on how the audio was cut into pieces.
bool can_stream(const ParakeetHParams& hp);

transcribe_status stream_prepare(transcribe_session* session, const transcribe_run_params& run,
                                 const transcribe_stream_params& stream);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params& run,
                               const transcribe_stream_params& stream);
transcribe_status stream_feed(transcribe_session* session, const float* samples, int n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);

// The session's tokens and texts from its decoded tokens.
void rebuild_stream_result(ParakeetSession& session, const ParakeetModel& model);

}  // namespace transcribe::parakeet
