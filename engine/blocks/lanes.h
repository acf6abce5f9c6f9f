#pragma once
// Vector helpers of the CPU kernels' AVX2 code (their callers check the CPU has it, with
// avx2_fma()): the sum and the largest of 8 floats, e^x, tanh and GELU over 8 floats, and e^x over
// 4 doubles.
#include <immintrin.h>

#include <cstddef>

// Before a loop over a register tile (an array of sums indexed by constants): unrolled this early,
// gcc keeps the sums in registers; otherwise it stores every one of them to the stack on each
// pass of the loop around it.
#define TRANSCRIBE_TILE_LOOP _Pragma("GCC unroll 16")

namespace transcribe {

// Whether this CPU runs the kernels' AVX2 and FMA code; asked once.
inline bool avx2_fma() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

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

// e^x for x <= 0, within about 2e-7 relative: x = n ln 2 + r with |r| <= ln 2 / 2, a degree-6
// Taylor polynomial for e^r, and 2^n put into the exponent. Below -87 it answers about 1e-38 (the
// softmax's terms that small add nothing next to its largest, which is 1).
__attribute__((target("avx2,fma"))) inline __m256 exp8(__m256 x) {
  x = _mm256_max_ps(x, _mm256_set1_ps(-87.0f));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504f)),
                                   _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693145752f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(1.42860677e-6f), r);
  __m256 y = _mm256_set1_ps(1.0f / 720.0f);
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.0f / 120.0f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.0f / 24.0f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.0f / 6.0f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(0.5f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.0f));
  y = _mm256_fmadd_ps(y, r, _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(y, _mm256_castsi256_ps(e));
}

// e^x for -708 <= x <= 0 in double precision, within 2 ulp: x = n ln 2 + r with |r| <= ln 2 / 2
// (ln 2 in two parts, so r is exact), a degree-13 Taylor polynomial for e^r (its remainder below
// 1e-17) and 2^n put into the exponent. Outside that range the answer is wrong: callers take
// those values elsewhere.
__attribute__((target("avx2,fma"))) inline __m256d exp4d(__m256d x) {
  // Adding 1.5 * 2^52 rounds to an integer held in the low bits of the mantissa.
  const __m256d shifter = _mm256_set1_pd(0x1.8p52);
  const __m256d t = _mm256_fmadd_pd(x, _mm256_set1_pd(0x1.71547652b82fep0), shifter);
  const __m256d n = _mm256_sub_pd(t, shifter);
  __m256d r = _mm256_fnmadd_pd(n, _mm256_set1_pd(0x1.62e42feep-1), x);
  r = _mm256_fnmadd_pd(n, _mm256_set1_pd(0x1.a39ef35793c76p-33), r);
  constexpr double kInverseFactorials[] = {1.0 / 6227020800.0, 1.0 / 479001600.0, 1.0 / 39916800.0,
                                           1.0 / 3628800.0,    1.0 / 362880.0,    1.0 / 40320.0,
                                           1.0 / 5040.0,       1.0 / 720.0,       1.0 / 120.0,
                                           1.0 / 24.0,         1.0 / 6.0,         0.5,
                                           1.0,                1.0};
  __m256d y = _mm256_set1_pd(kInverseFactorials[0]);
  for (size_t i = 1; i < sizeof kInverseFactorials / sizeof kInverseFactorials[0]; ++i) {
    y = _mm256_fmadd_pd(y, r, _mm256_set1_pd(kInverseFactorials[i]));
  }
  const __m256i k = _mm256_sub_epi64(_mm256_castpd_si256(t), _mm256_castpd_si256(shifter));
  const __m256i e = _mm256_slli_epi64(_mm256_add_epi64(k, _mm256_set1_epi64x(1023)), 52);
  return _mm256_mul_pd(y, _mm256_castsi256_pd(e));
}

// tanh x = sign(x) (1 - e^-2|x|) / (1 + e^-2|x|), within about 3e-7 of the value.
__attribute__((target("avx2,fma"))) inline __m256 tanh8(__m256 x) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 e = exp8(_mm256_mul_ps(_mm256_set1_ps(-2.0f), _mm256_andnot_ps(sign, x)));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 t = _mm256_div_ps(_mm256_sub_ps(one, e), _mm256_add_ps(one, e));
  return _mm256_or_ps(t, _mm256_and_ps(sign, x));
}

// GELU with the exact erf, x (1 + erf(x / sqrt 2)) / 2. erf by Abramowitz and Stegun 7.1.26
// (within 1.5e-7): erf |z| = 1 - t (a1 + t (a2 + ...)) e^-z^2 with t = 1 / (1 + p |z|).
__attribute__((target("avx2,fma"))) inline __m256 gelu_erf8(__m256 x) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m256 z = _mm256_mul_ps(_mm256_andnot_ps(sign, x), _mm256_set1_ps(0.70710678f));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 t = _mm256_div_ps(one, _mm256_fmadd_ps(_mm256_set1_ps(0.3275911f), z, one));
  __m256 p = _mm256_set1_ps(1.061405429f);
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-1.453152027f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(1.421413741f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(-0.284496736f));
  p = _mm256_fmadd_ps(p, t, _mm256_set1_ps(0.254829592f));
  p = _mm256_mul_ps(p, t);
  const __m256 erf = _mm256_fnmadd_ps(p, exp8(_mm256_mul_ps(_mm256_xor_ps(sign, z), z)), one);
  const __m256 half = _mm256_mul_ps(_mm256_set1_ps(0.5f), x);
  return _mm256_fmadd_ps(half, _mm256_xor_ps(erf, _mm256_and_ps(sign, x)), half);
}

}  // namespace transcribe
