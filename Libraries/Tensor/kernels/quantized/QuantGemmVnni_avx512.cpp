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

// acc + the sums of each 32-bit lane's four products u·s (u unsigned bytes, s signed ones),
// written out with acc as operand and result: through the intrinsic GCC copied every sum to
// another register and back at each step, and with both bytes of the input (24 sums) stored
// some of them to the stack every step.
inline __m512i dot4(__m512i acc, __m512i u, __m512i s) {
  asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(u), "v"(s));
  return acc;
}

// Row r's four bytes of step s from xg (rows K apart), in every lane.
inline __m512i broadcast(const int8_t* xg, int64_t K, int r, int s) {
  int32_t four;
  std::memcpy(&four, xg + r * K + 4 * s, 4);
  return _mm512_set1_epi32(four);
}

// acc[i, 0..32) = Σ over the groups of s·d·Σ(q − centre)·x̂ + (b + centre·s)·Σx for the MR input
// rows from x, over codes of `bits`; with `two`, of s·(d / 256)·Σ(q − centre)·(256·x̂ + q̌) +
// (b + centre·s)·Σx (BytePanels.h): each step's two code registers meet the row's first bytes
// and its second ones, and a group's joined sum 256·Σq·x̂ + Σq·q̌ (started at −centre·(256·Σx̂ +
// Σq̌)) is finished once. On one byte the 12 float sums stay in registers; the 24 integer sums of
// both bytes fill them, so there the float sums wait in acc between groups.
template <int MR, int bits, bool two>
void tile(const bytepanels::Rows& x, int64_t j0, int64_t K, int gs, const uint8_t* panel, float* acc) {
  const int64_t G = K / gs, gb = bytepanels::groupBytes<kCols>(gs);
  const int steps = gs / 4;
  __m512 f[MR][2];
  bytepanels::eachRow<MR>([&](auto r) { f[r][0] = f[r][1] = _mm512_setzero_ps(); });
  if constexpr (two)
    for (int i = 0; i < MR * kCols; i += 16) _mm512_storeu_ps(acc + i, _mm512_setzero_ps());
  for (int64_t g = 0; g < G; ++g) {
    const uint8_t* pg = panel + g * gb;
    const uint8_t* lines = pg + 2 * kCols * 4;
    const int8_t* xg = x.q + j0 * K + g * gs;
    const int8_t* lg = two ? x.low + j0 * K + g * gs : nullptr;
    __m512i c[MR][2], l[MR][2];
    bytepanels::eachRow<MR>([&](auto r) {
      if constexpr (two) {
        c[r][0] = c[r][1] = _mm512_setzero_si512();
        l[r][0] = l[r][1] = _mm512_set1_epi32(bytepanels::lowStart(x, j0 + r, G, g, bits));
      } else {
        c[r][0] = c[r][1] = _mm512_set1_epi32(bytepanels::centredStart(x, j0 + r, G, g, bits));
      }
    });
    for (int s = 0; s < steps; ++s) {
      const __m512i w0 = _mm512_loadu_si512(lines + s * kCols * 4), w1 = _mm512_loadu_si512(lines + s * kCols * 4 + 64);
      bytepanels::eachRow<MR>([&](auto r) {
        const __m512i a = broadcast(xg, K, r, s);
        c[r][0] = dot4(c[r][0], w0, a);
        c[r][1] = dot4(c[r][1], w1, a);
        if constexpr (two) {
          const __m512i b = broadcast(lg, K, r, s);
          l[r][0] = dot4(l[r][0], w0, b);
          l[r][1] = dot4(l[r][1], w1, b);
        }
      });
    }
    const float* sc = reinterpret_cast<const float*>(pg);
    const __m512 s0 = _mm512_loadu_ps(sc), s1 = _mm512_loadu_ps(sc + 16), b0 = _mm512_loadu_ps(sc + 32),
                 b1 = _mm512_loadu_ps(sc + 48);
    bytepanels::eachRow<MR>([&](auto r) {
      const int64_t at = (j0 + r) * G + g;
      const __m512 sum = _mm512_set1_ps(x.sum[at]);
      if constexpr (two) {
        const __m512 d = _mm512_set1_ps(x.lowD[at]);
        const __m512i t0 = _mm512_add_epi32(_mm512_slli_epi32(c[r][0], 8), l[r][0]),
                      t1 = _mm512_add_epi32(_mm512_slli_epi32(c[r][1], 8), l[r][1]);
        float* a = acc + r * kCols;
        _mm512_storeu_ps(a, _mm512_fmadd_ps(_mm512_cvtepi32_ps(t0), _mm512_mul_ps(s0, d),
                                            _mm512_fmadd_ps(b0, sum, _mm512_loadu_ps(a))));
        _mm512_storeu_ps(a + 16, _mm512_fmadd_ps(_mm512_cvtepi32_ps(t1), _mm512_mul_ps(s1, d),
                                                 _mm512_fmadd_ps(b1, sum, _mm512_loadu_ps(a + 16))));
      } else {
        const __m512 d = _mm512_set1_ps(x.d[at]);
        f[r][0] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c[r][0]), _mm512_mul_ps(s0, d), _mm512_fmadd_ps(b0, sum, f[r][0]));
        f[r][1] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(c[r][1]), _mm512_mul_ps(s1, d), _mm512_fmadd_ps(b1, sum, f[r][1]));
      }
    });
  }
  if constexpr (!two)
    bytepanels::eachRow<MR>([&](auto r) {
      _mm512_storeu_ps(acc + r * kCols, f[r][0]);
      _mm512_storeu_ps(acc + r * kCols + 16, f[r][1]);
    });
}

template <int bits, bool two>
constexpr bytepanels::TileFn kTilesOf[kTileRows + 1] = {nullptr,          tile<1, bits, two>, tile<2, bits, two>,
                                                        tile<3, bits, two>, tile<4, bits, two>, tile<5, bits, two>,
                                                        tile<6, bits, two>};
constexpr bytepanels::TileSet kTiles{kTilesOf<4, false>, kTilesOf<8, false>, kTilesOf<4, true>, kTilesOf<8, true>, false};

} // namespace

bool prefillBytesTakes(const QMatrix& q) {
  return q.mode == Mode::affine && (q.bits == 4 || q.bits == 8) && q.biases != nullptr && q.groupSize >= 32 &&
         q.groupSize % 32 == 0 && q.cols % q.groupSize == 0 && q.scaleType != ScaleType::u8;
}

void prefillBytesAvx512Vnni(const float* x, int64_t ldx, int64_t M, const kernels::bf16dot::QuantizedProduct* products,
                           int count, const RunRangeFn* done, const RunRangeFn* alongside) {
  bytepanels::run<kCols, kTileRows, kTiles>(x, ldx, M, products, count, done, alongside);
}

} // namespace tensor::qk
