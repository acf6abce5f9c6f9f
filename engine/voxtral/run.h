#pragma once
// The Voxtral runs: one utterance (30-second windows of log-mel features through the encoder and
// projector one window at a time, the instruction prompt with the audio tokens spliced in, a prefill
// in one graph or in chunks, greedy steps until end-of-sequence or the generation budget), and a
// batch of them through one encoder graph, one prefill graph and one shared step loop when both
// attention paths are flash and every prompt fits one prefill chunk.
#include <cstdint>
#include <vector>

#include "transcribe.h"

struct transcribe_session;

namespace transcribe::voxtral {

struct VoxtralModel;
struct VoxtralSession;

transcribe_status run(transcribe_session* session, const float* samples, int n_samples,
                      const transcribe_run_params& params);
transcribe_status run_batch(transcribe_session* session, const float* const* samples, const int* n_samples,
                            int n_utterances, const transcribe_run_params& params);

// The prompt through the decoder into the session's cache (cleared and large enough already), its
// n_audio audio slots taking the session's audio embeddings: in one graph when it fits the prefill
// chunk, else chunk by chunk. `logits` gets the last position's. 0, 4 or 7.
transcribe_status prefill(VoxtralSession& s, const VoxtralModel& m, const std::vector<int32_t>& prompt, int n_audio,
                          std::vector<float>& logits);
// The same in chunks of at most `chunk` tokens, each attending over the cache written so far.
transcribe_status prefill_chunked(VoxtralSession& s, const VoxtralModel& m, const std::vector<int32_t>& prompt,
                                  int n_audio, int chunk, std::vector<float>& logits);

}  // namespace transcribe::voxtral
