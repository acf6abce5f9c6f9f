#include "blocks/query_attention.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "blocks/lanes.h"

namespace transcribe {

namespace {

// Positions a work item takes: enough that a thread's items outweigh their merging, few enough
// that a thousand positions make sixteen items to share among the threads.
constexpr int64_t kChunk = 64;
// Positions scored before their values are weighed: the exponentials of a block share one rescale
// of the accumulators.
constexpr int kBlock = 32;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

int64_t partial_width(int64_t hd) { return hd + 2; }

__attribute__((target("f16c"))) float half_to_float(ggml_fp16_t h) {
  uint16_t bits;
  std::memcpy(&bits, &h, sizeof bits);
  return _cvtsh_ss(bits);
}

template <bool kHalf>
__attribute__((target("avx2,fma,f16c"))) __m256 load8(const void* row, int64_t d) {
  if constexpr (kHalf) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(row) + d)));
  } else {
    return _mm256_loadu_ps(static_cast<const float*>(row) + d);
  }
}

// One work item: every query head over positions [begin, end), into their partials (m, s, then
// the weighted values) [hd + 2, H]. A position's keys (and values) of all heads are one row of the
// cache, so the item reads the cache front to back.
template <bool kHalf>
__attribute__((target("avx2,fma,f16c"))) void attend_chunk(const ggml_tensor* q, const ggml_tensor* k,
                                                           const ggml_tensor* v, const ggml_tensor* mask,
                                                           int64_t begin, int64_t end, float* out) {
  const int64_t hd = q->ne[0], heads = q->ne[2], heads_kv = k->ne[2], group = heads / heads_kv;
  const int64_t width = partial_width(hd);
  thread_local std::vector<float> scores;
  scores.resize(static_cast<size_t>(heads * kBlock));
  for (int64_t h = 0; h < heads; ++h) {
    float* o = out + h * width;
    o[0] = kNegInf;
    o[1] = 0.0f;
    std::fill_n(o + 2, hd, 0.0f);
  }
  const auto* bias = mask != nullptr ? static_cast<const ggml_fp16_t*>(mask->data) : nullptr;
  float open[kBlock];
  for (int64_t j0 = begin; j0 < end; j0 += kBlock) {
    const int n = static_cast<int>(std::min<int64_t>(kBlock, end - j0));
    bool any = false;
    for (int jj = 0; jj < n; ++jj) {
      open[jj] = bias != nullptr ? half_to_float(bias[j0 + jj]) : 0.0f;
      any = any || open[jj] != kNegInf;
    }
    if (!any) continue;
    for (int jj = 0; jj < n; ++jj) {
      if (open[jj] == kNegInf) {
        for (int64_t h = 0; h < heads; ++h) scores[static_cast<size_t>(h * kBlock + jj)] = kNegInf;
        continue;
      }
      const char* row = static_cast<const char*>(k->data) + (j0 + jj) * k->nb[1];
      for (int64_t h = 0; h < heads; ++h) {
        float& score = scores[static_cast<size_t>(h * kBlock + jj)];
        const void* key = row + (h / group) * k->nb[2];
        const float* query = reinterpret_cast<const float*>(static_cast<const char*>(q->data) + h * q->nb[2]);
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        for (int64_t d = 0; d < hd; d += 16) {
          a0 = _mm256_fmadd_ps(load8<kHalf>(key, d), _mm256_loadu_ps(query + d), a0);
          if (d + 8 < hd) a1 = _mm256_fmadd_ps(load8<kHalf>(key, d + 8), _mm256_loadu_ps(query + d + 8), a1);
        }
        score = sum8(_mm256_add_ps(a0, a1)) + open[jj];
      }
    }
    for (int64_t h = 0; h < heads; ++h) {
      float* o = out + h * width;
      float* p = &scores[static_cast<size_t>(h * kBlock)];
      const float top = *std::max_element(p, p + n);
      if (top > o[0]) {
        // A larger score: what was summed so far shrinks to the new largest.
        const float shrink = std::exp(o[0] - top);
        const __m256 f = _mm256_set1_ps(shrink);
        for (int64_t d = 0; d < hd; d += 8) _mm256_storeu_ps(o + 2 + d, _mm256_mul_ps(f, _mm256_loadu_ps(o + 2 + d)));
        o[1] *= shrink;
        o[0] = top;
      }
      for (int jj = 0; jj < n; ++jj) {
        p[jj] = p[jj] == kNegInf ? 0.0f : std::exp(p[jj] - o[0]);
        o[1] += p[jj];
      }
    }
    for (int jj = 0; jj < n; ++jj) {
      if (open[jj] == kNegInf) continue;
      const char* row = static_cast<const char*>(v->data) + (j0 + jj) * v->nb[1];
      for (int64_t hk = 0; hk < heads_kv; ++hk) {
        const void* value = row + hk * v->nb[2];
        for (int64_t d = 0; d < hd; d += 8) {
          const __m256 x = load8<kHalf>(value, d);
          for (int64_t h = hk * group; h < (hk + 1) * group; ++h) {
            float* acc = out + h * width + 2 + d;
            _mm256_storeu_ps(acc, _mm256_fmadd_ps(_mm256_set1_ps(scores[static_cast<size_t>(h * kBlock + jj)]), x,
                                                  _mm256_loadu_ps(acc)));
          }
        }
      }
    }
  }
}

// The partials [hd + 2, H, chunks], the chunks taken in turn by the threads.
void partials_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2], *mask = dst->src[3];
  const int64_t n_kv = k->ne[1], chunks = dst->ne[2];
  for (int64_t c = ith; c < chunks; c += nth) {
    const int64_t begin = c * kChunk, end = std::min(n_kv, begin + kChunk);
    float* out = static_cast<float*>(dst->data) + c * dst->ne[0] * dst->ne[1];
    if (k->type == GGML_TYPE_F16) {
      attend_chunk<true>(q, k, v, mask, begin, end, out);
    } else {
      attend_chunk<false>(q, k, v, mask, begin, end, out);
    }
  }
}

// The partials of each query head merged over the chunks: [hd, H].
void merge_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* partials = dst->src[0];
  const int64_t hd = dst->ne[0], heads = dst->ne[1], chunks = partials->ne[2], width = partial_width(hd);
  for (int64_t head = ith; head < heads; head += nth) {
    auto at = [&](int64_t c) { return static_cast<const float*>(partials->data) + (c * heads + head) * width; };
    float top = kNegInf;
    for (int64_t c = 0; c < chunks; ++c) top = std::max(top, at(c)[0]);
    float* o = static_cast<float*>(dst->data) + head * hd;
    std::fill_n(o, hd, 0.0f);
    if (top == kNegInf) continue;  // every position hidden: no value to weigh, as ggml's kernel answers
    float sum = 0.0f;
    for (int64_t c = 0; c < chunks; ++c) {
      const float* p = at(c);
      if (p[0] == kNegInf) continue;
      const float f = std::exp(p[0] - top);
      sum += f * p[1];
      for (int64_t d = 0; d < hd; ++d) o[d] += f * p[2 + d];
    }
    const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
    for (int64_t d = 0; d < hd; ++d) o[d] *= inv;
  }
}

}  // namespace

bool one_query_attention_fits(int64_t head_dim, int64_t n_head, int64_t n_head_kv, ggml_type kv_type) {
  static const bool cpu = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;  // F16C has no name that every compiler's builtin knows
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __get_cpuid(1, &a, &b, &c, &d) &&
           (c & bit_F16C) != 0;
  }();
  return cpu && (kv_type == GGML_TYPE_F16 || kv_type == GGML_TYPE_F32) && head_dim > 0 && head_dim % 8 == 0 &&
         n_head_kv > 0 && n_head % n_head_kv == 0;
}

ggml_tensor* attend_one_query(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, ggml_tensor* mask,
                              float scale) {
  const int64_t hd = q->ne[0], heads = q->ne[2];
  const int64_t chunks = std::max<int64_t>(1, (k->ne[1] + kChunk - 1) / kChunk);
  ggml_tensor* args[] = {ggml_scale(ctx, q, scale), k, v, mask};
  ggml_tensor* partials = ggml_custom_4d(ctx, GGML_TYPE_F32, partial_width(hd), heads, chunks, 1, args,
                                         mask != nullptr ? 4 : 3,
                                         partials_op, GGML_N_TASKS_MAX, nullptr);
  ggml_tensor* merged[] = {partials};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, hd, heads, 1, 1, merged, 1, merge_op, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe
