/*
 * Decodes one window by trying the given temperatures in order until a result passes the
 * thresholds or is judged silent. decode_window calls decode_attempt once per temperature; an
 * attempt runs the prompt, then alternates choose_token and source.step until an end condition.
 * All attempts draw from the same generator, so a draw depends on the ones before it. A nonzero
 * status ends the window at once.
 */
#include "whisper/decode.h"

#include <cmath>

#include "ggml.h"
#include "whisper/hparams.h"
#include "whisper/sampling.h"

namespace transcribe::whisper {
namespace {

// Each lap ends where the next begins, so consecutive stages leave no gap. Without counters the
// laps are still taken but recorded nowhere.
struct Timer {
  PerfCounters* perf;
  int64_t start = ggml_time_us();
  void lap(PerfStage stage) {
    const int64_t now = ggml_time_us();
    if (perf != nullptr) perf->add(stage, now - start);
    start = now;
  }
};

bool aborted(const DecodeHooks& hooks) { return hooks.abort && hooks.abort(); }

}  // namespace

int32_t choose_token(std::vector<float>& logits, const DecodeConfig& cfg, const std::vector<int32_t>& sampled,
                     bool first, float T, std::mt19937& gen, const DecodeHooks& hooks, double& logprob) {
  // Adding 1, 2 and 3 to this stage must give ts, sample and logprob, so the enum has to keep
  // those four adjacent and in this order for prompt and step alike.
  const PerfStage s0 = first ? kPerfPromptSuppress : kPerfStepSuppress;
  Timer t{hooks.perf};
  float* l = logits.data();
  suppress_tokens(l, cfg.vocab, cfg.suppress);
  if (first) suppress_tokens(l, cfg.vocab, cfg.begin_suppress);
  t.lap(s0);
  apply_timestamp_rules(l, sampled, cfg.want_ts, cfg.no_timestamps_token_id, cfg.ts_begin, cfg.vocab, cfg.eot,
                        cfg.max_initial);
  t.lap(static_cast<PerfStage>(s0 + 1));
  int32_t id = 0;
  float lp = 0.0f;
  if (T <= 0.0f) {
    // Delivers lp along with the id, so a greedy choice records no logprob lap.
    id = sample_greedy(l, cfg.vocab, lp);
    t.lap(static_cast<PerfStage>(s0 + 2));
  } else {
    std::vector<double> local;
    id = sample_temperature(l, cfg.vocab, gen, hooks.scratch != nullptr ? *hooks.scratch : local, T);
    t.lap(static_cast<PerfStage>(s0 + 2));
    lp = token_logprob(l, cfg.vocab, id, T);
    t.lap(static_cast<PerfStage>(s0 + 3));
  }
  logprob = lp;
  return id;
}

std::vector<float> temperature_list(float temperature, float increment) {
  std::vector<float> out{temperature};
  if (!(increment > 0.0f)) return out;
  float t = temperature;
  for (;;) {
    // From 0 by 0.2 this yields 0, 0.2, 0.4, 0.6, 0.8 and 1.0; the margin above 1 keeps the last
    // value when float sums land slightly over it.
    t += increment;
    if (!(t <= 1.0001f)) break;
    out.push_back(t);
  }
  return out;
}

int32_t max_initial_index(float seconds) {
  if (!std::isfinite(seconds) || seconds < 0.0f) return -1;
  // Rounds down to whole steps: 1.0 s gives 50, 0.99 s gives 49.
  const double steps = std::floor(static_cast<double>(seconds) / 0.02);
  // Beyond the last timestamp the limit changes nothing; clamping keeps the count in range.
  return steps >= kTimestampTokens - 1 ? kTimestampTokens - 1 : static_cast<int32_t>(steps);
}

int decode_attempt(LogitsSource& source, const DecodeConfig& cfg, const std::vector<int32_t>& prompt, int start_row,
                   float T, std::mt19937& gen, const DecodeHooks& hooks, float* no_speech, Attempt& a) {
  a = Attempt{};
  std::vector<float> logits, start;
  if (int s = source.prompt(prompt, start_row, logits, no_speech != nullptr ? &start : nullptr)) return s;
  if (no_speech != nullptr) *no_speech = no_speech_probability(start.data(), cfg.vocab, cfg.no_timestamps_token_id);
  int n_past = static_cast<int>(prompt.size());

  Timer cpu{hooks.perf};
  double lp = 0.0;
  int32_t current = choose_token(logits, cfg, a.tokens, true, T, gen, hooks, lp);
  cpu.lap(kPerfPromptCpu);
  a.logprob_sum = lp;
  a.logprob_count = 1;
  for (int step = 0; step < cfg.max_steps; ++step) {
    // The end token's log-probability is already in the sum, though the token itself is not
    // appended.
    if (current == cfg.eot) {
      a.ended_with_eot = true;
      break;
    }
    if (aborted(hooks)) return TRANSCRIBE_STATUS_ABORTED;
    append_token(a.tokens, a.text_tokens, cfg.ts_begin, cfg.vocab, current);
    if (cfg.want_ts && cfg.ts_end >= 0 && current >= cfg.ts_end && current < cfg.vocab) break;
    // The token just appended stays in the result, but no position is left to run it at.
    if (n_past >= cfg.n_text_ctx) break;
    if (int s = source.step(current, n_past, logits)) return s;
    ++n_past;
    // Restarts the clock so the decoder pass is not counted as cpu time.
    cpu.start = ggml_time_us();
    current = choose_token(logits, cfg, a.tokens, false, T, gen, hooks, lp);
    cpu.lap(kPerfStepCpu);
    a.logprob_sum += lp;
    a.logprob_count += 1;
  }
  a.avg_logprob = average_logprob(a.logprob_sum, a.logprob_count);
  std::vector<int32_t> measured = a.tokens;
  if (a.ended_with_eot) measured.push_back(cfg.eot);
  a.compression_ratio = compression_ratio(measured, cfg.vocab);
  return 0;
}

int decode_window(LogitsSource& source, const DecodeConfig& cfg, const std::vector<int32_t>& prompt, int start_row,
                  const std::vector<float>& temperatures, std::mt19937& gen, const DecodeHooks& hooks,
                  WindowResult& out) {
  out = WindowResult{};
  for (size_t i = 0; i < temperatures.size(); ++i) {
    const float T = temperatures[i];
    Attempt a;
    // Only the first attempt measures no-speech: the prompt is the same for each temperature, and
    // the value stays in out for the later checks.
    if (int s = decode_attempt(source, cfg, prompt, start_row, T, gen, hooks, i == 0 ? &out.no_speech_prob : nullptr, a)) {
      return s;
    }
    // Stored before it is judged, so the last attempt remains when none passes.
    out.attempt = std::move(a);
    out.temperature = T;
    out.temperature_index = static_cast<int32_t>(i);
    const Attempt& got = out.attempt;
    // Silence needs both signs. With the default thresholds, an average of -1.2 and no-speech 0.7
    // skip the window, while -1.2 and 0.3 move on to the next temperature.
    if (got.avg_logprob < cfg.logprob_threshold && out.no_speech_prob > cfg.no_speech_threshold) {
      out.skipped = true;
      return 0;
    }
    if (got.avg_logprob >= cfg.logprob_threshold && got.compression_ratio <= cfg.compression_ratio_threshold) return 0;
  }
  return 0;
}

}  // namespace transcribe::whisper
