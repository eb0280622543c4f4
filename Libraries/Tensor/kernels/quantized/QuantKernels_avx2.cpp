// AVX2 quantized products: codes are unpacked in registers (8 at a time), multiplied with the
// input by FMA, and the group scale (and bias, through the group sums of the input) applied once
// per group.
#include "Tensor/kernels/quantized/QuantKernelsIsa.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace tensor::qk {
namespace {

// Adds the upper half to the lower, then lanes two apart, then the last pair: ((v0+v4)+(v2+v6)) +
// ((v1+v5)+(v3+v7)). Float addition depends on order, so kernels that must agree bit for bit have
// to share this reduction.
inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Eight codes starting at byte p (code 0 in the lowest bits), as integers.
template <int BITS>
inline __m256i codes8(const uint8_t* p, const uint8_t* end) {
  // Eight 8-bit codes are exactly eight bytes, so this load needs no check against `end`; neither
  // do the four bytes of the 4-bit case.
  if constexpr (BITS == 8) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  } else if constexpr (BITS == 4) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    return _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(word)), shifts), _mm256_set1_epi32(15));
  } else {
    // One 8-byte load (the stream's last bytes are read exactly, never past the buffer).
    uint64_t u = 0;
    // Eight codes fill BITS bytes, so an 8-byte load also takes bytes of what follows. Inside the
    // matrix these are later codes that the mask drops; near `end` only the BITS bytes are copied
    // and u keeps zeros above them.
    if (__builtin_expect(p + 8 <= end, 1)) std::memcpy(&u, p, 8);
    else std::memcpy(&u, p, BITS);
    // Codes 0-3 start at bit 0 and codes 4-7 at bit 4·BITS, so each half fits a 32-bit lane and
    // takes the same four shifts. With 3 bits, code 5 lies at bits 15-17, which is hi = u >> 12
    // shifted right by 3.
    uint32_t lo = uint32_t(u), hi = uint32_t(u >> (4 * BITS));
    const __m256i shifts = _mm256_setr_epi32(0, BITS, 2 * BITS, 3 * BITS, 0, BITS, 2 * BITS, 3 * BITS);
    __m256i v = _mm256_setr_epi32(int(lo), int(lo), int(lo), int(lo), int(hi), int(hi), int(hi), int(hi));
    return _mm256_and_si256(_mm256_srlv_epi32(v, shifts), _mm256_set1_epi32((1 << BITS) - 1));
  }
}

// Turns eight codes into the floats they stand for before the group scale, the vector counterpart
// of codeValue. The caller applies scale and bias.
template <int BITS, Mode MODE>
inline __m256 values8(const uint8_t* p, const uint8_t* end) {
  __m256i c = codes8<BITS>(p, end);
  if constexpr (MODE == Mode::affine) {
    return _mm256_cvtepi32_ps(c);
  } else if constexpr (MODE == Mode::mxfp8) {
    const __m256i low = _mm256_and_si256(c, _mm256_set1_epi32(0x7f));
    // The four exponent bits land at bit 23 and the mantissa below them, but with a bias of 7
    // where float has 127, hence the factor 2^120. Code 0x38 becomes 2^-120 and then 1. A multiply
    // rather than an addition to the exponent also gets subnormal codes right: code 1 is 2^-129 as
    // a float and gives 2^-9.
    __m256i mag = _mm256_slli_epi32(low, 20);
    __m256 v = _mm256_mul_ps(_mm256_castsi256_ps(mag), _mm256_set1_ps(0x1p120f));
    __m256i sign = _mm256_slli_epi32(_mm256_and_si256(c, _mm256_set1_epi32(0x80)), 24);
    // The two codes with every exponent and mantissa bit set are NaN (the format has no infinity).
    const __m256 nan = _mm256_castsi256_ps(_mm256_cmpeq_epi32(low, _mm256_set1_epi32(0x7f)));
    return _mm256_or_ps(_mm256_or_ps(v, _mm256_castsi256_ps(sign)), nan);
  } else {
    const __m256 mag = _mm256_setr_ps(0.f, 0.5f, 1.f, 1.5f, 2.f, 3.f, 4.f, 6.f);
    // The permute looks at the low three bits of each index only, so the sign bit of the code need
    // not be masked off first. Code 13 picks entry 5, which is 3, and its bit 3, moved to bit 31
    // below, makes it -3.
    __m256 v = _mm256_permutevar8x32_ps(mag, c);
    __m256i sign = _mm256_slli_epi32(_mm256_and_si256(c, _mm256_set1_epi32(8)), 28);
    return _mm256_xor_ps(v, _mm256_castsi256_ps(sign));
  }
}

// A row's group scales (or biases) as floats, without calls (which would spill the vector
// registers of the caller's loop).
template <Mode MODE>
inline void loadScales(const void* p, ScaleType t, int64_t first, int64_t n, float* out) {
  // `first` and `n` count entries, not bytes. MODE matters for byte scales alone, where it chooses
  // between the E4M3 and the E8M0 reading.
  switch (t) {
  case ScaleType::f32: std::memcpy(out, static_cast<const float*>(p) + first, size_t(n) * 4); break;
  case ScaleType::f16: {
    const uint16_t* h = static_cast<const uint16_t*>(p) + first;
    for (int64_t i = 0; i < n; ++i) out[i] = _cvtsh_ss(h[i]);
    break;
  }
  case ScaleType::bf16: {
    const uint16_t* h = static_cast<const uint16_t*>(p) + first;
    for (int64_t i = 0; i < n; ++i) out[i] = bf16ToFloat(h[i]);
    break;
  }
  case ScaleType::u8: {
    const uint8_t* b = static_cast<const uint8_t*>(p) + first;
    for (int64_t i = 0; i < n; ++i) out[i] = MODE == Mode::nvfp4 ? e4m3ToFloat(b[i]) : e8m0ToFloat(b[i]);
    break;
  }
  }
}

// Rows [r0, r1) for MB input rows at once. U chunks of 8 codes per step, each input row with U
// independent accumulators so the FMA latency is hidden.
template <int BITS, Mode MODE, int MB, int U>
void rowsT(const float* const* xs, const float* sums, int64_t groups, const QMatrix& q, float* const* ys,
           int64_t r0, int64_t r1, float* sc, float* bi) {
  const int gs = q.groupSize;
  // A step covers 8·U codes: a group of 64 with U = 4 takes two steps of 32.
  const int steps = gs / (8 * U);
  const int64_t groupBytes = int64_t(gs) * BITS / 8;
  // The end of the whole matrix, not of the row: an 8-byte load may run into the next row's codes
  // but must stop at the last row's end.
  const uint8_t* end = q.rowCodes(q.rows);
  for (int64_t r = r0; r < r1; ++r) {
    const uint8_t* row = q.rowCodes(r);
    loadScales<MODE>(q.scales, q.scaleType, r * groups, groups, sc);
    if constexpr (MODE == Mode::affine) loadScales<MODE>(q.biases, q.scaleType, r * groups, groups, bi);
    __m256 tot[MB];
    float btot[MB];
#pragma GCC unroll 16
    // The scaled products gather in eight lanes and the bias terms in a scalar beside them; the
    // two meet when the row is finished.
    for (int j = 0; j < MB; ++j) tot[j] = _mm256_setzero_ps(), btot[j] = 0;
    for (int64_t g = 0; g < groups; ++g) {
      const uint8_t* gp = row + g * groupBytes;
      __m256 a[MB][U];
#pragma GCC unroll 16
      for (int j = 0; j < MB; ++j)
#pragma GCC unroll 16
        for (int u = 0; u < U; ++u) a[j][u] = _mm256_setzero_ps();
      for (int st = 0; st < steps; ++st) {
#pragma GCC unroll 16
        for (int u = 0; u < U; ++u) {
          // Chunk c holds codes 8c to 8c + 7, which start c·BITS bytes into the group. It is
          // decoded once and used for all MB input rows, which is what taking several of them
          // together saves.
          const int c = st * U + u;
          __m256 w = values8<BITS, MODE>(gp + c * BITS, end);
#pragma GCC unroll 16
          for (int j = 0; j < MB; ++j)
            a[j][u] = _mm256_fmadd_ps(w, _mm256_loadu_ps(xs[j] + g * gs + c * 8), a[j][u]);
        }
      }
      __m256 s = _mm256_set1_ps(sc[g]);
#pragma GCC unroll 16
      for (int j = 0; j < MB; ++j) {
        __m256 sum = a[j][0];
#pragma GCC unroll 16
        for (int u = 1; u < U; ++u) sum = _mm256_add_ps(sum, a[j][u]);
        // The group's scale is a common factor, so it multiplies the finished sum of code times
        // input instead of every code.
        tot[j] = _mm256_fmadd_ps(s, sum, tot[j]);
      }
      // Since Σ(s·q + b)·x = s·Σq·x + b·Σx, the bias needs just the input's sum over the group,
      // which groupSums worked out once for all weight rows.
      if constexpr (MODE == Mode::affine)
        for (int j = 0; j < MB; ++j) btot[j] += bi[g] * sums[j * groups + g];
    }
    for (int j = 0; j < MB; ++j) ys[j][r] = (hsum(tot[j]) + btot[j]) * q.outScale;
  }
}

// Picks how many chunks of eight a step takes. Two make 16 codes, one whole nvfp4 group; with
// four, such a group would get 16 / 32 = 0 steps and be left out of the sum.
template <int BITS, Mode MODE, int MB>
void rowsTU(const float* const* xs, const float* sums, int64_t groups, const QMatrix& q, float* const* ys,
            int64_t r0, int64_t r1, float* sc, float* bi) {
  // Groups of 16 exist only for nvfp4; every other format has groups of 32 or more.
  if constexpr (MODE == Mode::nvfp4) rowsT<BITS, MODE, MB, 2>(xs, sums, groups, q, ys, r0, r1, sc, bi);
  else rowsT<BITS, MODE, MB, 4>(xs, sums, groups, q, ys, r0, r1, sc, bi);
}

// The float path: it sums the input per group when there are biases, then walks bands of weight
// rows and, within a band, the input rows up to four at a time. It writes only entries r0 to r1 -
// 1 of each output row, so disjoint ranges can be computed independently.
template <int BITS, Mode MODE>
void qmmTTyped(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy,
               int64_t r0, int64_t r1) {
  const int64_t groups = q.groups();
  std::vector<float> sums;
  if (MODE == Mode::affine) {
    sums.resize(size_t(m * groups));
    groupSums(x, ldx, m, q.cols, q.groupSize, sums.data());
  }
  // Scratch for one weight row's scales and biases, allocated once here and overwritten for each
  // row.
  std::vector<float> sc(static_cast<size_t>(groups)), bi(static_cast<size_t>(groups));
  // Bands of rows small enough that a band's codes stay in cache while the input rows are
  // taken four at a time.
  const int64_t band = m <= 4 ? (r1 - r0) : std::max<int64_t>(1, 32768 / std::max<int64_t>(q.rowBytes(), 1));
  // For m ≤ 4 there is a single band, since one pass over the codes serves all input rows. An
  // empty range makes that band 0 rows long, but the loop test fails before the step matters.
  for (int64_t b0 = r0; b0 < r1; b0 += band) {
    int64_t b1 = std::min(r1, b0 + band);
    for (int64_t j0 = 0; j0 < m; j0 += 4) {
      int mb = int(std::min<int64_t>(4, m - j0));
      const float* xs[4];
      float* ys[4];
      for (int j = 0; j < mb; ++j) xs[j] = x + (j0 + j) * ldx, ys[j] = y + (j0 + j) * ldy;
      // Moved on to input row j0, because the kernels count their input rows from 0.
      const float* sp = MODE == Mode::affine ? sums.data() + j0 * groups : nullptr;
      switch (mb) {
      case 1: rowsTU<BITS, MODE, 1>(xs, sp, groups, q, ys, b0, b1, sc.data(), bi.data()); break;
      case 2: rowsTU<BITS, MODE, 2>(xs, sp, groups, q, ys, b0, b1, sc.data(), bi.data()); break;
      case 3: rowsTU<BITS, MODE, 3>(xs, sp, groups, q, ys, b0, b1, sc.data(), bi.data()); break;
      // mb lies between 1 and 4, so the default is the full block of four.
      default: rowsTU<BITS, MODE, 4>(xs, sp, groups, q, ys, b0, b1, sc.data(), bi.data()); break;
      }
    }
  }
}

// Here the weight rows are the inputs: row k, times x[j, k], is added to output row j. Every
// weight row touches every output column, so work is divided by columns, and c0 and c1 must be
// multiples of the group size for the divisions below to be exact.
template <int BITS, Mode MODE>
void qmmNTyped(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy,
               int64_t c0, int64_t c1) {
  const int64_t groups = q.groups();
  const int gs = q.groupSize;
  const int chunks = gs / 8;
  const int64_t groupBytes = int64_t(gs) * BITS / 8;
  const int64_t g0 = c0 / gs, g1 = c1 / gs;
  // The outputs serve as the accumulators, so they start from zero, and only in this call's
  // columns. x must not overlap y, as it is still read after this.
  for (int64_t j = 0; j < m; ++j) std::fill(y + j * ldy + c0, y + j * ldy + c1, 0.f);
  // A bias adds the same amount to all columns of its group, so one running sum per input row and
  // group replaces gs additions for each weight row.
  std::vector<float> bacc(MODE == Mode::affine ? size_t(m * (g1 - g0)) : 0, 0.f);
  const uint8_t* end = q.rowCodes(q.rows);
  for (int64_t k = 0; k < q.rows; ++k) {
    const uint8_t* row = q.rowCodes(k);
    for (int64_t g = g0; g < g1; ++g) {
      const uint8_t* gp = row + g * groupBytes;
      float s = loadScale(q.scales, q.scaleType, k * groups + g, MODE);
      if constexpr (MODE == Mode::affine) {
        float b = loadScale(q.biases, q.scaleType, k * groups + g, MODE);
        for (int64_t j = 0; j < m; ++j) bacc[j * (g1 - g0) + (g - g0)] += x[j * ldx + k] * b;
      }
      for (int c = 0; c < chunks; ++c) {
        __m256 w = values8<BITS, MODE>(gp + c * BITS, end);
        for (int64_t j = 0; j < m; ++j) {
          float* yp = y + j * ldy + g * gs + c * 8;
          // Input value and scale are multiplied first, leaving one fused multiply-add for each
          // chunk of eight columns.
          _mm256_storeu_ps(yp, _mm256_fmadd_ps(w, _mm256_set1_ps(x[j * ldx + k] * s), _mm256_loadu_ps(yp)));
        }
      }
    }
  }
  // Runs once all weight rows are in: it spreads each group's bias sum over its gs columns and
  // applies the global factor to both parts. The fp modes have no biases and add 0.
  for (int64_t j = 0; j < m; ++j)
    for (int64_t g = g0; g < g1; ++g) {
      float b = MODE == Mode::affine ? bacc[j * (g1 - g0) + (g - g0)] : 0.f;
      float* yp = y + j * ldy + g * gs;
      for (int i = 0; i < gs; ++i) yp[i] = (yp[i] + b) * q.outScale;
    }
}

// ---- integer path for 4-bit, 6-bit, 8-bit and fp4 codes ------------------------------------
//
// The input is quantized per group to int16 (relative error 2^-16 of the group's largest value,
// far below the weights' own), so a group's dot product is a handful of 16-bit multiply-adds:
// about half the instructions of unpacking every code to float. Within each chunk of 32
// elements the int16 input is stored as (even elements, odd elements) so that the low and high
// nibbles of 16 code bytes line up with it without interleaving.

enum class IntKind { affine4, affine6, affine8, fp4 };

// Bytes of n codes, and whether a chunk's input is stored evens first (nibble codes).
constexpr int64_t codeBytes(IntKind k, int64_t n) {
  // Exact for whole chunks: 32 codes take 32 bytes at 8 bits, 24 at 6 bits and 16 at 4 bits.
  return k == IntKind::affine8 ? n : k == IntKind::affine6 ? n * 3 / 4 : n / 2;
}
// Must agree with the order in which codes32 returns its codes, or inputs would be multiplied with
// the wrong weights.
constexpr bool nibbleInput(IntKind k) { return k == IntKind::affine4 || k == IntKind::fp4; }

// Input value ≈ x16 · sx of its group. Rows are packed `cols` apart whatever the caller's ldx was,
// and nibble kinds store them in evens-first order, so the contents suit only the kernel kind and
// group size they were made for.
struct PreparedInput : PreparedT {
  std::vector<int16_t> x16;
  std::vector<float> sx;    // per (row, group)
  std::vector<float> sums;  // per (row, group), affine only
};

// Scales each group by its own largest magnitude, so a large value costs precision in its own
// group and not in the rest of the row.
void prepareInput(const float* x, int64_t ldx, int64_t m, int64_t cols, int gs, bool nibbles, bool sums,
                  PreparedInput& p) {
  const int64_t groups = cols / gs;
  p.x16.resize(size_t(m * cols));
  p.sx.resize(size_t(m * groups));
  if (sums) p.sums.resize(size_t(m * groups));
  for (int64_t j = 0; j < m; ++j) {
    const float* xr = x + j * ldx;
    int16_t* dst = p.x16.data() + j * cols;
    for (int64_t g = 0; g < groups; ++g) {
      const float* xg = xr + g * gs;
      float amax = 0, sum = 0;
      // std::max keeps the old amax when the new value is NaN, so a NaN shows up in the sum alone;
      // that is why the test below looks at both.
      for (int i = 0; i < gs; ++i) amax = std::max(amax, std::fabs(xg[i])), sum += xg[i];
      // With a largest magnitude of 2, inv is 16383.5: 2 becomes 32767 and 0.5 becomes 8191.75,
      // rounded to 8192. A group of zeros gets inv = 0 instead of a division by zero, and its
      // integers and scale are all 0.
      float sc = amax / 32767.f, inv = amax > 0 ? 32767.f / amax : 0.f;
      // A NaN or infinity in the input must reach the output, as in a float product.
      if (!std::isfinite(sum) || !std::isfinite(amax)) sc = std::numeric_limits<float>::quiet_NaN(), inv = 0.f;
      p.sx[size_t(j * groups + g)] = sc;
      if (sums) p.sums[size_t(j * groups + g)] = sum;
      for (int i = 0; i < gs; ++i) {
        const int64_t e = g * gs + i;
        int64_t at = e;
        if (nibbles) {
          // Even places go to the first 16 slots of the chunk and odd ones to the last 16: element
          // 37 is place 5 of the chunk at 32 and lands at 32 + 16 + 2 = 50. The chunk is found
          // from the place in the row, not in the group, so two groups of 16 share one, the second
          // in slots 8-15 and 24-31.
          const int64_t c = e & ~int64_t(31), k = e & 31;
          at = c + ((k & 1) ? 16 + (k >> 1) : (k >> 1));
        }
        dst[at] = int16_t(std::lrint(xg[i] * inv));
      }
    }
  }
}

// Unpacks 32 codes to 16-bit lanes. For nibble kinds `a` holds the even codes and `b` the odd
// ones; for 6 and 8 bits they hold codes 0-15 and 16-31. prepareInput lays its input out to match.
template <IntKind K>
inline void codes32(const uint8_t* p, __m256i& a, __m256i& b, const uint8_t* end) {
  if constexpr (K == IntKind::affine6) {
    // Four codes in three bytes. Each 16-bit lane takes the two bytes that hold its code; a
    // multiply moves the code to the lane's top six bits and a shift brings it down. The loads
    // read two bytes past the 24 of the chunk, so the matrix's last chunk is copied first.
    alignas(32) uint8_t last[32] = {};
    // The last of the four 8-byte loads starts at p + 18 and so ends at p + 26.
    if (__builtin_expect(p + 26 > end, 0)) {
      std::memcpy(last, p, 24);
      p = last;
    }
    // The byte pairs of eight codes. Code 3 covers bits 18-23, so it takes bytes 2 and 3 and sits
    // at bit 2 there; times 256 it moves to bit 10. Code 7 ends with byte 5, and its upper byte is
    // filled with zero by the -128.
    const __m256i pick = _mm256_setr_epi8(0, 1, 0, 1, 1, 2, 2, 3, 3, 4, 3, 4, 4, 5, 5, -128,
                                          0, 1, 0, 1, 1, 2, 2, 3, 3, 4, 3, 4, 4, 5, 5, -128);
    const __m256i lift = _mm256_setr_epi16(1024, 16, 64, 256, 1024, 16, 64, 256, 1024, 16, 64, 256, 1024, 16, 64, 256);
    // The byte shuffle works within each 128-bit half, so each half gets its own load of eight
    // codes, six bytes apart.
    auto sixteen = [&](const uint8_t* s) {
      const __m256i v = _mm256_set_m128i(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 6)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s)));
      return _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(v, pick), lift), 10);
    };
    a = sixteen(p);
    b = sixteen(p + 12);
  } else if constexpr (K == IntKind::affine8) {
    a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)));
  } else {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i mask = _mm_set1_epi8(15);
    // The shift works on 16-bit lanes and drags bits of the neighbouring byte in; the mask removes
    // them.
    __m128i lo = _mm_and_si128(v, mask), hi = _mm_and_si128(_mm_srli_epi16(v, 4), mask);
    if constexpr (K == IntKind::fp4) {
      // Twice the E2M1 value, as a signed byte.
      const __m128i table = _mm_setr_epi8(0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12);
      // Doubling makes 0.5 and 1.5 whole numbers; the kernels undo it with `unit` = 0.5. Code 13
      // reads -6 here and counts as -3.
      a = _mm256_cvtepi8_epi16(_mm_shuffle_epi8(table, lo));
      b = _mm256_cvtepi8_epi16(_mm_shuffle_epi8(table, hi));
    } else {
      a = _mm256_cvtepu8_epi16(lo);
      b = _mm256_cvtepu8_epi16(hi);
    }
  }
}

// The integer counterpart of rowsT for MB input rows starting at j0. Products are summed as
// integers within a group and turned to float once per group, where weight scale and input scale
// are applied together.
template <IntKind K, int MB, bool GS16>
void rowsInt(const PreparedInput& p, int64_t j0, int64_t groups, const QMatrix& q, float* const* ys,
             int64_t r0, int64_t r1, float* sc, float* bi) {
  // Stands for both fp4 formats, and loadScales would read byte scales as E8M0 under it. nvfp4
  // stores E4M3 scales, so the row loop tests q.mode and reads those itself.
  constexpr Mode MODE = K == IntKind::fp4 ? Mode::mxfp4 : Mode::affine;
  constexpr int chunkBytes = int(codeBytes(K, 32));
  constexpr float unit = K == IntKind::fp4 ? 0.5f : 1.f;
  const int gs = q.groupSize;
  const int64_t cols = q.cols;
  const int chunks = GS16 ? 0 : gs / 32;
  const uint8_t* end = q.rowCodes(q.rows);
  const int16_t* xs[MB];
  const float* sx[MB];
#pragma GCC unroll 8
  for (int j = 0; j < MB; ++j) {
    xs[j] = p.x16.data() + (j0 + j) * cols;
    sx[j] = p.sx.data() + (j0 + j) * groups;
  }
  for (int64_t r = r0; r < r1; ++r) {
    const uint8_t* row = q.rowCodes(r);
    if (q.mode == Mode::nvfp4) {
      const uint8_t* b = static_cast<const uint8_t*>(q.scales) + r * groups;
      for (int64_t g = 0; g < groups; ++g) sc[g] = e4m3ToFloat(b[g]);
    } else {
      loadScales<MODE>(q.scales, q.scaleType, r * groups, groups, sc);
    }
    if constexpr (K != IntKind::fp4) loadScales<MODE>(q.biases, q.scaleType, r * groups, groups, bi);
    __m256 tot[MB];
    float btot[MB];
#pragma GCC unroll 8
    for (int j = 0; j < MB; ++j) tot[j] = _mm256_setzero_ps(), btot[j] = 0;
    if constexpr (GS16) {
      // Groups of 16: one chunk of 32 holds two groups, in lanes 0-3 and 4-7 of the sums.
      for (int64_t g = 0; g < groups; g += 2) {
        // Group g starts at byte 8g, 16 codes of four bits each. The load takes group g + 1 as
        // well, so the number of groups must be even, which intKernel ensures by asking for a
        // width that is a multiple of 32.
        __m256i a, b;
        codes32<K>(row + g * 8, a, b, end);
#pragma GCC unroll 8
        for (int j = 0; j < MB; ++j) {
          const int16_t* xp = xs[j] + g * 16;
          __m256i s = _mm256_add_epi32(
              _mm256_madd_epi16(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp))),
              _mm256_madd_epi16(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp + 16))));
          // Bytes 0-7 of the chunk belong to group g and feed sum lanes 0-3, bytes 8-15 to group g
          // + 1 and lanes 4-7, so each half of the vector gets its own factor.
          const float fa = sc[g] * sx[j][g] * unit, fb = sc[g + 1] * sx[j][g + 1] * unit;
          tot[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(s), _mm256_setr_ps(fa, fa, fa, fa, fb, fb, fb, fb), tot[j]);
        }
      }
    } else {
      const int64_t groupBytes = codeBytes(K, gs);
      for (int64_t g = 0; g < groups; ++g) {
        const uint8_t* gp = row + g * groupBytes;
        __m256i isum[MB];
#pragma GCC unroll 8
        for (int j = 0; j < MB; ++j) isum[j] = _mm256_setzero_si256();
        for (int c = 0; c < chunks; ++c) {
          __m256i a, b;
          codes32<K>(gp + c * chunkBytes, a, b, end);
#pragma GCC unroll 8
          for (int j = 0; j < MB; ++j) {
            const int16_t* xp = xs[j] + g * gs + c * 32;
            // A 32-bit lane takes four products per chunk. With 8-bit codes that is at most 4 ·
            // 255 · 32767 = 33,422,340, so 64 chunks, a group of 2048, still fit a signed lane.
            isum[j] = _mm256_add_epi32(isum[j], _mm256_add_epi32(
                _mm256_madd_epi16(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp))),
                _mm256_madd_epi16(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xp + 16)))));
          }
        }
#pragma GCC unroll 8
        for (int j = 0; j < MB; ++j) {
          // Where the input held a NaN or infinity, sx is NaN and the integers are 0; NaN times 0
          // is NaN, so it still reaches the output.
          tot[j] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(isum[j]), _mm256_set1_ps(sc[g] * sx[j][g] * unit), tot[j]);
          // The sums come from the float input, not from its 16-bit form, so the bias term carries
          // none of that rounding.
          if constexpr (K != IntKind::fp4) btot[j] += bi[g] * p.sums[size_t((j0 + j) * groups + g)];
        }
      }
    }
#pragma GCC unroll 8
    for (int j = 0; j < MB; ++j) ys[j][r] = (hsum(tot[j]) + btot[j]) * q.outScale;
  }
}

// One input row (decode) against two weight rows at a time: two independent accumulation chains
// and two weight streams in flight. Each row's arithmetic is exactly rowsInt<K, 1, false>'s (same
// group order, same float operations), so the results are bit-identical to it.
template <IntKind K>
void rowsInt1x2(const PreparedInput& p, int64_t groups, const QMatrix& q, float* y, int64_t r0, int64_t r1,
                float* sc, float* bi) {
  constexpr Mode MODE = K == IntKind::fp4 ? Mode::mxfp4 : Mode::affine;
  constexpr int chunkBytes = int(codeBytes(K, 32));
  constexpr float unit = K == IntKind::fp4 ? 0.5f : 1.f;
  const int gs = q.groupSize;
  const int chunks = gs / 32;
  const int64_t groupBytes = codeBytes(K, gs);
  const uint8_t* end = q.rowCodes(q.rows);
  const int16_t* xs = p.x16.data();
  const float* sx = p.sx.data();
  const float* sums = K != IntKind::fp4 ? p.sums.data() : nullptr;
  // Second halves of the caller's buffers, which therefore need room for 2 · groups entries.
  float* sc2 = sc + groups;
  float* bi2 = bi + groups;
  int64_t r = r0;
  for (; r + 2 <= r1; r += 2) {
    const uint8_t* rowA = q.rowCodes(r);
    const uint8_t* rowB = q.rowCodes(r + 1);
    if (q.mode == Mode::nvfp4) {
      const uint8_t* b = static_cast<const uint8_t*>(q.scales) + r * groups;
      // The two rows' scales are adjacent in memory, so one loop over 2 · groups fills both sc and
      // sc2.
      for (int64_t g = 0; g < 2 * groups; ++g) sc[g] = e4m3ToFloat(b[g]);
    } else {
      loadScales<MODE>(q.scales, q.scaleType, r * groups, groups, sc);
      loadScales<MODE>(q.scales, q.scaleType, (r + 1) * groups, groups, sc2);
    }
    if constexpr (K != IntKind::fp4) {
      loadScales<MODE>(q.biases, q.scaleType, r * groups, groups, bi);
      loadScales<MODE>(q.biases, q.scaleType, (r + 1) * groups, groups, bi2);
    }
    __m256 totA = _mm256_setzero_ps(), totB = _mm256_setzero_ps();
    float btA = 0, btB = 0;
    for (int64_t g = 0; g < groups; ++g) {
      const uint8_t* ga = rowA + g * groupBytes;
      const uint8_t* gb = rowB + g * groupBytes;
      const int16_t* xg = xs + g * gs;
      __m256i sa = _mm256_setzero_si256(), sb = _mm256_setzero_si256();
      for (int c = 0; c < chunks; ++c) {
        // Both weight rows meet the same input, so each chunk of it is loaded once for the two.
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xg + c * 32));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xg + c * 32 + 16));
        __m256i a0, a1, b0, b1;
        codes32<K>(ga + c * chunkBytes, a0, a1, end);
        codes32<K>(gb + c * chunkBytes, b0, b1, end);
        sa = _mm256_add_epi32(sa, _mm256_add_epi32(_mm256_madd_epi16(a0, x0), _mm256_madd_epi16(a1, x1)));
        sb = _mm256_add_epi32(sb, _mm256_add_epi32(_mm256_madd_epi16(b0, x0), _mm256_madd_epi16(b1, x1)));
      }
      totA = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sa), _mm256_set1_ps(sc[g] * sx[g] * unit), totA);
      totB = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sb), _mm256_set1_ps(sc2[g] * sx[g] * unit), totB);
      if constexpr (K != IntKind::fp4) {
        btA += bi[g] * sums[g];
        btB += bi2[g] * sums[g];
      }
    }
    y[r] = (hsum(totA) + btA) * q.outScale;
    y[r + 1] = (hsum(totB) + btB) * q.outScale;
  }
  // An odd count leaves one row for the plain kernel. It indexes its output by the absolute row
  // number, so y is passed without an offset.
  if (r < r1) {
    float* ys[1] = {y};
    rowsInt<K, 1, false>(p, 0, groups, q, ys, r, r1, sc, bi);
  }
}

// Runs the integer kernels over rows [r0, r1), from `prepared` when the caller made the input once
// for several ranges, else from a conversion of its own. The cast is unchecked: `prepared` must
// come from prepareTAvx2 for the same x, m and q.
template <IntKind K, bool GS16>
void qmmTInt(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy, int64_t r0, int64_t r1,
             const PreparedT* prepared) {
  const int64_t groups = q.groups();
  PreparedInput own;
  const PreparedInput* pp = static_cast<const PreparedInput*>(prepared);
  if (pp == nullptr) {
    prepareInput(x, ldx, m, q.cols, q.groupSize, nibbleInput(K), K != IntKind::fp4, own);
    pp = &own;
  }
  const PreparedInput& p = *pp;
  // Twice the groups, because rowsInt1x2 keeps the scales and biases of two rows at once.
  std::vector<float> sc(static_cast<size_t>(2 * groups)), bi(static_cast<size_t>(2 * groups));
  if (m == 1 && !GS16) return rowsInt1x2<K>(p, groups, q, y, r0, r1, sc.data(), bi.data());
  // About 32 KiB of codes a band: rows of 4096 four-bit codes take 2048 bytes, which gives 16
  // rows. A row longer than that still makes a band of one.
  const int64_t band = m <= 4 ? (r1 - r0) : std::max<int64_t>(1, 32768 / std::max<int64_t>(q.rowBytes(), 1));
  for (int64_t b0 = r0; b0 < r1; b0 += band) {
    const int64_t b1 = std::min(r1, b0 + band);
    for (int64_t j0 = 0; j0 < m; j0 += 4) {
      const int mb = int(std::min<int64_t>(4, m - j0));
      float* ys[4];
      for (int j = 0; j < mb; ++j) ys[j] = y + (j0 + j) * ldy;
      switch (mb) {
      case 1: rowsInt<K, 1, GS16>(p, j0, groups, q, ys, b0, b1, sc.data(), bi.data()); break;
      case 2: rowsInt<K, 2, GS16>(p, j0, groups, q, ys, b0, b1, sc.data(), bi.data()); break;
      case 3: rowsInt<K, 3, GS16>(p, j0, groups, q, ys, b0, b1, sc.data(), bi.data()); break;
      default: rowsInt<K, 4, GS16>(p, j0, groups, q, ys, b0, b1, sc.data(), bi.data()); break;
      }
    }
  }
}

using TFn = void (*)(const float*, int64_t, int64_t, const QMatrix&, float*, int64_t, int64_t, int64_t);

// Maps the run-time mode and bit width to a kernel compiled for them. Null means there is none,
// and the caller then falls back to the portable kernel.
template <template <int, Mode> class Pick>
TFn select(const QMatrix& q) {
  switch (q.mode) {
  case Mode::affine:
    switch (q.bits) {
    case 2: return Pick<2, Mode::affine>::fn;
    case 3: return Pick<3, Mode::affine>::fn;
    case 4: return Pick<4, Mode::affine>::fn;
    case 5: return Pick<5, Mode::affine>::fn;
    case 6: return Pick<6, Mode::affine>::fn;
    case 8: return Pick<8, Mode::affine>::fn;
    default: return nullptr;
    }
  case Mode::mxfp4: return Pick<4, Mode::mxfp4>::fn;
  case Mode::nvfp4: return Pick<4, Mode::nvfp4>::fn;
  case Mode::mxfp8: return Pick<8, Mode::mxfp8>::fn;
  }
  return nullptr;
}

// A function template cannot be passed as a template argument, so this struct carries qmmNTyped
// into select.
template <int B, Mode M> struct PickN { static constexpr TFn fn = qmmNTyped<B, M>; };

// The integer kernel that takes q's products, if any.
bool intKernel(const QMatrix& q, IntKind& kind, bool& gs16) {
  // Set on every path, while `kind` is written only when the result is true, so callers must not
  // read it after false.
  gs16 = false;
  if (q.groupSize % 8 != 0) return false;
  // rowsInt walks a group in chunks of 32, so a group has to be a whole number of them.
  if (q.mode == Mode::affine && (q.bits == 4 || q.bits == 6 || q.bits == 8) && q.groupSize % 32 == 0) {
    kind = q.bits == 4 ? IntKind::affine4 : q.bits == 6 ? IntKind::affine6 : IntKind::affine8;
    return true;
  }
  if ((q.mode == Mode::mxfp4 || q.mode == Mode::nvfp4) && q.groupSize % 32 == 0) {
    kind = IntKind::fp4;
    return true;
  }
  if ((q.mode == Mode::mxfp4 || q.mode == Mode::nvfp4) && q.groupSize == 16 && q.cols % 32 == 0) {
    kind = IntKind::fp4;
    gs16 = true;
    return true;
  }
  return false;
}

} // namespace

bool integerKernelAvx2(const QMatrix& q) {
  IntKind kind;
  bool gs16;
  return intKernel(q, kind, gs16);
}

// Asks intKernel, just as qmmTRangeAvx2 does, so input is prepared exactly where an integer kernel
// will read it and in the layout of that kind. Null tells the products to read the floats.
std::unique_ptr<PreparedT> prepareTAvx2(const float* x, int64_t ldx, int64_t m, const QMatrix& q) {
  IntKind kind;
  bool gs16;
  if (m <= 0 || !intKernel(q, kind, gs16)) return nullptr;
  auto p = std::make_unique<PreparedInput>();
  prepareInput(x, ldx, m, q.cols, q.groupSize, nibbleInput(kind), kind != IntKind::fp4, *p);
  return p;
}

// Tries the integer kernels first, then the float kernels, then the portable code. `prepared`
// matters only to the first; the others read x.
void qmmTRangeAvx2(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy,
                   int64_t r0, int64_t r1, const PreparedT* prepared) {
  if (q.groupSize % 8 != 0) return qmmTRangePortable(x, ldx, m, q, y, ldy, r0, r1);
  IntKind kind = IntKind::affine4;
  bool gs16 = false;
  if (intKernel(q, kind, gs16)) {
    switch (kind) {
    case IntKind::affine4: return qmmTInt<IntKind::affine4, false>(x, ldx, m, q, y, ldy, r0, r1, prepared);
    case IntKind::affine6: return qmmTInt<IntKind::affine6, false>(x, ldx, m, q, y, ldy, r0, r1, prepared);
    case IntKind::affine8: return qmmTInt<IntKind::affine8, false>(x, ldx, m, q, y, ldy, r0, r1, prepared);
    case IntKind::fp4:
      if (gs16) return qmmTInt<IntKind::fp4, true>(x, ldx, m, q, y, ldy, r0, r1, prepared);
      return qmmTInt<IntKind::fp4, false>(x, ldx, m, q, y, ldy, r0, r1, prepared);
    }
  }
  // What the integer path does not take: affine 2, 3 and 5 bits, 6 bits in groups that are not
  // a multiple of 32, mxfp8, and nvfp4 rows whose width is not a multiple of 32.
  TFn f = nullptr;
  if (q.mode == Mode::affine) {
    switch (q.bits) {
    case 2: f = qmmTTyped<2, Mode::affine>; break;
    case 3: f = qmmTTyped<3, Mode::affine>; break;
    case 5: f = qmmTTyped<5, Mode::affine>; break;
    case 6: f = qmmTTyped<6, Mode::affine>; break;
    default: break;
    }
  } else if (q.mode == Mode::mxfp8) {
    f = qmmTTyped<8, Mode::mxfp8>;
  } else if (q.mode == Mode::nvfp4) {
    f = qmmTTyped<4, Mode::nvfp4>;
  }
  // Reached, for example, by 4-bit affine weights in groups of 8 or 16, which neither the integer
  // path nor the switch above takes.
  if (!f) return qmmTRangePortable(x, ldx, m, q, y, ldy, r0, r1);
  f(x, ldx, m, q, y, ldy, r0, r1);
}

void qmmNRangeAvx2(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy,
                   int64_t c0, int64_t c1) {
  if (q.groupSize % 8 != 0) return qmmNRangePortable(x, ldx, m, q, y, ldy, c0, c1);
  TFn f = select<PickN>(q);
  if (!f) return qmmNRangePortable(x, ldx, m, q, y, ldy, c0, c1);
  f(x, ldx, m, q, y, ldy, c0, c1);
}

void quantizeGroup8Avx2(const float* x, int gs, ScaleType st, uint8_t* codes, void* scales, void* biases, int64_t si) {
  // The range: min and max taking the running value when an element is NaN, as std::min and
  // std::max from the first element do.
  __m256 lo = _mm256_set1_ps(x[0]), hi = lo;
  for (int i = 0; i < gs; i += 8) {
    const __m256 v = _mm256_loadu_ps(x + i);
    lo = _mm256_min_ps(v, lo);
    hi = _mm256_max_ps(v, hi);
  }
  float l[8], h[8];
  _mm256_storeu_ps(l, lo);
  _mm256_storeu_ps(h, hi);
  float mn = l[0], mx = h[0];
  // Folds the eight lanes into one minimum and one maximum; every element has been through one of
  // the lanes.
  for (int i = 1; i < 8; ++i) mn = std::min(mn, l[i]), mx = std::max(mx, h[i]);
  const float levels = 255.f;
  // 256 codes have 255 steps between them. A constant group gives 0, and a NaN range fails the
  // comparison too; both get a tiny positive scale, so the division below is never by zero.
  float scale = (mx - mn) / levels;
  if (!(scale > 0)) scale = 1e-7f;
  storeScale(biases, st, si, mn);
  // Reads the bias back as stored: a 16-bit type may have rounded it, and the codes must be worked
  // out against the value a reader will use.
  const float b = loadScale(biases, st, si, Mode::affine);
  storeScale(scales, st, si, scale);
  float s = loadScale(scales, st, si, Mode::affine);
  // A scale rounded down in storage can leave the maximum more than half a step above code 255.
  // With bfloat16, a range of 0 to 255.9 gives 1.0035, stored as 1, and 255.9 > 255.5; one
  // widening by 1/128 stores 1.0078, which reaches 257.5. Four tries at most.
  for (int k = 0; k < 4 && (mx - b) > s * (levels + 0.5f); ++k) {
    scale *= 1.0f + 1.0f / 128;
    storeScale(scales, st, si, scale);
    s = loadScale(scales, st, si, Mode::affine);
  }
  const __m256 bv = _mm256_set1_ps(b), sv = _mm256_set1_ps(s), top = _mm256_set1_ps(levels), zero = _mm256_setzero_ps();
  for (int i = 0; i < gs; i += 8) {
    __m256 q = _mm256_round_ps(_mm256_div_ps(_mm256_sub_ps(_mm256_loadu_ps(x + i), bv), sv),
                               _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // The minimum returns its second operand when the first is NaN, so a NaN element gets code
    // 255. Clamping before the conversion keeps the integers within a byte.
    q = _mm256_max_ps(_mm256_min_ps(q, top), zero);
    const __m256i n = _mm256_cvtps_epi32(q);
    // Packs the two 128-bit halves rather than the whole register, since a 256-bit pack works per
    // half and would put the codes out of order.
    const __m128i w = _mm_packus_epi32(_mm256_castsi256_si128(n), _mm256_extracti128_si256(n, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(codes + i), _mm_packus_epi16(w, w));
  }
}

} // namespace tensor::qk
