// AVX2 float32 row reductions: sums, maxima and sums of squares with four vector accumulators.
#include "Tensor/kernels/Avx2Math.h"
#include "Tensor/kernels/Simd.h"

#include <cmath>

namespace tensor::kernels::avx2 {

// Folds a dense row into one float: a vector loop over whole blocks, a merge of the accumulators,
// then a scalar loop for the rest, so no load reaches past n. Loads are unaligned, so p needs no
// special alignment. An empty row gives 0 from the sums and minus infinity from the maxima. The
// maxima collect NaN in a separate mask and return NaN if one was seen.
float sum(const float* p, int64_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
    a1 = _mm256_add_ps(a1, _mm256_loadu_ps(p + i + 8));
    a2 = _mm256_add_ps(a2, _mm256_loadu_ps(p + i + 16));
    a3 = _mm256_add_ps(a3, _mm256_loadu_ps(p + i + 24));
  }
  for (; i + 8 <= n; i += 8) a0 = _mm256_add_ps(a0, _mm256_loadu_ps(p + i));
  float s = hsum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  for (; i < n; ++i) s += p[i];
  return s;
}

float sumSquares(const float* p, int64_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = a0;
  int64_t i = 0;
  // For n = 37 the vector loop covers 32 elements and the scalar loop the last 5.
  for (; i + 16 <= n; i += 16) {
    __m256 x = _mm256_loadu_ps(p + i), y = _mm256_loadu_ps(p + i + 8);
    a0 = _mm256_fmadd_ps(x, x, a0);
    a1 = _mm256_fmadd_ps(y, y, a1);
  }
  float s = hsum(_mm256_add_ps(a0, a1));
  for (; i < n; ++i) s += p[i] * p[i];
  return s;
}

float max(const float* p, int64_t n) {
  __m256 m0 = _mm256_set1_ps(-__builtin_inff()), m1 = m0;
  __m256 nan = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 x = _mm256_loadu_ps(p + i), y = _mm256_loadu_ps(p + i + 8);
    // One unordered compare tests both vectors, as a lane is set when either x or y is NaN there.
    nan = _mm256_or_ps(nan, _mm256_cmp_ps(x, y, _CMP_UNORD_Q));
    // max_ps returns its second operand when either is NaN, so a NaN that reached m0 would be
    // replaced by the next x; this is why the mask is needed.
    m0 = _mm256_max_ps(m0, x);
    m1 = _mm256_max_ps(m1, y);
  }
  float m = hmax(_mm256_max_ps(m0, m1));
  if (_mm256_movemask_ps(nan)) return __builtin_nanf("");
  for (; i < n; ++i) {
    if (p[i] != p[i]) return p[i];
    m = p[i] > m ? p[i] : m;
  }
  return m;
}

// The largest of n dense 16-bit floats as a float, NaN when any is one; the widening to float is
// exact, so the value is the one the scalar loop finds (up to the sign of a zero maximum).
template <bool Bf16> static float max16(const uint16_t* p, int64_t n) {
  auto widen = [](const uint16_t* q) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    if constexpr (Bf16) return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
    else return _mm256_cvtph_ps(h);
  };
  __m256 m0 = _mm256_set1_ps(-__builtin_inff()), m1 = m0, m2 = m0, m3 = m0;
  __m256 nan = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256 a = widen(p + i), b = widen(p + i + 8), c = widen(p + i + 16), d = widen(p + i + 24);
    // Two compares cover all four vectors, each testing a pair.
    nan = _mm256_or_ps(nan, _mm256_or_ps(_mm256_cmp_ps(a, b, _CMP_UNORD_Q), _mm256_cmp_ps(c, d, _CMP_UNORD_Q)));
    m0 = _mm256_max_ps(m0, a);
    m1 = _mm256_max_ps(m1, b);
    m2 = _mm256_max_ps(m2, c);
    m3 = _mm256_max_ps(m3, d);
  }
  // Must come before m is used, since the accumulators may have lost a NaN by now.
  if (_mm256_movemask_ps(nan)) return __builtin_nanf("");
  float m = hmax(_mm256_max_ps(_mm256_max_ps(m0, m1), _mm256_max_ps(m2, m3)));
  for (; i < n; ++i) {
    float x;
    if constexpr (Bf16) {
      // Same widening as in the vector loop, done on the bits of one value, so both loops compare
      // identical floats.
      const uint32_t u = uint32_t(p[i]) << 16;
      __builtin_memcpy(&x, &u, 4);
    } else {
      x = _cvtsh_ss(p[i]);
    }
    if (x != x) return x;
    m = x > m ? x : m;
  }
  return m;
}

float maxBf16(const uint16_t* p, int64_t n) { return max16<true>(p, n); }
float maxHalf(const uint16_t* p, int64_t n) { return max16<false>(p, n); }

} // namespace tensor::kernels::avx2
