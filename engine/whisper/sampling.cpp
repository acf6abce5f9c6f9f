#include "whisper/sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "blocks/lanes.h"

namespace transcribe::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

void mask_range(float* logits, int from, int to) {
  for (int i = std::max(from, 0); i < to; ++i) logits[i] = kNegInf;
}

// The largest finite value of values[from, n); -inf when there is none.
float largest_finite_from(const float* values, int from, int n) {
  float m = kNegInf;
  for (int i = from; i < n; ++i) {
    if (std::isfinite(values[i]) && values[i] > m) m = values[i];
  }
  return m;
}

// Eight at a time, the others (NaN and infinities) set to -inf first.
__attribute__((target("avx2,fma"))) float largest_finite_lanes(const float* values, int n) {
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity()), sign = _mm256_set1_ps(-0.0f);
  const __m256 none = _mm256_set1_ps(kNegInf);
  __m256 m = none;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_loadu_ps(values + i);
    const __m256 finite = _mm256_cmp_ps(_mm256_andnot_ps(sign, v), inf, _CMP_LT_OQ);
    m = _mm256_max_ps(m, _mm256_blendv_ps(none, v, finite));
  }
  return std::max(max8(m), largest_finite_from(values, i, n));
}

// The largest finite value; -inf when there is none.
float largest_finite(const float* values, int n) {
  return avx2_fma() ? largest_finite_lanes(values, n) : largest_finite_from(values, 0, n);
}

double weight(float l, double mul, double shift, double div) {
  return std::isfinite(l) ? std::exp((static_cast<double>(l) * mul - shift) / div) : 0.0;
}

// The vector lanes of weigh: sixteen logits at a time while their exponents lie in [-708, 0]
// (four chains of the polynomial side by side: one alone waits on each step's latency). Answers
// where the scalar loop goes on.
__attribute__((target("avx2,fma"))) int weigh_lanes(const float* l, int n, double mul, double shift, double div,
                                                    double* weights) {
  const __m256d low = _mm256_set1_pd(-708.0), zero = _mm256_setzero_pd();
  const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity()), sign = _mm256_set1_pd(-0.0);
  const __m256d m = _mm256_set1_pd(mul), c = _mm256_set1_pd(shift), d = _mm256_set1_pd(div);
  constexpr int kLanes = 4, kGroup = 4 * kLanes;
  int i = 0;
  for (; i + kGroup <= n; i += kGroup) {
    __m256d x[4], finite[4];
    int fit = 0;  // a bit for each value whose exponent the lanes take
    for (int g = 0; g < 4; ++g) {
      const __m256d v = _mm256_cvtps_pd(_mm_loadu_ps(l + i + g * kLanes));
      finite[g] = _mm256_cmp_pd(_mm256_andnot_pd(sign, v), inf, _CMP_LT_OQ);
      // The same roundings as the scalar weight: the product, the difference, the quotient.
      x[g] = _mm256_and_pd(finite[g], _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(v, m), c), d));
      const __m256d fits = _mm256_and_pd(_mm256_cmp_pd(x[g], low, _CMP_GE_OQ), _mm256_cmp_pd(x[g], zero, _CMP_LE_OQ));
      fit |= _mm256_movemask_pd(fits) << (g * kLanes);
    }
    if (fit != 0xFFFF) {
      for (int j = i; j < i + kGroup; ++j) weights[j] = weight(l[j], mul, shift, div);
      continue;
    }
    for (int g = 0; g < 4; ++g) _mm256_storeu_pd(weights + i + g * kLanes, _mm256_and_pd(finite[g], exp4d(x[g])));
  }
  return i;
}

// weights[i] = e^((l_i mul - shift) / div) for the finite logits, 0 for the others; the shift is
// at least every finite l_i mul. One exponential per logit of a vocabulary, through the library,
// took longer than a decoder step's attention.
void weigh(const float* l, int n, double mul, double shift, double div, double* weights) {
  int i = avx2_fma() ? weigh_lanes(l, n, mul, shift, div, weights) : 0;
  for (; i < n; ++i) weights[i] = weight(l[i], mul, shift, div);
}

// c + log Σ exp(l·scale − c) over the finite values (c their largest); -inf when none is finite.
// The scale is positive, so the largest product is the largest value's.
double log_sum_exp(const float* values, int n, float scale) {
  const double c = static_cast<double>(largest_finite(values, n)) * scale;
  if (!std::isfinite(c)) return -std::numeric_limits<double>::infinity();
  thread_local std::vector<double> terms;
  terms.resize(static_cast<size_t>(n));
  weigh(values, n, scale, c, 1.0, terms.data());
  // Four running sums: one waits on each addition's latency.
  double part[4] = {0.0, 0.0, 0.0, 0.0};
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    for (int k = 0; k < 4; ++k) part[k] += terms[static_cast<size_t>(i + k)];
  }
  for (; i < n; ++i) part[0] += terms[static_cast<size_t>(i)];
  const double sum = (part[0] + part[1]) + (part[2] + part[3]);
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
  if (!std::isfinite(largest_finite(logits + from, vocab - from))) return;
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
  const float m = largest_finite(logits, vocab);
  if (!std::isfinite(m)) return 0;
  if (scratch.size() < static_cast<size_t>(vocab)) scratch.resize(static_cast<size_t>(vocab));
  weigh(logits, vocab, 1.0, m, T, scratch.data());
  // Summed in the order the draw below walks, so the walk reaches S exactly.
  double S = 0.0;
  for (int i = 0; i < vocab; ++i) S += scratch[static_cast<size_t>(i)];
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
