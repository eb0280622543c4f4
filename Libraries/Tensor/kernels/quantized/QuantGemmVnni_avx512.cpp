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

#include <algorithm>
#include <cstring>
#include <vector>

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

// ---- Short prompts: the codes as stored, no panel ------------------------------------------
//
// A prompt of a few rows spent as long unpacking the panels as multiplying them (a 32-row panel
// is unpacked, stored and read back whatever the number of rows). Here 16 weight rows are read
// as stored, a group (or 64 codes of it) at a time: each row's bytes go into the lanes of a
// register, transposed in registers so that lane o of a line holds four codes of weight row o,
// which is the panels' layout without its memory; every input row then takes the lines there.
// The integer sums of a group are exact, and the float steps those of tile(), in the same group
// order, so the products have the panels' bits.
//
// A line of 4-bit codes holds the low (or high) nibbles of four consecutive bytes of a row:
// codes 8k, 8k + 2, 8k + 4, 8k + 6 (or the odd ones). The input is laid out to match, each eight
// bytes as their four even then their four odd ones; 8-bit codes take the input as it is.

constexpr int kDirectCols = 16;  // weight rows a block: a lane each
constexpr int kDirectTile = 4;   // input rows taken together: two integer sums each, 16 lines

// Rounded input rows [b, e) as the 4-bit lines read them (rows K apart; K a multiple of 32), and
// their second bytes where the rows have them.
void layOutRows(const bytepanels::Rows& x, int64_t K, int64_t b, int64_t e, int8_t* out, int8_t* outLow) {
  const __m256i evenOdd =
      _mm256_setr_epi8(0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15, 0, 2, 4, 6, 1, 3, 5, 7, 8, 10, 12, 14, 9, 11, 13, 15);
  const auto layOut = [&](const int8_t* from, int8_t* to) {
    for (int64_t i = b * K; i < e * K; i += 32)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i),
                          _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)), evenOdd));
  };
  layOut(x.q, out);
  if (outLow && x.low) layOut(x.low, outLow);
}

// Lines [0, SUB / 4) of the SUB codes from byte `at` of each of the 16 rows (src[o] the row's
// bytes there): 16 bytes of each row at a time, four rows a 128-bit lane, made lines with two
// rounds of interleaving.
template <int bits, int SUB>
inline void directLines(const uint8_t* const (&src)[kDirectCols], __m512i (&lines)[SUB / 4]) {
  const __m512i m4 = _mm512_set1_epi8(15);
  for (int c = 0; c < SUB * bits / 128; ++c) {
    // z[p]'s lane i: row 4i + p, so that after the interleaving line k's element e is row e's.
    __m512i z[4];
    for (int p = 0; p < 4; ++p) {
      const auto load = [&](int o) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[o] + 16 * c)); };
      z[p] = _mm512_inserti32x4(_mm512_castsi128_si512(load(p)), load(4 + p), 1);
      z[p] = _mm512_inserti32x4(z[p], load(8 + p), 2);
      z[p] = _mm512_inserti32x4(z[p], load(12 + p), 3);
    }
    const __m512i t0 = _mm512_unpacklo_epi32(z[0], z[1]), t1 = _mm512_unpackhi_epi32(z[0], z[1]);
    const __m512i t2 = _mm512_unpacklo_epi32(z[2], z[3]), t3 = _mm512_unpackhi_epi32(z[2], z[3]);
    const __m512i w[4] = {_mm512_unpacklo_epi64(t0, t2), _mm512_unpackhi_epi64(t0, t2), _mm512_unpacklo_epi64(t1, t3),
                          _mm512_unpackhi_epi64(t1, t3)};
    for (int k = 0; k < 4; ++k) {
      if constexpr (bits == 4) {
        lines[2 * (4 * c + k)] = _mm512_and_si512(w[k], m4);
        lines[2 * (4 * c + k) + 1] = _mm512_and_si512(_mm512_srli_epi16(w[k], 4), m4);
      } else {
        lines[4 * c + k] = w[k];
      }
    }
  }
}

// The integer sums of MR input rows over one sub-block's lines (the input bytes of row r from
// in + r·K, four a line), added onto c: on one byte two sums a row (even and odd lines, for
// independent chains), on two the first bytes' into c[r][0] and the second ones' (from low) into
// c[r][1].
template <int MR, int SUB, bool two>
inline void directSums(const __m512i (&lines)[SUB / 4], const int8_t* in, const int8_t* low, int64_t K,
                       __m512i (&c)[MR][2]) {
#pragma GCC unroll 16
  for (int l = 0; l < SUB / 4; ++l) {
    bytepanels::eachRow<MR>([&](auto r) {
      if constexpr (two) {
        c[r][0] = dot4(c[r][0], lines[l], broadcast(in, K, r, l));
        c[r][1] = dot4(c[r][1], lines[l], broadcast(low, K, r, l));
      } else {
        c[r][l & 1] = dot4(c[r][l & 1], lines[l], broadcast(in, K, r, l));
      }
    });
  }
}

// A row's G group scales (or biases) as floats into dst.
inline void rowValues(const void* p, ScaleType t, Mode mode, int64_t G, float* dst) {
  int64_t g = 0;
  if (t == ScaleType::bf16 || t == ScaleType::f16) {
    const auto* h = static_cast<const uint16_t*>(p);
    for (; g + 16 <= G; g += 16) {
      const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + g));
      _mm512_storeu_ps(dst + g, t == ScaleType::f16 ? _mm512_cvtph_ps(raw)
                                                    : _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(raw), 16)));
    }
  }
  for (; g < G; ++g) dst[g] = loadScale(p, t, g, mode);
}

// Rows [m0, m1) of rows [n0, n0 + n) of p, SUB codes of a group at a time (gs a multiple of SUB).
// On two bytes each group's sums are joined as the tiles join them, 256·Σq·x̂ + Σq·q̌ from
// −centre·(256·Σx̂ + Σq̌), and finished with d / 256.
template <int bits, int SUB, bool two>
void directBlockOf(const bytepanels::Rows& x, const int8_t* laidOut, const int8_t* laidOutLow, int64_t K, int gs,
                   const kernels::bf16dot::QuantizedProduct& p, int64_t n0, int n, int64_t m0, int64_t m1) {
  const QMatrix& q = *p.q;
  const int64_t G = K / gs, M = m1 - m0, unitCodes = RowBlocks::kUnit * 8 / bits;
  const int subs = gs / SUB;
  thread_local std::vector<float> sc, bi, acc;
  thread_local std::vector<int32_t> part;
  sc.resize(size_t(G * kDirectCols)), bi.resize(size_t(G * kDirectCols));
  acc.assign(size_t(M * kDirectCols), 0.f);
  part.resize(size_t(M * kDirectCols));
  RowView rows[kDirectCols];
  for (int o = 0; o < kDirectCols; ++o) rows[o] = rowView(q, n0 + std::min(o, n - 1));
  // Every line of the block's codes asked for first (16 short streams side by side, which the
  // hardware prefetchers do not follow), then the rows' scales and biases made floats a row at a
  // time; each group takes its 16 from there (zeros past the last row) as the panels hold them,
  // the bias as b + centre·s. (A value at a time, they took a sixth of a 16-row product.)
  const int64_t units = (q.rowBytes() + RowBlocks::kUnit - 1) / RowBlocks::kUnit;
  for (int o = 0; o < n; ++o)
    for (int64_t u = 0; u < units; ++u) _mm_prefetch(reinterpret_cast<const char*>(rows[o].codes + u * rows[o].unitStride), _MM_HINT_T0);
  for (int o = 0; o < n; ++o) {
    rowValues(rows[o].scales, q.scaleType, q.mode, G, sc.data() + o * G);
    rowValues(rows[o].biases, q.scaleType, q.mode, G, bi.data() + o * G);
  }
  const __mmask16 live = __mmask16((1u << n) - 1);
  const __m512i rowAt = _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                           _mm512_set1_epi32(int(G)));
  const __m512 centre = _mm512_set1_ps(float(1 << (bits - 1)));
  const int8_t* input = bits == 4 ? laidOut : x.q;
  const int8_t* inputLow = bits == 4 ? laidOutLow : x.low;
  const float* dOf = two ? x.lowD : x.d;
  for (int64_t g = 0; g < G; ++g) {
    const __m512 s = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, rowAt, sc.data() + g, 4);
    const __m512 b = _mm512_add_ps(_mm512_mask_i32gather_ps(_mm512_setzero_ps(), live, rowAt, bi.data() + g, 4),
                                   _mm512_mul_ps(centre, s));
    for (int sb = 0; sb < subs; ++sb) {
      const int64_t i = g * gs + sb * SUB, unit = i / unitCodes, at = (i % unitCodes) * bits / 8;
      const uint8_t* src[kDirectCols];
      for (int o = 0; o < kDirectCols; ++o) src[o] = rows[o].codes + unit * rows[o].unitStride + at;
      __m512i lines[SUB / 4];
      directLines<bits, SUB>(src, lines);
      const bool first = sb == 0, last = sb == subs - 1;
      const auto rowsFrom = [&]<int MR>(int64_t j) {
        // The sums so far: on the group's first part its start, else what the parts before left.
        __m512i c[MR][2];
        bytepanels::eachRow<MR>([&](auto r) {
          const __m512i so = first ? _mm512_set1_epi32(two ? bytepanels::lowStart(x, j + r, G, g, bits)
                                                           : bytepanels::centredStart(x, j + r, G, g, bits))
                                   : _mm512_loadu_si512(part.data() + (j + r - m0) * kDirectCols);
          c[r][two ? 1 : 0] = so;
          c[r][two ? 0 : 1] = _mm512_setzero_si512();
        });
        directSums<MR, SUB, two>(lines, input + j * K + i, two ? inputLow + j * K + i : nullptr, K, c);
        for (int r = 0; r < MR; ++r) {
          const __m512i sum = two ? _mm512_add_epi32(_mm512_slli_epi32(c[r][0], 8), c[r][1]) : _mm512_add_epi32(c[r][0], c[r][1]);
          if (!last) {
            _mm512_storeu_si512(part.data() + (j + r - m0) * kDirectCols, sum);
            continue;
          }
          float* a = acc.data() + (j + r - m0) * kDirectCols;
          const __m512 d = _mm512_set1_ps(dOf[(j + r) * G + g]), xs = _mm512_set1_ps(x.sum[(j + r) * G + g]);
          _mm512_storeu_ps(a, _mm512_fmadd_ps(_mm512_cvtepi32_ps(sum), _mm512_mul_ps(s, d), _mm512_fmadd_ps(b, xs, _mm512_loadu_ps(a))));
        }
      };
      int64_t j = m0;
      for (; j + kDirectTile <= m1; j += kDirectTile) rowsFrom.template operator()<kDirectTile>(j);
      switch (m1 - j) {
      case 1: rowsFrom.template operator()<1>(j); break;
      case 2: rowsFrom.template operator()<2>(j); break;
      case 3: rowsFrom.template operator()<3>(j); break;
      default: break;
      }
      static_assert(kDirectTile == 4, "one case a remainder");
    }
  }
  for (int64_t j = m0; j < m1; ++j) {
    float* o = p.out + j * p.ldo + n0;
    const float* a = acc.data() + (j - m0) * kDirectCols;
    for (int k = 0; k < n; ++k) o[k] = q.outScale * a[k];
  }
}

void directBlock(const bytepanels::Rows& x, const int8_t* laidOut, const int8_t* laidOutLow, int64_t K, int gs,
                 const kernels::bf16dot::QuantizedProduct& p, int64_t n0, int n, int64_t m0, int64_t m1) {
  const auto of = [&]<int bits, bool two> {
    if (gs % 64 == 0) return directBlockOf<bits, 64, two>(x, laidOut, laidOutLow, K, gs, p, n0, n, m0, m1);
    directBlockOf<bits, 32, two>(x, laidOut, laidOutLow, K, gs, p, n0, n, m0, m1);
  };
  const bool two = bytepanels::takesTwoBytes(*p.q);
  if (p.q->bits == 4) return two ? of.template operator()<4, true>() : of.template operator()<4, false>();
  two ? of.template operator()<8, true>() : of.template operator()<8, false>();
}

// Parts of two input rows for the last blocks: no panel to unpack again, so the threads share
// them finely.
constexpr bytepanels::Direct kDirect{layOutRows, directBlock, kDirectCols, 2};

} // namespace

bool prefillBytesTakes(const QMatrix& q) {
  return q.mode == Mode::affine && (q.bits == 4 || q.bits == 8) && q.biases != nullptr && q.groupSize >= 32 &&
         q.groupSize % 32 == 0 && q.cols % q.groupSize == 0 && q.scaleType != ScaleType::u8;
}

void prefillBytesAvx512Vnni(const float* x, int64_t ldx, int64_t M, const kernels::bf16dot::QuantizedProduct* products,
                           int count, const RunRangeFn* done, const RunRangeFn* alongside, const RangeFn* fill) {
  bytepanels::run<kCols, kTileRows, kTiles, nullptr, 0, &kDirect>(x, ldx, M, products, count, done, alongside, fill);
}

std::vector<uint8_t> bytePanelAvx512Vnni(const QMatrix& q, int64_t n0, int n) {
  std::vector<uint8_t> panel(size_t(q.groups() * bytepanels::groupBytes<kCols>(q.groupSize)), 0xAB);
  bytepanels::packPanel<kCols>(q, n0, n, panel.data());
  return panel;
}

} // namespace tensor::qk
