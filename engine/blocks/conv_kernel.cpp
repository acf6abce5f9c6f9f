#include "blocks/conv_kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "blocks/lanes.h"
#include "runtime/backends.h"

namespace transcribe {

namespace {

// Patches of one work item: their taps (K rows of this many) stay in the first-level cache.
constexpr int64_t kBlock = 256;

// Work items of kBlock patches of one input: the block's taps turned to K rows of patches, then for
// each output channel 8 patches at a time, a tap's weight broadcast over them.
__attribute__((target("avx2,fma"))) void conv_op(ggml_tensor* dst, int ith, int nth, void*) {
  const ggml_tensor *cols = dst->src[0], *kernel = dst->src[1], *bias = dst->src[2];
  const int64_t k = cols->ne[0], ow = cols->ne[1], patches = ow * cols->ne[2], n = cols->ne[3], oc = kernel->ne[1];
  const int64_t blocks = (patches + kBlock - 1) / kBlock;
  const auto* w = static_cast<const float*>(kernel->data);
  const auto* b = bias != nullptr ? static_cast<const float*>(bias->data) : nullptr;
  thread_local std::vector<float> taps;
  taps.resize(static_cast<size_t>(k * kBlock));
  for (int64_t item = ith; item < blocks * n; item += nth) {
    const int64_t p0 = (item % blocks) * kBlock, in = item / blocks, count = std::min(kBlock, patches - p0);
    for (int64_t p = 0; p < count; ++p) {
      const int64_t at = p0 + p;
      const auto* patch = reinterpret_cast<const float*>(static_cast<const char*>(cols->data) + (at % ow) * cols->nb[1] +
                                                         (at / ow) * cols->nb[2] + in * cols->nb[3]);
      for (int64_t t = 0; t < k; ++t) taps[static_cast<size_t>(t * kBlock + p)] = patch[t];
    }
    const int64_t whole = count - count % 8;
    for (int64_t o = 0; o < oc; ++o) {
      // dst is contiguous: an output channel's plane is OW x OH values.
      float* out = static_cast<float*>(dst->data) + (in * oc + o) * patches + p0;
      const float* wo = w + o * k;
      const float start = b != nullptr ? b[o] : 0.0f;
      for (int64_t p = 0; p < whole; p += 8) {
        __m256 acc = _mm256_set1_ps(start);
        for (int64_t t = 0; t < k; ++t) {
          acc = _mm256_fmadd_ps(_mm256_broadcast_ss(wo + t), _mm256_loadu_ps(taps.data() + t * kBlock + p), acc);
        }
        _mm256_storeu_ps(out + p, acc);
      }
      for (int64_t p = whole; p < count; ++p) {
        float sum = start;
        for (int64_t t = 0; t < k; ++t) sum += wo[t] * taps[static_cast<size_t>(t * kBlock + p)];
        out[p] = sum;
      }
    }
  }
}


struct Padding {
  int64_t before, after;
};
constexpr Padding kSymmetric{1, 1}, kCausal{2, 1};

// Output rows a work item of the strided kernels writes, for channels in groups of this many: a
// short streaming window still gives every thread work.
constexpr int64_t kBandRows = 8, kGroupChannels = 16;

int64_t strided_length(int64_t n, const Padding& pad) { return (n + pad.before + pad.after - 3) / 2 + 1; }

// A kernel value as F32, from an F16 or F32 kernel.
float weight_at(const ggml_tensor* kernel, const char* at) {
  return kernel->type == GGML_TYPE_F16 ? ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t*>(at))
                                       : *reinterpret_cast<const float*>(at);
}

// The 9 taps of channel c, by row then column, and its bias.
void taps_of(const ggml_tensor* kernel, const ggml_tensor* bias, int64_t c, float* taps, float& b) {
  for (int64_t ky = 0; ky < 3; ++ky) {
    for (int64_t kx = 0; kx < 3; ++kx) {
      const char* at = static_cast<const char*>(kernel->data) + kx * kernel->nb[0] + ky * kernel->nb[1] + c * kernel->nb[3];
      taps[ky * 3 + kx] = weight_at(kernel, at);
    }
  }
  b = static_cast<const float*>(bias->data)[c];
}

// A padded row of n values split into its even and odd positions, so that a stride-2 tap reads
// contiguous values.
__attribute__((target("avx2,fma"))) void split_even_odd(const float* row, int64_t n, float* even, float* odd) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 a = _mm256_loadu_ps(row + i), b = _mm256_loadu_ps(row + i + 8);
    // Per 128-bit lane: a0 a2 b0 b2 | a4 a6 b4 b6; the 64-bit pairs reordered to a0 a2 a4 a6 b0 b2 b4 b6.
    const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)), o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
    _mm256_storeu_ps(even + i / 2, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0))));
    _mm256_storeu_ps(odd + i / 2, _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0))));
  }
  for (; i < n; ++i) (i % 2 == 0 ? even : odd)[i / 2] = row[i];
}

// One output row of n values: bias plus, for each of the 3 input rows (split), the taps at padded
// columns 2x, 2x + 1 and 2x + 2; ReLU when asked.
__attribute__((target("avx2,fma"))) void strided_row(const float* const* even, const float* const* odd, const float* taps,
                                                     float bias, bool relu, int64_t n, float* out) {
  int64_t x = 0;
  for (; x + 8 <= n; x += 8) {
    __m256 acc = _mm256_set1_ps(bias);
    for (int ky = 0; ky < 3; ++ky) {
      acc = _mm256_fmadd_ps(_mm256_broadcast_ss(taps + ky * 3), _mm256_loadu_ps(even[ky] + x), acc);
      acc = _mm256_fmadd_ps(_mm256_broadcast_ss(taps + ky * 3 + 1), _mm256_loadu_ps(odd[ky] + x), acc);
      acc = _mm256_fmadd_ps(_mm256_broadcast_ss(taps + ky * 3 + 2), _mm256_loadu_ps(even[ky] + x + 1), acc);
    }
    if (relu) acc = _mm256_max_ps(acc, _mm256_setzero_ps());
    _mm256_storeu_ps(out + x, acc);
  }
  for (; x < n; ++x) {
    float sum = bias;
    for (int ky = 0; ky < 3; ++ky) {
      sum += taps[ky * 3] * even[ky][x] + taps[ky * 3 + 1] * odd[ky][x] + taps[ky * 3 + 2] * even[ky][x + 1];
    }
    out[x] = relu ? std::max(sum, 0.0f) : sum;
  }
}

// Padded input rows of one stage, split: row r of `count` is `even + r * half`.
struct SplitRows {
  std::vector<float> row, even, odd;
  int64_t padded = 0, half = 0;

  void size(int64_t count, int64_t width, const Padding& pad) {
    padded = width + pad.before + pad.after;
    half = (padded + 1) / 2;
    row.assign(static_cast<size_t>(padded), 0.0f);
    even.resize(static_cast<size_t>(count * half));
    odd.resize(static_cast<size_t>(count * half));
  }
  // The row's values go to row.data() + before by `fill`, or none: a padding row.
  template <class Fill>
  void set(int64_t r, const Padding& pad, bool inside, Fill&& fill) {
    std::fill(row.begin(), row.end(), 0.0f);
    if (inside) fill(row.data() + pad.before);
    split_even_odd(row.data(), padded, even.data() + r * half, odd.data() + r * half);
  }
  // The output row made of rows r, r + 1, r + 2.
  void convolve(int64_t r, const float* taps, float bias, bool relu, int64_t n, float* out) const {
    const float* e[3] = {even.data() + r * half, even.data() + (r + 1) * half, even.data() + (r + 2) * half};
    const float* o[3] = {odd.data() + r * half, odd.data() + (r + 1) * half, odd.data() + (r + 2) * half};
    strided_row(e, o, taps, bias, relu, n, out);
  }
};

void copy_row(const ggml_tensor* x, int64_t y, int64_t c, float* to) {
  const char* from = static_cast<const char*>(x->data) + y * x->nb[1] + c * x->nb[2];
  for (int64_t i = 0; i < x->ne[0]; ++i) to[i] = *reinterpret_cast<const float*>(from + i * x->nb[0]);
}

// Work items: bands of kBandRows output rows times groups of kGroupChannels channels. `band(oy0,
// rows, c0, c1)` writes output rows [oy0, oy0 + rows) of channels [c0, c1).
template <class Band>
void for_each_band(const ggml_tensor* dst, int ith, int nth, Band&& band) {
  const int64_t high = dst->ne[1], channels = dst->ne[2];
  const int64_t bands = (high + kBandRows - 1) / kBandRows, groups = (channels + kGroupChannels - 1) / kGroupChannels;
  for (int64_t item = ith; item < bands * groups; item += nth) {
    const int64_t oy0 = (item / groups) * kBandRows, c0 = (item % groups) * kGroupChannels;
    band(oy0, std::min(kBandRows, high - oy0), c0, std::min(c0 + kGroupChannels, channels));
  }
}

// The output row oy of channel c in dst [W, H, C, 1] (contiguous).
float* out_row(ggml_tensor* dst, int64_t c, int64_t oy) {
  return static_cast<float*>(dst->data) + (c * dst->ne[1] + oy) * dst->ne[0];
}

// Output rows [oy0, oy0 + rows) read padded input rows [2 oy0, 2 oy0 + 2 rows], row r of those
// being input row 2 oy0 + r - before.
void depthwise_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const Padding& pad = *static_cast<const Padding*>(userdata);
  const ggml_tensor *x = dst->src[0], *kernel = dst->src[1], *bias = dst->src[2];
  thread_local SplitRows in;
  for_each_band(dst, ith, nth, [&](int64_t oy0, int64_t rows, int64_t c0, int64_t c1) {
    in.size(2 * rows + 1, x->ne[0], pad);
    for (int64_t c = c0; c < c1; ++c) {
      float taps[9], b;
      taps_of(kernel, bias, c, taps, b);
      for (int64_t r = 0; r < 2 * rows + 1; ++r) {
        const int64_t y = 2 * oy0 + r - pad.before;
        in.set(r, pad, y >= 0 && y < x->ne[1], [&](float* to) { copy_row(x, y, c, to); });
      }
      for (int64_t oy = 0; oy < rows; ++oy) in.convolve(2 * oy, taps, b, false, dst->ne[0], out_row(dst, c, oy0 + oy));
    }
  });
}

// As depthwise_op, with the input rows made from x by the first stage (ReLU'd); that stage's rows
// [2 oy0 - before, 2 oy0 + 2 rows - before] read x's padded rows from 2 (2 oy0 - before) on.
void stem_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const Padding& pad = *static_cast<const Padding*>(userdata);
  const ggml_tensor *x = dst->src[0], *first = dst->src[1], *first_bias = dst->src[2], *kernel = dst->src[3],
                    *bias = dst->src[4];
  const int64_t wide = strided_length(x->ne[0], pad), high = strided_length(x->ne[1], pad);
  thread_local SplitRows in, mid;
  for_each_band(dst, ith, nth, [&](int64_t oy0, int64_t rows, int64_t c0, int64_t c1) {
    const int64_t mids = 2 * rows + 1, first_row = 2 * (2 * oy0 - pad.before);
    in.size(2 * mids + 1, x->ne[0], pad);
    for (int64_t r = 0; r < 2 * mids + 1; ++r) {
      const int64_t y = first_row + r - pad.before;
      in.set(r, pad, y >= 0 && y < x->ne[1], [&](float* to) { copy_row(x, y, 0, to); });
    }
    mid.size(mids, wide, pad);
    for (int64_t c = c0; c < c1; ++c) {
      float taps0[9], b0, taps[9], b;
      taps_of(first, first_bias, c, taps0, b0);
      taps_of(kernel, bias, c, taps, b);
      for (int64_t r = 0; r < mids; ++r) {
        const int64_t y = 2 * oy0 + r - pad.before;
        mid.set(r, pad, y >= 0 && y < high, [&](float* to) { in.convolve(2 * r, taps0, b0, true, wide, to); });
      }
      for (int64_t oy = 0; oy < rows; ++oy) mid.convolve(2 * oy, taps, b, false, dst->ne[0], out_row(dst, c, oy0 + oy));
    }
  });
}

// Output channels and positions of a pointwise work item: the item's inputs (C rows of kPositions)
// stay in the second-level cache while its channels' weights are read.
constexpr int64_t kChannels = 64, kPositions = 96;
static_assert(kPositions % 24 == 0, "a block is whole tiles of 24, so a last part-vector reads inside its rows");

// The weights of output channels [o0, o0 + n) as F32, in groups of 4 (the last one shorter), each
// group C rows of its channels: what a tile broadcasts, in the order it reads it.
__attribute__((target("avx2,f16c"))) void pointwise_panel(const ggml_tensor* kernel, int64_t o0, int64_t n,
                                                           std::vector<float>& panel) {
  const int64_t c = kernel->ne[2];
  panel.resize(static_cast<size_t>(n * c));
  thread_local std::vector<float> line;
  line.resize(static_cast<size_t>(c));
  // A channel's C weights converted eight at a time where they lie side by side in F16.
  const bool packed = kernel->type == GGML_TYPE_F16 && kernel->nb[2] == sizeof(ggml_fp16_t);
  for (int64_t g = 0; g < n; g += 4) {
    const int64_t width = std::min<int64_t>(4, n - g);
    float* to = panel.data() + g * c;
    for (int64_t r = 0; r < width; ++r) {
      const char* from = static_cast<const char*>(kernel->data) + (o0 + g + r) * kernel->nb[3];
      int64_t i = 0;
      if (packed) {
        for (; i + 8 <= c; i += 8) {
          const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i * sizeof(ggml_fp16_t)));
          _mm256_storeu_ps(line.data() + i, _mm256_cvtph_ps(h));
        }
      }
      for (; i < c; ++i) line[static_cast<size_t>(i)] = weight_at(kernel, from + i * kernel->nb[2]);
      for (i = 0; i < c; ++i) to[i * width + r] = line[static_cast<size_t>(i)];
    }
  }
}

// MR output channels times NV vectors of positions: the sums stay in registers over all C inputs.
template <int MR, int NV>
__attribute__((target("avx2,fma"))) void pointwise_tile(const float* w, const float* x, int64_t plane, int64_t c,
                                                        const float* bias, bool relu, float* out, int64_t out_plane) {
  __m256 acc[MR][NV];
  TRANSCRIBE_TILE_LOOP for (int r = 0; r < MR; ++r) {
    TRANSCRIBE_TILE_LOOP for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_set1_ps(bias[r]);
  }
  for (int64_t i = 0; i < c; ++i) {
    __m256 xv[NV];
    TRANSCRIBE_TILE_LOOP for (int v = 0; v < NV; ++v) xv[v] = _mm256_loadu_ps(x + i * plane + 8 * v);
    TRANSCRIBE_TILE_LOOP for (int r = 0; r < MR; ++r) {
      const __m256 wr = _mm256_broadcast_ss(w + i * MR + r);
      TRANSCRIBE_TILE_LOOP for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_fmadd_ps(wr, xv[v], acc[r][v]);
    }
  }
  // Without the ReLU the floor is -inf, so that the stores need no branch.
  const __m256 floor = relu ? _mm256_setzero_ps() : _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  TRANSCRIBE_TILE_LOOP for (int r = 0; r < MR; ++r) {
    TRANSCRIBE_TILE_LOOP for (int v = 0; v < NV; ++v) {
      _mm256_storeu_ps(out + r * out_plane + 8 * v, _mm256_max_ps(acc[r][v], floor));
    }
  }
}

template <int MR>
void pointwise_group(const float* w, const float* x, int64_t plane, int64_t c, const float* bias, bool relu, float* out,
                     int64_t out_plane, int64_t positions) {
  int64_t p = 0;
  for (; p + 24 <= positions; p += 24) pointwise_tile<MR, 3>(w, x + p, plane, c, bias, relu, out + p, out_plane);
  for (; p + 8 <= positions; p += 8) pointwise_tile<MR, 1>(w, x + p, plane, c, bias, relu, out + p, out_plane);
  if (p < positions) {
    // The last few positions as one more vector: the rows hold kPositions values, so its reads stay
    // inside them; only the valid sums are kept.
    float part[MR * 8];
    pointwise_tile<MR, 1>(w, x + p, plane, c, bias, relu, part, 8);
    for (int r = 0; r < MR; ++r) std::copy_n(part + r * 8, positions - p, out + r * out_plane + p);
  }
}

// Items by channel block, then position block, each thread a run of them, so that a thread's items
// mostly share a panel.
void pointwise_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const bool relu = *static_cast<const bool*>(userdata);
  const ggml_tensor *x = dst->src[0], *kernel = dst->src[1], *bias = dst->src[2];
  const int64_t positions = x->ne[0] * x->ne[1], c = x->ne[2], oc = kernel->ne[3];
  // Narrower channel blocks where the positions are few, so that every thread has an item.
  const int64_t position_blocks = (positions + kPositions - 1) / kPositions;
  int64_t channels = kChannels;
  while (channels > 16 && position_blocks * ((oc + channels - 1) / channels) < nth) channels /= 2;
  const int64_t channel_blocks = (oc + channels - 1) / channels;
  const auto* xs = static_cast<const float*>(x->data);
  const auto* b = static_cast<const float*>(bias->data);
  auto* out = static_cast<float*>(dst->data);
  thread_local std::vector<float> panel, inputs;
  int64_t panel_block = -1;
  // Zeros at first, so that the columns past a short block's inputs are numbers.
  inputs.resize(static_cast<size_t>(c * kPositions), 0.0f);
  const int64_t items = position_blocks * channel_blocks;
  for (int64_t item = items * ith / nth; item < items * (ith + 1) / nth; ++item) {
    const int64_t block = item / position_blocks, p0 = (item % position_blocks) * kPositions;
    const int64_t o0 = block * channels, n = std::min(channels, oc - o0), count = std::min(kPositions, positions - p0);
    if (block != panel_block) {
      pointwise_panel(kernel, o0, n, panel);
      panel_block = block;
    }
    // The item's inputs side by side, kPositions to a row, which the last part-vector's reads need.
    for (int64_t i = 0; i < c; ++i) std::copy_n(xs + i * positions + p0, count, inputs.data() + i * kPositions);
    for (int64_t g = 0; g < n; g += 4) {
      const float* w = panel.data() + g * c;
      float* o = out + (o0 + g) * positions + p0;
      const float* in = inputs.data();
      switch (std::min<int64_t>(4, n - g)) {
        case 4: pointwise_group<4>(w, in, kPositions, c, b + o0 + g, relu, o, positions, count); break;
        case 3: pointwise_group<3>(w, in, kPositions, c, b + o0 + g, relu, o, positions, count); break;
        case 2: pointwise_group<2>(w, in, kPositions, c, b + o0 + g, relu, o, positions, count); break;
        default: pointwise_group<1>(w, in, kPositions, c, b + o0 + g, relu, o, positions, count); break;
      }
    }
  }
}

// The convolution over the samples: frames in groups of kFrames, their output channels 16 at a
// time, a tap's 16 weights (tap-major, converted to F32 once per thread) times each frame's sample.
constexpr int64_t kFrames = 6;

template <int F>
__attribute__((target("avx2,fma"))) void sample_frames(const float* w, int64_t k, int64_t c, const float* samples,
                                                       int64_t stride, float* out) {
  for (int64_t o = 0; o < c; o += 16) {
    const bool pair = o + 16 <= c;
    __m256 acc[F][2];
    TRANSCRIBE_TILE_LOOP for (int f = 0; f < F; ++f) acc[f][0] = acc[f][1] = _mm256_setzero_ps();
    for (int64_t t = 0; t < k; ++t) {
      const __m256 w0 = _mm256_loadu_ps(w + t * c + o);
      const __m256 w1 = pair ? _mm256_loadu_ps(w + t * c + o + 8) : _mm256_setzero_ps();
      TRANSCRIBE_TILE_LOOP for (int f = 0; f < F; ++f) {
        const __m256 x = _mm256_broadcast_ss(samples + f * stride + t);
        acc[f][0] = _mm256_fmadd_ps(w0, x, acc[f][0]);
        acc[f][1] = _mm256_fmadd_ps(w1, x, acc[f][1]);
      }
    }
    TRANSCRIBE_TILE_LOOP for (int f = 0; f < F; ++f) {
      _mm256_storeu_ps(out + f * c + o, tanh8(acc[f][0]));
      if (pair) _mm256_storeu_ps(out + f * c + o + 8, tanh8(acc[f][1]));
    }
  }
}

// The stride travels as the userdata pointer's value.
void sample_conv_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const ggml_tensor *x = dst->src[0], *kernel = dst->src[1];
  const int64_t k = kernel->ne[0], c = kernel->ne[2], frames = dst->ne[1];
  const auto stride = static_cast<int64_t>(reinterpret_cast<intptr_t>(userdata));
  if (ith * kFrames >= frames) return;  // no frames for this thread: its kernel copy would go unused
  thread_local std::vector<float> w;
  w.resize(static_cast<size_t>(k * c));
  for (int64_t o = 0; o < c; ++o) {
    for (int64_t t = 0; t < k; ++t) {
      w[static_cast<size_t>(t * c + o)] =
          weight_at(kernel, static_cast<const char*>(kernel->data) + t * kernel->nb[0] + o * kernel->nb[2]);
    }
  }
  const auto* samples = static_cast<const float*>(x->data);
  for (int64_t f0 = ith * kFrames; f0 < frames; f0 += nth * kFrames) {
    float* out = static_cast<float*>(dst->data) + f0 * c;
    const float* in = samples + f0 * stride;
    switch (std::min(kFrames, frames - f0)) {
      case 6: sample_frames<6>(w.data(), k, c, in, stride, out); break;
      case 5: sample_frames<5>(w.data(), k, c, in, stride, out); break;
      case 4: sample_frames<4>(w.data(), k, c, in, stride, out); break;
      case 3: sample_frames<3>(w.data(), k, c, in, stride, out); break;
      case 2: sample_frames<2>(w.data(), k, c, in, stride, out); break;
      default: sample_frames<1>(w.data(), k, c, in, stride, out); break;
    }
  }
}

// Rows of channels, each thread a run of them: a row is copied between zeros once, so that every
// tap's 8-frame load lies inside it, and its K taps are converted once.
__attribute__((target("avx2,fma,f16c"))) void depthwise_time_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
  const auto pad = static_cast<int64_t>(reinterpret_cast<intptr_t>(userdata));
  const ggml_tensor *x = dst->src[0], *kernel = dst->src[1];
  const int64_t t_in = x->ne[0], c = x->ne[1], rows = c * x->ne[2], t_out = dst->ne[0];
  const int64_t k = ggml_nelements(kernel) / c, blocks = (t_out + 7) / 8;
  thread_local std::vector<float> line, taps;
  line.assign(static_cast<size_t>(blocks * 8 + k + 8), 0.0f);
  taps.resize(static_cast<size_t>(k));
  for (int64_t r = rows * ith / nth; r < rows * (ith + 1) / nth; ++r) {
    const int64_t channel = r % c, b = r / c;
    const char* from = static_cast<const char*>(kernel->data) + channel * k * ggml_type_size(kernel->type);
    for (int64_t j = 0; j < k; ++j) {
      taps[static_cast<size_t>(j)] = kernel->type == GGML_TYPE_F16
                                         ? _cvtsh_ss(reinterpret_cast<const uint16_t*>(from)[j])
                                         : reinterpret_cast<const float*>(from)[j];
    }
    const auto* in = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + channel * x->nb[1] + b * x->nb[2]);
    std::copy_n(in, t_in, line.data() + pad);
    auto* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + channel * dst->nb[1] + b * dst->nb[2]);
    for (int64_t t0 = 0; t0 < t_out; t0 += 8) {
      __m256 acc = _mm256_setzero_ps();
      for (int64_t j = 0; j < k; ++j) {
        acc = _mm256_fmadd_ps(_mm256_set1_ps(taps[static_cast<size_t>(j)]), _mm256_loadu_ps(line.data() + t0 + j), acc);
      }
      if (t0 + 8 <= t_out) {
        _mm256_storeu_ps(out + t0, acc);
      } else {
        alignas(32) float part[8];
        _mm256_store_ps(part, acc);
        std::copy_n(part, t_out - t0, out + t0);
      }
    }
  }
}

}  // namespace

bool single_channel_conv2d_fits(int64_t taps) {
  return avx2_fma() && taps > 0;
}

ggml_tensor* single_channel_conv2d(ggml_context* ctx, ggml_tensor* cols, ggml_tensor* kernel, ggml_tensor* bias) {
  ggml_tensor* args[] = {cols, kernel, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, cols->ne[1], cols->ne[2], kernel->ne[1], cols->ne[3], args,
                        bias != nullptr ? 3 : 2, conv_op, GGML_N_TASKS_MAX, nullptr);
}

bool strided_conv_fits(const ggml_tensor* kernel, const ggml_tensor* bias) {
  return avx2_fma() && kernel != nullptr && bias != nullptr && on_host(kernel) && on_host(bias) &&
         (kernel->type == GGML_TYPE_F16 || kernel->type == GGML_TYPE_F32) && kernel->ne[0] == 3 && kernel->ne[1] == 3 &&
         kernel->ne[2] == 1 && bias->type == GGML_TYPE_F32 && ggml_nelements(bias) == kernel->ne[3] &&
         ggml_is_contiguous(bias);
}

ggml_tensor* relu_depthwise_stem(ggml_context* ctx, ggml_tensor* x, ggml_tensor* first, ggml_tensor* first_bias,
                                 ggml_tensor* depthwise, ggml_tensor* depthwise_bias, bool causal) {
  const Padding& pad = causal ? kCausal : kSymmetric;
  ggml_tensor* args[] = {x, first, first_bias, depthwise, depthwise_bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, strided_length(strided_length(x->ne[0], pad), pad),
                        strided_length(strided_length(x->ne[1], pad), pad), first->ne[3], 1, args, 5, stem_op,
                        GGML_N_TASKS_MAX, const_cast<Padding*>(&pad));
}

ggml_tensor* strided_depthwise_conv2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias,
                                      bool causal) {
  const Padding& pad = causal ? kCausal : kSymmetric;
  ggml_tensor* args[] = {x, kernel, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, strided_length(x->ne[0], pad), strided_length(x->ne[1], pad), x->ne[2], 1,
                        args, 3, depthwise_op, GGML_N_TASKS_MAX, const_cast<Padding*>(&pad));
}

bool pointwise_conv_fits(const ggml_tensor* kernel, const ggml_tensor* bias) {
  return avx2_fma() && kernel != nullptr && bias != nullptr && on_host(kernel) && on_host(bias) &&
         (kernel->type == GGML_TYPE_F16 || kernel->type == GGML_TYPE_F32) && kernel->ne[0] == 1 && kernel->ne[1] == 1 &&
         bias->type == GGML_TYPE_F32 && ggml_nelements(bias) == kernel->ne[3] && ggml_is_contiguous(bias);
}

ggml_tensor* pointwise_conv2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, ggml_tensor* bias, bool relu) {
  static const bool kRelu = true, kPlain = false;
  ggml_tensor* args[] = {x, kernel, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], kernel->ne[3], 1, args, 3, pointwise_op,
                        GGML_N_TASKS_MAX, const_cast<bool*>(relu ? &kRelu : &kPlain));
}

bool sample_conv_fits(const ggml_tensor* x, const ggml_tensor* kernel) {
  return avx2_fma() && x != nullptr && kernel != nullptr && on_host(kernel) && x->type == GGML_TYPE_F32 &&
         ggml_is_contiguous(x) && ggml_nelements(x) >= kernel->ne[0] &&
         (kernel->type == GGML_TYPE_F16 || kernel->type == GGML_TYPE_F32) && kernel->ne[1] == 1 &&
         kernel->ne[2] % 8 == 0;
}

ggml_tensor* sample_conv_tanh(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, int stride) {
  const int64_t frames = (ggml_nelements(x) - kernel->ne[0]) / stride + 1;
  ggml_tensor* args[] = {x, kernel};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, kernel->ne[2], frames, 1, 1, args, 2, sample_conv_op, GGML_N_TASKS_MAX,
                        reinterpret_cast<void*>(static_cast<intptr_t>(stride)));
}

bool depthwise_conv1d_fits(const ggml_tensor* x, const ggml_tensor* kernel, int stride, int dilation) {
  return avx2_fma() && stride == 1 && dilation == 1 && x != nullptr && kernel != nullptr && on_host(kernel) &&
         x->type == GGML_TYPE_F32 && x->nb[0] == sizeof(float) && x->ne[3] == 1 && x->ne[1] > 0 &&
         (kernel->type == GGML_TYPE_F16 || kernel->type == GGML_TYPE_F32) && ggml_is_contiguous(kernel) &&
         ggml_nelements(kernel) % x->ne[1] == 0;
}

ggml_tensor* depthwise_conv1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* kernel, int padding) {
  const int64_t k = ggml_nelements(kernel) / x->ne[1];
  ggml_tensor* args[] = {x, kernel};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0] + 2 * padding - k + 1, x->ne[1], x->ne[2], 1, args, 2,
                        depthwise_time_op, GGML_N_TASKS_MAX, reinterpret_cast<void*>(static_cast<intptr_t>(padding)));
}

}  // namespace transcribe
