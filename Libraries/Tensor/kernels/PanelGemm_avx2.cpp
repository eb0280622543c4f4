// AVX2 microkernel of the panel products: MR rows × 16 columns of sums in 2·MR
// registers, one broadcast of a row element and two FMAs per row and inner index.
#include "Tensor/kernels/PanelGemm.h"
#include "Tensor/kernels/PanelGemmAvx2.h"

#include "Tensor/Dtype.h"

#include <immintrin.h>

namespace tensor::kernels::panelgemm {
namespace {

// Row i's element k at a[i · rs + k · ks].
template <int MR>
void tile(const float* a, int64_t rs, int64_t ks, const float* panel, int64_t k0, int64_t k1, float* acc, int64_t ldc,
          bool first) {
  __m256 c[MR][2];
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) {
    c[i][0] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(acc + i * ldc);
    c[i][1] = first ? _mm256_setzero_ps() : _mm256_loadu_ps(acc + i * ldc + 8);
  }
  for (int64_t k = k0; k < k1; ++k) {
    const __m256 b0 = _mm256_loadu_ps(panel + k * kPanelCols), b1 = _mm256_loadu_ps(panel + k * kPanelCols + 8);
#pragma GCC unroll 8
    for (int i = 0; i < MR; ++i) {
      const __m256 av = _mm256_broadcast_ss(a + i * rs + k * ks);
      c[i][0] = _mm256_fmadd_ps(av, b0, c[i][0]);
      c[i][1] = _mm256_fmadd_ps(av, b1, c[i][1]);
    }
  }
#pragma GCC unroll 8
  for (int i = 0; i < MR; ++i) {
    _mm256_storeu_ps(acc + i * ldc, c[i][0]);
    _mm256_storeu_ps(acc + i * ldc + 8, c[i][1]);
  }
}

// Eight 16-bit floats from p, widened.
inline __m256 widen8(const uint16_t* p, bool bf16) {
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  if (bf16) return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  return _mm256_cvtph_ps(h);
}

// Eight values of a row of the panel types from p, widened.
inline __m256 load8(const void* p, Dtype t, int64_t i) {
  if (t == Dtype::float32) return _mm256_loadu_ps(static_cast<const float*>(p) + i);
  return widen8(static_cast<const uint16_t*>(p) + i, t == Dtype::bfloat16);
}

} // namespace

void packTileAvx2(const PanelRows& a, int64_t row0, int rows, int64_t K, float* dst) {
  static_assert(kTileRows == 6, "the packer stores six lanes of each transposed row");
  int64_t k = 0;
  for (; k + 8 <= K; k += 8) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = i < rows ? load8(a.p, a.type, (row0 + i) * a.ld + k) : _mm256_setzero_ps();
    transpose8(r);
    // Lanes 0-5 of r[j] are the six rows' elements k + j.
    for (int j = 0; j < 8; ++j) {
      float* d = dst + (k + j) * kTileRows;
      _mm_storeu_ps(d, _mm256_castps256_ps128(r[j]));
      _mm_storel_pi(reinterpret_cast<__m64*>(d + 4), _mm256_extractf128_ps(r[j], 1));
    }
  }
  for (; k < K; ++k)
    for (int i = 0; i < kTileRows; ++i) {
      float v = 0.f;
      if (i < rows) {
        const int64_t at = (row0 + i) * a.ld + k;
        const uint16_t h = a.type == Dtype::float32 ? 0 : static_cast<const uint16_t*>(a.p)[at];
        v = a.type == Dtype::float32 ? static_cast<const float*>(a.p)[at]
                                     : a.type == Dtype::bfloat16 ? bfloat16ToFloat(h) : halfToFloat(h);
      }
      dst[k * kTileRows + i] = v;
    }
}

void packHalfRowsAvx2(const uint16_t* b, int64_t ldb, bool bf16, int64_t K, int64_t n0, int n, float* panel) {
  for (int o0 = 0; o0 < kPanelCols; o0 += 8) {
    const uint16_t* rows[8];
    for (int o = 0; o < 8; ++o) rows[o] = o0 + o < n ? b + (n0 + o0 + o) * ldb : nullptr;
    int64_t k = 0;
    for (; k + 8 <= K; k += 8) {
      __m256 r[8];
      for (int o = 0; o < 8; ++o) r[o] = rows[o] ? widen8(rows[o] + k, bf16) : _mm256_setzero_ps();
      transpose8(r);
      for (int i = 0; i < 8; ++i) _mm256_storeu_ps(panel + (k + i) * kPanelCols + o0, r[i]);
    }
    for (; k < K; ++k)
      for (int o = 0; o < 8; ++o)
        panel[k * kPanelCols + o0 + o] =
            rows[o] ? (bf16 ? bfloat16ToFloat(rows[o][k]) : halfToFloat(rows[o][k])) : 0.f;
  }
}

void tileAvx2(const float* a, int64_t lda, int mr, const float* panel, int64_t k0, int64_t k1, float* acc, int64_t ldc,
              bool first) {
  switch (mr) {
  case 1: return tile<1>(a, lda, 1, panel, k0, k1, acc, ldc, first);
  case 2: return tile<2>(a, lda, 1, panel, k0, k1, acc, ldc, first);
  case 3: return tile<3>(a, lda, 1, panel, k0, k1, acc, ldc, first);
  case 4: return tile<4>(a, lda, 1, panel, k0, k1, acc, ldc, first);
  case 5: return tile<5>(a, lda, 1, panel, k0, k1, acc, ldc, first);
  default: return tile<6>(a, lda, 1, panel, k0, k1, acc, ldc, first);
  }
}

void packedTileAvx2(const float* a, const float* panel, int64_t k0, int64_t k1, float* acc, int64_t ldc, bool first) {
  tile<kTileRows>(a, 1, kTileRows, panel, k0, k1, acc, ldc, first);
}

} // namespace tensor::kernels::panelgemm
