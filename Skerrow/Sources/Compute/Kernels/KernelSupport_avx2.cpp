// AVX2 inner loops of the attention kernels: half-precision keys and values against float
// queries and accumulators.
#include "Compute/Kernels/KernelSupport.h"

#include <immintrin.h>

namespace skerrow::kern {

float dotHalfAvx2(const float* q, const uint16_t* k, int64_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 k0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + i)));
    __m256 k1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + i + 8)));
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), k0, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), k1, a1);
  }
  for (; i + 8 <= n; i += 8) {
    __m256 k0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + i)));
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), k0, a0);
  }
  __m256 s = _mm256_add_ps(a0, a1);
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  float r = _mm_cvtss_f32(h);
  for (; i < n; ++i) r += q[i] * h2f(k[i]);
  return r;
}

void axpyHalfAvx2(float a, const uint16_t* v, float* o, int64_t n) {
  __m256 av = _mm256_set1_ps(a);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 vv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)));
    _mm256_storeu_ps(o + i, _mm256_fmadd_ps(av, vv, _mm256_loadu_ps(o + i)));
  }
  for (; i < n; ++i) o[i] += a * h2f(v[i]);
}

// The convolution's products and sums one operation each, as the one-channel loop (compiled
// without fused multiply-adds) computes them: fused, a prompt's states would drift from a decode
// step's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
void shortConvTokenAvx2(const uint16_t* row, const float* taps, uint16_t* state, uint32_t d, uint32_t K, uint32_t c0,
                        uint32_t c1, uint16_t* out) {
  const uint32_t n = c1 - c0;
  auto load = [](const uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); };
  auto store = [](uint16_t* p, __m256 v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  };
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint32_t c = c0 + i;
    const __m256 u = _mm256_mul_ps(load(row + c), load(row + 2 * d + c));
    const __m128i uh = _mm256_cvtps_ph(u, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 s = _mm256_mul_ps(_mm256_loadu_ps(taps + uint64_t(K - 1) * n + i), _mm256_cvtph_ps(uh));
    for (uint32_t j = 0; j + 1 < K; ++j)
      s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(taps + uint64_t(j) * n + i), load(state + uint64_t(j) * d + c)));
    for (uint32_t j = 0; j + 2 < K; ++j)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(state + uint64_t(j) * d + c),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + uint64_t(j + 1) * d + c)));
    if (K >= 2) _mm_storeu_si128(reinterpret_cast<__m128i*>(state + uint64_t(K - 2) * d + c), uh);
    store(out + c, _mm256_mul_ps(load(row + d + c), s));
  }
  for (; i < n; ++i) {
    const uint32_t c = c0 + i;
    const float u = h2f(row[c]) * h2f(row[2 * d + c]);
    float s = taps[uint64_t(K - 1) * n + i] * h2f(f2h(u));
    for (uint32_t j = 0; j + 1 < K; ++j) s += taps[uint64_t(j) * n + i] * h2f(state[uint64_t(j) * d + c]);
    for (uint32_t j = 0; j + 2 < K; ++j) state[uint64_t(j) * d + c] = state[uint64_t(j + 1) * d + c];
    if (K >= 2) state[uint64_t(K - 2) * d + c] = f2h(u);
    out[c] = f2h(h2f(row[d + c]) * s);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

void addHalfAvx2(uint16_t* a, const uint16_t* b, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256 y = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + i),
                     _mm256_cvtps_ph(_mm256_add_ps(x, y), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  for (; i < n; ++i) a[i] = f2h(h2f(a[i]) + h2f(b[i]));
}

} // namespace skerrow::kern
