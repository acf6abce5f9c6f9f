#pragma once
// The Granite Speech NAR run: stacked features, the encoder with its CTC heads, the pooled BPE
// tokens, the block projector, one decoder pass over the audio rows and the slot-expanded tokens,
// and the collapse of its argmax into the transcript.
#include "transcribe.h"

struct transcribe_session;

namespace transcribe::granite_nar {

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);

}  // namespace transcribe::granite_nar
