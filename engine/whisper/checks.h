#pragma once
// The measures a Whisper run judges each decoded window by (no-speech probability, average
// log-probability, compression ratio of the token ids) and the per-stage timing trace.
#include <array>
#include <cstdint>
#include <vector>

namespace transcribe::whisper {

// zlib's compression ratio of the ids, each stored in the bytes a vocabulary id needs; 0 for an
// empty list or a failed compression.
float compression_ratio(const std::vector<int32_t>& tokens, int vocab);

// Probability of the id just below no_timestamps_token_id in the unsuppressed start row; 0 when
// that id is not usable or nothing is finite.
float no_speech_probability(const float* start_row, int vocab, int32_t no_timestamps_token_id);

// sum / count as float; -inf for a count below 1.
float average_logprob(double sum, int count);

// Accumulated microseconds and counts of each timed stage of a run.
enum PerfStage : int {
  kPerfEncBuild, kPerfEncAlloc, kPerfEncCompute, kPerfEncTget,
  kPerfCrossBuild, kPerfCrossAlloc, kPerfCrossCompute,
  kPerfPromptBuild, kPerfPromptAlloc, kPerfPromptCompute, kPerfPromptTget, kPerfPromptCpu,
  kPerfStepBuild, kPerfStepAlloc, kPerfStepCompute, kPerfStepTget, kPerfStepCpu,
  kPerfPromptSuppress, kPerfPromptTs, kPerfPromptSample, kPerfPromptLogprob,
  kPerfStepSuppress, kPerfStepTs, kPerfStepSample, kPerfStepLogprob,
  kPerfStages
};

struct PerfCounters {
  std::array<int64_t, kPerfStages> us{};
  std::array<int32_t, kPerfStages> count{};
  int32_t windows = 0;

  void add(PerfStage stage, int64_t elapsed_us) {
    us[stage] += elapsed_us;
    count[stage] += 1;
  }
  void clear() { *this = PerfCounters{}; }
};

// Logs the trace at debug level when TRANSCRIBE_PERF_DEBUG asks for it.
void print_timing_trace(const PerfCounters& perf);

}  // namespace transcribe::whisper
