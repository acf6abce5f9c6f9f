#include "blocks/rel_pos_attention.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "blocks/lanes.h"
#include "blocks/op_userdata.h"
#include "blocks/transpose.h"

namespace transcribe {

namespace {

// Queries scored together: they share each load of the keys, and their sums stay in registers.
constexpr int kQueries = 4;

const float* row(const ggml_tensor* t, int64_t i1, int64_t i2, int64_t i3) {
  return reinterpret_cast<const float*>(static_cast<const char*>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] +
                                        i3 * t->nb[3]);
}

struct Head {
  const float* keys;  // the head's keys turned (hd rows of T_kv, key_stride floats apart), or null
  int64_t key_stride;
  const ggml_tensor* k;  // the keys as they lie, read when `keys` is null
  const float* qu[kQueries];  // the queries of the tile from i0, with the first positional bias
  const float* qv[kQueries];  // and with the second (positions only)
  const ggml_tensor *pt, *v, *mask;
  int64_t h, b, i0, t_q, t_kv, hd;
  float scale;
};

// The first n lanes of a vector.
__attribute__((target("avx2"))) __m256i first_lanes(int64_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

__attribute__((target("avx2"))) inline __m256 load_keys(const float* at, __m256i lanes, bool masked) {
  return masked ? _mm256_maskload_ps(at, lanes) : _mm256_loadu_ps(at);
}

// Q queries' scores against J blocks of 8 keys from key j; with Masked the last block holds only the
// lanes of `last`, and its loads and stores leave the others alone (a key's scores read only its own
// column and positions). Two blocks are one cache line of each transposed row, so a pass over the
// width reads whole lines. Without Keys only the positions' terms are added to the scores in s.
template <int Q, int J, bool Keys, bool Positions, bool Masked>
__attribute__((target("avx2,fma"))) void score_keys(const float* keys, int64_t key_stride, const float* positions,
                                                    int64_t position_stride, const float* const* qu,
                                                    const float* const* qv, const int64_t* shift, int64_t hd,
                                                    int64_t j, __m256i last, float* s, int64_t t) {
  __m256 acc[Q][J];
  TRANSCRIBE_TILE_LOOP for (int q = 0; q < Q; ++q) {
    TRANSCRIBE_TILE_LOOP for (int c = 0; c < J; ++c) {
      acc[q][c] = Keys ? _mm256_setzero_ps() : load_keys(s + q * t + j + 8 * c, last, Masked && c == J - 1);
    }
  }
  for (int64_t e = 0; e < hd; ++e) {
    __m256 kv[J];
    if constexpr (Keys) {
      TRANSCRIBE_TILE_LOOP for (int c = 0; c < J; ++c) kv[c] = load_keys(keys + e * key_stride + j + 8 * c, last, Masked && c == J - 1);
    }
    TRANSCRIBE_TILE_LOOP for (int q = 0; q < Q; ++q) {
      if constexpr (Keys) {
        const __m256 a = _mm256_broadcast_ss(qu[q] + e);
        TRANSCRIBE_TILE_LOOP for (int c = 0; c < J; ++c) acc[q][c] = _mm256_fmadd_ps(a, kv[c], acc[q][c]);
      }
      if constexpr (Positions) {
        const __m256 b = _mm256_broadcast_ss(qv[q] + e);
        const float* pr = positions + e * position_stride + j + shift[q];
        TRANSCRIBE_TILE_LOOP for (int c = 0; c < J; ++c) {
          acc[q][c] = _mm256_fmadd_ps(b, load_keys(pr + 8 * c, last, Masked && c == J - 1), acc[q][c]);
        }
      }
    }
  }
  TRANSCRIBE_TILE_LOOP for (int q = 0; q < Q; ++q) {
    TRANSCRIBE_TILE_LOOP for (int c = 0; c < J; ++c) {
      float* to = s + q * t + j + 8 * c;
      if (Masked && c == J - 1) {
        _mm256_maskstore_ps(to, last, acc[q][c]);
      } else {
        _mm256_storeu_ps(to, acc[q][c]);
      }
    }
  }
}

// score_keys over every key, 16 at a time and the rest masked.
template <int Q, bool Keys, bool Positions>
__attribute__((target("avx2,fma"))) void by_blocks(const float* keys, int64_t ks, const float* positions, int64_t ps,
                                                   const float* const* qu, const float* const* qv,
                                                   const int64_t* shift, int64_t hd, int64_t t, __m256i all, float* s) {
  int64_t j = 0;
  for (; j + 16 <= t; j += 16) score_keys<Q, 2, Keys, Positions, false>(keys, ks, positions, ps, qu, qv, shift, hd, j, all, s, t);
  const int64_t rest = t - j;
  if (rest > 8) {
    score_keys<Q, 2, Keys, Positions, true>(keys, ks, positions, ps, qu, qv, shift, hd, j, first_lanes(rest - 8), s, t);
  } else if (rest > 0) {
    score_keys<Q, 1, Keys, Positions, true>(keys, ks, positions, ps, qu, qv, shift, hd, j, first_lanes(rest), s, t);
  }
}

// qu·k of Q queries against every key, read as it lies (a row of the width per key), into s.
template <int Q>
__attribute__((target("avx2,fma"))) void plain_key_scores(const Head& w, const float* const* qu, float* s) {
  for (int64_t j = 0; j < w.t_kv; ++j) {
    const float* k = row(w.k, j, w.h, w.b);
    __m256 acc[Q];
    TRANSCRIBE_TILE_LOOP for (int q = 0; q < Q; ++q) acc[q] = _mm256_setzero_ps();
    for (int64_t e = 0; e < w.hd; e += 8) {
      const __m256 kv = _mm256_loadu_ps(k + e);
      TRANSCRIBE_TILE_LOOP for (int q = 0; q < Q; ++q) acc[q] = _mm256_fmadd_ps(_mm256_loadu_ps(qu[q] + e), kv, acc[q]);
    }
    TRANSCRIBE_TILE_LOOP for (int q = 0; q < Q; ++q) s[q * w.t_kv + j] = sum8(acc[q]);
  }
}

// The scores of queries i .. i + Q - 1 against every key, into s (Q rows of T_kv): the keys and
// positions are read transposed ([T_kv, hd] and [T_q + T_kv - 1, hd] per head), so each load is 8
// keys of one width index, multiplied by the broadcast query values. Without turned keys each key's
// qu·k is a dot product along its row, and the positions' terms are added after. Without positions
// the scores are qu·k alone.
template <int Q, bool Positions>
__attribute__((target("avx2,fma"))) void score(const Head& w, int64_t i, float* s) {
  const int64_t t = w.t_kv, hd = w.hd;
  const float* const* qu = w.qu + (i - w.i0);
  const float* const* qv = w.qv + (i - w.i0);
  int64_t shift[Q];
  for (int q = 0; q < Q; ++q) shift[q] = w.t_q - 1 - (i + q);
  const float* keys = w.keys;
  const float* positions = Positions ? row(w.pt, 0, w.h, 0) : nullptr;
  const int64_t ks = w.key_stride, ps = Positions ? w.pt->nb[1] / sizeof(float) : 0;
  const __m256i all = first_lanes(8);
  if (keys == nullptr) {
    plain_key_scores<Q>(w, qu, s);
    if constexpr (Positions) by_blocks<Q, false, true>(keys, ks, positions, ps, qu, qv, shift, hd, t, all, s);
  } else {
    by_blocks<Q, true, Positions>(keys, ks, positions, ps, qu, qv, shift, hd, t, all, s);
  }
}

// The softmax's weights e^(x - top) of 8 scores; keys the mask hides weigh exactly nothing.
__attribute__((target("avx2,fma"))) __m256 weight8(__m256 x, __m256 top) {
  const __m256 hidden = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  return _mm256_and_ps(exp8(_mm256_sub_ps(x, top)), _mm256_cmp_ps(x, hidden, _CMP_NEQ_OQ));
}

// The softmax of one query's scores s [t], in place, answering 1 / their sum, or 0 when the mask
// hides every key.
__attribute__((target("avx2,fma"))) float softmax(float* s, int64_t t) {
  const int64_t whole = t - t % 8;
  const __m256 hidden = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  __m256 top8 = hidden;
  for (int64_t j = 0; j < whole; j += 8) top8 = _mm256_max_ps(top8, _mm256_loadu_ps(s + j));
  float top = max8(top8);
  for (int64_t j = whole; j < t; ++j) top = std::max(top, s[j]);
  if (top == -std::numeric_limits<float>::infinity()) {
    std::fill_n(s, t, 0.0f);
    return 0.0f;
  }
  const __m256 m = _mm256_set1_ps(top);
  __m256 sum8v = _mm256_setzero_ps();
  for (int64_t j = 0; j < whole; j += 8) {
    const __m256 x = weight8(_mm256_loadu_ps(s + j), m);
    _mm256_storeu_ps(s + j, x);
    sum8v = _mm256_add_ps(sum8v, x);
  }
  float sum = sum8(sum8v);
  if (whole < t) {
    alignas(32) float tail[8];
    std::fill(tail, tail + 8, -std::numeric_limits<float>::infinity());
    std::copy(s + whole, s + t, tail);
    _mm256_store_ps(tail, weight8(_mm256_load_ps(tail), m));
    for (int64_t j = whole; j < t; ++j) {
      s[j] = tail[j - whole];
      sum += s[j];
    }
  }
  return 1.0f / sum;
}

// out[q] [hd] = inv[q] × the values weighed by query q's probabilities (row q of s, t long), for
// Q queries and W vectors of the width at a time: the queries share each load of the values.
template <int Q, int W>
__attribute__((target("avx2,fma"))) void weigh(const Head& w, const float* s, const float* inv, int64_t e0,
                                               float* const* out) {
  __m256 acc[Q][W];
  TRANSCRIBE_TILE_LOOP for (int q = 0; q < Q; ++q) {
    TRANSCRIBE_TILE_LOOP for (int c = 0; c < W; ++c) acc[q][c] = _mm256_setzero_ps();
  }
  const int64_t t = w.t_kv;
  for (int64_t j = 0; j < t; ++j) {
    const float* vr = row(w.v, j, w.h, w.b) + e0;
    __m256 values[W];
    TRANSCRIBE_TILE_LOOP for (int c = 0; c < W; ++c) values[c] = _mm256_loadu_ps(vr + 8 * c);
    TRANSCRIBE_TILE_LOOP for (int q = 0; q < Q; ++q) {
      const __m256 p = _mm256_broadcast_ss(s + q * t + j);
      TRANSCRIBE_TILE_LOOP for (int c = 0; c < W; ++c) acc[q][c] = _mm256_fmadd_ps(p, values[c], acc[q][c]);
    }
  }
  TRANSCRIBE_TILE_LOOP for (int q = 0; q < Q; ++q) {
    const __m256 f = _mm256_set1_ps(inv[q]);
    TRANSCRIBE_TILE_LOOP for (int c = 0; c < W; ++c) _mm256_storeu_ps(out[q] + e0 + 8 * c, _mm256_mul_ps(acc[q][c], f));
  }
}

// The whole width for Q queries, in slices of at most 12 accumulators (the loads keep registers).
template <int Q>
void weigh_width(const Head& w, const float* s, const float* inv, float* const* out) {
  constexpr int kWide = Q == 1 ? 8 : 12 / Q;
  int64_t e = 0;
  for (; e + 8 * kWide <= w.hd; e += 8 * kWide) weigh<Q, kWide>(w, s, inv, e, out);
  if constexpr (kWide > 2) {
    if (e + 16 <= w.hd) {
      weigh<Q, 2>(w, s, inv, e, out);
      e += 16;
    }
  }
  for (; e < w.hd; e += 8) weigh<Q, 1>(w, s, inv, e, out);
}

template <bool Positions>
__attribute__((target("avx2,fma"))) void attend(const Head& w, int nq, float* s, ggml_tensor* dst) {
  const int64_t t = w.t_kv, i0 = w.i0;
  if (nq == kQueries) {
    score<kQueries, Positions>(w, i0, s);
  } else {
    for (int q = 0; q < nq; ++q) score<1, Positions>(w, i0 + q, s + q * t);
  }
  float inv[kQueries];
  float* out[kQueries];
  for (int q = 0; q < nq; ++q) {
    float* p = s + q * t;
    if (w.mask != nullptr) {
      const float* m = row(w.mask, i0 + q, 0, 0);
      for (int64_t j = 0; j < t; ++j) p[j] = (p[j] + m[j]) * w.scale;
    } else {
      for (int64_t j = 0; j < t; ++j) p[j] *= w.scale;
    }
    inv[q] = softmax(p, t);
    out[q] = reinterpret_cast<float*>(static_cast<char*>(dst->data) + w.h * dst->nb[1] + (i0 + q) * dst->nb[2] +
                                      w.b * dst->nb[3]);
  }
  if (nq == kQueries) {
    weigh_width<kQueries>(w, s, inv, out);
  } else {
    for (int q = 0; q < nq; ++q) weigh_width<1>(w, s + q * t, inv + q, out + q);
  }
}

// Work items of kQueries queries of one head; each thread takes a run of them, so that its items
// mostly share a head, whose keys it turns once into its own buffer (a node turning every key for
// every thread cost a short chunk as much as its attention). The sources: the keys, the turned
// positions (with positions only), the queries with each bias (or the queries alone), the values
// and the mask (if any). With positions the queries come once, with the two biases beside them,
// added as a tile's queries are read (two graph nodes of a whole pass each, before).
template <bool Positions>
void attention_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  constexpr int kQuery = Positions ? 2 : 1, kValues = Positions ? 5 : 2;
  const ggml_tensor *k = dst->src[0], *pt = Positions ? dst->src[1] : nullptr, *q = dst->src[kQuery],
                    *v = dst->src[kValues];
  const int64_t hd = q->ne[0], t_q = q->ne[1], heads = q->ne[2], batch = q->ne[3], t_kv = v->ne[1];
  const int64_t tiles = (t_q + kQueries - 1) / kQueries, items = tiles * heads * batch;
  const int64_t key_stride = (t_kv + 15) / 16 * 16;
  const float scale = from_userdata(userdata);
  thread_local std::vector<float> scores, keys, biased;
  scores.resize(static_cast<size_t>(kQueries * t_kv));
  if (tiles > 1) keys.resize(static_cast<size_t>(hd * key_stride));
  biased.resize(static_cast<size_t>(Positions ? 2 * kQueries * hd : 0));
  int64_t turned = -1;  // the head (and batch) whose keys the buffer holds
  for (int64_t item = items * ith / nth; item < items * (ith + 1) / nth; ++item) {
    const int64_t tile = item % tiles, h = (item / tiles) % heads, b = item / (tiles * heads);
    // A head of one tile reads its keys once either way: as they lie, they need no turning.
    if (tiles > 1 && item / tiles != turned) {
      transpose_floats(row(k, 0, h, b), static_cast<int64_t>(k->nb[1] / sizeof(float)), hd, t_kv, keys.data(),
                       key_stride);
      turned = item / tiles;
    }
    const int64_t i0 = tile * kQueries;
    const int nq = static_cast<int>(std::min<int64_t>(kQueries, t_q - i0));
    Head w{tiles > 1 ? keys.data() : nullptr, key_stride, k, {}, {}, pt, v, dst->src[kValues + 1], h, b, i0, t_q, t_kv, hd, scale};
    for (int i = 0; i < nq; ++i) {
      const float* from = row(q, i0 + i, h, b);
      if constexpr (Positions) {
        const float* bu = row(dst->src[3], h, 0, 0);
        const float* bv = row(dst->src[4], h, 0, 0);
        float* u = biased.data() + 2 * i * hd;
        float* with_v = u + hd;
        for (int64_t e = 0; e < hd; ++e) {
          u[e] = from[e] + bu[e];
          with_v[e] = from[e] + bv[e];
        }
        w.qu[i] = u;
        w.qv[i] = with_v;
      } else {
        w.qu[i] = from;
      }
    }
    attend<Positions>(w, nq, scores.data(), dst);
  }
}

}  // namespace

bool rel_pos_attention_fits(int64_t head_dim) {
  return avx2_fma() && head_dim > 0 && head_dim % 8 == 0;
}

bool rel_pos_biases_fit(const ggml_tensor* bias, int64_t head_dim, int64_t heads) {
  return bias != nullptr && bias->type == GGML_TYPE_F32 && ggml_is_contiguous(bias) && bias->ne[0] == head_dim &&
         bias->ne[1] == heads && bias->ne[2] == 1 && bias->ne[3] == 1;
}

ggml_tensor* rel_pos_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* bias_u, ggml_tensor* bias_v,
                               ggml_tensor* k, ggml_tensor* p, ggml_tensor* v, ggml_tensor* mask, float scale) {
  return rel_pos_attention_turned(ctx, q, bias_u, bias_v, k, transposed(ctx, p), v, mask, scale);
}

ggml_tensor* rel_pos_attention_turned(ggml_context* ctx, ggml_tensor* q, ggml_tensor* bias_u, ggml_tensor* bias_v,
                                      ggml_tensor* k, ggml_tensor* pt, ggml_tensor* v, ggml_tensor* mask, float scale) {
  const int64_t hd = q->ne[0], t_q = q->ne[1], heads = q->ne[2], batch = q->ne[3];
  ggml_tensor* args[] = {k, pt, q, bias_u, bias_v, v, mask};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, hd, heads, t_q, batch, args, mask != nullptr ? 7 : 6, attention_op<true>,
                        GGML_N_TASKS_MAX, as_userdata(scale));
}

ggml_tensor* dot_product_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                   ggml_tensor* mask, float scale) {
  const int64_t hd = q->ne[0], t_q = q->ne[1], heads = q->ne[2], batch = q->ne[3];
  ggml_tensor* args[] = {k, q, v, mask};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, hd, heads, t_q, batch, args, mask != nullptr ? 4 : 3, attention_op<false>,
                        GGML_N_TASKS_MAX, as_userdata(scale));
}

}  // namespace transcribe
