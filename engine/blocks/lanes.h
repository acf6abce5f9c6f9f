#pragma once
// The sum and the largest of a vector's 8 floats, for the CPU kernels' AVX2 code (their callers
// check the CPU has it).
#include <immintrin.h>

// Before a loop over a register tile (an array of sums indexed by constants): unrolled this early,
// gcc keeps the sums in registers; otherwise it stores every one of them to the stack on each
// pass of the loop around it.
#define TRANSCRIBE_TILE_LOOP _Pragma("GCC unroll 16")

namespace transcribe {

__attribute__((target("avx2,fma"))) inline float sum8(__m256 x) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

__attribute__((target("avx2,fma"))) inline float max8(__m256 x) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(x), _mm256_extractf128_ps(x, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

}  // namespace transcribe
