// AVX2 kernel of the products with 16-bit weight rows. bfloat16 becomes float32 by moving its
// bits into the upper half of a 32-bit lane: of 16 values loaded as eight 32-bit lanes, a shift
// left by 16 gives the even ones and a mask of the upper halves the odd ones, in two cheap
// instructions (the prepared input follows that order); float16 goes through F16C.
#include "Tensor/kernels/HalfGemv.h"

#include "Tensor/CpuFeatures.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Avx2Math.h"

#include <immintrin.h>
#include <unistd.h>

#include <algorithm>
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

// One row's two sums taken to its output: the tail beyond a multiple of 16, alpha and beta.
template <bool BF16>
inline void finishRow(__m256 lo, __m256 hi, const float* x, int64_t K, const uint16_t* row, float alpha, float beta,
                      float& o) {
  float s = hsum(_mm256_add_ps(lo, hi));
  for (int64_t j = K & ~int64_t(15); j < K; ++j) s += x[j] * widen1<BF16>(row[j]);
  o = alpha * s + (beta != 0.f ? beta * o : 0.f);
}

// One input row against one weight row, 32 elements (a cache line) a step, the lines ahead
// requested early. The caller reads the rows one after another, so the weights arrive as one
// stream, which the hardware prefetchers follow further than several rows side by side (a
// bfloat16 0.6B model decoding on one Zen 4 core read ~30 % faster than with four adjacent rows at
// once, 1 KiB ahead). Near the row's end the lines requested are those at the start of the next row.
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
  finishRow<BF16>(lo, hi, x, K, row, alpha, beta, y[n]);
}

// Rows far apart read at once: a band of rows cut into kLanes runs of equal length, the runs walked
// side by side, one row of each at a time, each row summed exactly as oneRow sums it (the same
// bits). A Zen 3 core keeps more lines in flight so: one stream of rows read 16-19 GB/s, four
// streams 27-29 GB/s, more than the one-core probe's single stream (21-23 GB/s); the hardware
// prefetchers follow each run, and no request ahead did better. (Four adjacent rows side by side,
// as above, read slower than one: 13 GB/s.)
inline constexpr int kLanes = 4;

// Rows n + l·stride + r for l < kLanes and r < run.
template <bool BF16>
void laneRows(const float* x, int64_t K, const uint16_t* w, int64_t ldw, int64_t n, int64_t stride, int64_t run,
              float alpha, float beta, float* y) {
  const int64_t K32 = K & ~int64_t(31), K16 = K & ~int64_t(15);
  for (int64_t r = 0; r < run; ++r) {
    const uint16_t* rows[kLanes];
    __m256 lo[kLanes], hi[kLanes];
    for (int l = 0; l < kLanes; ++l) {
      rows[l] = w + (n + l * stride + r) * ldw;
      lo[l] = hi[l] = _mm256_setzero_ps();
    }
    int64_t k = 0;
    for (; k < K32; k += 32) {
      const __m256 x0 = _mm256_loadu_ps(x + k), x1 = _mm256_loadu_ps(x + k + 8), x2 = _mm256_loadu_ps(x + k + 16),
                   x3 = _mm256_loadu_ps(x + k + 24);
#pragma GCC unroll 4
      for (int l = 0; l < kLanes; ++l) {
        __m256 a, b, c, d;
        widen16<BF16>(rows[l] + k, a, b);
        widen16<BF16>(rows[l] + k + 16, c, d);
        lo[l] = _mm256_fmadd_ps(a, x0, lo[l]);
        hi[l] = _mm256_fmadd_ps(b, x1, hi[l]);
        lo[l] = _mm256_fmadd_ps(c, x2, lo[l]);
        hi[l] = _mm256_fmadd_ps(d, x3, hi[l]);
      }
    }
    for (; k < K16; k += 16)
      for (int l = 0; l < kLanes; ++l) {
        __m256 a, b;
        widen16<BF16>(rows[l] + k, a, b);
        lo[l] = _mm256_fmadd_ps(a, _mm256_loadu_ps(x + k), lo[l]);
        hi[l] = _mm256_fmadd_ps(b, _mm256_loadu_ps(x + k + 8), hi[l]);
      }
    for (int l = 0; l < kLanes; ++l) finishRow<BF16>(lo[l], hi[l], x, K, rows[l], alpha, beta, y[n + l * stride + r]);
  }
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

// Rows [v0, v1) of the N in lane order (see halfRowsInLaneOrder).
template <bool BF16>
void laneOrdered(const float* x, int64_t K, const uint16_t* w, int64_t ldw, int64_t N, int64_t v0, int64_t v1,
                 float alpha, float beta, float* y) {
  const int64_t q = N / kLanes, grouped = q * kLanes;
  auto single = [&](int64_t v) {
    const int64_t n = v < grouped ? v % kLanes * q + v / kLanes : v;
    oneRow<BF16, Ahead::near>(x, K, w, ldw, n, alpha, beta, y);
  };
  int64_t v = v0;
  for (; v < v1 && v < grouped && v % kLanes; ++v) single(v);
  const int64_t g0 = v / kLanes, g1 = std::min(v1, grouped) / kLanes;
  if (g1 > g0) {
    laneRows<BF16>(x, K, w, ldw, g0, q, g1 - g0, alpha, beta, y);
    v = g1 * kLanes;
  }
  for (; v < v1; ++v) single(v);
}

} // namespace

bool halfRowsInLaneOrder() {
  // Up to half the machine's cores; on all fifteen cores of a Zen 3 guest the bfloat16 0.6B decode
  // ran 5-10 % slower in lane order than one run a thread (64-69 against 68-72 tokens/s, in turn),
  // the memory already busy with every core's stream, and on eight as fast.
  static const bool far = cpuFeatures().avx512;
  static const int cores = int(std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN)));
  return !far && 2 * threadCount() <= cores + 1;
}

void halfRowsLaneOrdered(const float* x, int64_t K, const uint16_t* w, int64_t ldw, bool bf16, int64_t N, int64_t v0,
                         int64_t v1, float alpha, float beta, float* y) {
  if (bf16) laneOrdered<true>(x, K, w, ldw, N, v0, v1, alpha, beta, y);
  else laneOrdered<false>(x, K, w, ldw, N, v0, v1, alpha, beta, y);
}

void halfRows(const float* x, int64_t m, int64_t K, const uint16_t* w, int64_t ldw, bool bf16, int64_t n0, int64_t n1,
              float alpha, float beta, float* y, int64_t ldy) {
  if (bf16) rowsTyped<true>(x, m, K, w, ldw, n0, n1, alpha, beta, y, ldy);
  else rowsTyped<false>(x, m, K, w, ldw, n0, n1, alpha, beta, y, ldy);
}

} // namespace tensor::kernels::avx2
