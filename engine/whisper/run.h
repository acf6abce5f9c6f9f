#pragma once
// The Whisper run: log-mel of the whole input, 30 s windows through the encoder and the cross
// projection, a decoder prompt of previous text, language and task, decoding with temperature
// fallback, segments and seeking, and the result texts.
#include <cstdint>

#include "core/session.h"
#include "whisper/model.h"

namespace transcribe::whisper {

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);

// One window of nb_max_frames mel frames (frame-major) through the encoder into the session's
// encoder output: 0, 7 when a buffer cannot be allocated, 8 when the graph cannot be built or
// computed.
transcribe_status encode_window(WhisperSession& session, const WhisperModel& model, const float* mel, int n_mels,
                                int n_frames, bool first_window, int& n_enc_frames);

}  // namespace transcribe::whisper
