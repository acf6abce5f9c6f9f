#include "whisper/sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace transcribe::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

void mask_range(float* logits, int from, int to) {
  for (int i = std::max(from, 0); i < to; ++i) logits[i] = kNegInf;
}

// c + log Σ exp(l − c) over the finite values (c their largest); -inf when none is finite.
double log_sum_exp(const float* values, int n, float scale) {
  double c = -std::numeric_limits<double>::infinity();
  for (int i = 0; i < n; ++i) {
    const double v = static_cast<double>(values[i]) * scale;
    if (std::isfinite(v) && v > c) c = v;
  }
  if (!std::isfinite(c)) return c;
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double v = static_cast<double>(values[i]) * scale;
    if (std::isfinite(v)) sum += std::exp(v - c);
  }
  return sum > 0.0 ? c + std::log(sum) : -std::numeric_limits<double>::infinity();
}

int32_t first_max(const float* logits, int vocab) {
  int32_t best = 0;
  float best_value = kNegInf;
  for (int i = 0; i < vocab; ++i) {
    if (logits[i] > best_value) {
      best_value = logits[i];
      best = i;
    }
  }
  return best;
}

}  // namespace

bool is_timestamp(int32_t id, int32_t ts_begin, int vocab) { return id >= ts_begin && id < vocab; }

bool is_text_token(int32_t id, int32_t ts_begin, int vocab) {
  return id >= 0 && id <= kLastTextToken && !is_timestamp(id, ts_begin, vocab);
}

void suppress_tokens(float* logits, int vocab, const std::vector<int32_t>& ids) {
  for (int32_t id : ids) {
    if (id >= 0 && id < vocab) logits[id] = kNegInf;
  }
}

void apply_timestamp_rules(float* logits, const std::vector<int32_t>& sampled, bool want_ts,
                           int32_t no_timestamps_token_id, int32_t ts_begin, int vocab, int32_t eot,
                           int32_t max_initial) {
  if (!want_ts) return;
  if (no_timestamps_token_id >= 0 && no_timestamps_token_id < vocab) logits[no_timestamps_token_id] = kNegInf;
  const size_t n = sampled.size();
  const bool last_ts = n > 0 && is_timestamp(sampled[n - 1], ts_begin, vocab);
  const bool penult_ts = n < 2 || is_timestamp(sampled[n - 2], ts_begin, vocab);
  if (last_ts) {
    if (penult_ts) {
      mask_range(logits, ts_begin, vocab);  // a pair has just closed: text must follow
    } else {
      mask_range(logits, 0, std::min(eot, vocab));  // only a closing timestamp or the end may follow
    }
  }
  for (size_t i = n; i-- > 0;) {
    if (!is_timestamp(sampled[i], ts_begin, vocab)) continue;
    // Timestamps never go back, and a segment is never empty.
    const int32_t t = sampled[i];
    const int limit = std::min(last_ts && !penult_ts ? t : t + 1, vocab);
    mask_range(logits, ts_begin, limit);
    break;
  }
  if (n == 0) {
    mask_range(logits, 0, ts_begin);
    if (max_initial >= 0 && static_cast<int64_t>(ts_begin) + max_initial + 1 < vocab) {
      mask_range(logits, ts_begin + max_initial + 1, vocab);
    }
  }
  // When the timestamps together outweigh the best text token, a timestamp must be chosen.
  const int from = std::max(ts_begin, 0);
  if (from >= vocab) return;
  float m = kNegInf;
  for (int i = from; i < vocab; ++i) {
    if (std::isfinite(logits[i]) && logits[i] > m) m = logits[i];
  }
  if (!std::isfinite(m)) return;
  const double s = log_sum_exp(logits + from, vocab - from, 1.0f);
  float x = kNegInf;
  for (int i = 0; i < from; ++i) x = std::max(x, logits[i]);
  if (s > static_cast<double>(x)) mask_range(logits, 0, from);
}

int32_t sample_greedy(const float* logits, int vocab, float& logprob) {
  const int32_t id = first_max(logits, vocab);
  const double lse = log_sum_exp(logits, vocab, 1.0f);
  logprob = std::isfinite(lse) && vocab > 0 ? static_cast<float>(static_cast<double>(logits[id]) - lse)
                                            : -std::numeric_limits<float>::infinity();
  return id;
}

int32_t sample_temperature(const float* logits, int vocab, std::mt19937& gen, std::vector<double>& scratch, float T) {
  float m = kNegInf;
  for (int i = 0; i < vocab; ++i) {
    if (std::isfinite(logits[i]) && logits[i] > m) m = logits[i];
  }
  if (!std::isfinite(m)) return 0;
  if (scratch.size() < static_cast<size_t>(vocab)) scratch.resize(static_cast<size_t>(vocab));
  std::fill(scratch.begin(), scratch.begin() + vocab, 0.0);
  double S = 0.0;
  for (int i = 0; i < vocab; ++i) {
    if (!std::isfinite(logits[i])) continue;
    const double w = std::exp((static_cast<double>(logits[i]) - m) / T);
    scratch[static_cast<size_t>(i)] = w;
    S += w;
  }
  if (!(S > 0.0)) return first_max(logits, vocab);
  const uint32_t a = gen();
  const uint32_t b = gen();
  const double u = (static_cast<double>(a) + static_cast<double>(b) * 4294967296.0) * 0x1p-64;
  const double r = S * u;
  double acc = 0.0;
  for (int i = 0; i < vocab; ++i) {
    acc += scratch[static_cast<size_t>(i)];
    if (acc > r) return i;
  }
  return vocab - 1;
}

float token_logprob(const float* logits, int vocab, int32_t id, float T) {
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  if (id < 0 || id >= vocab) return kNone;
  const float scale = T > 0.0f ? T : 1.0f;
  const double lse = log_sum_exp(logits, vocab, scale);
  if (!std::isfinite(lse)) return kNone;
  return static_cast<float>(static_cast<double>(logits[id]) * scale - lse);
}

void append_token(std::vector<int32_t>& sampled, std::vector<int32_t>& text, int32_t ts_begin, int vocab, int32_t id) {
  sampled.push_back(id);
  if (is_text_token(id, ts_begin, vocab)) text.push_back(id);
}

std::mt19937 make_generator(uint32_t seed) {
  if (seed == 0) {
    std::random_device device("/dev/urandom");
    seed = device();
  }
  return std::mt19937(seed);
}

}  // namespace transcribe::whisper
