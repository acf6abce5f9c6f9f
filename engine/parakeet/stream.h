#pragma once
// Streaming of chunked Parakeet models, fed piece by piece. Cache-aware (chunked_limited): each time
// a whole chunk of new mel frames (plus the analysis look-ahead) is there, the chunk encoder encodes
// it after its caches. Buffered (chunked_limited_with_rc): each time a chunk and its look-ahead are
// there, the window [left context | chunk | look-ahead] is encoded whole. Either way the RNN-T
// stream decoder extends the transcript.
#include "core/session.h"
#include "parakeet/model.h"

namespace transcribe::parakeet {

// The left and right contexts of a stream: the model's, or the menu entry the "PKST" extension asks for.
transcribe_status resolve_att_context(const ParakeetModel& model, const transcribe_stream_params& stream,
                                      int32_t& left, int32_t& right);
// The window of a buffered stream in encoder frames: the largest of each menu, or the entries the
// "PKBS" extension asks for in milliseconds.
transcribe_status resolve_buffered_window(const ParakeetModel& model, const transcribe_stream_params& stream,
                                          int32_t& left, int32_t& chunk, int32_t& right);
// The cache-aware chunk schedule in mel frames for right context `right`: the first chunk's frames
// (all new), a later chunk's new frames and its window (the pre-encode cache before them), and the
// stem frames a later chunk drops.
struct ChunkSchedule {
  int32_t first_new = 0, later_new = 0, later_input = 0, later_drop = 0;
};
ChunkSchedule chunk_schedule(const ParakeetHParams& hp, int32_t right);

// Whether the model can stream at all: an RNN-T head, and chunked attention with usable contexts
// and features that do not depend on how the audio was cut into pieces, or a buffered window menu
// with a chunk.
bool can_stream(const ParakeetHParams& hp);

// Encodes one buffered window that takes `a` more samples of the stream (the final one with `e`
// zero samples of look-ahead after the audio) and decodes its chunk's frames. 0 or a status (logged).
int buffered_window_step(ParakeetSession& session, const ParakeetModel& model, int64_t a, bool final, int64_t e);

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
