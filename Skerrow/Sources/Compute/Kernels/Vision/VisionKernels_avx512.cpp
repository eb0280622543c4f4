// AVX-512 BF16 micro-kernel of the vision encoder's packed products: vdpbf16ps multiplies pairs
// of bfloat16 inputs exactly and adds both products to float lanes, twice the multiply-adds of a
// float FMA per instruction.
#include "Compute/Kernels/Vision/VisionKernelsIsa.h"

#include <cpuid.h>
#include <immintrin.h>

namespace skerrow::kern::vision {

bool cpuHasAvx512Bf16() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 1, &eax, &ebx, &ecx, &edx)) return false;
  return (eax >> 5) & 1u;
}

__attribute__((target("avx512bf16,avx512f,avx512vl,avx512bw"))) void
gemmPairKernelAvx512Bf16(int64_t kp, const uint32_t* a, const uint32_t* b, float* c, int64_t ldc, bool accumulate) {
  __m512 acc[8][2];
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 2; ++j) acc[i][j] = accumulate ? _mm512_loadu_ps(c + i * ldc + 16 * j) : _mm512_setzero_ps();
  for (int64_t p = 0; p < kp; ++p) {
    const __m512bh b0 = (__m512bh)_mm512_loadu_si512(b), b1 = (__m512bh)_mm512_loadu_si512(b + 16);
#define VISION_DP_ROW(i)                                                                   \
  {                                                                                         \
    const __m512bh av = (__m512bh)_mm512_set1_epi32(int(a[i]));                             \
    acc[i][0] = _mm512_dpbf16_ps(acc[i][0], av, b0);                                        \
    acc[i][1] = _mm512_dpbf16_ps(acc[i][1], av, b1);                                        \
  }
    VISION_DP_ROW(0) VISION_DP_ROW(1) VISION_DP_ROW(2) VISION_DP_ROW(3)
    VISION_DP_ROW(4) VISION_DP_ROW(5) VISION_DP_ROW(6) VISION_DP_ROW(7)
#undef VISION_DP_ROW
    a += 8;
    b += 32;
  }
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 2; ++j) _mm512_storeu_ps(c + i * ldc + 16 * j, acc[i][j]);
}

} // namespace skerrow::kern::vision
