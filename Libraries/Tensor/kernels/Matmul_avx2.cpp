// AVX2/FMA row kernel of the small float32 products: one row of A against a block of columns
// of B, either row-major B (broadcast-FMA over 32 columns at a time) or transposed B (dot
// products with four accumulators).
#include "Tensor/kernels/Avx2Math.h"
#include "Tensor/kernels/Simd.h"

#include <cstring>

namespace tensor::kernels::avx2 {

// Each function here computes out[n] = alpha · sum + beta · out[n] for a single row a, the sum
// running over K products; gemvHalfTPair does so for two rows with alpha 1 and beta 0. gemmRow
// reads float32 weights, while the gemvHalfT functions read 16-bit weights stored one output per
// row and widen them through load8 and load1 as they go. The bf16 flag picks a template instance
// once per call, so the inner loops carry no format branch. Results are written while a and b are
// still being read, so out must not overlap either. When beta is 0, out is never read and may
// start uninitialized.
void gemmRow(const float* a, const float* b, int64_t ldb, bool bTrans, int64_t len, int64_t K, float alpha,
             float beta, float* out) {
  if (!bTrans) {
    int64_t n0 = 0;
    // The sums of 32 columns stay in four registers over all of K, so out is touched once per
    // block. With len = 45, this loop takes columns 0–31, the next one 32–39 and the scalar loop
    // 40–44. K = 0 leaves the sums at zero, and out becomes beta · out.
    for (; n0 + 32 <= len; n0 += 32) {
      __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0;
      const float* bp = b + n0;
      for (int64_t k = 0; k < K; ++k, bp += ldb) {
        __m256 av = _mm256_set1_ps(a[k]);
        c0 = _mm256_fmadd_ps(av, _mm256_loadu_ps(bp), c0);
        c1 = _mm256_fmadd_ps(av, _mm256_loadu_ps(bp + 8), c1);
        c2 = _mm256_fmadd_ps(av, _mm256_loadu_ps(bp + 16), c2);
        c3 = _mm256_fmadd_ps(av, _mm256_loadu_ps(bp + 24), c3);
      }
      __m256 va = _mm256_set1_ps(alpha);
      __m256 r[4] = {_mm256_mul_ps(c0, va), _mm256_mul_ps(c1, va), _mm256_mul_ps(c2, va), _mm256_mul_ps(c3, va)};
      for (int q = 0; q < 4; ++q) {
        // Skipping the load matters for more than speed: 0 · NaN is NaN, so stale contents of out
        // would otherwise leak into the result.
        if (beta != 0.0f) r[q] = _mm256_fmadd_ps(_mm256_set1_ps(beta), _mm256_loadu_ps(out + n0 + 8 * q), r[q]);
        _mm256_storeu_ps(out + n0 + 8 * q, r[q]);
      }
    }
    for (; n0 + 8 <= len; n0 += 8) {
      __m256 c0 = _mm256_setzero_ps();
      for (int64_t k = 0; k < K; ++k) c0 = _mm256_fmadd_ps(_mm256_set1_ps(a[k]), _mm256_loadu_ps(b + k * ldb + n0), c0);
      c0 = _mm256_mul_ps(c0, _mm256_set1_ps(alpha));
      if (beta != 0.0f) c0 = _mm256_fmadd_ps(_mm256_set1_ps(beta), _mm256_loadu_ps(out + n0), c0);
      _mm256_storeu_ps(out + n0, c0);
    }
    for (; n0 < len; ++n0) {
      float s = 0;
      for (int64_t k = 0; k < K; ++k) s += a[k] * b[k * ldb + n0];
      out[n0] = alpha * s + (beta != 0.0f ? beta * out[n0] : 0.0f);
    }
    return;
  }
  for (int64_t n = 0; n < len; ++n) {
    // In the transposed layout ldb steps from one output to the next, and the K weights of output
    // n lie contiguously.
    const float* bc = b + n * ldb;
    __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0;
    int64_t k = 0;
    // Four separate accumulators let the FMAs overlap instead of each waiting for the previous
    // result. K = 77 runs two rounds here (64), one step of 8 into c0, then 5 scalar products.
    for (; k + 32 <= K; k += 32) {
      c0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(bc + k), c0);
      c1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 8), _mm256_loadu_ps(bc + k + 8), c1);
      c2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 16), _mm256_loadu_ps(bc + k + 16), c2);
      c3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 24), _mm256_loadu_ps(bc + k + 24), c3);
    }
    for (; k + 8 <= K; k += 8) c0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), _mm256_loadu_ps(bc + k), c0);
    float s = hsum(_mm256_add_ps(_mm256_add_ps(c0, c1), _mm256_add_ps(c2, c3)));
    for (; k < K; ++k) s += a[k] * bc[k];
    out[n] = alpha * s + (beta != 0.0f ? beta * out[n] : 0.0f);
  }
}

namespace {

// A bfloat16 is the upper half of a float32, so zero-extending and shifting by 16 is exact: 0x3F80
// becomes 0x3F800000, which is 1.0f. The load takes 16 bytes at any alignment, so eight elements
// must be readable at p.
template <bool BF16> inline __m256 load8(const uint16_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if constexpr (BF16) return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(v), 16));
  else return _mm256_cvtph_ps(v);
}

template <bool BF16> inline float load1(uint16_t h) {
  if constexpr (BF16) {
    uint32_t bits = uint32_t(h) << 16;
    float f;
    // Copying the bytes reinterprets the bits without breaking the aliasing rules a pointer cast
    // would.
    std::memcpy(&f, &bits, 4);
    return f;
  } else {
    return _cvtsh_ss(h);
  }
}

// The transposed branch of gemmRow with 16-bit weights. gemvHalfTPairTyped mirrors its split of K
// and its order of additions, so a change to either must be made in both.
template <bool BF16>
void gemvHalfTTyped(const float* a, const uint16_t* b, int64_t ldb, int64_t len, int64_t K, float alpha, float beta,
                    float* out) {
  for (int64_t n = 0; n < len; ++n) {
    const uint16_t* bc = b + n * ldb;
    __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0;
    int64_t k = 0;
    for (; k + 32 <= K; k += 32) {
      c0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), load8<BF16>(bc + k), c0);
      c1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 8), load8<BF16>(bc + k + 8), c1);
      c2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 16), load8<BF16>(bc + k + 16), c2);
      c3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k + 24), load8<BF16>(bc + k + 24), c3);
    }
    for (; k + 8 <= K; k += 8) c0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + k), load8<BF16>(bc + k), c0);
    float s = hsum(_mm256_add_ps(_mm256_add_ps(c0, c1), _mm256_add_ps(c2, c3)));
    for (; k < K; ++k) s += a[k] * load1<BF16>(bc[k]);
    out[n] = alpha * s + (beta != 0.0f ? beta * out[n] : 0.0f);
  }
}

// Two input rows over the same 16-bit rows: each row's sums in gemvHalfTTyped's order (so each
// output has its bits), every weight widened once for both.
template <bool BF16>
void gemvHalfTPairTyped(const float* a0, const float* a1, const uint16_t* b, int64_t ldb, int64_t len, int64_t K,
                        float* out0, float* out1) {
  for (int64_t n = 0; n < len; ++n) {
    const uint16_t* bc = b + n * ldb;
    // c0–c3 sum for a0 and d0–d3 for a1. With the four widened weights that makes 12 of the 16
    // vector registers.
    __m256 c0 = _mm256_setzero_ps(), c1 = c0, c2 = c0, c3 = c0, d0 = c0, d1 = c0, d2 = c0, d3 = c0;
    int64_t k = 0;
    for (; k + 32 <= K; k += 32) {
      const __m256 w0 = load8<BF16>(bc + k), w1 = load8<BF16>(bc + k + 8), w2 = load8<BF16>(bc + k + 16),
                   w3 = load8<BF16>(bc + k + 24);
      c0 = _mm256_fmadd_ps(_mm256_loadu_ps(a0 + k), w0, c0);
      c1 = _mm256_fmadd_ps(_mm256_loadu_ps(a0 + k + 8), w1, c1);
      c2 = _mm256_fmadd_ps(_mm256_loadu_ps(a0 + k + 16), w2, c2);
      c3 = _mm256_fmadd_ps(_mm256_loadu_ps(a0 + k + 24), w3, c3);
      d0 = _mm256_fmadd_ps(_mm256_loadu_ps(a1 + k), w0, d0);
      d1 = _mm256_fmadd_ps(_mm256_loadu_ps(a1 + k + 8), w1, d1);
      d2 = _mm256_fmadd_ps(_mm256_loadu_ps(a1 + k + 16), w2, d2);
      d3 = _mm256_fmadd_ps(_mm256_loadu_ps(a1 + k + 24), w3, d3);
    }
    // Leftover groups of eight go to c0 and d0 alone, as in the single-row version; spreading them
    // over other accumulators would change the rounding.
    for (; k + 8 <= K; k += 8) {
      const __m256 w = load8<BF16>(bc + k);
      c0 = _mm256_fmadd_ps(_mm256_loadu_ps(a0 + k), w, c0);
      d0 = _mm256_fmadd_ps(_mm256_loadu_ps(a1 + k), w, d0);
    }
    float s = hsum(_mm256_add_ps(_mm256_add_ps(c0, c1), _mm256_add_ps(c2, c3)));
    float t = hsum(_mm256_add_ps(_mm256_add_ps(d0, d1), _mm256_add_ps(d2, d3)));
    for (; k < K; ++k) {
      const float w = load1<BF16>(bc[k]);
      s += a0[k] * w;
      t += a1[k] * w;
    }
    // Adding +0.0f turns -0.0f into +0.0f and leaves other values as they are.
    out0[n] = s + 0.0f;  // as gemvHalfT's beta of 0 writes it (no negative zero)
    out1[n] = t + 0.0f;
  }
}

} // namespace

void gemvHalfT(const float* a, const uint16_t* b, int64_t ldb, bool bf16, int64_t len, int64_t K, float alpha,
               float beta, float* out) {
  if (bf16) gemvHalfTTyped<true>(a, b, ldb, len, K, alpha, beta, out);
  else gemvHalfTTyped<false>(a, b, ldb, len, K, alpha, beta, out);
}

// Gives the results of two gemvHalfT calls with alpha 1 and beta 0, reading b once. Earlier
// contents of out0 and out1 are overwritten, and the two must not overlap each other or the
// inputs.
void gemvHalfTPair(const float* a0, const float* a1, const uint16_t* b, int64_t ldb, bool bf16, int64_t len, int64_t K,
                   float* out0, float* out1) {
  if (bf16) gemvHalfTPairTyped<true>(a0, a1, b, ldb, len, K, out0, out1);
  else gemvHalfTPairTyped<false>(a0, a1, b, ldb, len, K, out0, out1);
}

} // namespace tensor::kernels::avx2
