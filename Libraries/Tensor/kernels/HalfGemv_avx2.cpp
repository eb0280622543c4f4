// AVX2 kernel of the products with 16-bit weight rows. bfloat16 becomes float32 by moving its
// bits into the upper half of a 32-bit lane: of 16 values loaded as eight 32-bit lanes, a shift
// left by 16 gives the even ones and a mask of the upper halves the odd ones, in two cheap
// instructions (the prepared input follows that order); float16 goes through F16C.
#include "Tensor/kernels/HalfGemv.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/kernels/Avx2Math.h"

#include <immintrin.h>

#include <cstring>

namespace tensor::kernels::avx2 {
namespace {

template <bool BF16> inline void widen16(const uint16_t* p, __m256& a, __m256& b) {
  if constexpr (BF16) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    a = _mm256_castsi256_ps(_mm256_slli_epi32(v, 16));
    b = _mm256_castsi256_ps(_mm256_and_si256(v, _mm256_set1_epi32(int32_t(0xffff0000u))));
  } else {
    a = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    b = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)));
  }
}

template <bool BF16> inline float widen1(uint16_t h) {
  if constexpr (BF16) {
    const uint32_t bits = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  } else {
    return _cvtsh_ss(h);
  }
}

// NR weight rows from n against MB input rows from j0; two accumulators each.
template <bool BF16, int NR, int MB>
void block(const float* x, int64_t j0, int64_t K, const uint16_t* w, int64_t ldw, int64_t n, float alpha, float beta,
           float* y, int64_t ldy) {
  __m256 lo[NR][MB], hi[NR][MB];
  for (int i = 0; i < NR; ++i)
    for (int j = 0; j < MB; ++j) lo[i][j] = hi[i][j] = _mm256_setzero_ps();
  const uint16_t* rows[NR];
  for (int i = 0; i < NR; ++i) rows[i] = w + (n + i) * ldw;
  const int64_t K16 = K & ~int64_t(15);
  for (int64_t k = 0; k < K16; k += 16) {
    __m256 wa[NR], wb[NR];
#pragma GCC unroll 4
    for (int i = 0; i < NR; ++i) widen16<BF16>(rows[i] + k, wa[i], wb[i]);
#pragma GCC unroll 4
    for (int j = 0; j < MB; ++j) {
      const __m256 xa = _mm256_loadu_ps(x + (j0 + j) * K + k), xb = _mm256_loadu_ps(x + (j0 + j) * K + k + 8);
#pragma GCC unroll 4
      for (int i = 0; i < NR; ++i) {
        lo[i][j] = _mm256_fmadd_ps(wa[i], xa, lo[i][j]);
        hi[i][j] = _mm256_fmadd_ps(wb[i], xb, hi[i][j]);
      }
    }
  }
  for (int i = 0; i < NR; ++i)
    for (int j = 0; j < MB; ++j) {
      float s = hsum(_mm256_add_ps(lo[i][j], hi[i][j]));
      for (int64_t k = K16; k < K; ++k) s += x[(j0 + j) * K + k] * widen1<BF16>(rows[i][k]);
      float& o = y[(j0 + j) * ldy + n + i];
      o = alpha * s + (beta != 0.f ? beta * o : 0.f);
    }
}

// How a one-row product asks for its weight lines ahead of use.
//   far: 8 KiB ahead, into the second-level cache. On a Zen 4 core (AVX-512) a bfloat16 0.6B model
//     decoded on one thread 9 % faster so than with the requests into the first level.
//   near: 2 KiB ahead, into the first-level cache. On a Zen 3 core (AVX2 only) the far requests
//     left one thread at 14-15 GB/s of weights; the near ones read 18-19 GB/s, and the same model
//     decoded on one thread in 0.79 of the time (paired alternating runs). While the host's
//     memory gave that core less (12 GB/s), the two measured the same, and on all cores too.
//     1 and 4 KiB ahead, and the far distance into the first level, measured between the two.
enum class Ahead { far, near };

// One input row against one weight row, 32 elements (a cache line) a step, the lines ahead
// requested early. The caller reads the rows one after another, so the weights arrive as one
// stream, which the hardware prefetchers follow further than several (a bfloat16 0.6B model
// decoding on one Zen 4 core read ~30 % faster than with four rows side by side, 1 KiB ahead).
// Near the row's end the lines requested are those at the start of the next row.
template <bool BF16, Ahead AHEAD>
void oneRow(const float* x, int64_t K, const uint16_t* w, int64_t ldw, int64_t n, float alpha, float beta, float* y) {
  constexpr int64_t kAhead = AHEAD == Ahead::far ? 4096 : 1024; // elements
  constexpr auto kHint = AHEAD == Ahead::far ? _MM_HINT_T1 : _MM_HINT_T0;
  const uint16_t* row = w + n * ldw;
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  const int64_t K32 = K & ~int64_t(31), K16 = K & ~int64_t(15);
  const int64_t wrap = ldw - K;
  int64_t k = 0;
  for (; k < K32; k += 32) {
    const int64_t ahead = k + kAhead < K ? k + kAhead : k + kAhead + wrap;
    _mm_prefetch(reinterpret_cast<const char*>(row + ahead), kHint);
    __m256 a, b, c, d;
    widen16<BF16>(row + k, a, b);
    widen16<BF16>(row + k + 16, c, d);
    lo = _mm256_fmadd_ps(a, _mm256_loadu_ps(x + k), lo);
    hi = _mm256_fmadd_ps(b, _mm256_loadu_ps(x + k + 8), hi);
    lo = _mm256_fmadd_ps(c, _mm256_loadu_ps(x + k + 16), lo);
    hi = _mm256_fmadd_ps(d, _mm256_loadu_ps(x + k + 24), hi);
  }
  for (; k < K16; k += 16) {
    __m256 a, b;
    widen16<BF16>(row + k, a, b);
    lo = _mm256_fmadd_ps(a, _mm256_loadu_ps(x + k), lo);
    hi = _mm256_fmadd_ps(b, _mm256_loadu_ps(x + k + 8), hi);
  }
  float s = hsum(_mm256_add_ps(lo, hi));
  for (int64_t j = K16; j < K; ++j) s += x[j] * widen1<BF16>(row[j]);
  float& o = y[n];
  o = alpha * s + (beta != 0.f ? beta * o : 0.f);
}

template <bool BF16>
void rowsTyped(const float* x, int64_t m, int64_t K, const uint16_t* w, int64_t ldw, int64_t n0, int64_t n1,
               float alpha, float beta, float* y, int64_t ldy) {
  if (m == 1) {
    // Chosen once: the CPUs with AVX-512 are those the far requests were measured on.
    static const bool far = cpuFeatures().avx512;
    if (far)
      for (int64_t n = n0; n < n1; ++n) oneRow<BF16, Ahead::far>(x, K, w, ldw, n, alpha, beta, y);
    else
      for (int64_t n = n0; n < n1; ++n) oneRow<BF16, Ahead::near>(x, K, w, ldw, n, alpha, beta, y);
    return;
  }
  // Several input rows: each weight row comes from memory once, from cache for the others.
  for (int64_t n = n0; n < n1; ++n)
    for (int64_t j0 = 0; j0 < m; j0 += 4) {
      switch (m - j0) {
      case 1: block<BF16, 1, 1>(x, j0, K, w, ldw, n, alpha, beta, y, ldy); break;
      case 2: block<BF16, 1, 2>(x, j0, K, w, ldw, n, alpha, beta, y, ldy); break;
      case 3: block<BF16, 1, 3>(x, j0, K, w, ldw, n, alpha, beta, y, ldy); break;
      default: block<BF16, 1, 4>(x, j0, K, w, ldw, n, alpha, beta, y, ldy); break;
      }
    }
}

} // namespace

void halfRows(const float* x, int64_t m, int64_t K, const uint16_t* w, int64_t ldw, bool bf16, int64_t n0, int64_t n1,
              float alpha, float beta, float* y, int64_t ldy) {
  if (bf16) rowsTyped<true>(x, m, K, w, ldw, n0, n1, alpha, beta, y, ldy);
  else rowsTyped<false>(x, m, K, w, ldw, n0, n1, alpha, beta, y, ldy);
}

} // namespace tensor::kernels::avx2
