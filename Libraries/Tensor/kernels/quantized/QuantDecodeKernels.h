// The integer decode kernels' body, compiled once per instruction set by the files that include
// it (QuantDecode*_avx2.cpp, QuantDecode*_avx512.cpp). Before including, a file defines
//   QD_VNNI   1 when the byte dot-product instruction QD_DPBUSD(acc, u8, s8) is available, else 0
//   QD_ENTRY  the name of the entry point it provides (declared in QuantDecode.h).
// Everything here has internal linkage, so the copies built for different instruction sets never
// stand in for one another at link time.
//
// A chunk is 32 code bytes: 64 four-bit codes (low nibbles with the input's even elements, high
// nibbles with its odd ones) or 32 eight-bit codes. The 32-bit sums of a chunk come out in eight
// lanes; the prepared block scales (8 floats per chunk) line up with those lanes.
#include "Tensor/kernels/Avx2Math.h"
#include "Tensor/kernels/quantized/QuantDecode.h"

#include <immintrin.h>

#include <cstring>

// Weight rows taken together against many input rows: as many as the vector registers hold the
// sums of (32 registers with AVX-512, 16 without).
#if defined(__AVX512VL__)
#define QD_NRB 4
#else
#define QD_NRB 2
#endif

namespace tensor::qk {
namespace {

using kernels::avx2::hsum;

inline __m256 qdLoad8(const void* p, ScaleType t, int64_t i) {
  switch (t) {
  case ScaleType::f32: return _mm256_loadu_ps(static_cast<const float*>(p) + i);
  case ScaleType::f16:
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i)));
  case ScaleType::bf16: {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + i));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  case ScaleType::u8: break;
  }
  return _mm256_setzero_ps();
}

// Asks for the line `offset` bytes past p (which may lie past the end of the data: a prefetch
// never faults, and the address is formed as an integer so no pointer leaves its array).
inline void qdPrefetch(const void* p, int64_t offset) {
  _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(p) + uintptr_t(offset)), _MM_HINT_T0);
}

inline float qdLoad1(const void* p, ScaleType t, int64_t i) {
  switch (t) {
  case ScaleType::f32: return static_cast<const float*>(p)[i];
  case ScaleType::f16: return _cvtsh_ss(static_cast<const uint16_t*>(p)[i]);
  case ScaleType::bf16: {
    const uint32_t bits = uint32_t(static_cast<const uint16_t*>(p)[i]) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }
  case ScaleType::u8: break;
  }
  return 0.f;
}

// Row r's group scales into sc, and for each of the MB input rows the part of the product that
// is not the codes' integer sums: Σ_g b_g·Σx_g plus, for the centre c of the codes, either
// c·s_g·Σx_g (CENTRED: the kernel sums (q − c)·x̂) or c·s_g·resid_g (it sums q·x̂). It comes out
// as eight lanes (acc) to be summed with the rest, and a scalar (bt) for groups past the last 8.
template <int MB, bool CENTRED>
inline void qdRowTerms(const QMatrix& q, int64_t r, const float* const* sums, const float* const* resid, float off,
                       float* sc, __m256* acc, float* bt) {
  const int64_t groups = q.groups(), first = r * groups;
  for (int j = 0; j < MB; ++j) acc[j] = _mm256_setzero_ps(), bt[j] = 0.f;
  const __m256 vo = _mm256_set1_ps(off);
  int64_t g = 0;
  for (; g + 8 <= groups; g += 8) {
    const __m256 s = qdLoad8(q.scales, q.scaleType, first + g);
    const __m256 b = qdLoad8(q.biases, q.scaleType, first + g);
    _mm256_storeu_ps(sc + g, s);
    const __m256 so = _mm256_mul_ps(s, vo);
    for (int j = 0; j < MB; ++j) {
      if constexpr (CENTRED) {
        acc[j] = _mm256_fmadd_ps(_mm256_add_ps(b, so), _mm256_loadu_ps(sums[j] + g), acc[j]);
      } else {
        acc[j] = _mm256_fmadd_ps(b, _mm256_loadu_ps(sums[j] + g), acc[j]);
        acc[j] = _mm256_fmadd_ps(so, _mm256_loadu_ps(resid[j] + g), acc[j]);
      }
    }
  }
  for (; g < groups; ++g) {
    const float s = qdLoad1(q.scales, q.scaleType, first + g);
    const float b = qdLoad1(q.biases, q.scaleType, first + g);
    sc[g] = s;
    for (int j = 0; j < MB; ++j) bt[j] += CENTRED ? (b + off * s) * sums[j][g] : b * sums[j][g] + off * s * resid[j][g];
  }
}

// NR weight rows from r0 against MB input rows from j0. SPLIT: 4-bit groups of 32, two per chunk.
template <int BITS, bool SPLIT, int NR, int MB>
void qdRows(const Int8Input& p, int64_t j0, const QMatrix& q, float* y, int64_t ldy, int64_t r0, float* sc) {
  constexpr bool centred = BITS == 8 && !QD_VNNI;
  constexpr int C = BITS == 4 ? 64 : 32;
  const int64_t groups = q.groups(), cols = q.cols, chunks = cols / C, cf = chunks * 8;
  const int gshift = SPLIT ? 0 : __builtin_ctz(unsigned(q.groupSize / C));
  const int8_t* xq[MB];
  const float* dx[MB];
  const float* xs[MB];
  const float* xe[MB];
  for (int j = 0; j < MB; ++j) {
    xq[j] = p.q.data() + (j0 + j) * cols;
    dx[j] = p.d.data() + (j0 + j) * cf;
    xs[j] = p.sums.data() + (j0 + j) * groups;
    xe[j] = p.resid.data() + (j0 + j) * groups;
  }
  const uint8_t* rows[NR];
  float bt[NR][MB];
  __m256 tot[NR][MB];
  for (int i = 0; i < NR; ++i) {
    rows[i] = q.rowCodes(r0 + i);
    qdRowTerms<MB, centred>(q, r0 + i, xs, xe, float(1 << (BITS - 1)), sc + i * groups, tot[i], bt[i]);
  }
  [[maybe_unused]] const int64_t pfDist = NR * q.rowBytes();
  const __m256i m4 = _mm256_set1_epi8(15);
  [[maybe_unused]] const __m256i ones = _mm256_set1_epi16(1);
  [[maybe_unused]] const __m256i flip = _mm256_set1_epi8(char(0x80));
  for (int64_t c = 0; c < chunks; ++c) {
    __m256i lo[NR], hi[NR];
    __m256 sv[NR];
#pragma GCC unroll 4
    for (int i = 0; i < NR; ++i) {
      // The next NR rows' codes, a chunk per row as these are read: a few short rows read side by
      // side are too many streams for the hardware prefetcher to ramp up on before they end.
      if constexpr (MB == 1) qdPrefetch(rows[i], pfDist + c * 32);
      const __m256i raw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[i] + c * 32));
      if constexpr (BITS == 4) {
        lo[i] = _mm256_and_si256(raw, m4);
        hi[i] = _mm256_and_si256(_mm256_srli_epi16(raw, 4), m4);
      } else if constexpr (centred) {
        // q − 128 as a signed byte; its magnitude multiplies the input with q's sign moved onto it.
        hi[i] = _mm256_xor_si256(raw, flip);
        lo[i] = _mm256_abs_epi8(hi[i]);
      } else {
        lo[i] = raw;
      }
      const float* s = sc + i * groups;
      if constexpr (SPLIT) sv[i] = _mm256_set_m128(_mm_set1_ps(s[2 * c + 1]), _mm_set1_ps(s[2 * c]));
      else sv[i] = _mm256_set1_ps(s[c >> gshift]);
    }
#pragma GCC unroll 4
    for (int j = 0; j < MB; ++j) {
      const int8_t* xc = xq[j] + (BITS == 4 ? Int8Input::evenOffset(c) : c * C);
      const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xc));
      [[maybe_unused]] __m256i x2;
      if constexpr (BITS == 4) x2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xc + p.oddOffset(c)));
      const __m256 dv = _mm256_loadu_ps(dx[j] + c * 8);
#pragma GCC unroll 4
      for (int i = 0; i < NR; ++i) {
        __m256i s;
        if constexpr (BITS == 4) {
#if QD_VNNI
          s = QD_DPBUSD(QD_DPBUSD(_mm256_setzero_si256(), lo[i], x1), hi[i], x2);
#else
          s = _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(lo[i], x1), _mm256_maddubs_epi16(hi[i], x2)), ones);
#endif
        } else if constexpr (centred) {
          s = _mm256_madd_epi16(_mm256_maddubs_epi16(lo[i], _mm256_sign_epi8(x1, hi[i])), ones);
        } else {
#if QD_VNNI
          s = QD_DPBUSD(_mm256_setzero_si256(), lo[i], x1);
#endif
        }
        tot[i][j] = _mm256_fmadd_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(s), dv), sv[i], tot[i][j]);
      }
    }
  }
  if constexpr (MB == 1 && NR <= 4) {
    // Up to four rows' lanes summed together, [Σtot0, Σtot1, Σtot2, Σtot3]. A row's sum is formed
    // in the same order whichever block it falls in, so splitting the rows differently (another
    // thread count) gives the same bits.
    __m256 t[4];
    for (int i = 0; i < 4; ++i) t[i] = i < NR ? tot[i][0] : _mm256_setzero_ps();
    const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(t[0], t[1]), _mm256_hadd_ps(t[2], t[3]));
    const __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
    alignas(16) float out[4];
    _mm_store_ps(out, s4);
    for (int i = 0; i < NR; ++i) y[j0 * ldy + r0 + i] = (out[i] + bt[i][0]) * q.outScale;
  } else {
    for (int i = 0; i < NR; ++i)
      for (int j = 0; j < MB; ++j) y[(j0 + j) * ldy + r0 + i] = (hsum(tot[i][j]) + bt[i][j]) * q.outScale;
  }
}

template <int BITS, bool SPLIT>
void qdRange(const Int8Input& p, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1, float* sc) {
  if (p.m == 1) {
    int64_t r = r0;
    for (; r + 4 <= r1; r += 4) qdRows<BITS, SPLIT, 4, 1>(p, 0, q, y, ldy, r, sc);
    for (; r < r1; ++r) qdRows<BITS, SPLIT, 1, 1>(p, 0, q, y, ldy, r, sc);
    return;
  }
  // Many input rows (a prompt): blocks of NRB weight rows against four input rows at a time, so
  // each loaded chunk of codes and of input serves several products.
  int64_t r = r0;
  if (p.m >= kGemmRows) {
    constexpr int NRB = QD_NRB;
    const int64_t m4 = p.m / 4 * 4;
    for (; r + NRB <= r1; r += NRB) {
      for (int64_t j0 = 0; j0 < m4; j0 += 4) qdRows<BITS, SPLIT, NRB, 4>(p, j0, q, y, ldy, r, sc);
      for (int64_t j0 = m4; j0 < p.m; ++j0) qdRows<BITS, SPLIT, NRB, 1>(p, j0, q, y, ldy, r, sc);
    }
  }
  // Several input rows: each weight row is read from memory once and from cache for the rest.
  for (; r < r1; ++r)
    for (int64_t j0 = 0; j0 < p.m; j0 += 4) {
      switch (p.m - j0) {
      case 1: qdRows<BITS, SPLIT, 1, 1>(p, j0, q, y, ldy, r, sc); break;
      case 2: qdRows<BITS, SPLIT, 1, 2>(p, j0, q, y, ldy, r, sc); break;
      case 3: qdRows<BITS, SPLIT, 1, 3>(p, j0, q, y, ldy, r, sc); break;
      default: qdRows<BITS, SPLIT, 1, 4>(p, j0, q, y, ldy, r, sc); break;
      }
    }
}

} // namespace

// `sc` holds 4 × groups floats of scratch.
void QD_ENTRY(const Int8Input& p, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1, float* sc) {
  if (q.bits == 8) return qdRange<8, false>(p, q, y, ldy, r0, r1, sc);
  if (q.groupSize == 32) return qdRange<4, true>(p, q, y, ldy, r0, r1, sc);
  qdRange<4, false>(p, q, y, ldy, r0, r1, sc);
}

} // namespace tensor::qk
