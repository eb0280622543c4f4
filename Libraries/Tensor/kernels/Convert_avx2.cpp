// F16C conversions between float16 and float32, eight at a time (round to nearest even).
#include "Tensor/kernels/Convert.h"

#include <immintrin.h>

namespace tensor::kernels::avx2 {

void halfToFloat(const uint16_t* in, float* out, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i))));
  if (i < n) {
    uint16_t tmp[8] = {};
    float res[8];
    for (int64_t k = i; k < n; ++k) tmp[k - i] = in[k];
    _mm256_storeu_ps(res, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(tmp))));
    for (int64_t k = i; k < n; ++k) out[k] = res[k - i];
  }
}

void floatToHalf(const float* in, uint16_t* out, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  if (i < n) {
    float tmp[8] = {};
    uint16_t res[8];
    for (int64_t k = i; k < n; ++k) tmp[k - i] = in[k];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(res),
                     _mm256_cvtps_ph(_mm256_loadu_ps(tmp), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    for (int64_t k = i; k < n; ++k) out[k] = res[k - i];
  }
}

} // namespace tensor::kernels::avx2
