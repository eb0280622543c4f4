// Many input rows (a prompt) against affine 4- and 8-bit weights with AVX-512 VNNI's byte dot
// products. Each input row is rounded to 8 bits per weight group (one scale a group, and the
// group's float sum and byte sum kept), 32 weight rows at a time are unpacked into a panel of
// their codes as bytes, and a tile of 6 input rows × 32 weight rows sums (q − centre)·x̂ as 32-bit
// integers over a group (the codes as they are, the sum started at −centre·Σx̂); each group is
// then finished as s·d·Σ(q − centre)·x̂ + (b + centre·s)·Σx. vpdpbusd adds four byte products into each
// 32-bit lane, twice the pairs of the bfloat16 instruction: the codes stay integers, so the
// panel holds a quarter of the bytes of a bfloat16 one, and nothing is decoded to floats.
#include "Tensor/kernels/quantized/QuantDecode.h"

#include "Tensor/kernels/quantized/BytePanels.h"

// GCC 12's AVX-512 headers start many intrinsics from an "undefined" vector and then warn that
// it may be used uninitialized; the warning says nothing about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstring>

namespace tensor::qk {
namespace {

constexpr int kCols = 32;     // weight rows a panel
constexpr int kTileRows = 6;  // input rows a tile: 12 integer and 12 float sums in registers

// acc[i, 0..32) = Σ over the groups of s·d·Σ(q − centre)·x̂ + (b + centre·s)·Σx for the MR input
// rows from x, over codes of `bits`.
template <int MR, int bits>
void tile(const bytepanels::Rows& x, int64_t j0, int64_t K, int gs, const uint8_t* panel, float* acc) {
  const int64_t G = K / gs, gb = bytepanels::groupBytes<kCols>(gs);
  const int steps = gs / 4;
  __m512 f[MR][2];
  for (int r = 0; r < MR; ++r) f[r][0] = f[r][1] = _mm512_setzero_ps();
  for (int64_t g = 0; g < G; ++g) {
    const uint8_t* pg = panel + g * gb;
    const uint8_t* lines = pg + 2 * kCols * 4;
    const int8_t* xg = x.q + j0 * K + g * gs;
    __m512i c[MR][2];
    for (int r = 0; r < MR; ++r) c[r][0] = c[r][1] = _mm512_set1_epi32(bytepanels::centredStart(x, j0 + r, G, g, bits));
    for (int s = 0; s < steps; ++s) {
      const __m512i w0 = _mm512_loadu_si512(lines + s * kCols * 4), w1 = _mm512_loadu_si512(lines + s * kCols * 4 + 64);
#pragma GCC unroll 6
      for (int r = 0; r < MR; ++r) {
        int32_t four;
        std::memcpy(&four, xg + r * K + 4 * s, 4);
        const __m512i a = _mm512_set1_epi32(four);
        c[r][0] = _mm512_dpbusd_epi32(c[r][0], w0, a);
        c[r][1] = _mm512_dpbusd_epi32(c[r][1], w1, a);
      }
    }
    const __m512 s0 = _mm512_loadu_ps(reinterpret_cast<const float*>(pg)),
                 s1 = _mm512_loadu_ps(reinterpret_cast<const float*>(pg) + 16),
                 b0 = _mm512_loadu_ps(reinterpret_cast<const float*>(pg) + 32),
                 b1 = _mm512_loadu_ps(reinterpret_cast<const float*>(pg) + 48);
#pragma GCC unroll 6
    for (int r = 0; r < MR; ++r) {
      const __m512 d = _mm512_set1_ps(x.d[(j0 + r) * G + g]), sum = _mm512_set1_ps(x.sum[(j0 + r) * G + g]);
      f[r][0] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c[r][0]), _mm512_mul_ps(s0, d), _mm512_fmadd_ps(b0, sum, f[r][0]));
      f[r][1] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c[r][1]), _mm512_mul_ps(s1, d), _mm512_fmadd_ps(b1, sum, f[r][1]));
    }
  }
  for (int r = 0; r < MR; ++r) {
    _mm512_storeu_ps(acc + r * kCols, f[r][0]);
    _mm512_storeu_ps(acc + r * kCols + 16, f[r][1]);
  }
}

constexpr bytepanels::TileFn kTiles[kTileRows + 1] = {nullptr,     tile<1, 4>, tile<2, 4>, tile<3, 4>,
                                                      tile<4, 4>, tile<5, 4>, tile<6, 4>};
constexpr bytepanels::TileFn kTiles8[kTileRows + 1] = {nullptr,     tile<1, 8>, tile<2, 8>, tile<3, 8>,
                                                       tile<4, 8>, tile<5, 8>, tile<6, 8>};

} // namespace

bool prefillBytesTakes(const QMatrix& q) {
  return q.mode == Mode::affine && (q.bits == 4 || q.bits == 8) && q.biases != nullptr && q.groupSize >= 32 &&
         q.groupSize % 32 == 0 && q.cols % q.groupSize == 0 && q.scaleType != ScaleType::u8;
}

void prefillBytesAvx512Vnni(const float* x, int64_t ldx, int64_t M, const kernels::bf16dot::QuantizedProduct* products,
                           int count, const RunRangeFn* done, const RunRangeFn* alongside) {
  bytepanels::run<kCols, kTileRows, kTiles, kTiles8>(x, ldx, M, products, count, done, alongside);
}

} // namespace tensor::qk
