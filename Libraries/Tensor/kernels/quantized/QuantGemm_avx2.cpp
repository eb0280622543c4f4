// AVX2 decoding of affine 4- and 8-bit weights into the float panels of the matrix products:
// eight output rows × eight inner indices are decoded (codes to floats, scale and bias per
// group) and transposed in registers, so each panel row of 8 outputs is one store.
#include "Tensor/kernels/quantized/QuantGemm.h"

#include "Tensor/kernels/PanelGemm.h"
#include "Tensor/kernels/PanelGemmAvx2.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace tensor::qk {
namespace {

using kernels::panelgemm::transpose8;

// Eight codes of a row from inner index k, as floats (a unit of the row's codes holds 64 bytes).
template <int BITS>
inline __m256 codes8(const RowView& row, int64_t k) {
  constexpr int64_t unitCodes = RowBlocks::kUnit * 8 / BITS;
  const uint8_t* unit = row.codes + k / unitCodes * row.unitStride;
  k %= unitCodes;
  if constexpr (BITS == 8) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(unit + k))));
  } else {
    uint32_t word;
    std::memcpy(&word, unit + k / 2, 4);
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    return _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(word)), shifts), _mm256_set1_epi32(15)));
  }
}

template <int BITS>
void pack(const QMatrix& q, int64_t n0, int n, float* panel) {
  constexpr int P = kernels::kPanelCols;
  const int64_t K = q.cols, groups = q.groups();
  const int gs = q.groupSize;
  for (int o0 = 0; o0 < P; o0 += 8) {
    RowView rows[8];
    const int live = std::clamp(n - o0, 0, 8);
    for (int o = 0; o < live; ++o) rows[o] = rowView(q, n0 + o0 + o);
    for (int64_t g = 0; g < groups; ++g) {
      __m256 s[8], b[8];
      for (int o = 0; o < 8; ++o) {
        s[o] = _mm256_set1_ps(o < live ? loadScale(rows[o].scales, q.scaleType, g, q.mode) * q.outScale : 0.f);
        b[o] = _mm256_set1_ps(o < live ? loadScale(rows[o].biases, q.scaleType, g, q.mode) * q.outScale : 0.f);
      }
      for (int64_t k = g * gs; k < (g + 1) * gs; k += 8) {
        __m256 r[8];
        for (int o = 0; o < 8; ++o)
          r[o] = o < live ? _mm256_fmadd_ps(codes8<BITS>(rows[o], k), s[o], b[o]) : _mm256_setzero_ps();
        transpose8(r);
        for (int i = 0; i < 8; ++i) _mm256_storeu_ps(panel + (k + i) * P + o0, r[i]);
      }
    }
  }
  (void)K;
}

} // namespace

bool packPanelTAvx2(const QMatrix& q, int64_t n0, int n, float* panel) {
  if (q.mode != Mode::affine || q.groupSize % 8 != 0 || kernels::kPanelCols % 8 != 0) return false;
  if (q.bits == 4) return pack<4>(q, n0, n, panel), true;
  if (q.bits == 8) return pack<8>(q, n0, n, panel), true;
  return false;
}

} // namespace tensor::qk
