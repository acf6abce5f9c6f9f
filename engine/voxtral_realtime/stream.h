#pragma once
// Realtime Voxtral streaming: the audio so far turned into text pass by pass. Each pass recomputes
// the log-mel features from four frames before the last consumed one, runs the convolution stem on
// the new frames with its carried caches and the sliding-window encoder over them against a
// rolling key/value cache, queues the audio embeddings, prefills the decoder once the prompt's
// embeddings exist and then steps it one position per queued embedding. The decoder cache is
// indexed modulo its capacity and attends over the decoder window, so a stream of any length runs
// in bounded memory.
#include "transcribe.h"

struct transcribe_session;

namespace transcribe::voxtral_realtime {

struct Model;
struct Session;

// Rows of the encoder cache at least; it holds the encoder window and one chunk besides.
inline constexpr int kEncoderCacheRows = 1536;
// Encoder frames per chunk graph at most.
inline constexpr int kEncoderChunkFrames = 512;

transcribe_status stream_prepare(transcribe_session* session, const transcribe_run_params& run,
                                 const transcribe_stream_params& stream);
transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params& run,
                               const transcribe_stream_params& stream);
transcribe_status stream_feed(transcribe_session* session, const float* samples, int n_samples,
                              transcribe_stream_update* update);
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* update);
void stream_reset(transcribe_session* session);

// One pass over the audio received so far; `changed` tells whether the text changed. 0, 1, 4, 7
// or 13.
transcribe_status stream_process(Session& s, const Model& m, bool flush, bool& changed);

}  // namespace transcribe::voxtral_realtime
