#include "blocks/q8_product.h"

#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include "blocks/lanes.h"
#include "core/log.h"
#include "ggml-backend.h"

namespace transcribe {

namespace {

// A group's block: the eight rows' scales, then sixteen pairs of quants, each pair of all eight
// rows side by side (row r's quants 2p and 2p + 1 at 16 p + 2 r), so that one load widened to 16
// bits holds a pair for every row. Eight of ggml's blocks in the same bytes.
constexpr size_t kGroupBlock = 8 * sizeof(Q8Block);
constexpr int kPairs = 16;

// The activations of one column: each block's 32 quants as 16 pairs of int16 (one int32 a pair,
// for a broadcast), the blocks' scales after them.
constexpr int64_t kColumnWords = 17;

// Blocks of the activations taken in one pass over a thread's groups: 1024 values of up to 64
// columns stay in the core's cache while every group reads them.
constexpr int64_t kBlocksAPass = 32;

// Columns a tile takes: with two groups, eight integer sums and two weight registers.
constexpr int kTileColumns = 4;

// Columns from which the threads of a product claim its pairs of groups one by one (below, a
// claim costs more than it evens out).
constexpr int64_t kClaimedColumns = 32;

// Marks a regrouped weight through its `extra`, which ggml's CPU backend leaves alone for tensors
// of its plain buffers (and no other backend gets one).
const int kRegrouped = 0;

// F16C from CPUID leaf 1 (clang's __builtin_cpu_supports does not know it).
bool cpu_runs_it() {
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    return avx2_fma() && __get_cpuid(1, &a, &b, &c, &d) != 0 && (c & bit_F16C) != 0;
  }();
  return yes;
}

__attribute__((target("avx2,fma,f16c"))) void quantize_column(const float* x, int64_t blocks, int32_t* out) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  auto* scales = reinterpret_cast<float*>(out + blocks * kPairs);
  for (int64_t b = 0; b < blocks; ++b) {
    const float* v = x + b * 32;
    const __m256 v0 = _mm256_loadu_ps(v), v1 = _mm256_loadu_ps(v + 8), v2 = _mm256_loadu_ps(v + 16),
                 v3 = _mm256_loadu_ps(v + 24);
    const __m256 m = _mm256_max_ps(_mm256_max_ps(_mm256_andnot_ps(sign, v0), _mm256_andnot_ps(sign, v1)),
                                   _mm256_max_ps(_mm256_andnot_ps(sign, v2), _mm256_andnot_ps(sign, v3)));
    // As ggml's Q8_0: the scale kept in F16, the quants rounded to nearest even by 127 / max.
    const float top = max8(m);
    scales[b] = ggml_fp16_to_fp32(ggml_fp32_to_fp16(top / 127.0f));
    const __m256 by = _mm256_set1_ps(top != 0.0f ? 127.0f / top : 0.0f);
    const __m256i i0 = _mm256_cvtps_epi32(_mm256_mul_ps(v0, by)), i1 = _mm256_cvtps_epi32(_mm256_mul_ps(v1, by));
    const __m256i i2 = _mm256_cvtps_epi32(_mm256_mul_ps(v2, by)), i3 = _mm256_cvtps_epi32(_mm256_mul_ps(v3, by));
    // packs interleaves the two 128-bit halves: the permute puts the 16-bit values back in order.
    auto* q = reinterpret_cast<__m256i*>(out + b * kPairs);
    _mm256_storeu_si256(q, _mm256_permute4x64_epi64(_mm256_packs_epi32(i0, i1), 0xD8));
    _mm256_storeu_si256(q + 1, _mm256_permute4x64_epi64(_mm256_packs_epi32(i2, i3), 0xD8));
  }
}

// Where the threads of a product of many columns (kClaimedColumns or more) claim its pairs of
// groups: the next pair to take, on a cache line of its own after the columns (which every thread
// reads while the claims change). The quantising node zeroes it before each product. A line and
// the way to its start fit in kClaimBytes after the columns, wherever they end.
constexpr int64_t kClaimBytes = 127;

int64_t claim_columns(int64_t blocks, int64_t columns) {
  if (columns < kClaimedColumns) return 0;
  const int64_t column_bytes = blocks * kColumnWords * 4;
  return (kClaimBytes + column_bytes - 1) / column_bytes;
}

int32_t* claims_of(const ggml_tensor* xq, int64_t columns) {
  const auto after = reinterpret_cast<uintptr_t>(xq->data) + columns * xq->nb[1];
  return reinterpret_cast<int32_t*>((after + 63) & ~uintptr_t{63});
}

// Columns of the flattened activations, one by one across the threads.
void quantize_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* x = dst->src[0];
  const int64_t blocks = x->ne[0] / 32, columns = x->ne[1] * x->ne[2] * x->ne[3];
  if (ith == 0 && columns >= kClaimedColumns) std::atomic_ref<int32_t>(*claims_of(dst, columns)).store(0);
  for (int64_t j = ith; j < columns; j += nth) {
    const int64_t i1 = j % x->ne[1], i2 = (j / x->ne[1]) % x->ne[2], i3 = j / (x->ne[1] * x->ne[2]);
    const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + i1 * x->nb[1] +
                                                    i2 * x->nb[2] + i3 * x->nb[3]);
    quantize_column(in, blocks, reinterpret_cast<int32_t*>(static_cast<char*>(dst->data) + j * dst->nb[1]));
  }
}

// A block's sixteen pairs of two groups against four columns, the sums kept in eight registers:
// gcc, left to itself, keeps one of them on the stack (a store and a load on every pair's chain)
// and copies the others between registers on every pass.
__attribute__((target("avx2,fma,f16c"))) inline void pairs_of_two_groups(const uint8_t* w0, const uint8_t* w1,
                                                                      const int32_t* const* columns, int64_t at,
                                                                      __m256i (&dot)[2][4]) {
  const int32_t *a0 = columns[0] + at, *a1 = columns[1] + at, *a2 = columns[2] + at, *a3 = columns[3] + at;
  for (int p = 0; p < kPairs; ++p) {
    asm("vpmovsxbw %[w0], %%ymm0\n\t"
        "vpmovsxbw %[w1], %%ymm1\n\t"
        "vpbroadcastd %[a0], %%ymm2\n\t"
        "vpmaddwd %%ymm2, %%ymm0, %%ymm3\n\t"
        "vpmaddwd %%ymm2, %%ymm1, %%ymm4\n\t"
        "vpaddd %%ymm3, %[d00], %[d00]\n\t"
        "vpaddd %%ymm4, %[d10], %[d10]\n\t"
        "vpbroadcastd %[a1], %%ymm2\n\t"
        "vpmaddwd %%ymm2, %%ymm0, %%ymm3\n\t"
        "vpmaddwd %%ymm2, %%ymm1, %%ymm4\n\t"
        "vpaddd %%ymm3, %[d01], %[d01]\n\t"
        "vpaddd %%ymm4, %[d11], %[d11]\n\t"
        "vpbroadcastd %[a2], %%ymm2\n\t"
        "vpmaddwd %%ymm2, %%ymm0, %%ymm3\n\t"
        "vpmaddwd %%ymm2, %%ymm1, %%ymm4\n\t"
        "vpaddd %%ymm3, %[d02], %[d02]\n\t"
        "vpaddd %%ymm4, %[d12], %[d12]\n\t"
        "vpbroadcastd %[a3], %%ymm2\n\t"
        "vpmaddwd %%ymm2, %%ymm0, %%ymm3\n\t"
        "vpmaddwd %%ymm2, %%ymm1, %%ymm4\n\t"
        "vpaddd %%ymm3, %[d03], %[d03]\n\t"
        "vpaddd %%ymm4, %[d13], %[d13]"
        : [d00] "+x"(dot[0][0]), [d01] "+x"(dot[0][1]), [d02] "+x"(dot[0][2]), [d03] "+x"(dot[0][3]),
          [d10] "+x"(dot[1][0]), [d11] "+x"(dot[1][1]), [d12] "+x"(dot[1][2]), [d13] "+x"(dot[1][3])
        : [w0] "m"(*reinterpret_cast<const __m128i*>(w0 + 16 * p)),
          [w1] "m"(*reinterpret_cast<const __m128i*>(w1 + 16 * p)), [a0] "m"(a0[p]), [a1] "m"(a1[p]),
          [a2] "m"(a2[p]), [a3] "m"(a3[p])
        : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4");
  }
}

// G groups of eight rows against C columns over blocks [b0, b1): every pair of activations loaded
// feeds 8 G rows' products, and each block's integer sums turn into floats once. Sums over earlier
// blocks are read back from dst.
template <int G, int C>
__attribute__((target("avx2,fma,f16c"))) void group_tile(const uint8_t* groups, int64_t blocks,
                                                         const int32_t* const* columns, int64_t b0, int64_t b1,
                                                         float* const* out) {
  const size_t group_bytes = static_cast<size_t>(blocks) * kGroupBlock;
  __m256 sum[G][C];
  TRANSCRIBE_TILE_LOOP
  for (int g = 0; g < G; ++g) {
    TRANSCRIBE_TILE_LOOP
    for (int c = 0; c < C; ++c) sum[g][c] = b0 == 0 ? _mm256_setzero_ps() : _mm256_loadu_ps(out[c] + 8 * g);
  }
  for (int64_t b = b0; b < b1; ++b) {
    const uint8_t* at = groups + b * kGroupBlock;
    __m256i dot[G][C];
    TRANSCRIBE_TILE_LOOP
    for (int g = 0; g < G; ++g) {
      TRANSCRIBE_TILE_LOOP
      for (int c = 0; c < C; ++c) dot[g][c] = _mm256_setzero_si256();
    }
    if constexpr (G == 2 && C == 4) {
      pairs_of_two_groups(at + 16, at + group_bytes + 16, columns, b * kPairs, dot);
    } else {
      // The pairs stay a loop: unrolled, gcc computes all of a block's products before adding any
      // and keeps them on the stack.
      for (int p = 0; p < kPairs; ++p) {
        __m256i w[G];
        TRANSCRIBE_TILE_LOOP
        for (int g = 0; g < G; ++g) {
          const auto* pair = reinterpret_cast<const __m128i*>(at + g * group_bytes + 16 + 16 * p);
          w[g] = _mm256_cvtepi8_epi16(_mm_loadu_si128(pair));
        }
        TRANSCRIBE_TILE_LOOP
        for (int c = 0; c < C; ++c) {
          const __m256i a = _mm256_set1_epi32(columns[c][b * kPairs + p]);
          TRANSCRIBE_TILE_LOOP
          for (int g = 0; g < G; ++g) dot[g][c] = _mm256_add_epi32(dot[g][c], _mm256_madd_epi16(w[g], a));
        }
      }
    }
    TRANSCRIBE_TILE_LOOP
    for (int g = 0; g < G; ++g) {
      const __m256 row_scales =
          _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + g * group_bytes)));
      TRANSCRIBE_TILE_LOOP
      for (int c = 0; c < C; ++c) {
        const float scale = reinterpret_cast<const float*>(columns[c] + blocks * kPairs)[b];
        sum[g][c] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(dot[g][c]), _mm256_mul_ps(row_scales, _mm256_set1_ps(scale)),
                                    sum[g][c]);
      }
    }
  }
  TRANSCRIBE_TILE_LOOP
  for (int g = 0; g < G; ++g) {
    TRANSCRIBE_TILE_LOOP
    for (int c = 0; c < C; ++c) _mm256_storeu_ps(out[c] + 8 * g, sum[g][c]);
  }
}

template <int G, int C>
void tile_of(const uint8_t* groups, int64_t blocks, const ggml_tensor* xq, int64_t j, int64_t b0, int64_t b1,
             ggml_tensor* dst, int64_t row) {
  const int32_t* columns[C];
  float* out[C];
  for (int c = 0; c < C; ++c) {
    columns[c] = reinterpret_cast<const int32_t*>(static_cast<const char*>(xq->data) + (j + c) * xq->nb[1]);
    out[c] = reinterpret_cast<float*>(static_cast<char*>(dst->data) + (j + c) * dst->nb[1]) + row;
  }
  group_tile<G, C>(groups, blocks, columns, b0, b1, out);
}

// G groups starting at group g against every column: whole tiles, then what is left.
template <int G>
void groups_against_columns(const ggml_tensor* w, const ggml_tensor* xq, int64_t g, int64_t b0, int64_t b1,
                            ggml_tensor* dst) {
  const int64_t blocks = w->ne[0] / 32, columns = dst->ne[1] * dst->ne[2] * dst->ne[3];
  const uint8_t* groups = static_cast<const uint8_t*>(w->data) + g * blocks * kGroupBlock;
  int64_t j = 0;
  for (; j + kTileColumns <= columns; j += kTileColumns) {
    tile_of<G, kTileColumns>(groups, blocks, xq, j, b0, b1, dst, 8 * g);
  }
  switch (columns - j) {
    case 3: tile_of<G, 3>(groups, blocks, xq, j, b0, b1, dst, 8 * g); break;
    case 2: tile_of<G, 2>(groups, blocks, xq, j, b0, b1, dst, 8 * g); break;
    case 1: tile_of<G, 1>(groups, blocks, xq, j, b0, b1, dst, 8 * g); break;
    default: break;
  }
}

// A run of pairs of groups for each thread (a last odd group to the last thread); each thread takes
// its groups against every column, in passes over kBlocksAPass blocks. A run's weights lie one
// after the other, which the CPU's prefetcher follows. dst is contiguous [N, columns].
void product_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* xq = dst->src[1];
  const int64_t blocks = w->ne[0] / 32, groups = w->ne[1] / 8, pairs = groups / 2;
  const int64_t first = pairs * ith / nth, end = pairs * (ith + 1) / nth;
  for (int64_t b0 = 0; b0 < blocks; b0 += kBlocksAPass) {
    const int64_t b1 = std::min(blocks, b0 + kBlocksAPass);
    for (int64_t pair = first; pair < end; ++pair) groups_against_columns<2>(w, xq, 2 * pair, b0, b1, dst);
    if (groups % 2 == 1 && ith == nth - 1) groups_against_columns<1>(w, xq, groups - 1, b0, b1, dst);
  }
}

// The same product of many columns, its pairs of groups (the last group may be alone) taken one at
// a time by whichever thread is free: the threads of a node seldom run equally fast, and a node
// lasts as long as its slowest thread. With few columns a claim costs more than it evens out.
void claimed_product_op(ggml_tensor* dst, int, int, void*) {
  const ggml_tensor* w = dst->src[0];
  const ggml_tensor* xq = dst->src[1];
  const int64_t blocks = w->ne[0] / 32, groups = w->ne[1] / 8, pairs = (groups + 1) / 2;
  std::atomic_ref<int32_t> next(*claims_of(xq, dst->ne[1] * dst->ne[2] * dst->ne[3]));
  for (int64_t pair = next.fetch_add(1, std::memory_order_relaxed); pair < pairs;
       pair = next.fetch_add(1, std::memory_order_relaxed)) {
    for (int64_t b0 = 0; b0 < blocks; b0 += kBlocksAPass) {
      const int64_t b1 = std::min(blocks, b0 + kBlocksAPass);
      if (2 * pair + 1 < groups) {
        groups_against_columns<2>(w, xq, 2 * pair, b0, b1, dst);
      } else {
        groups_against_columns<1>(w, xq, 2 * pair, b0, b1, dst);
      }
    }
  }
}

}  // namespace

bool q8_regroup_fits(const ggml_tensor* w) {
  return cpu_runs_it() && w != nullptr && w->type == GGML_TYPE_Q8_0 && w->ne[2] == 1 && w->ne[3] == 1 &&
         w->ne[1] % 8 == 0 && ggml_is_contiguous(w) && w->data != nullptr && w->buffer != nullptr &&
         ggml_backend_buffer_is_host(w->buffer) && w->extra == nullptr;
}

void regroup_q8_rows(ggml_tensor* w) {
  const int64_t blocks = w->ne[0] / 32;
  auto* data = static_cast<uint8_t*>(w->data);
  const size_t group_bytes = static_cast<size_t>(blocks) * kGroupBlock;
  std::vector<Q8Block> rows(static_cast<size_t>(8 * blocks));
  for (int64_t g = 0; g < w->ne[1] / 8; ++g) {
    uint8_t* group = data + g * group_bytes;
    std::memcpy(rows.data(), group, group_bytes);
    for (int64_t b = 0; b < blocks; ++b) {
      uint8_t* at = group + b * kGroupBlock;
      auto* scales = reinterpret_cast<ggml_fp16_t*>(at);
      auto* quants = reinterpret_cast<int8_t*>(at + 16);
      for (int r = 0; r < 8; ++r) {
        const Q8Block& from = rows[static_cast<size_t>(r * blocks + b)];
        scales[r] = from.d;
        for (int p = 0; p < kPairs; ++p) {
          quants[16 * p + 2 * r] = from.qs[2 * p];
          quants[16 * p + 2 * r + 1] = from.qs[2 * p + 1];
        }
      }
    }
  }
  w->extra = const_cast<int*>(&kRegrouped);
}

bool q8_regrouped(const ggml_tensor* w) { return w != nullptr && w->extra == &kRegrouped; }

ggml_tensor* product(ggml_context* ctx, ggml_tensor* w, ggml_tensor* x) {
  if (!q8_regrouped(w)) return ggml_mul_mat(ctx, w, x);
  GGML_ASSERT(x->ne[0] == w->ne[0]);
  if (x->type != GGML_TYPE_F32) {
    x = ggml_cast(ctx, x, GGML_TYPE_F32);
  } else if (x->nb[0] != sizeof(float)) {
    x = ggml_cont(ctx, x);
  }
  const int64_t columns = x->ne[1] * x->ne[2] * x->ne[3];
  ggml_tensor* xq = ggml_custom_4d(ctx, GGML_TYPE_I32, (x->ne[0] / 32) * kColumnWords,
                                   columns + claim_columns(x->ne[0] / 32, columns), 1, 1, &x, 1,
                                   quantize_op, GGML_N_TASKS_MAX, nullptr);
  ggml_tensor* args[] = {w, xq};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[1], x->ne[1], x->ne[2], x->ne[3], args, 2,
                        columns < kClaimedColumns ? product_op : claimed_product_op, GGML_N_TASKS_MAX, nullptr);
}

bool regrouped_weights_fit(ggml_cgraph* graph, const char* tag) {
  for (int i = 0, n = ggml_graph_n_nodes(graph); i < n; ++i) {
    const ggml_tensor* node = ggml_graph_node(graph, i);
    if (node->op == GGML_OP_CUSTOM) continue;
    for (const ggml_tensor* src : node->src) {
      if (!q8_regrouped(src)) continue;
      log(TRANSCRIBE_LOG_ERROR, "%s: %s \"%s\" reads the regrouped weight \"%s\"", tag, ggml_op_desc(node), node->name,
          src->name);
      return false;
    }
  }
  return true;
}

}  // namespace transcribe
