// Many input rows (a prompt) against affine 4-bit weights with AVX2's byte multiply-adds, for
// CPUs without a byte dot-product instruction. As the AVX-512 VNNI panels: each input row is
// rounded to bytes per weight group (one scale, and the group's float sum kept), 16 weight rows
// at a time are unpacked into a panel of their codes as bytes, and a tile of 4 input rows × 16
// weight rows sums q·x̂ as integers over a group, finished as s·d·Σq·x̂ + b·Σx. vpmaddubsw adds
// the products of two neighbours into 16 bits, which codes of 0..15 against bytes of ±127
// cannot overflow (two steps' sums together stay within 7,620), so 8-bit weights keep the
// float panels.
#include "Tensor/kernels/quantized/QuantDecode.h"

#include "Tensor/kernels/Bf16Dot.h"
#include "Tensor/kernels/FloatStaging.h"
#include "Tensor/kernels/PanelTasks.h"
#include "Tensor/kernels/SmallVector.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace tensor::qk {
namespace {

constexpr int kCols = 16;     // weight rows a panel
constexpr int kTileRows = 4;  // input rows a tile: 8 integer sums in registers, the float ones in memory

inline float hmax(__m256 v) {
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_max_ss(h, _mm_movehdup_ps(h)));
}
inline float hadd(__m256 v) {
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
}

// Rows [b, e) of x as bytes per group of gs (d = max|x| / 127, x̂ = round(x / d)); a non-finite
// value makes its group's sum non-finite, which the result then carries.
void quantizeRows(const float* x, int64_t ldx, int64_t b, int64_t e, int64_t K, int gs, int8_t* q, float* d,
                  float* sum) {
  const int64_t G = K / gs;
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  for (int64_t j = b; j < e; ++j) {
    const float* xr = x + j * ldx;
    int8_t* qr = q + j * K;
    for (int64_t g = 0; g < G; ++g) {
      const float* xg = xr + g * gs;
      __m256 mx = _mm256_setzero_ps(), s = _mm256_setzero_ps();
      for (int i = 0; i < gs; i += 8) {
        const __m256 v = _mm256_loadu_ps(xg + i);
        mx = _mm256_max_ps(mx, _mm256_and_ps(v, absMask));
        s = _mm256_add_ps(s, v);
      }
      const float dg = hmax(mx) / 127.f;
      d[j * G + g] = dg;
      sum[j * G + g] = hadd(s);
      const __m256 inv = _mm256_set1_ps(dg > 0.f && std::isfinite(dg) ? 1.f / dg : 0.f);
      for (int i = 0; i < gs; i += 32) {
        __m256i r[4];
        for (int t = 0; t < 4; ++t) r[t] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xg + i + 8 * t), inv));
        const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(r[0], r[1]), _mm256_packs_epi32(r[2], r[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(qr + g * gs + i),
                            _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
      }
    }
  }
}

// A panel's bytes: per group, the 16 rows' scales and biases (floats, zeros past the last row),
// then gs / 4 lines of 16 rows × four consecutive codes (a 32-bit lane a row).
int64_t groupBytes(int gs) { return 2 * kCols * 4 + int64_t(gs / 4) * kCols * 4; }

// Rows [n0, n0 + n) of the 4-bit q unpacked into `panel`.
void packPanel(const QMatrix& q, int64_t n0, int n, uint8_t* panel) {
  const int gs = q.groupSize;
  const int64_t G = q.groups(), gb = groupBytes(gs);
  const int64_t unitCodes = RowBlocks::kUnit * 2;
  RowView rows[kCols];
  for (int o = 0; o < n; ++o) rows[o] = rowView(q, n0 + o);
  const __m128i low = _mm_set1_epi8(15);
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
      const int64_t unit = i / unitCodes, at = (i % unitCodes) / 2;
      uint32_t* l = lines + ((i - g * gs) / 4) * kCols;
      for (int o = 0; o < kCols; ++o) {
        alignas(16) uint8_t codes[32] = {};
        if (o < n) {
          // Code c in the low nibble of byte c / 2 for even c, the high one for odd c.
          const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows[o].codes + unit * rows[o].unitStride + at));
          const __m128i lo = _mm_and_si128(b, low), hi = _mm_and_si128(_mm_srli_epi16(b, 4), low);
          _mm_store_si128(reinterpret_cast<__m128i*>(codes), _mm_unpacklo_epi8(lo, hi));
          _mm_store_si128(reinterpret_cast<__m128i*>(codes + 16), _mm_unpackhi_epi8(lo, hi));
        }
        for (int t = 0; t < 8; ++t) std::memcpy(l + t * kCols + o, codes + 4 * t, 4);
      }
    }
  }
}

struct ByteRows {
  const int8_t* q;
  const float* d;
  const float* sum;
};

// acc[i, 0..16) = Σ over the groups of s·d·Σq·x̂ + b·Σx for the MR input rows from j0.
template <int MR>
void tile(const ByteRows& x, int64_t j0, int64_t K, int gs, const uint8_t* panel, float* acc) {
  const int64_t G = K / gs, gb = groupBytes(gs);
  const int steps = gs / 4;  // a multiple of 8
  const __m256i ones = _mm256_set1_epi16(1);
  for (int r = 0; r < MR; ++r) {
    _mm256_storeu_ps(acc + r * kCols, _mm256_setzero_ps());
    _mm256_storeu_ps(acc + r * kCols + 8, _mm256_setzero_ps());
  }
  for (int64_t g = 0; g < G; ++g) {
    const uint8_t* pg = panel + g * gb;
    const uint8_t* lines = pg + 2 * kCols * 4;
    const int8_t* xg = x.q + j0 * K + g * gs;
    __m256i c[MR][2];
    for (int r = 0; r < MR; ++r) c[r][0] = c[r][1] = _mm256_setzero_si256();
    for (int s = 0; s < steps; s += 2) {
      const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines + s * kCols * 4));
      const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines + s * kCols * 4 + 32));
      const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines + (s + 1) * kCols * 4));
      const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines + (s + 1) * kCols * 4 + 32));
      for (int r = 0; r < MR; ++r) {
        int32_t four[2];
        std::memcpy(four, xg + r * K + 4 * s, 8);
        const __m256i a = _mm256_set1_epi32(four[0]), b = _mm256_set1_epi32(four[1]);
        const __m256i p0 = _mm256_add_epi16(_mm256_maddubs_epi16(w0, a), _mm256_maddubs_epi16(v0, b));
        const __m256i p1 = _mm256_add_epi16(_mm256_maddubs_epi16(w1, a), _mm256_maddubs_epi16(v1, b));
        c[r][0] = _mm256_add_epi32(c[r][0], _mm256_madd_epi16(p0, ones));
        c[r][1] = _mm256_add_epi32(c[r][1], _mm256_madd_epi16(p1, ones));
      }
    }
    const float* sc = reinterpret_cast<const float*>(pg);
    for (int r = 0; r < MR; ++r) {
      const __m256 d = _mm256_set1_ps(x.d[(j0 + r) * G + g]), sum = _mm256_set1_ps(x.sum[(j0 + r) * G + g]);
      for (int h = 0; h < 2; ++h) {
        float* a = acc + r * kCols + 8 * h;
        const __m256 s = _mm256_loadu_ps(sc + 8 * h), b = _mm256_loadu_ps(sc + kCols + 8 * h);
        const __m256 f = _mm256_fmadd_ps(b, sum, _mm256_loadu_ps(a));
        _mm256_storeu_ps(a, _mm256_fmadd_ps(_mm256_cvtepi32_ps(c[r][h]), _mm256_mul_ps(s, d), f));
      }
    }
  }
}

using TileFn = void (*)(const ByteRows&, int64_t, int64_t, int, const uint8_t*, float*);
constexpr TileFn kTiles[kTileRows + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>};

} // namespace

void prefillBytesAvx2(const float* x, int64_t ldx, int64_t M, const kernels::bf16dot::QuantizedProduct* products,
                      int count) {
  if (M <= 0 || count <= 0) return;
  const QMatrix& first = *products[0].q;
  const int64_t K = first.cols;
  const int gs = first.groupSize;
  const int64_t G = K / gs;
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
