#include "blocks/conv_kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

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

}  // namespace

bool single_channel_conv2d_fits(int64_t taps) {
  static const bool cpu = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return cpu && taps > 0;
}

ggml_tensor* single_channel_conv2d(ggml_context* ctx, ggml_tensor* cols, ggml_tensor* kernel, ggml_tensor* bias) {
  ggml_tensor* args[] = {cols, kernel, bias};
  return ggml_custom_4d(ctx, GGML_TYPE_F32, cols->ne[1], cols->ne[2], kernel->ne[1], cols->ne[3], args,
                        bias != nullptr ? 3 : 2, conv_op, GGML_N_TASKS_MAX, nullptr);
}

}  // namespace transcribe
