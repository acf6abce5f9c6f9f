#pragma once
// Decoding one Whisper window: attempts at falling temperatures, each a prompt pass and one-token
// steps, judged by the window's output checks. The logits come from a LogitsSource, which the run
// backs with the decoder graphs; the decoding rules never see where they come from.
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "transcribe.h"
#include "whisper/checks.h"

namespace transcribe::whisper {

class LogitsSource {
 public:
  virtual ~LogitsSource() = default;
  // Runs the prompt at positions 0..n-1. `last` receives the last row's logits; `start` (when not
  // null) the row `start_row`. A status.
  virtual int prompt(const std::vector<int32_t>& tokens, int start_row, std::vector<float>& last,
                     std::vector<float>* start) = 0;
  // The logits after `token` at position n_past. A status.
  virtual int step(int32_t token, int n_past, std::vector<float>& logits) = 0;
};

// What the decoding rules need to know about the model and the run.
struct DecodeConfig {
  int vocab = 0;
  int32_t eot = 0;
  int32_t no_timestamps_token_id = 0;
  int32_t ts_begin = 0;
  int n_text_ctx = 0;
  std::vector<int32_t> suppress;
  std::vector<int32_t> begin_suppress;
  bool want_ts = false;
  int32_t max_initial = -1;
  // A timestamp token at or above this one ends an attempt (the end of the audio); -1: none.
  int32_t ts_end = -1;
  int max_steps = 256;
  float logprob_threshold = -1.0f;
  float no_speech_threshold = 0.6f;
  float compression_ratio_threshold = 2.4f;
};

struct Attempt {
  std::vector<int32_t> tokens;       // appended tokens, timestamps included, no end of text
  std::vector<int32_t> text_tokens;  // the text tokens among them
  double logprob_sum = 0.0;
  int logprob_count = 0;
  bool ended_with_eot = false;
  float avg_logprob = 0.0f;
  float compression_ratio = 0.0f;
};

struct WindowResult {
  Attempt attempt;  // the accepted (or last) attempt
  float temperature = 0.0f;
  int32_t temperature_index = 0;
  float no_speech_prob = 0.0f;
  bool skipped = false;
};

// Hooks of the run around decoding: the caller's abort question and the stage counters.
struct DecodeHooks {
  std::function<bool()> abort;
  PerfCounters* perf = nullptr;
  std::vector<double>* scratch = nullptr;
};

// `temperature`, then + increment while the value stays at most 1.0001 (when increment > 0).
std::vector<float> temperature_list(float temperature, float increment);
// The first-timestamp limit in 20 ms steps, -1 for none; clamped to the timestamp range.
int32_t max_initial_index(float seconds);

// The next token from one row of logits (edited in place): the suppressions (those of the first
// token too when `first`), the timestamp rules over the attempt's tokens so far, then greedy
// choice (T <= 0) or a draw at temperature T. `logprob` gets the chosen id's log-probability.
int32_t choose_token(std::vector<float>& logits, const DecodeConfig& cfg, const std::vector<int32_t>& sampled,
                     bool first, float T, std::mt19937& gen, const DecodeHooks& hooks, double& logprob);

// One attempt at temperature T. `no_speech` (when not null) receives the window's no-speech
// probability from the prompt's start row. 0, 13 (aborted) or the source's failure status.
int decode_attempt(LogitsSource& source, const DecodeConfig& cfg, const std::vector<int32_t>& prompt, int start_row,
                   float T, std::mt19937& gen, const DecodeHooks& hooks, float* no_speech, Attempt& out);

// Every attempt the temperatures allow until one is accepted or judged silent.
int decode_window(LogitsSource& source, const DecodeConfig& cfg, const std::vector<int32_t>& prompt, int start_row,
                  const std::vector<float>& temperatures, std::mt19937& gen, const DecodeHooks& hooks,
                  WindowResult& out);

}  // namespace transcribe::whisper
