// The direct convolution, built for AVX2 with FMA: a depthwise pixel keeps 32 channel sums in
// four registers across all its taps.
#include "Tensor/kernels/conv/ConvInternals.h"

#include <immintrin.h>

namespace tensor::kernels::conv_detail {

namespace {

// Takes the channels in steps of 32, then 8, then one: a width of 45 splits into 32, 8 and 5. Each
// step runs over all live taps before moving on, so the sums stay in registers and out is written
// once.
void depthwisePixelAvx2(float* out, const float* input, const float* wt, int64_t C, int64_t width,
                        const LiveTaps& live) {
  int64_t c = 0;
  for (; c + 32 <= width; c += 32) {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (const auto& [t, offset] : live) {
      const float* x = input + offset + c;
      // C is the row stride of the weights and stays the full channel count, whatever part of the
      // row c has reached.
      const float* w = wt + t * C + c;
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x), _mm256_loadu_ps(w), a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 8), _mm256_loadu_ps(w + 8), a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 16), _mm256_loadu_ps(w + 16), a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 24), _mm256_loadu_ps(w + 24), a3);
    }
    _mm256_storeu_ps(out + c, a0);
    _mm256_storeu_ps(out + c + 8, a1);
    _mm256_storeu_ps(out + c + 16, a2);
    _mm256_storeu_ps(out + c + 24, a3);
  }
  for (; c + 8 <= width; c += 8) {
    __m256 a = _mm256_setzero_ps();
    for (const auto& [t, offset] : live)
      a = _mm256_fmadd_ps(_mm256_loadu_ps(input + offset + c), _mm256_loadu_ps(wt + t * C + c), a);
    _mm256_storeu_ps(out + c, a);
  }
  // The last channels, fewer than eight, go one at a time, as a full vector load would read past
  // the end of the row.
  for (; c < width; ++c) {
    float a = 0;
    for (const auto& [t, offset] : live) a += input[offset + c] * wt[t * C + c];
    out[c] = a;
  }
}

} // namespace

// Needs a CPU with AVX2 and FMA; convolve checks kernelIsa() before calling it.
void convolveDirectAvx2(const ConvGeometry& g, const float* input, const float* weight, float* output) {
  convolveDirectImpl(g, TapTable(g), input, weight, output, depthwisePixelAvx2);
}

} // namespace tensor::kernels::conv_detail
