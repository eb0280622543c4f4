// Many input rows (a prompt) against affine 4- and 8-bit weights with AVX2's byte multiply-adds,
// for CPUs without a byte dot-product instruction. As the AVX-512 VNNI panels, with the same
// bits: each input row is rounded to bytes per weight group (one scale, and the group's float and
// byte sums kept), 16 weight rows at a time are unpacked into a panel of their codes as bytes,
// and a tile of 4 input rows × 16 weight rows sums (q − centre)·x̂ as integers over a group,
// finished as s·d·Σ(q − centre)·x̂ + (b + centre·s)·Σx. vpmaddubsw multiplies unsigned bytes by
// signed ones and adds two neighbours into 16 bits:
// - 4-bit codes of 0..15 go in as they are; against bytes of ±127 two steps' sums together stay
//   within 7,620, so they are added in 16 bits before widening into a sum started at −8·Σx̂.
// - 8-bit codes of 0..255 against ±127 would overflow (64,770), so their panels hold c − 128
//   and the signs move onto the input: |c − 128| ≤ 128 as the unsigned operand, x̂ with the sign
//   of c − 128 as the signed one (|x̂| ≤ 127, so its negation is exact), a pair within 32,512.
//   Each step is widened on its own.
// The rounding of the input to bytes here serves the AVX-512 variant as well.
#include "Tensor/kernels/quantized/QuantDecode.h"

#include "Tensor/kernels/quantized/BytePanels.h"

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

// acc[i, 0..16) = Σ over the groups of s·d·Σ(q − 8)·x̂ + (b + 8·s)·Σx for the MR input rows from
// j0, over 4-bit codes.
template <int MR>
void tile(const bytepanels::Rows& x, int64_t j0, int64_t K, int gs, const uint8_t* panel, float* acc) {
  const int64_t G = K / gs, gb = bytepanels::groupBytes<kCols>(gs);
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
    for (int r = 0; r < MR; ++r) c[r][0] = c[r][1] = _mm256_set1_epi32(bytepanels::centredStart(x, j0 + r, G, g, 4));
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

// The same over a centred panel of 8-bit codes (c − 128: the sums start at 0). A step takes both
// halves of the panel's rows, so each input row's four bytes are broadcast once for both: the
// tile's sums (eight at four rows) and the two halves' codes and magnitudes fill the registers.
// (One half at a time read each row's bytes twice and, at one to three rows, left the multiply
// units waiting on the short loop: a one-row tile ran at under half the four-row tile's rate.)
template <int MR>
void tile8(const bytepanels::Rows& x, int64_t j0, int64_t K, int gs, const uint8_t* panel, float* acc) {
  const int64_t G = K / gs, gb = bytepanels::groupBytes<kCols>(gs);
  const int steps = gs / 4;
  const __m256i ones = _mm256_set1_epi16(1);
  for (int r = 0; r < MR; ++r) {
    _mm256_storeu_ps(acc + r * kCols, _mm256_setzero_ps());
    _mm256_storeu_ps(acc + r * kCols + 8, _mm256_setzero_ps());
  }
  for (int64_t g = 0; g < G; ++g) {
    const uint8_t* pg = panel + g * gb;
    const uint8_t* lines = pg + 2 * kCols * 4;
    const int8_t* xg = x.q + j0 * K + g * gs;
    const float* sc = reinterpret_cast<const float*>(pg);
    __m256i c[MR][2];
    for (int r = 0; r < MR; ++r) c[r][0] = c[r][1] = _mm256_setzero_si256();
    for (int s = 0; s < steps; ++s) {
      const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines + s * kCols * 4));
      const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines + s * kCols * 4 + 32));
      const __m256i u0 = _mm256_abs_epi8(w0), u1 = _mm256_abs_epi8(w1);
      for (int r = 0; r < MR; ++r) {
        int32_t four;
        std::memcpy(&four, xg + r * K + 4 * s, 4);
        const __m256i xb = _mm256_set1_epi32(four);
        c[r][0] = _mm256_add_epi32(c[r][0], _mm256_madd_epi16(_mm256_maddubs_epi16(u0, _mm256_sign_epi8(xb, w0)), ones));
        c[r][1] = _mm256_add_epi32(c[r][1], _mm256_madd_epi16(_mm256_maddubs_epi16(u1, _mm256_sign_epi8(xb, w1)), ones));
      }
    }
    for (int h = 0; h < 2; ++h) {
      const __m256 sv = _mm256_loadu_ps(sc + 8 * h), bv = _mm256_loadu_ps(sc + kCols + 8 * h);
      for (int r = 0; r < MR; ++r) {
        const __m256 d = _mm256_set1_ps(x.d[(j0 + r) * G + g]), sum = _mm256_set1_ps(x.sum[(j0 + r) * G + g]);
        float* a = acc + r * kCols + 8 * h;
        const __m256 f = _mm256_fmadd_ps(bv, sum, _mm256_loadu_ps(a));
        _mm256_storeu_ps(a, _mm256_fmadd_ps(_mm256_cvtepi32_ps(c[r][h]), _mm256_mul_ps(sv, d), f));
      }
    }
  }
}

// Inputs of fewer rows take fewRows for 4-bit weights in groups of a multiple of 64. From eight
// rows on a panel pays for its unpacking: a 128-token prompt of a 64-expert mixture (some 8 rows
// an expert) read 5 % faster with the panels from 8 rows than from 16.
constexpr int kFewRows = 8;

// Rows [n0, n0 + n) of a 4-bit product against M input rows straight from the weight's rows (a
// few experts' rows of a prompt, whose panels would cost more to unpack than their tiles take).
// Each 64 codes of a row are 32 bytes, the even codes in the low nibbles and the odd ones in the
// high: the input's bytes are laid out once as each 64's even elements then its odd ones, so the
// nibbles multiply them as they are. Four weight rows at a time, each row's codes unpacked once
// for all the input rows, their group sums Σ(q − 8)·x̂ as integers (exact in any order), then the
// tiles' float steps with a lane a weight row, so every value has the bits of tile().
// A row's G group scales (or biases) as floats into dst[g · NR + o], lane o of each group's vector.
template <int NR>
void groupValues(const void* p, ScaleType t, Mode mode, int64_t G, int o, float* dst) {
  int64_t g = 0;
  if (t == ScaleType::bf16) {
    const auto* h = static_cast<const uint16_t*>(p);
    for (; g + 8 <= G; g += 8) {
      alignas(32) float f[8];
      const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + g));
      _mm256_store_ps(f, _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(raw), 16)));
      for (int k = 0; k < 8; ++k) dst[(g + k) * NR + o] = f[k];
    }
  }
  for (; g < G; ++g) dst[g * NR + o] = loadScale(p, t, g, mode);
}

template <int M>
void fewRows4(const bytepanels::Rows& x, int64_t K, int gs, const kernels::bf16dot::QuantizedProduct& p, int64_t n0,
              int n) {
  constexpr int NR = 4;
  const QMatrix& q = *p.q;
  const int64_t G = K / gs, unitCodes = RowBlocks::kUnit * 2;
  const int chunks = gs / 64;
  const __m256i low = _mm256_set1_epi8(15), ones = _mm256_set1_epi16(1);
  thread_local std::vector<int8_t> split;
  thread_local std::vector<float> sc, bi;
  split.resize(size_t(M * K));
  sc.resize(size_t(G * NR));
  bi.resize(size_t(G * NR));
  // The first rows' scales, biases and first codes are asked for before the input is laid out.
  for (int o = 0; o < std::min(NR, n); ++o) {
    const RowView row = rowView(q, n0 + o);
    _mm_prefetch(static_cast<const char*>(row.scales), _MM_HINT_T0);
    _mm_prefetch(static_cast<const char*>(row.biases), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(row.codes), _MM_HINT_T0);
  }
  // Within each 128-bit lane: its eight even bytes, then its eight odd ones.
  const __m256i evenOdd = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12,
                                           14, 1, 3, 5, 7, 9, 11, 13, 15);
  for (int j = 0; j < M; ++j)
    for (int64_t i = 0; i < K; i += 64) {
      const int8_t* src = x.q + j * K + i;
      __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
      __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
      a = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(a, evenOdd), 0xd8);  // evens of 0..31, odds of 0..31
      b = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(b, evenOdd), 0xd8);
      int8_t* dst = split.data() + j * K + i;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), _mm256_permute2x128_si256(a, b, 0x20));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), _mm256_permute2x128_si256(a, b, 0x31));
    }
  for (int o0 = 0; o0 < n; o0 += NR) {
    const int nb = std::min(NR, n - o0);
    const uint8_t *codes[NR], *next[NR];
    int64_t stride[NR], nextStride[NR];
    for (int o = 0; o < NR; ++o) {
      const RowView row = rowView(q, n0 + o0 + std::min(o, nb - 1));
      codes[o] = row.codes, stride[o] = row.unitStride;
      // The next four rows are asked for as these are read, their scales and biases now: a fresh
      // expert's rows come from memory.
      const RowView after = rowView(q, std::min(n0 + o0 + NR + o, q.rows - 1));
      next[o] = after.codes, nextStride[o] = after.unitStride;
      _mm_prefetch(static_cast<const char*>(after.scales), _MM_HINT_T0);
      _mm_prefetch(static_cast<const char*>(after.biases), _MM_HINT_T0);
      if (o < nb) {
        groupValues<NR>(row.scales, q.scaleType, q.mode, G, o, sc.data());
        groupValues<NR>(row.biases, q.scaleType, q.mode, G, o, bi.data());
      } else {
        for (int64_t g = 0; g < G; ++g) sc[size_t(g * NR + o)] = bi[size_t(g * NR + o)] = 0.f;
      }
    }
    __m128 acc[M];
    for (int j = 0; j < M; ++j) acc[j] = _mm_setzero_ps();
    for (int64_t g = 0; g < G; ++g) {
      __m128i isum[M];
      for (int j = 0; j < M; ++j) isum[j] = _mm_set1_epi32(bytepanels::centredStart(x, j, G, g, 4));
      for (int c = 0; c < chunks; ++c) {
        const int64_t i = g * gs + 64 * c, unit = i / unitCodes, at = (i % unitCodes) / 2;
        __m256i lo[NR], hi[NR];
        for (int o = 0; o < NR; ++o) {
          if (at == 0) _mm_prefetch(reinterpret_cast<const char*>(next[o] + unit * nextStride[o]), _MM_HINT_T0);
          const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes[o] + unit * stride[o] + at));
          lo[o] = _mm256_and_si256(raw, low);
          hi[o] = _mm256_and_si256(_mm256_srli_epi16(raw, 4), low);
        }
        for (int j = 0; j < M; ++j) {
          const int8_t* xs = split.data() + j * K + i;
          const __m256i xe = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs));
          const __m256i xo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs + 32));
          __m256i r[NR];
          for (int o = 0; o < NR; ++o)
            r[o] = _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(lo[o], xe), _mm256_maddubs_epi16(hi[o], xo)), ones);
          // The four rows' sums, row o in lane o.
          const __m256i h = _mm256_hadd_epi32(_mm256_hadd_epi32(r[0], r[1]), _mm256_hadd_epi32(r[2], r[3]));
          isum[j] = _mm_add_epi32(isum[j], _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1)));
        }
      }
      const __m128 s = _mm_loadu_ps(sc.data() + g * NR), bv = _mm_add_ps(_mm_loadu_ps(bi.data() + g * NR), _mm_mul_ps(_mm_set1_ps(8.f), s));
      for (int j = 0; j < M; ++j) {
        const __m128 d = _mm_set1_ps(x.d[j * G + g]), sum = _mm_set1_ps(x.sum[j * G + g]);
        const __m128 f = _mm_fmadd_ps(bv, sum, acc[j]);
        acc[j] = _mm_fmadd_ps(_mm_cvtepi32_ps(isum[j]), _mm_mul_ps(s, d), f);
      }
    }
    for (int j = 0; j < M; ++j) {
      alignas(16) float v[NR];
      _mm_store_ps(v, acc[j]);
      float* out = p.out + j * p.ldo + n0 + o0;
      for (int o = 0; o < nb; ++o) out[o] = q.outScale * v[o];
    }
  }
}

bool fewRows(const bytepanels::Rows& x, int64_t m, int64_t K, int gs, const kernels::bf16dot::QuantizedProduct& p,
             int64_t n0, int n) {
  if (p.q->bits != 4 || gs % 64) return false;
  switch (m) {
  case 1: fewRows4<1>(x, K, gs, p, n0, n); break;
  case 2: fewRows4<2>(x, K, gs, p, n0, n); break;
  case 3: fewRows4<3>(x, K, gs, p, n0, n); break;
  case 4: fewRows4<4>(x, K, gs, p, n0, n); break;
  case 5: fewRows4<5>(x, K, gs, p, n0, n); break;
  case 6: fewRows4<6>(x, K, gs, p, n0, n); break;
  default: fewRows4<7>(x, K, gs, p, n0, n); break;
  }
  static_assert(kFewRows == 8, "one case a row count below kFewRows");
  return true;
}

constexpr bytepanels::TileFn kTiles[kTileRows + 1] = {nullptr, tile<1>, tile<2>, tile<3>, tile<4>};
constexpr bytepanels::TileFn kTiles8[kTileRows + 1] = {nullptr, tile8<1>, tile8<2>, tile8<3>, tile8<4>};

} // namespace

void bytepanels::quantizeRows(const float* x, int64_t ldx, int64_t b, int64_t e, int64_t K, int gs, int8_t* q, float* d,
                              float* sum, int32_t* bytes) {
  const int64_t G = K / gs;
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i flip = _mm256_set1_epi8(char(0x80));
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
      // A group too small for 1 / d to be finite rounds to zeros (its sum still counts).
      const float invd = 1.f / dg;
      const __m256 inv = _mm256_set1_ps(dg > 0.f && std::isfinite(invd) ? invd : 0.f);
      // The bytes' sum as that of x̂ + 128 (unsigned, summed by vpsadbw in four lanes) less 128 each.
      __m256i bsum = _mm256_setzero_si256();
      for (int i = 0; i < gs; i += 32) {
        __m256i r[4];
        for (int t = 0; t < 4; ++t) r[t] = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(xg + i + 8 * t), inv));
        const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(r[0], r[1]), _mm256_packs_epi32(r[2], r[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(qr + g * gs + i),
                            _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)));
        bsum = _mm256_add_epi64(bsum, _mm256_sad_epu8(_mm256_xor_si256(packed, flip), _mm256_setzero_si256()));
      }
      const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(bsum), _mm256_extracti128_si256(bsum, 1));
      bytes[j * G + g] = int32_t(_mm_cvtsi128_si64(h) + _mm_extract_epi64(h, 1)) - 128 * gs;
    }
  }
}

void prefillBytesAvx2(const float* x, int64_t ldx, int64_t M, const kernels::bf16dot::QuantizedProduct* products,
                     int count) {
  bytepanels::run<kCols, kTileRows, kTiles, kTiles8, true, fewRows, kFewRows>(x, ldx, M, products, count);
}

void prefillBytesAvx2Many(const PromptInput* inputs, int inputCount, const int* inputOf,
                          const kernels::bf16dot::QuantizedProduct* products, int count, const RunRangeFn* done) {
  bytepanels::runMany<kCols, kTileRows, kTiles, kTiles8, true, fewRows, kFewRows>(inputs, inputCount, inputOf, products,
                                                                                 count, done);
}

} // namespace tensor::qk
