// AVX2 softmax rows: max, exp and sum in one pass over the row each, float32.
#include "Tensor/kernels/Avx2Math.h"
#include "Tensor/kernels/Simd.h"

namespace tensor::kernels::avx2 {

// Turns each of `rows` adjacent rows of n floats into weights that are scaled to sum to one: a
// first pass finds the largest value, a second exponentiates the differences from it, and a third
// multiplies by the reciprocal of the sum. Each element is read before its place is written, so
// `out` may be `in` itself.
void softmaxRows(const float* in, float* out, int64_t rows, int64_t n) {
  for (int64_t r = 0; r < rows; ++r) {
    const float* x = in + r * n;
    float* y = out + r * n;
    __m256 vm = _mm256_set1_ps(-__builtin_inff());
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) vm = _mm256_max_ps(vm, _mm256_loadu_ps(x + i));
    float m = hmax(vm);
    for (; i < n; ++i) m = x[i] > m ? x[i] : m;
    if (m == -__builtin_inff()) m = 0;
    __m256 mm = _mm256_set1_ps(m), vs = _mm256_setzero_ps();
    for (i = 0; i + 8 <= n; i += 8) {
      __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), mm));
      _mm256_storeu_ps(y + i, e);
      vs = _mm256_add_ps(vs, e);
    }
    float s = hsum(vs);
    // With n = 11 three values remain; the five padding zeros would each add exp(0) = 1, so only
    // res[0..2] are summed.
    if (i < n) {
      float tmp[8] = {}, res[8];
      for (int64_t k = i; k < n; ++k) tmp[k - i] = x[k] - m;
      _mm256_storeu_ps(res, exp256(_mm256_loadu_ps(tmp)));
      for (int64_t k = i; k < n; ++k) {
        y[k] = res[k - i];
        s += res[k - i];
      }
    }
    __m256 inv = _mm256_set1_ps(1.0f / s);
    for (i = 0; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_mul_ps(_mm256_loadu_ps(y + i), inv));
    for (; i < n; ++i) y[i] *= 1.0f / s;
  }
}

} // namespace tensor::kernels::avx2
