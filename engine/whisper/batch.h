#pragma once
// The Whisper batch: utterances of at most one window decoded together in lock step (on GPU
// backends with the decoder's flash attention), one batched one-token step per position for all of
// them, temperature tier by temperature tier; everything else one utterance at a time through the
// single run. Results stay in input order.
#include "core/session.h"
#include "transcribe.h"

namespace transcribe::whisper {

transcribe_status whisper_run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                                    int n_utterances, const transcribe_run_params& params);

// Positions per utterance of the batched cache: the smallest power of two from 256 up that holds
// the prompt and 256 tokens after it, at most the decoder's positions.
int batch_kv_cap(int prompt_len, int n_text_ctx);
// The step graph's first window: 64, or the largest power of two up to a smaller cap.
int batch_first_window(int cap);
// The window that shows position p: `window` doubled until it passes p or reaches the cap.
int grown_window(int window, int p, int cap);

}  // namespace transcribe::whisper
