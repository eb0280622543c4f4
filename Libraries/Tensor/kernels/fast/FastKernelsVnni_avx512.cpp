// The decode products over 8-bit code rows in 16-bit integers, with AVX-512 VNNI (vpdpwssd: 32
// products of 16-bit pairs a step, against 16 float ones): what a step over an 8-bit cache spends
// is turning codes into floats, two instructions for every sixteen codes, more than the reading of
// them costs. Here the codes are widened to 16 bits only (one instruction for 32) and multiplied
// by 16-bit copies of the float operands: each query row scaled to ±32767 by its largest
// magnitude, each block's weights times the values' scales by their largest. That keeps 15 bits
// of each operand, far more than a 16-bit result keeps, so attention takes these products for
// 16-bit results only (see BlockOps::scoresCodesInt).
#include "Tensor/kernels/fast/FastKernelsIsa.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tensor::fk {
namespace {

template <ElemType T>
inline float typedAt(const void* src, int64_t i) {
  if constexpr (T == ElemType::f32) {
    return static_cast<const float*>(src)[i];
  } else if constexpr (T == ElemType::f16) {
    return _cvtsh_ss(static_cast<const uint16_t*>(src)[i]);
  } else {
    uint32_t u = uint32_t(static_cast<const uint16_t*>(src)[i]) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
}

// n elements of a 16-bit or float run as floats.
template <ElemType T>
inline void widenRun(const void* src, int n, float* dst) {
  for (int i = 0; i < n; i += 16) {
    const __mmask16 m = n - i >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - i)) - 1);
    __m512 x;
    if constexpr (T == ElemType::f32) {
      x = _mm512_maskz_loadu_ps(m, static_cast<const float*>(src) + i);
    } else {
      const __m256i h = _mm256_maskz_loadu_epi16(m, static_cast<const uint16_t*>(src) + i);
      if constexpr (T == ElemType::f16) x = _mm512_cvtph_ps(h);
      else x = _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
    }
    _mm512_storeu_ps(dst + i, x);
  }
}

// The scales (or biases) of m rows, `stride` elements apart, by group: dst[g·64 + s] for s < 64
// (zeros past m).
template <ElemType T>
void gatherGroups(const void* src, int64_t stride, int m, int groups, float* dst) {
  alignas(64) float rows[16 * 64 + 32];
  if (stride == groups) {
    // The rows' groups lie side by side: widened in one run, then split by group.
    widenRun<T>(src, m * groups, rows);
    std::fill(rows + m * groups, rows + 64 * groups + 32, 0.f);
    if (groups == 1) {
      std::copy(rows, rows + 64, dst);
    } else if (groups == 2) {
      const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
      const __m512i odd = _mm512_add_epi32(even, _mm512_set1_epi32(1));
      for (int s = 0; s < 64; s += 16) {
        const __m512 a = _mm512_load_ps(rows + 2 * s), b = _mm512_load_ps(rows + 2 * s + 16);
        _mm512_store_ps(dst + s, _mm512_permutex2var_ps(a, even, b));
        _mm512_store_ps(dst + 64 + s, _mm512_permutex2var_ps(a, odd, b));
      }
    } else {
      for (int s = 0; s < 64; ++s)
        for (int g = 0; g < groups; ++g) dst[g * 64 + s] = rows[s * groups + g];
    }
    return;
  }
  for (int g = 0; g < groups; ++g) {
    for (int s = 0; s < m; ++s) dst[g * 64 + s] = typedAt<T>(src, int64_t(s) * stride + g);
    std::fill(dst + g * 64 + m, dst + g * 64 + 64, 0.f);
  }
}

inline const char* scaleAt(const void* base, ElemType t, int64_t i) {
  return static_cast<const char*>(base) + i * (t == ElemType::f32 ? 4 : 2);
}

// Asks for code row s + ahead (and, every eighth row, the line of its scales and biases).
inline void askCodeRowAhead(const CodeRows& k, int s, int ahead, int d) {
  askRowAhead(k.codes + int64_t(s + ahead) * k.stride, d);
  if (s % 8 == 0) {
    askRowAhead(scaleAt(k.scales, k.type, int64_t(s + ahead) * k.groupStride), 64);
    askRowAhead(scaleAt(k.biases, k.type, int64_t(s + ahead) * k.groupStride), 64);
  }
}

// The sums of four vectors, in order.
inline __m128 reduce4(__m512 a, __m512 b, __m512 c, __m512 d) {
  const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xee));
  const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xee));
  const __m512 q = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xdd));
  __m512 s = _mm512_add_ps(q, _mm512_permute_ps(q, 0x4e));
  s = _mm512_add_ps(s, _mm512_permute_ps(s, 0xb1));
  return _mm512_castps512_ps128(_mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), s));
}

// x[0, n) (n a multiple of 16) as 16-bit integers q with x ≈ step·q, |q| ≤ 32767, rounded to
// nearest; returns step (0 for a row of zeros), or a negative value when x holds an infinity or a
// NaN, which the integers cannot carry.
inline float toInt16(const float* x, int n, int16_t* q) {
  __m512 m = _mm512_setzero_ps();
  for (int j = 0; j < n; j += 16) m = _mm512_max_ps(m, _mm512_abs_ps(_mm512_loadu_ps(x + j)));
  const float top = _mm512_reduce_max_ps(m);
  if (!(top <= 3.4e38f)) return -1.f;
  if (top == 0.f) {
    std::fill(q, q + n, int16_t(0));
    return 0.f;
  }
  const __m512 f = _mm512_set1_ps(32767.f / top);
  for (int j = 0; j < n; j += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + j),
                        _mm512_cvtsepi32_epi16(_mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(x + j), f))));
  return top / 32767.f;
}

// R query rows (16-bit, qi) against KS code rows at a time: a group's 16-bit products summed in
// 32-bit lanes, widened once and folded in with its scale (sc, by group as gatherGroups gives
// them). step[r] turns row r's integer sums back into the query's units; the biases are added
// after (see scoresCodesTyped).
template <int R, int KS>
void scoresIntRows(const int16_t* qi, const float* step, const float* sc, const CodeRows& k, int n, int d, float* out,
                   int ldo, int avail) {
  const int groups = d / k.group, ahead = aheadRows(d);
  int s = 0;
  for (; s + KS <= n; s += KS) {
    for (int i = 0; i < KS && s + i + ahead < avail; ++i) askCodeRowAhead(k, s + i, ahead, d);
    __m512 tot[R][KS];
    for (int r = 0; r < R; ++r)
      for (int i = 0; i < KS; ++i) tot[r][i] = _mm512_setzero_ps();
    for (int g = 0; g < groups; ++g) {
      __m512i acc[R][KS];
      for (int r = 0; r < R; ++r)
        for (int i = 0; i < KS; ++i) acc[r][i] = _mm512_setzero_si512();
      for (int j = g * k.group; j < (g + 1) * k.group; j += 32) {
        __m512i x[KS];
        for (int i = 0; i < KS; ++i)
          x[i] = _mm512_cvtepu8_epi16(
              _mm256_loadu_si256(reinterpret_cast<const __m256i*>(k.codes + int64_t(s + i) * k.stride + j)));
        for (int r = 0; r < R; ++r) {
          const __m512i q = _mm512_loadu_si512(qi + int64_t(r) * d + j);
          for (int i = 0; i < KS; ++i) acc[r][i] = _mm512_dpwssd_epi32(acc[r][i], x[i], q);
        }
      }
      for (int i = 0; i < KS; ++i) {
        const __m512 sv = _mm512_set1_ps(sc[g * 64 + s + i]);
        for (int r = 0; r < R; ++r) tot[r][i] = _mm512_fmadd_ps(sv, _mm512_cvtepi32_ps(acc[r][i]), tot[r][i]);
      }
    }
    for (int r = 0; r < R; ++r) {
      if constexpr (KS == 4) {
        _mm_storeu_ps(out + int64_t(r) * ldo + s,
                      _mm_mul_ps(reduce4(tot[r][0], tot[r][1], tot[r][2], tot[r][3]), _mm_set1_ps(step[r])));
      } else {
        for (int i = 0; i < KS; ++i) out[int64_t(r) * ldo + s + i] = step[r] * _mm512_reduce_add_ps(tot[r][i]);
      }
    }
  }
  if constexpr (KS > 1)
    if (s < n) scoresIntRows<R, 1>(qi, step, sc + s, k.from(s), n - s, d, out + s, ldo, avail - s);
}

template <ElemType T>
void scoresCodesTyped(const float* qs, int R, const CodeRows& k, int n, int d, float* out, int ldo, int avail) {
  const int groups = d / k.group;
  // The query rows in 16 bits and their sums by group, once for all the blocks of code rows.
  thread_local std::vector<int16_t> qi;
  thread_local std::vector<float> qsum, step;
  qi.resize(size_t(R) * size_t(d));
  qsum.resize(size_t(R) * size_t(groups));
  step.resize(size_t(R));
  for (int i = 0; i < R; ++i) {
    const float* q = qs + int64_t(i) * d;
    step[i] = toInt16(q, d, qi.data() + int64_t(i) * d);
    if (step[i] < 0) return avx512Ops().scoresCodes(qs, R, k, n, d, out, ldo, avail);
    for (int g = 0; g < groups; ++g) {
      __m512 t = _mm512_setzero_ps();
      for (int j = g * k.group; j < (g + 1) * k.group; j += 16) t = _mm512_add_ps(t, _mm512_loadu_ps(q + j));
      qsum[size_t(i) * groups + g] = _mm512_reduce_add_ps(t);
    }
  }
  for (int s0 = 0; s0 < n; s0 += 64) {
    const int m = std::min(64, n - s0);
    const CodeRows rows = k.from(s0);
    alignas(64) float sc[16 * 64], bi[16 * 64];
    gatherGroups<T>(rows.scales, rows.groupStride, m, groups, sc);
    gatherGroups<T>(rows.biases, rows.groupStride, m, groups, bi);
    for (int r = 0; r < R; r += 4) {
      const int count = std::min(4, R - r);
      const int16_t* q = qi.data() + int64_t(r) * d;
      const float* st = step.data() + r;
      float* o = out + int64_t(r) * ldo + s0;
      const int av = r == 0 ? avail - s0 : 0;
      switch (count) {
      case 4: scoresIntRows<4, 2>(q, st, sc, rows, m, d, o, ldo, av); break;
      case 3: scoresIntRows<3, 2>(q, st, sc, rows, m, d, o, ldo, av); break;
      case 2: scoresIntRows<2, 4>(q, st, sc, rows, m, d, o, ldo, av); break;
      default: scoresIntRows<1, 4>(q, st, sc, rows, m, d, o, ldo, av); break;
      }
      // Each row's biases times the query's sums over their groups.
      for (int i = 0; i < count; ++i)
        for (int s = 0; s < m; s += 16) {
          const __mmask16 mk = m - s >= 16 ? __mmask16(0xffff) : __mmask16((1u << (m - s)) - 1);
          float* os = o + int64_t(i) * ldo + s;
          __m512 t = _mm512_maskz_loadu_ps(mk, os);
          for (int g = 0; g < groups; ++g)
            t = _mm512_fmadd_ps(_mm512_load_ps(bi + g * 64 + s), _mm512_set1_ps(qsum[size_t(r + i) * groups + g]), t);
          _mm512_mask_storeu_ps(os, mk, t);
        }
    }
  }
}

void scoresCodesInt(const float* qs, int R, const CodeRows& k, int n, int d, float* out, int ldo, int avail) {
  if (!intCodeShape(k, d)) return avx512Ops().scoresCodes(qs, R, k, n, d, out, ldo, avail);
  switch (k.type) {
  case ElemType::f32: return scoresCodesTyped<ElemType::f32>(qs, R, k, n, d, out, ldo, avail);
  case ElemType::f16: return scoresCodesTyped<ElemType::f16>(qs, R, k, n, d, out, ldo, avail);
  case ElemType::bf16: return scoresCodesTyped<ElemType::bf16>(qs, R, k, n, d, out, ldo, avail);
  case ElemType::u8: break;
  }
  avx512Ops().scoresCodes(qs, R, k, n, d, out, ldo, avail);
}

// The block's rows in pairs, R weight rows against the columns [j, j + 32·W) of one group: codes
// of rows s and s + 1 widened to 16 bits and interleaved, so that each 32-bit lane of a vpdpwssd
// adds w[s]·code[s][col] + w[s + 1]·code[s + 1][col], with the pair of 16-bit weights broadcast.
// Unpacking works within 128-bit lanes: the low half holds columns 8l..8l + 3 of each lane l,
// the high half 8l + 4..8l + 7; the sums are put back in column order as they are added to acc.
template <int R, int W>
void accumIntStrip(const int32_t* pairs, int pairStride, const float* wstep, const CodeRows& v, int n, int dv, int j,
                   float* acc, int ahead, int avail) {
  const int lda = dv;
  __m512i lo[R][W], hi[R][W];
  for (int r = 0; r < R; ++r)
    for (int w = 0; w < W; ++w) lo[r][w] = _mm512_setzero_si512(), hi[r][w] = _mm512_setzero_si512();
  for (int s = 0; s < n; s += 2) {
    const uint8_t* c0 = v.codes + int64_t(s) * v.stride + j;
    // An odd last row pairs with itself, at weight 0.
    const uint8_t* c1 = s + 1 < n ? c0 + v.stride : c0;
    if (j == 0 && ahead > 0) {
      if (s + ahead < avail) askCodeRowAhead(v, s, ahead, dv);
      if (s + 1 + ahead < avail) askCodeRowAhead(v, s + 1, ahead, dv);
    }
    __m512i x0[W], x1[W];
    for (int w = 0; w < W; ++w) {
      const __m512i a = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c0 + 32 * w)));
      const __m512i b = _mm512_cvtepu8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c1 + 32 * w)));
      x0[w] = _mm512_unpacklo_epi16(a, b);
      x1[w] = _mm512_unpackhi_epi16(a, b);
    }
    for (int r = 0; r < R; ++r) {
      const __m512i wp = _mm512_set1_epi32(pairs[r * pairStride + s / 2]);
      for (int w = 0; w < W; ++w) {
        lo[r][w] = _mm512_dpwssd_epi32(lo[r][w], x0[w], wp);
        hi[r][w] = _mm512_dpwssd_epi32(hi[r][w], x1[w], wp);
      }
    }
  }
  const __m512i first = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 4, 5, 6, 7, 20, 21, 22, 23);
  const __m512i second = _mm512_setr_epi32(8, 9, 10, 11, 24, 25, 26, 27, 12, 13, 14, 15, 28, 29, 30, 31);
  for (int r = 0; r < R; ++r) {
    const __m512 st = _mm512_set1_ps(wstep[r]);
    for (int w = 0; w < W; ++w) {
      const __m512 l = _mm512_cvtepi32_ps(lo[r][w]), h = _mm512_cvtepi32_ps(hi[r][w]);
      float* o = acc + int64_t(r) * lda + j + 32 * w;
      _mm512_storeu_ps(o, _mm512_fmadd_ps(st, _mm512_permutex2var_ps(l, first, h), _mm512_loadu_ps(o)));
      _mm512_storeu_ps(o + 16, _mm512_fmadd_ps(st, _mm512_permutex2var_ps(l, second, h), _mm512_loadu_ps(o + 16)));
    }
  }
}

// R rows of weights (at most 4) times a block of at most 64 code rows.
template <int R>
bool accumIntRows(const float* p, int ldp, const CodeRows& v, int n, int dv, float* acc, int avail, const float* sc,
                  const float* bi) {
  const int groups = dv / v.group;
  // Per weight row and group: the weights times the rows' scales in 16 bits (a zero past an odd
  // last row), read as pairs.
  alignas(64) int16_t wq[4 * 16 * 64];
  float wstep[4 * 16];
  alignas(64) float w[64];
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < groups; ++g) {
      for (int s = 0; s < 64; s += 16) {
        const __mmask16 m = s >= n ? 0 : n - s >= 16 ? 0xffff : __mmask16((1u << (n - s)) - 1);
        _mm512_store_ps(w + s, _mm512_maskz_mul_ps(m, _mm512_maskz_loadu_ps(m, p + int64_t(r) * ldp + s),
                                                   _mm512_load_ps(sc + g * 64 + s)));
      }
      const float st = toInt16(w, (n + 15) & ~15, wq + (r * groups + g) * 64);
      if (st < 0) return false;
      wstep[r * groups + g] = st;
    }
  const int ahead = aheadRows(dv);
  // Strips of 64 columns when groups allow, else 32; every strip lies in one group.
  const int strip = v.group % 64 == 0 ? 64 : 32;
  for (int j = 0; j < dv; j += strip) {
    const int g = j / v.group;
    int32_t pairs[4 * 32];
    float st[4];
    for (int r = 0; r < R; ++r) {
      std::memcpy(pairs + r * 32, wq + (r * groups + g) * 64, size_t((n + 1) / 2) * sizeof(int32_t));
      st[r] = wstep[r * groups + g];
    }
    if (strip == 64) accumIntStrip<R, 2>(pairs, 32, st, v, n, dv, j, acc, j == 0 ? ahead : 0, avail);
    else accumIntStrip<R, 1>(pairs, 32, st, v, n, dv, j, acc, j == 0 ? ahead : 0, avail);
  }
  // The biases: Σ p·bias per row and group, added to the group's columns.
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < groups; ++g) {
      __m512 tb = _mm512_setzero_ps();
      for (int s = 0; s < n; s += 16) {
        const __mmask16 m = n - s >= 16 ? 0xffff : __mmask16((1u << (n - s)) - 1);
        tb = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, p + int64_t(r) * ldp + s), _mm512_load_ps(bi + g * 64 + s), tb);
      }
      const __m512 tv = _mm512_set1_ps(_mm512_reduce_add_ps(tb));
      float* o = acc + int64_t(r) * dv + int64_t(g) * v.group;
      for (int j = 0; j < v.group; j += 16) _mm512_storeu_ps(o + j, _mm512_add_ps(_mm512_loadu_ps(o + j), tv));
    }
  return true;
}

template <ElemType T>
void accumCodesTyped(const float* p, int ldp, int R, const CodeRows& v, int n, int dv, float* acc, int avail) {
  const int groups = dv / v.group;
  for (int s0 = 0; s0 < n; s0 += 64) {
    const int m = std::min(64, n - s0);
    const CodeRows rows = v.from(s0);
    // The block's scales and biases, by group.
    alignas(64) float sc[16 * 64], bi[16 * 64];
    gatherGroups<T>(rows.scales, rows.groupStride, m, groups, sc);
    gatherGroups<T>(rows.biases, rows.groupStride, m, groups, bi);
    const float* ps = p + s0;
    const int left = avail - s0;
    for (int r = 0; r < R; r += 4) {
      const int k = std::min(4, R - r);
      const float* pr = ps + int64_t(r) * ldp;
      float* ar = acc + int64_t(r) * dv;
      const int av = r == 0 ? left : 0;
      bool done = false;
      switch (k) {
      case 4: done = accumIntRows<4>(pr, ldp, rows, m, dv, ar, av, sc, bi); break;
      case 3: done = accumIntRows<3>(pr, ldp, rows, m, dv, ar, av, sc, bi); break;
      case 2: done = accumIntRows<2>(pr, ldp, rows, m, dv, ar, av, sc, bi); break;
      default: done = accumIntRows<1>(pr, ldp, rows, m, dv, ar, av, sc, bi); break;
      }
      if (!done) avx512Ops().accumCodes(pr, ldp, k, rows, m, dv, ar, av);
    }
  }
}

void accumCodesInt(const float* p, int ldp, int R, const CodeRows& v, int n, int dv, float* acc, int avail) {
  if (!intCodeShape(v, dv)) return avx512Ops().accumCodes(p, ldp, R, v, n, dv, acc, avail);
  switch (v.type) {
  case ElemType::f32: return accumCodesTyped<ElemType::f32>(p, ldp, R, v, n, dv, acc, avail);
  case ElemType::f16: return accumCodesTyped<ElemType::f16>(p, ldp, R, v, n, dv, acc, avail);
  case ElemType::bf16: return accumCodesTyped<ElemType::bf16>(p, ldp, R, v, n, dv, acc, avail);
  case ElemType::u8: break;
  }
  avx512Ops().accumCodes(p, ldp, R, v, n, dv, acc, avail);
}

} // namespace

const BlockOps& avx512VnniOps() {
  static const BlockOps ops = [] {
    BlockOps o = avx512Ops();
    o.scoresCodesInt = scoresCodesInt;
    o.accumCodesInt = accumCodesInt;
    return o;
  }();
  return ops;
}

} // namespace tensor::fk
