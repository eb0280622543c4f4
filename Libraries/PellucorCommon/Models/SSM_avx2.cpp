/*
 * Computes one state row of the recurrence with AVX2 and fused multiply-add, giving rowPortable's
 * update and dot product up to rounding.
 */
#include "PellucorCommon/Models/SSM.h"

#if defined(__x86_64__)
#include <immintrin.h>

namespace pellucor::ssmkernel {

float rowAvx2(const float* stateIn, float* stateOut, const float* b, const float* c, float dA, float xdt, int n) {
  const __m256 decay = _mm256_set1_ps(dA), input = _mm256_set1_ps(xdt);
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int k = 0;
  // Two accumulators let one fused add start before the other has finished. For n = 28 this loop
  // takes 16 elements, the next one 8 and the scalar tail 4.
  for (; k + 16 <= n; k += 16) {
    // Unaligned loads and stores, because row offsets are multiples of Ds and need not fall on 32
    // bytes.
    __m256 v0 = _mm256_fmadd_ps(decay, _mm256_loadu_ps(stateIn + k), _mm256_mul_ps(input, _mm256_loadu_ps(b + k)));
    __m256 v1 = _mm256_fmadd_ps(decay, _mm256_loadu_ps(stateIn + k + 8),
                                _mm256_mul_ps(input, _mm256_loadu_ps(b + k + 8)));
    _mm256_storeu_ps(stateOut + k, v0);
    _mm256_storeu_ps(stateOut + k + 8, v1);
    acc0 = _mm256_fmadd_ps(v0, _mm256_loadu_ps(c + k), acc0);
    acc1 = _mm256_fmadd_ps(v1, _mm256_loadu_ps(c + k + 8), acc1);
  }
  for (; k + 8 <= n; k += 8) {
    __m256 v = _mm256_fmadd_ps(decay, _mm256_loadu_ps(stateIn + k), _mm256_mul_ps(input, _mm256_loadu_ps(b + k)));
    _mm256_storeu_ps(stateOut + k, v);
    acc0 = _mm256_fmadd_ps(v, _mm256_loadu_ps(c + k), acc0);
  }
  __m256 acc = _mm256_add_ps(acc0, acc1);
  // Folds eight lanes to four, then two, then one.
  __m128 lo = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
  lo = _mm_add_ss(lo, _mm_shuffle_ps(lo, lo, 1));
  float total = _mm_cvtss_f32(lo);
  for (; k < n; ++k) {
    const float v = dA * stateIn[k] + xdt * b[k];
    stateOut[k] = v;
    total += v * c[k];
  }
  return total;
}

} // namespace pellucor::ssmkernel
#endif
