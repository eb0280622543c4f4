// AVX2 float32 paths of the unary math: exp and what is built on it (sigmoid, tanh), with a
// Cephes-style polynomial (relative error about 2 ulp), split over the pool.
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Simd.h"

#include "Tensor/kernels/Avx2Math.h"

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

} // namespace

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
