// Conversions between the 16-bit floats and float32, eight at a time: float16 through F16C, and
// bfloat16 with integer arithmetic giving the same bits as the scalar conversion (round to nearest
// even; a NaN stays a NaN, made quiet).
#include "Tensor/kernels/Convert.h"
#include "Tensor/kernels/Avx2Math.h"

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

void bfloat16ToFloat(const uint16_t* in, float* out, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_slli_epi32(w, 16));
  }
  for (; i < n; ++i) out[i] = bitsToFloat(uint32_t(in[i]) << 16);
}

void floatToBfloat16(const float* in, uint16_t* out, int64_t n) {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = roundToBfloat16(_mm256_loadu_ps(in + i));
    const __m256i b = roundToBfloat16(_mm256_loadu_ps(in + i + 8));
    // packus works within 128-bit halves: a0 b0 a1 b1, put back in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi32(a, b), 0xd8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
  }
  for (; i < n; ++i) out[i] = tensor::floatToBfloat16(in[i]);
}

} // namespace tensor::kernels::avx2
