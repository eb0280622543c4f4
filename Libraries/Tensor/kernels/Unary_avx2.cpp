// AVX2 float32 paths of the unary math: exp and what is built on it (sigmoid, tanh), with a
// Cephes-style polynomial (relative error about 2 ulp), split over the pool.
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Simd.h"

#include "Tensor/kernels/Avx2Math.h"

#include <type_traits>

namespace tensor::kernels::avx2 {
namespace {

template <typename F> void map(const float* in, float* out, int64_t n, F f) {
  parallelFor(n, 1 << 14, [&](int64_t b, int64_t e) {
    int64_t i = b;
    for (; i + 8 <= e; i += 8) _mm256_storeu_ps(out + i, f(_mm256_loadu_ps(in + i)));
    if (i < e) {
      float tmp[8] = {}, res[8];
      for (int64_t k = i; k < e; ++k) tmp[k - i] = in[k];
      _mm256_storeu_ps(res, f(_mm256_loadu_ps(tmp)));
      for (int64_t k = i; k < e; ++k) out[k] = res[k - i];
    }
  });
}

// Eight 16-bit floats (bfloat16 or IEEE half) widened to float, and floats rounded to them.
template <bool Bf16> inline __m256 widen16(__m128i v) {
  if constexpr (Bf16) return widenBfloat16(v);
  else return _mm256_cvtph_ps(v);
}
template <bool Bf16> inline __m128i narrow16(__m256 v) {
  if constexpr (Bf16) {
    const __m256i r = roundToBfloat16(v);
    return _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
  } else {
    return _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  }
}
// silu(g)·u over U vectors of eight elements, rounded where the separate sigmoid and multiplies
// store. The steps go vector by vector within each stage: one vector's chain of dependent steps
// is long, and the core overlaps several only when they are this close in the instruction stream.
template <bool Bf16, int U> inline void siluMultiplyVectors(const uint16_t* g, const uint16_t* u, uint16_t* out) {
  const __m256 one = _mm256_set1_ps(1.0f);
  __m256 gf[U], s[U];
  for (int j = 0; j < U; ++j) gf[j] = widen16<Bf16>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(g + 8 * j)));
  for (int j = 0; j < U; ++j) s[j] = exp256(_mm256_sub_ps(_mm256_setzero_ps(), gf[j]));
  for (int j = 0; j < U; ++j) s[j] = widen16<Bf16>(narrow16<Bf16>(_mm256_div_ps(one, _mm256_add_ps(one, s[j]))));
  for (int j = 0; j < U; ++j) s[j] = widen16<Bf16>(narrow16<Bf16>(_mm256_mul_ps(s[j], gf[j])));
  for (int j = 0; j < U; ++j) {
    const __m256 uf = widen16<Bf16>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 8 * j)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8 * j), narrow16<Bf16>(_mm256_mul_ps(s[j], uf)));
  }
}
} // namespace

void siluMultiply16(const uint16_t* g, const uint16_t* u, uint16_t* out, int64_t n, bool bf16) {
  auto run = [&](auto tag) {
    constexpr bool B = decltype(tag)::value;
    int64_t i = 0;
    for (; i + 64 <= n; i += 64) siluMultiplyVectors<B, 8>(g + i, u + i, out + i);
    for (; i + 8 <= n; i += 8) siluMultiplyVectors<B, 1>(g + i, u + i, out + i);
    if (i < n) {
      uint16_t gt[8] = {}, ut[8] = {}, rt[8];
      for (int64_t k = i; k < n; ++k) gt[k - i] = g[k], ut[k - i] = u[k];
      siluMultiplyVectors<B, 1>(gt, ut, rt);
      for (int64_t k = i; k < n; ++k) out[k] = rt[k - i];
    }
  };
  if (bf16) run(std::true_type{});
  else run(std::false_type{});
}

bool unaryFloat32(UnaryOp op, const float* in, float* out, int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  switch (op) {
  case UnaryOp::exp:
    map(in, out, n, [](__m256 x) {
      // Large inputs: the clamped exponent path is exact enough; the blend keeps inf/nan right.
      __m256 r = exp256(x);
      return _mm256_blendv_ps(r, _mm256_set1_ps(__builtin_inff()),
                              _mm256_cmp_ps(x, _mm256_set1_ps(88.72283935546875f), _CMP_GT_OQ));
    });
    return true;
  case UnaryOp::sigmoid:
    map(in, out, n, [one](__m256 x) {
      // 1 / (1 + exp(-x)), with exp(-x) clamped so large |x| saturate to 0 or 1.
      __m256 e = exp256(_mm256_sub_ps(_mm256_setzero_ps(), x));
      return _mm256_div_ps(one, _mm256_add_ps(one, e));
    });
    return true;
  case UnaryOp::tanh:
    map(in, out, n, [one](__m256 x) {
      // Small |x|: the odd polynomial (no cancellation); otherwise 1 - 2 / (exp(2|x|) + 1),
      // which saturates to 1 as exp overflows. The sign is put back last; NaN stays NaN.
      const __m256 signBit = _mm256_set1_ps(-0.0f);
      __m256 ax = _mm256_andnot_ps(signBit, x);
      __m256 z = _mm256_mul_ps(x, x);
      __m256 p = _mm256_set1_ps(-5.70498872745E-3f);
      p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(2.06390887954E-2f));
      p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-5.37397155531E-2f));
      p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(1.33314422036E-1f));
      p = _mm256_fmadd_ps(p, z, _mm256_set1_ps(-3.33332819422E-1f));
      __m256 small = _mm256_fmadd_ps(_mm256_mul_ps(p, z), ax, ax);
      __m256 e = exp256(_mm256_add_ps(ax, ax));
      __m256 large = _mm256_sub_ps(one, _mm256_div_ps(_mm256_set1_ps(2.0f), _mm256_add_ps(e, one)));
      __m256 r = _mm256_blendv_ps(large, small, _mm256_cmp_ps(ax, _mm256_set1_ps(0.625f), _CMP_LT_OQ));
      return _mm256_or_ps(r, _mm256_and_ps(signBit, x));
    });
    return true;
  case UnaryOp::sqrt:
    map(in, out, n, [](__m256 x) { return _mm256_sqrt_ps(x); });
    return true;
  case UnaryOp::rsqrt:
    map(in, out, n, [one](__m256 x) { return _mm256_div_ps(one, _mm256_sqrt_ps(x)); });
    return true;
  default:
    return false;
  }
}

} // namespace tensor::kernels::avx2
