/*
 * Scores decoded token ids and logits for the checks a window has to pass, and logs where a run's
 * time went. The measures are pure functions without shared state; input they can't score gives a
 * fixed fallback (0, or minus infinity for the average) instead of an error. The trace just reads
 * counters accumulated by the decoding code and stays silent unless an environment variable turns
 * it on.
 */
#include "whisper/checks.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include <zlib.h>

#include "core/log.h"
#include "runtime/env.h"

namespace transcribe::whisper {

float compression_ratio(const std::vector<int32_t>& tokens, int vocab) {
  if (tokens.empty()) return 0.0f;
  // Bytes needed to write vocab in base 256: 51865 gives 15.66 / 8 = 1.96, floored to 1, plus 1 =
  // 2. With fewer bytes, different ids could be stored alike and look like repetition.
  const size_t L = vocab < 2 ? 1 : static_cast<size_t>(std::floor(std::log2(static_cast<double>(vocab)) / 8.0)) + 1;
  std::vector<unsigned char> raw(tokens.size() * L);
  for (size_t i = 0; i < tokens.size(); ++i) {
    const auto v = static_cast<uint32_t>(tokens[i]);
    // Low byte first whatever the host's byte order, so zlib sees the same bytes on each platform.
    for (size_t b = 0; b < L; ++b) raw[i * L + b] = static_cast<unsigned char>((v >> (8 * b)) & 0xFF);
  }
  // The worst case for this input; compress then overwrites packed_size with the bytes really
  // used, which is what the ratio divides by.
  uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<unsigned char> packed(packed_size);
  if (compress(packed.data(), &packed_size, raw.data(), static_cast<uLong>(raw.size())) != Z_OK || packed_size == 0) {
    return 0.0f;
  }
  return static_cast<float>(static_cast<double>(raw.size()) / static_cast<double>(packed_size));
}

float no_speech_probability(const float* row, int vocab, int32_t no_timestamps_token_id) {
  // The id read below is one less than this one, so 1..vocab here keeps the index in 0..vocab-1.
  if (!(no_timestamps_token_id > 0 && no_timestamps_token_id <= vocab)) return 0.0f;
  float m = -std::numeric_limits<float>::infinity();
  for (int i = 0; i < vocab; ++i) {
    if (std::isfinite(row[i]) && row[i] > m) m = row[i];
  }
  if (!std::isfinite(m)) return 0.0f;
  double S = 0.0;
  for (int i = 0; i < vocab; ++i) {
    // Subtracting the maximum makes the largest exponent 0, so exp can't overflow and S is at
    // least 1. Finite logits 2 and 1 give S = 1 + 0.368, and the id with logit 1 gets 0.368 /
    // 1.368 = 0.27.
    if (std::isfinite(row[i])) S += std::exp(static_cast<double>(row[i]) - m);
  }
  const float l = row[no_timestamps_token_id - 1];
  if (!std::isfinite(l) || !(S > 0.0)) return 0.0f;
  return static_cast<float>(std::exp(static_cast<double>(l) - m) / S);
}

float average_logprob(double sum, int count) {
  if (count < 1) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(sum / count);
}

void print_timing_trace(const PerfCounters& p) {
  if (!env_flag("TRANSCRIBE_PERF_DEBUG")) return;
  const std::string value = env_string("TRANSCRIBE_PERF_DEBUG").value_or("");
  auto ms = [&p](PerfStage s) { return static_cast<double>(p.us[s]) / 1000.0; };
  // Mean microseconds per recorded lap; a stage that never ran prints 0 instead of dividing by
  // zero.
  auto avg = [&p](PerfStage s) { return p.count[s] < 1 ? 0.0 : static_cast<double>(p.us[s]) / p.count[s]; };
  log(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", p.windows,
      p.count[kPerfEncCompute], p.count[kPerfCrossCompute], p.count[kPerfPromptCompute], p.count[kPerfStepCompute]);
  log(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
      ms(kPerfEncBuild) + ms(kPerfEncAlloc) + ms(kPerfEncCompute) + ms(kPerfEncTget), ms(kPerfEncBuild),
      ms(kPerfEncAlloc), ms(kPerfEncCompute), ms(kPerfEncTget));
  log(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
      ms(kPerfCrossBuild) + ms(kPerfCrossAlloc) + ms(kPerfCrossCompute), ms(kPerfCrossBuild), ms(kPerfCrossAlloc),
      ms(kPerfCrossCompute));
  log(TRANSCRIBE_LOG_DEBUG,
      "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
      ms(kPerfPromptBuild) + ms(kPerfPromptAlloc) + ms(kPerfPromptCompute) + ms(kPerfPromptTget) + ms(kPerfPromptCpu),
      ms(kPerfPromptBuild), ms(kPerfPromptAlloc), ms(kPerfPromptCompute), ms(kPerfPromptTget), ms(kPerfPromptCpu));
  log(TRANSCRIBE_LOG_DEBUG,
      "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
      ms(kPerfStepBuild) + ms(kPerfStepAlloc) + ms(kPerfStepCompute) + ms(kPerfStepTget) + ms(kPerfStepCpu),
      ms(kPerfStepBuild), ms(kPerfStepAlloc), ms(kPerfStepCompute), ms(kPerfStepTget), ms(kPerfStepCpu));
  log(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
      avg(kPerfStepBuild), avg(kPerfStepAlloc), avg(kPerfStepCompute), avg(kPerfStepTget), avg(kPerfStepCpu));
  // The remaining lines split up time already inside the cpu figures above, so they are not part
  // of the totals. A value containing "cpu" or "all" anywhere prints them.
  if (value.find("cpu") == std::string::npos && value.find("all") == std::string::npos) return;
  log(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
      ms(kPerfPromptSuppress), ms(kPerfPromptTs), ms(kPerfPromptSample), ms(kPerfPromptLogprob));
  log(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
      ms(kPerfStepSuppress), ms(kPerfStepTs), ms(kPerfStepSample), ms(kPerfStepLogprob));
  log(TRANSCRIBE_LOG_DEBUG, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
      avg(kPerfStepSuppress), avg(kPerfStepTs), avg(kPerfStepSample), avg(kPerfStepLogprob));
}

}  // namespace transcribe::whisper
