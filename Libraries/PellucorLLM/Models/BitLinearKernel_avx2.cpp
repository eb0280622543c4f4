// The AVX2 inner loop of the ternary product: eight input columns per step, each byte's four
// 2-bit codes widened to floats and fused into four accumulators.
#include "PellucorLLM/Models/BitLinearKernelIsa.h"

#include <immintrin.h>

namespace pellucor::bitlinear {

namespace {
// Folds the upper half onto the lower, then pairs, then the last two: lanes 1 to 8 give [6, 8, 10,
// 12], then 16 and 20, then 36.
float horizontalSum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}
} // namespace

void packedRowAvx2(const float* x, const uint8_t* packed, int64_t in, float acc[4]) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  const __m256i three = _mm256_set1_epi32(3), one = _mm256_set1_epi32(1);
  int64_t c = 0;
  for (; c + 8 <= in; c += 8) {
    __m256 v = _mm256_loadu_ps(x + c);
    // Loads exactly 8 bytes and zero-extends each to a 32-bit lane, so the shifts below stay
    // within one column's byte.
    __m256i bytes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(packed + c)));
    auto weight = [&](int shift) {
      __m256i q = _mm256_and_si256(_mm256_srli_epi32(bytes, shift), three);
      return _mm256_cvtepi32_ps(_mm256_sub_epi32(q, one));
    };
    a0 = _mm256_fmadd_ps(v, weight(0), a0);
    a1 = _mm256_fmadd_ps(v, weight(2), a1);
    a2 = _mm256_fmadd_ps(v, weight(4), a2);
    a3 = _mm256_fmadd_ps(v, weight(6), a3);
  }
  acc[0] += horizontalSum(a0);
  acc[1] += horizontalSum(a1);
  acc[2] += horizontalSum(a2);
  acc[3] += horizontalSum(a3);
  // The portable loop adds the leftover columns to acc: with in = 20, two vector steps cover 16
  // and it takes 4. Below 8 columns it does the whole row.
  if (c < in) packedRowPortable(x + c, packed + c, in - c, acc);
}

void decodedRowAvx2(const float* x, const float* w, int64_t in, float acc[4]) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  int64_t c = 0;
  for (; c + 8 <= in; c += 8) {
    __m256 v = _mm256_loadu_ps(x + c);
    a0 = _mm256_fmadd_ps(v, _mm256_loadu_ps(w + c), a0);
    // Row k starts at k · in, which need not be a multiple of 32 bytes, hence the unaligned loads.
    a1 = _mm256_fmadd_ps(v, _mm256_loadu_ps(w + in + c), a1);
    a2 = _mm256_fmadd_ps(v, _mm256_loadu_ps(w + 2 * in + c), a2);
    a3 = _mm256_fmadd_ps(v, _mm256_loadu_ps(w + 3 * in + c), a3);
  }
  acc[0] += horizontalSum(a0);
  acc[1] += horizontalSum(a1);
  acc[2] += horizontalSum(a2);
  acc[3] += horizontalSum(a3);
  // The tail stays here because decodedRowPortable uses its in both as column count and as row
  // stride; passing in - c would address the wrong rows.
  for (; c < in; ++c)
    for (int k = 0; k < 4; ++k) acc[k] += x[c] * w[k * in + c];
}

} // namespace pellucor::bitlinear
