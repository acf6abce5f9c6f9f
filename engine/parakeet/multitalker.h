#pragma once
// The multi-talker mode of a Parakeet file that embeds a Sortformer diarizer: the buffer is
// diarized, each speaker who talks at all is transcribed with that speaker singled out (speaker
// kernels fed the diarizer's activity, or the other frames masked), as a cache-aware stream over
// chunks or as one offline pass, and the transcripts are merged into segments that carry the
// diarizer's speaker numbers.
#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"
#include "parakeet/model.h"
#include "transcribe.h"

namespace transcribe::parakeet {

enum MultitalkerMode : uint8_t { kMasking = 0, kSpeakerKernels = 1 };

// One transcribed speaker: its diarizer index and its result records.
struct SpeakerResult {
  int32_t speaker = 0;
  std::vector<TokenEntry> tokens;
  std::vector<WordEntry> words;
  std::vector<SegmentEntry> segments;
  std::string text, raw_text;
};

// The time spent in each stage of the per-speaker passes.
struct StageTimes {
  int64_t frontend_us = 0, encode_us = 0, decode_us = 0;
};

transcribe_status multitalker_run(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                                  int n_samples, const transcribe_run_params& params);

// The streaming per-speaker path: probs holds n_frames rows of n_speakers diarizer probabilities,
// `active` the speakers to transcribe, ascending.
transcribe_status multitalker_stream(ParakeetSession& session, const ParakeetModel& model, const float* samples,
                                     int n_samples, const transcribe_run_params& params, const float* probs,
                                     int n_frames, int n_speakers, const std::vector<int32_t>& active,
                                     MultitalkerMode mode, std::vector<SpeakerResult>& results, StageTimes& times);

// The session's result from the speakers' results: segments by start time (ties in speaker order),
// each with its words and tokens, and speaker = diarizer index + 1.
void merge_speaker_results(ParakeetSession& session, std::vector<SpeakerResult>& results);

// Whether the model can transcribe a speaker as a cache-aware stream: an RNN-T head and chunked
// attention with contexts the stream caches can hold.
bool streams_per_speaker(const ParakeetHParams& hp);

}  // namespace transcribe::parakeet
