// AVX-512 block operations of the fused kernels: the scores and value sums that decoding reads
// the key-value cache with in place (float rows and 8-bit code rows); the rest of the table is the
// AVX2 one.
#include "Tensor/kernels/fast/FastKernelsIsa.h"

// GCC 12's AVX-512 headers start many intrinsics from an "undefined" vector and then warn that
// it may be used uninitialized; the warning says nothing about this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tensor::fk {
namespace {

// 16 elements of a row from element i on; a zero mask reads nothing past the row's end.
template <ElemType T>
inline __m512 load16(const char* row, int64_t i, __mmask16 m = 0xffff) {
  if constexpr (T == ElemType::f32) {
    return m == 0xffff ? _mm512_loadu_ps(reinterpret_cast<const float*>(row) + i)
                       : _mm512_maskz_loadu_ps(m, reinterpret_cast<const float*>(row) + i);
  } else {
    const uint16_t* p = reinterpret_cast<const uint16_t*>(row) + i;
    const __m256i h = m == 0xffff ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)) : _mm256_maskz_loadu_epi16(m, p);
    if constexpr (T == ElemType::f16) return _mm512_cvtph_ps(h);
    else return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
}

// The sums of four vectors, in order.
inline __m128 reduce4(__m512 a, __m512 b, __m512 c, __m512 d) {
  // Halves first: [a.lo + a.hi, b.lo + b.hi] and the same for c, d.
  const __m512 ab = _mm512_add_ps(_mm512_shuffle_f32x4(a, b, 0x44), _mm512_shuffle_f32x4(a, b, 0xee));
  const __m512 cd = _mm512_add_ps(_mm512_shuffle_f32x4(c, d, 0x44), _mm512_shuffle_f32x4(c, d, 0xee));
  // Quarters: 128-bit lane i holds four partial sums of vector i.
  const __m512 q = _mm512_add_ps(_mm512_shuffle_f32x4(ab, cd, 0x88), _mm512_shuffle_f32x4(ab, cd, 0xdd));
  // Within each lane: pairs, then the pair of pairs.
  __m512 s = _mm512_add_ps(q, _mm512_permute_ps(q, 0x4e));
  s = _mm512_add_ps(s, _mm512_permute_ps(s, 0xb1));
  // Element 0 of each lane.
  return _mm512_castps512_ps128(_mm512_permutexvar_ps(_mm512_setr_epi32(0, 4, 8, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0), s));
}

// R query rows against KS keys at a time (KS 1 or a multiple of 4): R·KS independent sums, one
// reduction for every four scores.
template <ElemType T, int R, int KS>
void scoresRows(const float* qs, const char* k, int64_t stride, int n, int d, float* out, int ldo, int avail) {
  const int d16 = d & ~15;
  const __mmask16 tail = __mmask16((1u << (d - d16)) - 1);
  const int64_t rowBytes = int64_t(d) * (T == ElemType::f32 ? 4 : 2);
  const int ahead = aheadRows(rowBytes);
  int s = 0;
  for (; s + KS <= n; s += KS) {
    const char* kr[KS];
    for (int i = 0; i < KS; ++i) kr[i] = k + int64_t(s + i) * stride;
    for (int i = 0; i < KS && s + i + ahead < avail; ++i) askRowAhead(k + int64_t(s + i + ahead) * stride, rowBytes);
    __m512 a[R][KS];
    for (int r = 0; r < R; ++r)
      for (int i = 0; i < KS; ++i) a[r][i] = _mm512_setzero_ps();
    auto step = [&](int j, __mmask16 m) {
      __m512 kv[KS];
      for (int i = 0; i < KS; ++i) kv[i] = load16<T>(kr[i], j, m);
      for (int r = 0; r < R; ++r) {
        const __m512 q = _mm512_maskz_loadu_ps(m, qs + int64_t(r) * d + j);
        for (int i = 0; i < KS; ++i) a[r][i] = _mm512_fmadd_ps(q, kv[i], a[r][i]);
      }
    };
    for (int j = 0; j < d16; j += 16) step(j, 0xffff);
    if (tail) step(d16, tail);
    for (int r = 0; r < R; ++r) {
      float* o = out + int64_t(r) * ldo + s;
      if constexpr (KS == 1) {
        o[0] = _mm512_reduce_add_ps(a[r][0]);
      } else {
        for (int i = 0; i < KS; i += 4) _mm_storeu_ps(o + i, reduce4(a[r][i], a[r][i + 1], a[r][i + 2], a[r][i + 3]));
      }
    }
  }
  if constexpr (KS > 1)
    if (s < n) scoresRows<T, R, 1>(qs, k + int64_t(s) * stride, stride, n - s, d, out + s, ldo, avail - s);
}

template <ElemType T>
void scoresTyped(const float* qs, int R, const char* k, int64_t stride, int n, int d, float* out, int ldo, int avail) {
  // Rows past the block are asked for by the first group of query rows only.
  int r = 0;
  for (; r + 4 <= R; r += 4, avail = 0)
    scoresRows<T, 4, 4>(qs + int64_t(r) * d, k, stride, n, d, out + int64_t(r) * ldo, ldo, avail);
  switch (R - r) {
  case 3: scoresRows<T, 3, 4>(qs + int64_t(r) * d, k, stride, n, d, out + int64_t(r) * ldo, ldo, avail); break;
  case 2: scoresRows<T, 2, 4>(qs + int64_t(r) * d, k, stride, n, d, out + int64_t(r) * ldo, ldo, avail); break;
  case 1: scoresRows<T, 1, 8>(qs + int64_t(r) * d, k, stride, n, d, out + int64_t(r) * ldo, ldo, avail); break;
  default: break;
  }
}

void scoresDirect(const float* qs, int R, const void* k, ElemType t, int64_t stride, int n, int d, float* out, int ldo,
                  int avail) {
  const char* kc = static_cast<const char*>(k);
  switch (t) {
  case ElemType::f32: return scoresTyped<ElemType::f32>(qs, R, kc, stride * 4, n, d, out, ldo, avail);
  case ElemType::f16: return scoresTyped<ElemType::f16>(qs, R, kc, stride * 2, n, d, out, ldo, avail);
  case ElemType::bf16: return scoresTyped<ElemType::bf16>(qs, R, kc, stride * 2, n, d, out, ldo, avail);
  case ElemType::u8: break;  // attention widens codes into float rows first
  }
}

// R rows of weights times the values' columns [j0, j0 + 16·W) (acc rows lda apart): R·W
// independent sums per value row, each value vector loaded once for all R rows.
// The first strip (j0 0) asks for the rows ahead (below avail), whole.
template <ElemType T, int R, int W>
void accumStrip(const float* p, int ldp, const char* v, int64_t stride, int n, int j0, __mmask16 last, float* acc,
                int lda, int64_t rowBytes, int avail) {
  const int ahead = aheadRows(rowBytes);
  __m512 a[R][W];
  for (int r = 0; r < R; ++r)
    for (int w = 0; w < W; ++w)
      a[r][w] = _mm512_maskz_loadu_ps(w == W - 1 ? last : 0xffff, acc + int64_t(r) * lda + j0 + 16 * w);
  for (int s = 0; s < n; ++s) {
    const char* vr = v + int64_t(s) * stride;
    if (j0 == 0 && s + ahead < avail) askRowAhead(v + int64_t(s + ahead) * stride, rowBytes);
    __m512 vv[W];
    for (int w = 0; w < W; ++w) vv[w] = load16<T>(vr, j0 + 16 * w, w == W - 1 ? last : 0xffff);
    for (int r = 0; r < R; ++r) {
      const __m512 ps = _mm512_set1_ps(p[int64_t(r) * ldp + s]);
      for (int w = 0; w < W; ++w) a[r][w] = _mm512_fmadd_ps(ps, vv[w], a[r][w]);
    }
  }
  for (int r = 0; r < R; ++r)
    for (int w = 0; w < W; ++w)
      _mm512_mask_storeu_ps(acc + int64_t(r) * lda + j0 + 16 * w, w == W - 1 ? last : 0xffff, a[r][w]);
}

template <ElemType T, int R, int W>
void accumRows(const float* p, int ldp, const char* v, int64_t stride, int n, int dv, float* acc, int lda, int avail) {
  const int64_t rowBytes = int64_t(dv) * (T == ElemType::f32 ? 4 : 2);
  int j = 0;
  for (; j + 16 * W <= dv; j += 16 * W) accumStrip<T, R, W>(p, ldp, v, stride, n, j, 0xffff, acc, lda, rowBytes, avail);
  // The last columns, 16 at a time, the final vector masked.
  for (; j < dv; j += 16) {
    const int left = dv - j;
    accumStrip<T, R, 1>(p, ldp, v, stride, n, j, left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1), acc, lda,
                        rowBytes, avail);
  }
}

template <ElemType T>
void accumTyped(const float* p, int ldp, int R, const char* v, int64_t stride, int n, int dv, float* acc, int avail) {
  int r = 0;
  for (; r + 4 <= R; r += 4, avail = 0)
    accumRows<T, 4, 4>(p + int64_t(r) * ldp, ldp, v, stride, n, dv, acc + int64_t(r) * dv, dv, avail);
  switch (R - r) {
  case 3: accumRows<T, 3, 4>(p + int64_t(r) * ldp, ldp, v, stride, n, dv, acc + int64_t(r) * dv, dv, avail); break;
  case 2: accumRows<T, 2, 8>(p + int64_t(r) * ldp, ldp, v, stride, n, dv, acc + int64_t(r) * dv, dv, avail); break;
  case 1: accumRows<T, 1, 8>(p + int64_t(r) * ldp, ldp, v, stride, n, dv, acc + int64_t(r) * dv, dv, avail); break;
  default: break;
  }
}

void accumDirect(const float* p, int ldp, int R, const void* v, ElemType t, int64_t stride, int n, int dv, float* acc,
                 int avail) {
  const char* vc = static_cast<const char*>(v);
  switch (t) {
  case ElemType::f32: return accumTyped<ElemType::f32>(p, ldp, R, vc, stride * 4, n, dv, acc, avail);
  case ElemType::f16: return accumTyped<ElemType::f16>(p, ldp, R, vc, stride * 2, n, dv, acc, avail);
  case ElemType::bf16: return accumTyped<ElemType::bf16>(p, ldp, R, vc, stride * 2, n, dv, acc, avail);
  case ElemType::u8: break;  // attention widens codes into float rows first
  }
}

inline float scalarAt(const void* src, ElemType t, int64_t i) {
  switch (t) {
  case ElemType::f32: return static_cast<const float*>(src)[i];
  case ElemType::f16: return _cvtsh_ss(static_cast<const uint16_t*>(src)[i]);
  case ElemType::bf16: {
    uint32_t u = uint32_t(static_cast<const uint16_t*>(src)[i]) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  case ElemType::u8: break;
  }
  return 0.f;
}

inline const char* scaleAt(const void* base, ElemType t, int64_t i) {
  return static_cast<const char*>(base) + i * (t == ElemType::f32 ? 4 : 2);
}

// Sixteen 8-bit codes as floats.
inline __m512 codes16(const uint8_t* c) {
  return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c))));
}

// Asks for code row s + ahead (and, every eighth row, the line of its scales and biases).
inline void askCodeRowAhead(const CodeRows& k, int s, int ahead, int d) {
  askRowAhead(k.codes + int64_t(s + ahead) * k.stride, d);
  if (s % 8 == 0) {
    askRowAhead(scaleAt(k.scales, k.type, int64_t(s + ahead) * k.groupStride), 64);
    askRowAhead(scaleAt(k.biases, k.type, int64_t(s + ahead) * k.groupStride), 64);
  }
}

// R query rows against KS code rows at a time (R·KS sums and their totals held in registers),
// groups of a multiple of 16 elements: a
// group's products with the codes are summed in vectors and folded in with its scale; its bias adds
// bias · (the query's sum over the group).
template <int R, int KS>
void scoresCodeRows(const float* qs, const CodeRows& k, int n, int d, float* out, int ldo, int avail, const float* qsum) {
  const int groups = d / k.group, ahead = aheadRows(d);
  int s = 0;
  for (; s + KS <= n; s += KS) {
    for (int i = 0; i < KS && s + i + ahead < avail; ++i) askCodeRowAhead(k, s + i, ahead, d);
    __m512 tot[R][KS];
    float bias[R][KS];
    for (int r = 0; r < R; ++r)
      for (int i = 0; i < KS; ++i) tot[r][i] = _mm512_setzero_ps(), bias[r][i] = 0.f;
    for (int g = 0; g < groups; ++g) {
      __m512 acc[R][KS];
      for (int r = 0; r < R; ++r)
        for (int i = 0; i < KS; ++i) acc[r][i] = _mm512_setzero_ps();
      for (int j = g * k.group; j < (g + 1) * k.group; j += 16) {
        __m512 x[KS];
        for (int i = 0; i < KS; ++i) x[i] = codes16(k.codes + int64_t(s + i) * k.stride + j);
        for (int r = 0; r < R; ++r) {
          const __m512 q = _mm512_loadu_ps(qs + int64_t(r) * d + j);
          for (int i = 0; i < KS; ++i) acc[r][i] = _mm512_fmadd_ps(q, x[i], acc[r][i]);
        }
      }
      for (int i = 0; i < KS; ++i) {
        const int64_t at = int64_t(s + i) * k.groupStride + g;
        const float bi = scalarAt(k.biases, k.type, at);
        const __m512 sv = _mm512_set1_ps(scalarAt(k.scales, k.type, at));
        for (int r = 0; r < R; ++r) {
          tot[r][i] = _mm512_fmadd_ps(sv, acc[r][i], tot[r][i]);
          bias[r][i] += bi * qsum[r * groups + g];
        }
      }
    }
    for (int r = 0; r < R; ++r) {
      if constexpr (KS == 4) {
        const __m128 sums = reduce4(tot[r][0], tot[r][1], tot[r][2], tot[r][3]);
        const __m128 b = _mm_setr_ps(bias[r][0], bias[r][1], bias[r][2], bias[r][3]);
        _mm_storeu_ps(out + int64_t(r) * ldo + s, _mm_add_ps(sums, b));
      } else {
        for (int i = 0; i < KS; ++i) out[int64_t(r) * ldo + s + i] = _mm512_reduce_add_ps(tot[r][i]) + bias[r][i];
      }
    }
  }
  if constexpr (KS > 1)
    if (s < n) scoresCodeRows<R, 1>(qs, k.from(s), n - s, d, out + s, ldo, avail - s, qsum);
}

void scoresCodes(const float* qs, int R, const CodeRows& k, int n, int d, float* out, int ldo, int avail) {
  const int groups = k.group > 0 ? d / k.group : 0;
  if (k.group % 16 != 0 || d % k.group != 0 || groups > 64)
    return avx2Ops().scoresCodes(qs, R, k, n, d, out, ldo, avail);
  float qsum[4 * 64];
  for (int r = 0; r < R; r += 4, avail = 0) {
    const int rows = std::min(4, R - r);
    const float* q = qs + int64_t(r) * d;
    for (int i = 0; i < rows; ++i)
      for (int g = 0; g < groups; ++g) {
        __m512 t = _mm512_setzero_ps();
        for (int j = g * k.group; j < (g + 1) * k.group; j += 16) t = _mm512_add_ps(t, _mm512_loadu_ps(q + int64_t(i) * d + j));
        qsum[i * groups + g] = _mm512_reduce_add_ps(t);
      }
    float* o = out + int64_t(r) * ldo;
    switch (rows) {
    case 4: scoresCodeRows<4, 2>(q, k, n, d, o, ldo, avail, qsum); break;
    case 3: scoresCodeRows<3, 2>(q, k, n, d, o, ldo, avail, qsum); break;
    case 2: scoresCodeRows<2, 4>(q, k, n, d, o, ldo, avail, qsum); break;
    default: scoresCodeRows<1, 4>(q, k, n, d, o, ldo, avail, qsum); break;
    }
  }
}

// R rows of weights times code rows, in strips of 16·W columns inside one group: a row's weight
// times the group's scale multiplies its codes; the weights times the biases are summed per group
// and added once.
template <int R, int W>
void accumCodeRows(const float* p, int ldp, const CodeRows& v, int n, int dv, float* acc, int lda, int avail) {
  const int ahead = aheadRows(dv), groups = dv / v.group;
  for (int j = 0; j < dv; j += 16 * W) {
    const int g = j / v.group;
    __m512 a[R][W];
    for (int r = 0; r < R; ++r)
      for (int w = 0; w < W; ++w) a[r][w] = _mm512_loadu_ps(acc + int64_t(r) * lda + j + 16 * w);
    for (int s = 0; s < n; ++s) {
      if (j == 0 && s + ahead < avail) askCodeRowAhead(v, s, ahead, dv);
      const uint8_t* c = v.codes + int64_t(s) * v.stride + j;
      const float sc = scalarAt(v.scales, v.type, int64_t(s) * v.groupStride + g);
      __m512 x[W];
      for (int w = 0; w < W; ++w) x[w] = codes16(c + 16 * w);
      for (int r = 0; r < R; ++r) {
        const __m512 ps = _mm512_set1_ps(p[int64_t(r) * ldp + s] * sc);
        for (int w = 0; w < W; ++w) a[r][w] = _mm512_fmadd_ps(ps, x[w], a[r][w]);
      }
    }
    for (int r = 0; r < R; ++r)
      for (int w = 0; w < W; ++w) _mm512_storeu_ps(acc + int64_t(r) * lda + j + 16 * w, a[r][w]);
  }
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < groups; ++g) {
      float t = 0;
      for (int s = 0; s < n; ++s) t += p[int64_t(r) * ldp + s] * scalarAt(v.biases, v.type, int64_t(s) * v.groupStride + g);
      const __m512 tv = _mm512_set1_ps(t);
      float* o = acc + int64_t(r) * lda + int64_t(g) * v.group;
      for (int j = 0; j < v.group; j += 16) _mm512_storeu_ps(o + j, _mm512_add_ps(_mm512_loadu_ps(o + j), tv));
    }
}

template <int W>
void accumCodesW(const float* p, int ldp, int R, const CodeRows& v, int n, int dv, float* acc, int avail) {
  int r = 0;
  for (; r + 4 <= R; r += 4, avail = 0) accumCodeRows<4, W>(p + int64_t(r) * ldp, ldp, v, n, dv, acc + int64_t(r) * dv, dv, avail);
  switch (R - r) {
  case 3: accumCodeRows<3, W>(p + int64_t(r) * ldp, ldp, v, n, dv, acc + int64_t(r) * dv, dv, avail); break;
  case 2: accumCodeRows<2, W>(p + int64_t(r) * ldp, ldp, v, n, dv, acc + int64_t(r) * dv, dv, avail); break;
  case 1: accumCodeRows<1, W>(p + int64_t(r) * ldp, ldp, v, n, dv, acc + int64_t(r) * dv, dv, avail); break;
  default: break;
  }
}

void accumCodes(const float* p, int ldp, int R, const CodeRows& v, int n, int dv, float* acc, int avail) {
  if (v.group % 16 != 0 || dv % v.group != 0) return avx2Ops().accumCodes(p, ldp, R, v, n, dv, acc, avail);
  if (v.group % 64 == 0) return accumCodesW<4>(p, ldp, R, v, n, dv, acc, avail);
  if (v.group % 32 == 0) return accumCodesW<2>(p, ldp, R, v, n, dv, acc, avail);
  accumCodesW<1>(p, ldp, R, v, n, dv, acc, avail);
}

} // namespace

const BlockOps& avx512Ops() {
  static const BlockOps ops = [] {
    BlockOps o = avx2Ops();
    o.scoresDirect = scoresDirect;
    o.accumDirect = accumDirect;
    o.scoresCodes = scoresCodes;
    o.accumCodes = accumCodes;
    // The integer products on these registers come with the byte dot products (avx512VnniOps).
    o.scoresCodesInt = nullptr;
    o.accumCodesInt = nullptr;
    return o;
  }();
  return ops;
}

} // namespace tensor::fk
