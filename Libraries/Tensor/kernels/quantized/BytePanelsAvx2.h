#pragma once
// The 256-bit byte panel products of a prompt, compiled once per instruction set by the files
// that include it: QuantGemmBytes_avx2.cpp (AVX2's byte multiply-adds) and
// QuantGemmBytesVnni_avx2.cpp (AVX-VNNI's byte dot products). Before including, a file defines
//   QB_VNNI  1 when vpdpbusd on 256-bit registers is available, else 0.
// The two differ only in how a group's integer sums are formed, which are exact either way; the
// rounding of the input, the panels' scales and biases and every float step are these, so both
// give the same bits (and those of the AVX-512 VNNI panels). Everything here has internal
// linkage, so the copies built for different instruction sets never stand in for one another at
// link time.
//
// As the AVX-512 VNNI panels: each input row is rounded to bytes per weight group (one scale, and
// the group's float and byte sums kept), 16 weight rows at a time are unpacked into a panel of
// their codes as bytes, and a tile of up to 6 input rows × 16 weight rows sums (q − centre)·x̂ as
// integers over a group, finished as s·d·Σ(q − centre)·x̂ + (b + centre·s)·Σx (BytePanels.h).
// - vpdpbusd adds four products of an unsigned byte and a signed one into a 32-bit lane with no
//   intermediate rounding or saturation: 4-bit codes of 0..15 and 8-bit ones of 0..255 go in as
//   they are (four products of at most 255 · 127 stay far within 32 bits), into a sum started at
//   −centre·Σx̂.
// - vpmaddubsw (no dot product) multiplies the same operands and adds two neighbours into 16
//   bits, with saturation. 4-bit codes against bytes of ±127: two steps' sums together stay within
//   7,620, so they are added in 16 bits before widening into a sum started at −8·Σx̂. 8-bit codes
//   of 0..255 against ±127 would overflow (64,770), so their panels hold c − 128 and the signs
//   move onto the input: |c − 128| ≤ 128 as the unsigned operand, x̂ with the sign of c − 128 as
//   the signed one (|x̂| ≤ 127, so its negation is exact), a pair within 32,512, each step
//   widened on its own into a sum started at 0.
#include "Tensor/kernels/quantized/QuantDecode.h"

#include "Tensor/kernels/quantized/BytePanels.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#ifndef QB_VNNI
#error "define QB_VNNI before including BytePanelsAvx2.h"
#endif

namespace tensor::qk::bytepanels {
namespace {

constexpr bool kDot = QB_VNNI;
constexpr int kCols = 16;     // weight rows a panel
// Input rows a tile: with the dot product 6 (12 integer sums in registers, two code lines and a
// broadcast), 3-5 % faster than 4 rows' 8 sums and at about 95 % of the instruction's own rate.
// Without it 4, whose multiply-adds need registers of their own.
constexpr int kTileRows = kDot ? 6 : 4;

// acc + the sums of each 32-bit lane's four products u·s (u unsigned bytes, s signed ones). Only
// declared without the instruction: the branches that call it are then never instantiated. The
// instruction is written out with acc as its operand and result: through GCC 12's intrinsic the
// tile's loop copied every sum to another register and back at each step (and stored one), and
// ran at 0.6 of this one's rate.
#if QB_VNNI
inline __m256i dot4(__m256i acc, __m256i u, __m256i s) {
  asm("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(u), "x"(s));
  return acc;
}
#else
template <class = void>
__m256i dot4(__m256i acc, __m256i u, __m256i s);
#endif

// acc + u·s's multiply-add (16-bit lanes, unsaturated where the partial sums stay within 32,767),
// with acc as the add's operand and result: written with the intrinsics, GCC copied each partial
// sum to another register and back at every step.
inline __m256i addProducts16(__m256i acc, __m256i u, __m256i s) {
  const __m256i m = _mm256_maddubs_epi16(u, s);
  asm("vpaddw %1, %0, %0" : "+x"(acc) : "x"(m));
  return acc;
}

// How a tile forms a group's integer sums.
enum class Sums {
  dot,       // one dot product a step (codes as they are)
  pairs,     // 4-bit codes: eight steps' multiply-adds added in 16 bits, then widened
  centred8,  // 8-bit codes stored as c − 128: magnitudes against the input with their signs
};

// c[r][h] = start[r] + Σq·x̂ over one group of gs / 4 steps (`lines`, laid out as packPanel does)
// for the MR input rows from xg (rows K apart), h the panel's two halves of eight weight rows. A step takes
// both halves, so each input row's four bytes are broadcast once for both. (One half at a time
// read each row's bytes twice and, at one to three rows, left the multiply units waiting on the
// short loop: a one-row tile of 8-bit codes ran at under half the four-row tile's rate.)
template <int MR, Sums kind>
inline void groupSums(const uint8_t* lines, const int8_t* xg, int64_t K, int steps, const int32_t (&start)[MR],
                      __m256i (&out)[MR][2]) {
  const auto line = [&](int s, int h) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines + s * kCols * 4 + 32 * h));
  };
  const auto broadcast = [&](int r, int s) {
    int32_t four;
    std::memcpy(&four, xg + r * K + 4 * s, 4);
    return _mm256_set1_epi32(four);
  };
  const __m256i ones = _mm256_set1_epi16(1);
  __m256i c[MR][2];
  eachRow<MR>([&](auto r) { c[r][0] = c[r][1] = _mm256_set1_epi32(start[r]); });
  if constexpr (kind == Sums::dot) {
    for (int s = 0; s < steps; ++s) {
      const __m256i w0 = line(s, 0), w1 = line(s, 1);
      eachRow<MR>([&](auto r) {
        const __m256i a = broadcast(r, s);
        c[r][0] = dot4(c[r][0], w0, a);
        c[r][1] = dot4(c[r][1], w1, a);
      });
    }
  } else if constexpr (kind == Sums::pairs) {
    // Eight steps' multiply-adds (each lane within 2·15·127 = 3,810) add up in 16 bits (30,480)
    // before they are widened: a widening every eight steps where it was one every two.
    for (int s0 = 0; s0 < steps; s0 += 8) {  // steps is a multiple of 8
      __m256i p[MR][2];
      eachRow<MR>([&](auto r) { p[r][0] = p[r][1] = _mm256_setzero_si256(); });
      // Not unrolled: GCC unrolled the eight steps, reordered the adds into a tree and kept every
      // multiply-add's result on the stack (the pinned add keeps them in order now too).
#pragma GCC unroll 1
      for (int s = s0; s < s0 + 8; ++s) {
        const __m256i w0 = line(s, 0), w1 = line(s, 1);
        eachRow<MR>([&](auto r) {
          const __m256i a = broadcast(r, s);
          p[r][0] = addProducts16(p[r][0], w0, a);
          p[r][1] = addProducts16(p[r][1], w1, a);
        });
      }
      eachRow<MR>([&](auto r) {
        c[r][0] = _mm256_add_epi32(c[r][0], _mm256_madd_epi16(p[r][0], ones));
        c[r][1] = _mm256_add_epi32(c[r][1], _mm256_madd_epi16(p[r][1], ones));
      });
    }
  } else {
    for (int s = 0; s < steps; ++s) {
      const __m256i w0 = line(s, 0), w1 = line(s, 1);
      const __m256i u0 = _mm256_abs_epi8(w0), u1 = _mm256_abs_epi8(w1);
      eachRow<MR>([&](auto r) {
        const __m256i xb = broadcast(r, s);
        c[r][0] = _mm256_add_epi32(c[r][0], _mm256_madd_epi16(_mm256_maddubs_epi16(u0, _mm256_sign_epi8(xb, w0)), ones));
        c[r][1] = _mm256_add_epi32(c[r][1], _mm256_madd_epi16(_mm256_maddubs_epi16(u1, _mm256_sign_epi8(xb, w1)), ones));
      });
    }
  }
  eachRow<MR>([&](auto r) { out[r][0] = c[r][0], out[r][1] = c[r][1]; });
}

// The same on both bytes of the input (BytePanels.h): out[r][h] = start[r] + 256·Σq·x̂ + Σq·q̌, the
// first bytes from xg and the second from lg, in one pass over the group's code lines that
// multiplies both bytes by the same code registers. With the dot product three rows at a time
// (12 sums, two code lines and a broadcast fill 15 of the 16 registers). With 4-bit codes'
// multiply-adds two rows, each byte's eight steps in 16-bit partial sums as groupSums, the first
// byte's widened with a multiply by 256 so that both join in one 32-bit sum (exact: each partial
// sum within 30,480, the group's within 32 bits).
template <int MR, Sums kind>
inline void groupSumsTwo(const uint8_t* lines, const int8_t* xg, const int8_t* lg, int64_t K, int steps,
                         const int32_t (&start)[MR], __m256i (&out)[MR][2]) {
  static_assert(kind != Sums::centred8, "8-bit codes without the dot product take groupSumsWide");
  const auto line = [&](int s, int h) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lines + s * kCols * 4 + 32 * h));
  };
  const auto broadcast = [&](const int8_t* from, int r, int s) {
    int32_t four;
    std::memcpy(&four, from + r * K + 4 * s, 4);
    return _mm256_set1_epi32(four);
  };
  const auto rows = [&]<int NR>(std::integral_constant<int, NR>, int r0) {
    __m256i c[NR][2];
    eachRow<NR>([&](auto r) { c[r][0] = c[r][1] = _mm256_set1_epi32(start[r0 + r]); });
    if constexpr (kind == Sums::dot) {
      __m256i hi[NR][2];
      eachRow<NR>([&](auto r) { hi[r][0] = hi[r][1] = _mm256_setzero_si256(); });
      for (int s = 0; s < steps; ++s) {
        const __m256i w0 = line(s, 0), w1 = line(s, 1);
        eachRow<NR>([&](auto r) {
          const __m256i a = broadcast(xg, r0 + r, s);
          hi[r][0] = dot4(hi[r][0], w0, a);
          hi[r][1] = dot4(hi[r][1], w1, a);
          const __m256i b = broadcast(lg, r0 + r, s);
          c[r][0] = dot4(c[r][0], w0, b);
          c[r][1] = dot4(c[r][1], w1, b);
        });
      }
      eachRow<NR>([&](auto r) {
        for (int h = 0; h < 2; ++h) c[r][h] = _mm256_add_epi32(_mm256_slli_epi32(hi[r][h], 8), c[r][h]);
      });
    } else {
      const __m256i ones = _mm256_set1_epi16(1), k256 = _mm256_set1_epi16(256);
      for (int s0 = 0; s0 < steps; s0 += 8) {
        __m256i ph[NR][2], pl[NR][2];
        eachRow<NR>([&](auto r) { ph[r][0] = ph[r][1] = pl[r][0] = pl[r][1] = _mm256_setzero_si256(); });
#pragma GCC unroll 1
        for (int s = s0; s < s0 + 8; ++s) {
          const __m256i w0 = line(s, 0), w1 = line(s, 1);
          eachRow<NR>([&](auto r) {
            const __m256i a = broadcast(xg, r0 + r, s), b = broadcast(lg, r0 + r, s);
            ph[r][0] = addProducts16(ph[r][0], w0, a);
            ph[r][1] = addProducts16(ph[r][1], w1, a);
            pl[r][0] = addProducts16(pl[r][0], w0, b);
            pl[r][1] = addProducts16(pl[r][1], w1, b);
          });
        }
        eachRow<NR>([&](auto r) {
          for (int h = 0; h < 2; ++h)
            c[r][h] = _mm256_add_epi32(c[r][h], _mm256_add_epi32(_mm256_madd_epi16(ph[r][h], k256), _mm256_madd_epi16(pl[r][h], ones)));
        });
      }
    }
    eachRow<NR>([&](auto r) { out[r0 + r][0] = c[r][0], out[r0 + r][1] = c[r][1]; });
  };
  constexpr int kRows = kind == Sums::dot ? 3 : 2, kWhole = MR - MR % kRows;
  for (int r0 = 0; r0 < kWhole; r0 += kRows) rows(std::integral_constant<int, kRows>{}, r0);
  if constexpr (MR % kRows) rows(std::integral_constant<int, MR % kRows>{}, kWhole);
}

// 8-bit codes without the dot product on both bytes: each element as one 16-bit x̌ = 256·x̂ + q̌
// (Rows::wide) against the codes stored as c − 128 widened to 16 bits, by vpmaddwd (two exact
// products a 32-bit lane): out[r][h] = Σ(c − 128)·x̌ (within 32 bits for groups of up to 512).
// One multiply-add for a pair of elements takes both bytes, where the byte multiply-adds, which
// move the codes' signs onto the input and widen every step, took two of each: 1.55 times the
// rate. (4-bit codes were slower this way than with their byte multiply-adds.) A code line's 16
// rows widen into four registers of four rows × two pairs, which the step's four input elements
// (two pairs, broadcast) multiply; each row's two pair sums join at the group's end. Two rows at
// a time (eight sums, four code registers and a broadcast).
template <int MR>
inline void groupSumsWide(const uint8_t* lines, const int16_t* xg, int64_t K, int steps, __m256i (&out)[MR][2]) {
  const auto rows = [&]<int NR>(std::integral_constant<int, NR>, int r0) {
    __m256i c[NR][4];
    eachRow<NR>([&](auto r) { c[r][0] = c[r][1] = c[r][2] = c[r][3] = _mm256_setzero_si256(); });
    for (int s = 0; s < steps; ++s) {
      __m256i w[4];
      for (int q = 0; q < 4; ++q)
        w[q] = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lines + s * kCols * 4 + 16 * q)));
      eachRow<NR>([&](auto r) {
        int64_t four;
        std::memcpy(&four, xg + (r0 + r) * K + 4 * s, 8);
        const __m256i a = _mm256_set1_epi64x(four);
        for (int q = 0; q < 4; ++q) c[r][q] = _mm256_add_epi32(c[r][q], _mm256_madd_epi16(w[q], a));
      });
    }
    // c[r][q] holds rows 4q .. 4q + 3 of the panel, each as two partial sums side by side: added
    // pairwise, rows 0, 1, 4, 5 | 2, 3, 6, 7 of each half, put in order by their 64-bit pairs.
    eachRow<NR>([&](auto r) {
      for (int h = 0; h < 2; ++h)
        out[r0 + r][h] = _mm256_permute4x64_epi64(_mm256_hadd_epi32(c[r][2 * h], c[r][2 * h + 1]), 0xd8);
    });
  };
  for (int r0 = 0; r0 + 2 <= MR; r0 += 2) rows(std::integral_constant<int, 2>{}, r0);
  if constexpr (MR % 2) rows(std::integral_constant<int, 1>{}, MR - 1);
}

// acc[i, 0..16) = Σ over the groups of s·d·Σ(q − centre)·x̂ + (b + centre·s)·Σx for the MR input
// rows from j0, over codes of `bits` (the panel's biases include the centre·s); with `two`, of
// s·(d / 256)·Σ(q − centre)·(256·x̂ + q̌) + (b + centre·s)·Σx.
template <int MR, Sums kind, int bits, bool two = false>
void tile(const Rows& x, int64_t j0, int64_t K, int gs, const uint8_t* panel, float* acc) {
  const int64_t G = K / gs, gb = groupBytes<kCols>(gs);
  // The float sums stay local until the end: kept in acc, GCC stored every one of them there at
  // each group as well as to its own copy.
  __m256 f[MR][2];
  eachRow<MR>([&](auto r) { f[r][0] = f[r][1] = _mm256_setzero_ps(); });
  for (int64_t g = 0; g < G; ++g) {
    const uint8_t* pg = panel + g * gb;
    // Codes stored as they are start at −centre·Σx̂; centred ones (c − 128) at 0.
    int32_t start[MR];
    eachRow<MR>([&](auto r) {
      start[r] = kind == Sums::centred8 ? 0 : two ? lowStart(x, j0 + r, G, g, bits) : centredStart(x, j0 + r, G, g, bits);
    });
    __m256i c[MR][2];
    if constexpr (two && kind == Sums::centred8) groupSumsWide<MR>(pg + 2 * kCols * 4, x.wide + j0 * K + g * gs, K, gs / 4, c);
    else if constexpr (two) groupSumsTwo<MR, kind>(pg + 2 * kCols * 4, x.q + j0 * K + g * gs, x.low + j0 * K + g * gs, K, gs / 4, start, c);
    else groupSums<MR, kind>(pg + 2 * kCols * 4, x.q + j0 * K + g * gs, K, gs / 4, start, c);
    const float* sc = reinterpret_cast<const float*>(pg);
    const __m256 sv[2] = {_mm256_loadu_ps(sc), _mm256_loadu_ps(sc + 8)};
    const __m256 bv[2] = {_mm256_loadu_ps(sc + kCols), _mm256_loadu_ps(sc + kCols + 8)};
    eachRow<MR>([&](auto r) {
      const __m256 d = _mm256_set1_ps((two ? x.lowD : x.d)[(j0 + r) * G + g]), sum = _mm256_set1_ps(x.sum[(j0 + r) * G + g]);
      for (int h = 0; h < 2; ++h)
        f[r][h] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(c[r][h]), _mm256_mul_ps(sv[h], d), _mm256_fmadd_ps(bv[h], sum, f[r][h]));
    });
  }
  eachRow<MR>([&](auto r) {
    _mm256_storeu_ps(acc + r * kCols, f[r][0]);
    _mm256_storeu_ps(acc + r * kCols + 8, f[r][1]);
  });
}

// Inputs of fewer rows take fewRows for 4-bit weights in groups of a multiple of 64. From eight
// rows on a panel pays for its unpacking: a 128-token prompt of a 64-expert mixture (some 8 rows
// an expert) read 5 % faster with the panels from 8 rows than from 16.
constexpr int kFewRows = 8;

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

// Rows [n0, n0 + n) of a 4-bit product against M input rows straight from the weight's rows (a
// few experts' rows of a prompt, whose panels would cost more to unpack than their tiles take).
// Each 64 codes of a row are 32 bytes, the even codes in the low nibbles and the odd ones in the
// high: the input's bytes are laid out once as each 64's even elements then its odd ones, so the
// nibbles multiply them as they are. Four weight rows at a time, each row's codes unpacked once
// for all the input rows, their group sums Σ(q − 8)·x̂ as integers (exact in any order), then the
// tiles' float steps with a lane a weight row, so every value has the bits of tile().
template <int M>
void fewRows4(const Rows& x, int64_t K, int gs, const kernels::bf16dot::QuantizedProduct& p, int64_t n0, int n) {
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
      for (int j = 0; j < M; ++j) isum[j] = _mm_set1_epi32(centredStart(x, j, G, g, 4));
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
          for (int o = 0; o < NR; ++o) {
            if constexpr (kDot) r[o] = dot4(dot4(_mm256_setzero_si256(), lo[o], xe), hi[o], xo);
            else r[o] = _mm256_madd_epi16(_mm256_add_epi16(_mm256_maddubs_epi16(lo[o], xe), _mm256_maddubs_epi16(hi[o], xo)), ones);
          }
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

bool fewRows(const Rows& x, int64_t m, int64_t K, int gs, const kernels::bf16dot::QuantizedProduct& p, int64_t n0,
             int n) {
  if (p.q->bits != 4 || gs % 64 || takesTwoBytes(*p.q)) return false;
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

// With the dot product both widths take one tile over panels of the codes as they are; without
// it 4-bit codes take 16-bit partial sums and 8-bit ones centred panels.
template <Sums kind, int bits, bool two>
constexpr auto kTilesOf = []<int... R>(std::integer_sequence<int, R...>) {
  return std::array<TileFn, kTileRows + 1>{nullptr, tile<R + 1, kind, bits, two>...};
}(std::make_integer_sequence<int, kTileRows>{});
constexpr Sums kSums4 = kDot ? Sums::dot : Sums::pairs, kSums8 = kDot ? Sums::dot : Sums::centred8;
constexpr TileSet kTiles{kTilesOf<kSums4, 4, false>.data(), kTilesOf<kSums8, 8, false>.data(),
                         kTilesOf<kSums4, 4, true>.data(),  kTilesOf<kSums8, 8, true>.data(),
                         !kDot,                             !kDot};

void prompt(const float* x, int64_t ldx, int64_t M, const kernels::bf16dot::QuantizedProduct* products, int count,
            const RunRangeFn* done, const RunRangeFn* alongside, const RangeFn* fill) {
  run<kCols, kTileRows, kTiles, fewRows, kFewRows>(x, ldx, M, products, count, done, alongside, fill);
}

void promptMany(const PromptInput* inputs, int inputCount, const int* inputOf,
                const kernels::bf16dot::QuantizedProduct* products, int count, const RunRangeFn* done) {
  runMany<kCols, kTileRows, kTiles, fewRows, kFewRows>(inputs, inputCount, inputOf, products, count, done);
}

} // namespace
} // namespace tensor::qk::bytepanels
