// Many input rows (a prompt) against affine 4- and 8-bit weights with AVX-512 VNNI's byte dot
// products. Each input row is rounded to 8 bits per weight group (one scale a group, and the
// group's float sum kept), 32 weight rows at a time are unpacked into a panel of their codes as
// bytes, and a tile of 6 input rows × 32 weight rows sums q·x̂ as 32-bit integers over a group;
// each group is then finished as s·d·Σq·x̂ + b·Σx. vpdpbusd adds four byte products into each
// 32-bit lane, twice the pairs of the bfloat16 instruction: the codes stay integers, so the
// panel holds a quarter of the bytes of a bfloat16 one, and nothing is decoded to floats.
#include "Tensor/kernels/quantized/QuantDecode.h"

#include "Tensor/kernels/Bf16Dot.h"
#include "Tensor/kernels/FloatStaging.h"
#include "Tensor/kernels/PanelTasks.h"
#include "Tensor/kernels/SmallVector.h"

// GCC 12's AVX-512 headers start many intrinsics from an "undefined" vector and then warn that
// it may be used uninitialized; the warning says nothing about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace tensor::qk {
namespace {

constexpr int kCols = 32;     // weight rows a panel
constexpr int kTileRows = 6;  // input rows a tile: 12 integer and 12 float sums in registers

// The input rows as bytes (rows K apart), with one scale and one float sum a row and group.
struct ByteRows {
  int8_t* q;
  const float* d;    // m × groups
  const float* sum;  // m × groups
};

// Rounds rows [b, e) of x to bytes per group of gs: d = max|x| / 127, x̂ = round(x / d). A group of
// zeros has d = 0 and bytes 0. A non-finite value makes the group's sum non-finite, which the
// result then carries, as a float product would.
void quantizeRows(const float* x, int64_t ldx, int64_t b, int64_t e, int64_t K, int gs, int8_t* q, float* d,
                  float* sum) {
  const int64_t G = K / gs;
  for (int64_t j = b; j < e; ++j) {
    const float* xr = x + j * ldx;
    int8_t* qr = q + j * K;
    for (int64_t g = 0; g < G; ++g) {
      const float* xg = xr + g * gs;
      __m512 mx = _mm512_setzero_ps(), s = _mm512_setzero_ps();
      for (int i = 0; i < gs; i += 16) {
        const __m512 v = _mm512_loadu_ps(xg + i);
        mx = _mm512_max_ps(mx, _mm512_abs_ps(v));
        s = _mm512_add_ps(s, v);
      }
      const float amax = _mm512_reduce_max_ps(mx), dg = amax / 127.f;
      d[j * G + g] = dg;
      sum[j * G + g] = _mm512_reduce_add_ps(s);
      const __m512 inv = _mm512_set1_ps(dg > 0.f && std::isfinite(dg) ? 1.f / dg : 0.f);
      for (int i = 0; i < gs; i += 16) {
        const __m512i r = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(xg + i), inv));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(qr + g * gs + i), _mm512_cvtsepi32_epi8(r));
      }
    }
  }
}

// A panel's bytes: per group, the 32 rows' scales and biases (floats, zeros past the last row),
// then gs / 4 lines of 32 rows × four consecutive codes (a 32-bit lane a row).
int64_t groupBytes(int gs) { return 2 * kCols * 4 + int64_t(gs / 4) * kCols * 4; }

// Rows [n0, n0 + n) of q unpacked into `panel`.
void packPanel(const QMatrix& q, int64_t n0, int n, uint8_t* panel) {
  const int gs = q.groupSize;
  const int64_t G = q.groups(), gb = groupBytes(gs);
  const int64_t unitCodes = RowBlocks::kUnit * 8 / q.bits;
  RowView rows[kCols];
  for (int o = 0; o < n; ++o) rows[o] = rowView(q, n0 + o);
  for (int64_t g = 0; g < G; ++g) {
    uint8_t* pg = panel + g * gb;
    float* sc = reinterpret_cast<float*>(pg);
    float* bi = sc + kCols;
    uint32_t* lines = reinterpret_cast<uint32_t*>(pg + 2 * kCols * 4);
    for (int o = 0; o < kCols; ++o) {
      sc[o] = o < n ? loadScale(rows[o].scales, q.scaleType, g, q.mode) : 0.f;
      bi[o] = o < n ? loadScale(rows[o].biases, q.scaleType, g, q.mode) : 0.f;
    }
    for (int64_t i = g * gs, end = i + gs; i < end; i += 32) {
      const int64_t unit = i / unitCodes, at = (i % unitCodes) * q.bits / 8;
      uint32_t* l = lines + ((i - g * gs) / 4) * kCols;
      for (int o = 0; o < kCols; ++o) {
        alignas(32) uint8_t codes[32];
        if (o >= n) {
          std::memset(codes, 0, sizeof codes);
        } else if (q.bits == 4) {
          // Code c in the low nibble of byte c / 2 for even c, the high one for odd c.
          const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[o].codes + unit * rows[o].unitStride + at));
          const __m128i low = _mm_set1_epi8(15);
          const __m128i lo = _mm_and_si128(b, low), hi = _mm_and_si128(_mm_srli_epi16(b, 4), low);
          _mm_store_si128(reinterpret_cast<__m128i*>(codes), _mm_unpacklo_epi8(lo, hi));
          _mm_store_si128(reinterpret_cast<__m128i*>(codes + 16), _mm_unpackhi_epi8(lo, hi));
        } else {
          std::memcpy(codes, rows[o].codes + unit * rows[o].unitStride + at, 32);
        }
        for (int t = 0; t < 8; ++t) std::memcpy(l + t * kCols + o, codes + 4 * t, 4);
      }
    }
  }
}

// acc[i, 0..32) = Σ over the groups of s·d·Σq·x̂ + b·Σx for the MR input rows from x.
template <int MR>
void tile(const ByteRows& x, int64_t j0, int64_t K, int gs, const uint8_t* panel, float* acc) {
  const int64_t G = K / gs, gb = groupBytes(gs);
  const int steps = gs / 4;
  __m512 f[MR][2];
  for (int r = 0; r < MR; ++r) f[r][0] = f[r][1] = _mm512_setzero_ps();
  for (int64_t g = 0; g < G; ++g) {
    const uint8_t* pg = panel + g * gb;
    const uint8_t* lines = pg + 2 * kCols * 4;
    const int8_t* xg = x.q + j0 * K + g * gs;
    __m512i c[MR][2];
    for (int r = 0; r < MR; ++r) c[r][0] = c[r][1] = _mm512_setzero_si512();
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

using TileFn = void (*)(const ByteRows&, int64_t, int64_t, int, const uint8_t*, float*);
constexpr TileFn kTiles[kTileRows + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>, tile<5>, tile<6>};

} // namespace

bool prefillBytesTakes(const QMatrix& q) {
  return q.mode == Mode::affine && (q.bits == 4 || q.bits == 8) && q.biases != nullptr && q.groupSize >= 32 &&
         q.groupSize % 32 == 0 && q.cols % q.groupSize == 0 && q.scaleType != ScaleType::u8;
}

void prefillBytesAvx512Vnni(const float* x, int64_t ldx, int64_t M, const kernels::bf16dot::QuantizedProduct* products, int count) {
  if (M <= 0 || count <= 0) return;
  const QMatrix& first = *products[0].q;
  const int64_t K = first.cols;
  const int gs = first.groupSize;
  const int64_t G = K / gs;
  // The input as bytes, once for every product (all share K and the group size).
  kernels::FloatScratch bytes((M * K + 3) / 4), scales(M * G), sums(M * G);
  int8_t* xq = reinterpret_cast<int8_t*>(bytes.data());
  parallelFor(M, std::max<int64_t>(1, 8192 / std::max<int64_t>(K, 1)),
              [&](int64_t b, int64_t e) { quantizeRows(x, ldx, b, e, K, gs, xq, scales.data(), sums.data()); });
  const ByteRows rows{xq, scales.data(), sums.data()};
  kernels::SmallVector<int64_t, 8> firstPanel(size_t(count) + 1, 0);
  for (int t = 0; t < count; ++t)
    firstPanel[size_t(t) + 1] = firstPanel[size_t(t)] + (products[t].q->rows + kCols - 1) / kCols;
  kernels::forPanelTasks(firstPanel[size_t(count)], M, kTileRows, [&](int64_t pi, int64_t m0, int64_t m1, int64_t& packed) {
    thread_local std::vector<uint8_t> panel;
    thread_local std::vector<float> acc;
    if (panel.size() < size_t(G * groupBytes(gs))) panel.resize(size_t(G * groupBytes(gs)));
    if (acc.size() < size_t(kTileRows * kCols)) acc.resize(size_t(kTileRows * kCols));
    const int t = int(std::upper_bound(firstPanel.begin(), firstPanel.end(), pi) - firstPanel.begin()) - 1;
    const kernels::bf16dot::QuantizedProduct& p = products[t];
    const int64_t n0 = (pi - firstPanel[size_t(t)]) * kCols;
    const int n = int(std::min<int64_t>(kCols, p.q->rows - n0));
    if (packed != pi) packPanel(*p.q, n0, n, panel.data());
    packed = pi;
    for (int64_t i0 = m0; i0 < m1; i0 += kTileRows) {
      const int mr = int(std::min<int64_t>(kTileRows, m1 - i0));
      kTiles[mr](rows, i0, K, gs, panel.data(), acc.data());
      for (int r = 0; r < mr; ++r) {
        float* o = p.out + (i0 + r) * p.ldo + n0;
        const float* c = acc.data() + r * kCols;
        for (int j = 0; j < n; ++j) o[j] = p.q->outScale * c[j];
      }
    }
  });
}

} // namespace tensor::qk
