// AVX2 microkernel of the panel products: MR rows × 16 columns of sums in 2·MR
// registers, one broadcast of a row element and two FMAs per row and inner index.
#include "Tensor/kernels/PanelGemm.h"

#include <immintrin.h>

namespace tensor::kernels::panelgemm {
namespace {

template <int MR>
void tile(const float* a, int64_t lda, const float* panel, int64_t k0, int64_t k1, float* acc) {
  __m256 c[MR][2];
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) {
    c[i][0] = _mm256_loadu_ps(acc + i * kPanelCols);
    c[i][1] = _mm256_loadu_ps(acc + i * kPanelCols + 8);
  }
  for (int64_t k = k0; k < k1; ++k) {
    const __m256 b0 = _mm256_loadu_ps(panel + k * kPanelCols), b1 = _mm256_loadu_ps(panel + k * kPanelCols + 8);
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
      const __m256 av = _mm256_broadcast_ss(a + i * lda + k);
      c[i][0] = _mm256_fmadd_ps(av, b0, c[i][0]);
      c[i][1] = _mm256_fmadd_ps(av, b1, c[i][1]);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) {
    _mm256_storeu_ps(acc + i * kPanelCols, c[i][0]);
    _mm256_storeu_ps(acc + i * kPanelCols + 8, c[i][1]);
  }
}

} // namespace

void tileAvx2(const float* a, int64_t lda, int mr, const float* panel, int64_t k0, int64_t k1, float* acc) {
  switch (mr) {
  case 1: return tile<1>(a, lda, panel, k0, k1, acc);
  case 2: return tile<2>(a, lda, panel, k0, k1, acc);
  case 3: return tile<3>(a, lda, panel, k0, k1, acc);
  case 4: return tile<4>(a, lda, panel, k0, k1, acc);
  case 5: return tile<5>(a, lda, panel, k0, k1, acc);
  default: return tile<6>(a, lda, panel, k0, k1, acc);
  }
}

} // namespace tensor::kernels::panelgemm
