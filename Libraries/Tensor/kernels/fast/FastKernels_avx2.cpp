// AVX2 block operations of the fused kernels.
#include "Tensor/kernels/fast/FastKernelsIsa.h"

#include "Tensor/kernels/PanelGemm.h"
#include "Tensor/kernels/PanelGemmAvx2.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace tensor::fk {
namespace {

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// exp(x) for x <= 0 ranges used by softmax; inputs below −87 give exactly 0.
inline __m256 exp256(__m256 x) {
  const __m256 lo = _mm256_set1_ps(-87.0f);
  __m256 zeroMask = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  x = _mm256_max_ps(x, lo);
  x = _mm256_min_ps(x, _mm256_set1_ps(88.0f));
  __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                             _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  __m256 r2 = _mm256_mul_ps(r, r);
  p = _mm256_fmadd_ps(p, r2, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  __m256 res = _mm256_mul_ps(p, _mm256_castsi256_ps(e));
  return _mm256_andnot_ps(zeroMask, res);
}

inline __m256 load8(const void* src, ElemType t, int64_t i) {
  switch (t) {
  case ElemType::f32: return _mm256_loadu_ps(static_cast<const float*>(src) + i);
  case ElemType::f16:
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(src) + i)));
  case ElemType::bf16: {
    __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(src) + i));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  case ElemType::u8: break;  // codes are widened with their groups (widenCodes)
  }
  return _mm256_setzero_ps();
}

inline float load1(const void* src, ElemType t, int64_t i) {
  switch (t) {
  case ElemType::f32: return static_cast<const float*>(src)[i];
  case ElemType::f16: return _cvtsh_ss(static_cast<const uint16_t*>(src)[i]);
  case ElemType::bf16: {
    uint32_t u = uint32_t(static_cast<const uint16_t*>(src)[i]) << 16;
    float f;
    std::memcpy(&f, &u, 4);
    return f;
  }
  case ElemType::u8: return static_cast<const uint8_t*>(src)[i];
  }
  return 0;
}

void convert(const void* src, ElemType t, int64_t stride, int n, int d, float* dst) {
  for (int r = 0; r < n; ++r) {
    int64_t base = int64_t(r) * stride;
    float* o = dst + int64_t(r) * d;
    int j = 0;
    for (; j + 8 <= d; j += 8) _mm256_storeu_ps(o + j, load8(src, t, base + j));
    for (; j < d; ++j) o[j] = load1(src, t, base + j);
  }
}

float dot(const float* x, const float* y, int n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 8), _mm256_loadu_ps(y + i + 8), a1);
    a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 16), _mm256_loadu_ps(y + i + 16), a2);
    a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i + 24), _mm256_loadu_ps(y + i + 24), a3);
  }
  for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i), a0);
  float s = hsum(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
  for (; i < n; ++i) s += x[i] * y[i];
  return s;
}

float expSum(float* x, int n, float m) {
  __m256 mv = _mm256_set1_ps(m), sum = _mm256_setzero_ps();
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 e = exp256(_mm256_sub_ps(_mm256_loadu_ps(x + i), mv));
    _mm256_storeu_ps(x + i, e);
    sum = _mm256_add_ps(sum, e);
  }
  float s = hsum(sum);
  for (; i < n; ++i) {
    float e = x[i] - m < -87.f ? 0.f : std::exp(x[i] - m);
    x[i] = e;
    s += e;
  }
  return s;
}

void scale(float* x, float c, int n) {
  __m256 cv = _mm256_set1_ps(c);
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_loadu_ps(x + i), cv));
  for (; i < n; ++i) x[i] *= c;
}

void axpy(float a, const float* x, float* y, int n) {
  __m256 av = _mm256_set1_ps(a);
  int i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_fmadd_ps(av, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
  for (; i < n; ++i) y[i] += a * x[i];
}

// Four sums of four vectors.
inline __m128 hsum4(__m256 a, __m256 b, __m256 c, __m256 d) {
  __m256 t = _mm256_hadd_ps(_mm256_hadd_ps(a, b), _mm256_hadd_ps(c, d));
  return _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1));
}

// Keys in panels of 16: key s, element j at (s / 16)·16·d + j·16 + s % 16, zeros past n to the
// panel's end, so the scores are the panel products' 6 × 16 tiles.
void packKeys(const void* src, ElemType t, int64_t stride, int n, int d, float* dst) {
  using kernels::kPanelCols;
  for (int s0 = 0; s0 < n; s0 += 8) {
    float* p = dst + int64_t(s0 / kPanelCols) * kPanelCols * d + s0 % kPanelCols;
    const int live = std::min(8, n - s0);
    int j = 0;
    for (; j + 8 <= d; j += 8) {
      __m256 r[8];
      for (int i = 0; i < 8; ++i) r[i] = i < live ? load8(src, t, int64_t(s0 + i) * stride + j) : _mm256_setzero_ps();
      kernels::panelgemm::transpose8(r);
      for (int i = 0; i < 8; ++i) _mm256_storeu_ps(p + int64_t(j + i) * kPanelCols, r[i]);
    }
    for (; j < d; ++j)
      for (int i = 0; i < 8; ++i) p[int64_t(j) * kPanelCols + i] = i < live ? load1(src, t, int64_t(s0 + i) * stride + j) : 0.f;
  }
  // The second half of a last panel that n leaves empty.
  if (const int tail = n % kPanelCols; tail > 0 && tail <= 8) {
    float* p = dst + int64_t(n / kPanelCols) * kPanelCols * d + 8;
    for (int j = 0; j < d; ++j) _mm256_storeu_ps(p + int64_t(j) * kPanelCols, _mm256_setzero_ps());
  }
}

void gemmNT(int R, int n, int d, const float* a, const float* b, float* c, int ldc) {
  using namespace kernels::panelgemm;
  const int panels = (n + kernels::kPanelCols - 1) / kernels::kPanelCols;
  for (int r = 0; r < R; r += kTileRows)
    for (int q = 0; q < panels; ++q)
      tileAvx2(a + int64_t(r) * d, d, std::min(kTileRows, R - r), b + int64_t(q) * kernels::kPanelCols * d, 0, d,
               c + int64_t(r) * ldc + q * kernels::kPanelCols, ldc, true);
}

// Values in panels of 16 columns (value s, column j at (j / 16)·16·n + s·16 + j % 16) when dv is a
// multiple of 16, else rows as they are.
void packValues(const void* src, ElemType t, int64_t stride, int n, int dv, float* dst) {
  using kernels::kPanelCols;
  if (dv % kPanelCols != 0) return convert(src, t, stride, n, dv, dst);
  for (int s = 0; s < n; ++s)
    for (int j = 0; j < dv; j += 8)
      _mm256_storeu_ps(dst + int64_t(j / kPanelCols) * kPanelCols * n + s * kPanelCols + j % kPanelCols,
                       load8(src, t, int64_t(s) * stride + j));
}

void gemmAccRows(int R, int dv, int n, const float* p, int ldp, const float* v, float* acc);

void gemmAcc(int R, int dv, int n, const float* p, int ldp, const float* v, float* acc) {
  using namespace kernels::panelgemm;
  if (dv % kernels::kPanelCols != 0) return gemmAccRows(R, dv, n, p, ldp, v, acc);
  for (int r = 0; r < R; r += kTileRows)
    for (int q = 0; q < dv / kernels::kPanelCols; ++q)
      tileAvx2(p + int64_t(r) * ldp, ldp, std::min(kTileRows, R - r), v + int64_t(q) * kernels::kPanelCols * n, 0, n,
               acc + int64_t(r) * dv + q * kernels::kPanelCols, dv, false);
}

// Values as plain rows (dv not a multiple of 16).
void gemmAccRows(int R, int dv, int n, const float* p, int ldp, const float* v, float* acc) {
  int r = 0;
  for (; r + 4 <= R; r += 4) {
    int j = 0;
    for (; j + 16 <= dv; j += 16) {
      __m256 c[4][2];
      for (int i = 0; i < 4; ++i) {
        c[i][0] = _mm256_loadu_ps(acc + int64_t(r + i) * dv + j);
        c[i][1] = _mm256_loadu_ps(acc + int64_t(r + i) * dv + j + 8);
      }
      for (int s = 0; s < n; ++s) {
        __m256 v0 = _mm256_loadu_ps(v + int64_t(s) * dv + j), v1 = _mm256_loadu_ps(v + int64_t(s) * dv + j + 8);
        for (int i = 0; i < 4; ++i) {
          __m256 w = _mm256_set1_ps(p[int64_t(r + i) * ldp + s]);
          c[i][0] = _mm256_fmadd_ps(w, v0, c[i][0]);
          c[i][1] = _mm256_fmadd_ps(w, v1, c[i][1]);
        }
      }
      for (int i = 0; i < 4; ++i) {
        _mm256_storeu_ps(acc + int64_t(r + i) * dv + j, c[i][0]);
        _mm256_storeu_ps(acc + int64_t(r + i) * dv + j + 8, c[i][1]);
      }
    }
    for (; j < dv; ++j)
      for (int i = 0; i < 4; ++i) {
        float t = 0;
        for (int s = 0; s < n; ++s) t += p[int64_t(r + i) * ldp + s] * v[int64_t(s) * dv + j];
        acc[int64_t(r + i) * dv + j] += t;
      }
  }
  for (; r < R; ++r)
    for (int s = 0; s < n; ++s) axpy(p[int64_t(r) * ldp + s], v + int64_t(s) * dv, acc + int64_t(r) * dv, dv);
}

const char* elemPtr(const void* base, ElemType t, int64_t i) {
  return static_cast<const char*>(base) + i * (t == ElemType::f32 ? 4 : 2);
}

// R query rows against KS keys at a time: R·KS independent sums, so the FMAs do not wait on one
// another, and one horizontal reduction per score.
template <int R, int KS>
void scoresRows(const float* qs, const void* k, ElemType t, int64_t stride, int n, int d, float* out, int ldo,
                int avail) {
  const int d8 = d & ~7;
  const int64_t rowBytes = int64_t(d) * (t == ElemType::f32 ? 4 : 2);
  const int ahead = aheadRows(rowBytes);
  int s = 0;
  for (; s + KS <= n; s += KS) {
    const void* kr[KS];
    for (int i = 0; i < KS; ++i) kr[i] = elemPtr(k, t, int64_t(s + i) * stride);
    for (int i = 0; i < KS && s + i + ahead < avail; ++i)
      askRowAhead(elemPtr(k, t, int64_t(s + i + ahead) * stride), rowBytes);
    __m256 a[R][KS];
    for (int r = 0; r < R; ++r)
      for (int i = 0; i < KS; ++i) a[r][i] = _mm256_setzero_ps();
    for (int j = 0; j < d8; j += 8) {
      __m256 kv[KS];
      for (int i = 0; i < KS; ++i) kv[i] = load8(kr[i], t, j);
      for (int r = 0; r < R; ++r) {
        const __m256 q = _mm256_loadu_ps(qs + int64_t(r) * d + j);
        for (int i = 0; i < KS; ++i) a[r][i] = _mm256_fmadd_ps(q, kv[i], a[r][i]);
      }
    }
    for (int r = 0; r < R; ++r) {
      float v[KS];
      if constexpr (KS == 4) {
        _mm_storeu_ps(v, hsum4(a[r][0], a[r][1], a[r][2], a[r][3]));
      } else {
        for (int i = 0; i < KS; ++i) v[i] = hsum(a[r][i]);
      }
      for (int i = 0; i < KS; ++i) {
        for (int j = d8; j < d; ++j) v[i] += qs[int64_t(r) * d + j] * load1(kr[i], t, j);
        out[int64_t(r) * ldo + s + i] = v[i];
      }
    }
  }
  if constexpr (KS > 1)
    if (s < n) scoresRows<R, 1>(qs, elemPtr(k, t, int64_t(s) * stride), t, stride, n - s, d, out + s, ldo, avail - s);
}

void scoresDirect(const float* qs, int R, const void* k, ElemType t, int64_t stride, int n, int d, float* out, int ldo,
                  int avail) {
  // Rows past the block are asked for by the first group of query rows only.
  int r = 0;
  for (; r + 4 <= R; r += 4, avail = 0)
    scoresRows<4, 2>(qs + int64_t(r) * d, k, t, stride, n, d, out + int64_t(r) * ldo, ldo, avail);
  switch (R - r) {
  case 3: scoresRows<3, 2>(qs + int64_t(r) * d, k, t, stride, n, d, out + int64_t(r) * ldo, ldo, avail); break;
  case 2: scoresRows<2, 4>(qs + int64_t(r) * d, k, t, stride, n, d, out + int64_t(r) * ldo, ldo, avail); break;
  case 1: scoresRows<1, 4>(qs + int64_t(r) * d, k, t, stride, n, d, out + int64_t(r) * ldo, ldo, avail); break;
  default: break;
  }
}

// R rows of weights times the values' first dv columns (acc rows lda apart), in strips of 8·W
// columns: R·W independent sums per key.
// The first strip asks for the rows ahead (below avail), whole.
template <int R, int W>
void accumRows(const float* p, int ldp, const void* v, ElemType t, int64_t stride, int n, int dv, float* acc, int lda,
               int avail) {
  const int64_t rowBytes = int64_t(dv) * (t == ElemType::f32 ? 4 : 2);
  const int ahead = aheadRows(rowBytes);
  int j = 0;
  for (; j + 8 * W <= dv; j += 8 * W) {
    __m256 a[R][W];
    for (int r = 0; r < R; ++r)
      for (int w = 0; w < W; ++w) a[r][w] = _mm256_loadu_ps(acc + int64_t(r) * lda + j + 8 * w);
    for (int s = 0; s < n; ++s) {
      const void* vr = elemPtr(v, t, int64_t(s) * stride);
      if (j == 0 && s + ahead < avail) askRowAhead(elemPtr(v, t, int64_t(s + ahead) * stride), rowBytes);
      __m256 vv[W];
      for (int w = 0; w < W; ++w) vv[w] = load8(vr, t, j + 8 * w);
      for (int r = 0; r < R; ++r) {
        const __m256 ps = _mm256_set1_ps(p[int64_t(r) * ldp + s]);
        for (int w = 0; w < W; ++w) a[r][w] = _mm256_fmadd_ps(ps, vv[w], a[r][w]);
      }
    }
    for (int r = 0; r < R; ++r)
      for (int w = 0; w < W; ++w) _mm256_storeu_ps(acc + int64_t(r) * lda + j + 8 * w, a[r][w]);
  }
  if constexpr (W > 1) {
    if (j < dv) accumRows<R, 1>(p, ldp, elemPtr(v, t, j), t, stride, n, dv - j, acc + j, lda, j == 0 ? avail : 0);
  } else {
    for (; j < dv; ++j)
      for (int s = 0; s < n; ++s) {
        const float x = load1(elemPtr(v, t, int64_t(s) * stride), t, j);
        for (int r = 0; r < R; ++r) acc[int64_t(r) * lda + j] += p[int64_t(r) * ldp + s] * x;
      }
  }
}

void accumDirect(const float* p, int ldp, int R, const void* v, ElemType t, int64_t stride, int n, int dv, float* acc,
                 int avail) {
  int r = 0;
  for (; r + 4 <= R; r += 4, avail = 0)
    accumRows<4, 2>(p + int64_t(r) * ldp, ldp, v, t, stride, n, dv, acc + int64_t(r) * dv, dv, avail);
  switch (R - r) {
  case 3: accumRows<3, 2>(p + int64_t(r) * ldp, ldp, v, t, stride, n, dv, acc + int64_t(r) * dv, dv, avail); break;
  case 2: accumRows<2, 4>(p + int64_t(r) * ldp, ldp, v, t, stride, n, dv, acc + int64_t(r) * dv, dv, avail); break;
  case 1: accumRows<1, 4>(p + int64_t(r) * ldp, ldp, v, t, stride, n, dv, acc + int64_t(r) * dv, dv, avail); break;
  default: break;
  }
}

inline __m256 codes8(const uint8_t* c) {
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(c))));
}

// Asks for code row s + ahead (and, every eighth row, the line of its scales and biases).
inline void askCodeRowAhead(const CodeRows& k, int s, int ahead, int d) {
  askRowAhead(k.codes + int64_t(s + ahead) * k.stride, d);
  if (s % 8 == 0) {
    askRowAhead(elemPtr(k.scales, k.type, int64_t(s + ahead) * k.groupStride), 64);
    askRowAhead(elemPtr(k.biases, k.type, int64_t(s + ahead) * k.groupStride), 64);
  }
}

// Rows of 8-bit codes widened to floats: a group's scale and bias are read once, its codes eight
// at a time (groups of a multiple of 8 elements; others element by element).
void widenCodes(const CodeRows& k, int n, int d, float* dst, int avail) {
  const int ahead = aheadRows(d);
  const int groups = d / k.group;
  for (int r = 0; r < n; ++r) {
    const uint8_t* c = k.codes + int64_t(r) * k.stride;
    if (r + ahead < avail) askCodeRowAhead(k, r, ahead, d);
    const int64_t g0 = int64_t(r) * k.groupStride;
    float* o = dst + int64_t(r) * d;
    if (k.group % 8 != 0) {
      for (int j = 0; j < d; ++j)
        o[j] = load1(k.scales, k.type, g0 + j / k.group) * float(c[j]) + load1(k.biases, k.type, g0 + j / k.group);
      continue;
    }
    for (int g = 0; g < groups; ++g) {
      const __m256 sv = _mm256_set1_ps(load1(k.scales, k.type, g0 + g)), bv = _mm256_set1_ps(load1(k.biases, k.type, g0 + g));
      for (int j = g * k.group; j < (g + 1) * k.group; j += 8) _mm256_storeu_ps(o + j, _mm256_fmadd_ps(sv, codes8(c + j), bv));
    }
  }
}

// R query rows against KS code rows at a time. A group's products with the codes are summed in
// vectors, folded in with the group's scale; its bias adds bias · (the query's sum over the group).
template <int R, int KS>
void scoresCodeRows(const float* qs, const CodeRows& k, int n, int d, float* out, int ldo, int avail, const float* qsum) {
  const int groups = d / k.group, ahead = aheadRows(d);
  int s = 0;
  for (; s + KS <= n; s += KS) {
    for (int i = 0; i < KS && s + i + ahead < avail; ++i) askCodeRowAhead(k, s + i, ahead, d);
    __m256 tot[R][KS];
    float bias[R][KS];
    for (int r = 0; r < R; ++r)
      for (int i = 0; i < KS; ++i) tot[r][i] = _mm256_setzero_ps(), bias[r][i] = 0.f;
    for (int g = 0; g < groups; ++g) {
      __m256 acc[R][KS];
      for (int r = 0; r < R; ++r)
        for (int i = 0; i < KS; ++i) acc[r][i] = _mm256_setzero_ps();
      for (int j = g * k.group; j < (g + 1) * k.group; j += 8) {
        __m256 x[KS];
        for (int i = 0; i < KS; ++i) x[i] = codes8(k.codes + int64_t(s + i) * k.stride + j);
        for (int r = 0; r < R; ++r) {
          const __m256 q = _mm256_loadu_ps(qs + int64_t(r) * d + j);
          for (int i = 0; i < KS; ++i) acc[r][i] = _mm256_fmadd_ps(q, x[i], acc[r][i]);
        }
      }
      for (int i = 0; i < KS; ++i) {
        const int64_t at = int64_t(s + i) * k.groupStride + g;
        const float sc = load1(k.scales, k.type, at), bi = load1(k.biases, k.type, at);
        const __m256 sv = _mm256_set1_ps(sc);
        for (int r = 0; r < R; ++r) {
          tot[r][i] = _mm256_fmadd_ps(sv, acc[r][i], tot[r][i]);
          bias[r][i] += bi * qsum[r * groups + g];
        }
      }
    }
    for (int r = 0; r < R; ++r)
      for (int i = 0; i < KS; ++i) out[int64_t(r) * ldo + s + i] = hsum(tot[r][i]) + bias[r][i];
  }
  if constexpr (KS > 1)
    if (s < n) scoresCodeRows<R, 1>(qs, k.from(s), n - s, d, out + s, ldo, avail - s, qsum);
}

void widenedScores(const float* qs, int R, const CodeRows& k, int n, int d, float* out, int ldo, int avail) {
  thread_local std::vector<float> rows;
  rows.resize(size_t(n) * size_t(d));
  widenCodes(k, n, d, rows.data(), avail);
  scoresDirect(qs, R, rows.data(), ElemType::f32, d, n, d, out, ldo, n);
}

void scoresCodes(const float* qs, int R, const CodeRows& k, int n, int d, float* out, int ldo, int avail) {
  if (k.group % 8 != 0 || d % k.group != 0) return widenedScores(qs, R, k, n, d, out, ldo, avail);
  const int groups = d / k.group;
  float qsum[4 * 64];
  if (groups > 64) return widenedScores(qs, R, k, n, d, out, ldo, avail);
  int r = 0;
  for (; r < R; r += 4, avail = 0) {
    const int rows = std::min(4, R - r);
    const float* q = qs + int64_t(r) * d;
    for (int i = 0; i < rows; ++i)
      for (int g = 0; g < groups; ++g) {
        float t = 0;
        for (int j = g * k.group; j < (g + 1) * k.group; ++j) t += q[int64_t(i) * d + j];
        qsum[i * groups + g] = t;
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

// R rows of weights times code rows, in strips of 8·W columns inside one group: a row's weight
// times the group's scale multiplies its codes; the weights times the biases are summed per group
// and added once.
template <int R, int W>
void accumCodeRows(const float* p, int ldp, const CodeRows& v, int n, int dv, float* acc, int lda, int avail) {
  const int ahead = aheadRows(dv), groups = dv / v.group;
  for (int j = 0; j < dv; j += 8 * W) {
    const int g = j / v.group;
    __m256 a[R][W];
    for (int r = 0; r < R; ++r)
      for (int w = 0; w < W; ++w) a[r][w] = _mm256_loadu_ps(acc + int64_t(r) * lda + j + 8 * w);
    for (int s = 0; s < n; ++s) {
      if (j == 0 && s + ahead < avail) askCodeRowAhead(v, s, ahead, dv);
      const uint8_t* c = v.codes + int64_t(s) * v.stride + j;
      const float sc = load1(v.scales, v.type, int64_t(s) * v.groupStride + g);
      __m256 x[W];
      for (int w = 0; w < W; ++w) x[w] = codes8(c + 8 * w);
      for (int r = 0; r < R; ++r) {
        const __m256 ps = _mm256_set1_ps(p[int64_t(r) * ldp + s] * sc);
        for (int w = 0; w < W; ++w) a[r][w] = _mm256_fmadd_ps(ps, x[w], a[r][w]);
      }
    }
    for (int r = 0; r < R; ++r)
      for (int w = 0; w < W; ++w) _mm256_storeu_ps(acc + int64_t(r) * lda + j + 8 * w, a[r][w]);
  }
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < groups; ++g) {
      float t = 0;
      for (int s = 0; s < n; ++s) t += p[int64_t(r) * ldp + s] * load1(v.biases, v.type, int64_t(s) * v.groupStride + g);
      const __m256 tv = _mm256_set1_ps(t);
      float* o = acc + int64_t(r) * lda + int64_t(g) * v.group;
      for (int j = 0; j < v.group; j += 8) _mm256_storeu_ps(o + j, _mm256_add_ps(_mm256_loadu_ps(o + j), tv));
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
  if (v.group % 8 != 0 || dv % v.group != 0) {
    thread_local std::vector<float> rows;
    rows.resize(size_t(n) * size_t(dv));
    widenCodes(v, n, dv, rows.data(), avail);
    return accumDirect(p, ldp, R, rows.data(), ElemType::f32, dv, n, dv, acc, n);
  }
  if (v.group % 32 == 0) return accumCodesW<4>(p, ldp, R, v, n, dv, acc, avail);
  if (v.group % 16 == 0) return accumCodesW<2>(p, ldp, R, v, n, dv, acc, avail);
  accumCodesW<1>(p, ldp, R, v, n, dv, acc, avail);
}

// ---- 16-bit integer products over 8-bit codes ----------------------------------------------------
// The same scheme as the VNNI kernels, with vpmaddwd and an add where those have vpdpwssd: a
// step over 8-bit codes spends its time turning codes into floats (three instructions for eight
// codes here), while widening them to 16 bits takes one for sixteen. Each query row is scaled to
// ±32767 by its largest magnitude and each block's weights times the values' scales likewise, so
// the products keep 15 bits of each operand: for 16-bit results only.

// x[0, n) (n a multiple of 16) as 16-bit integers q with x ≈ step·q, |q| ≤ 32767, rounded to
// nearest; returns step (0 for a row of zeros), or a negative value when x holds an infinity,
// which the integers cannot carry. The maximum may pass over a NaN (vmaxps returns its second
// operand then); a query's NaN reaches its scores through the sums that take the biases.
float toInt16(const float* x, int n, int16_t* q) {
  const __m256 sign = _mm256_set1_ps(-0.f);
  __m256 m = _mm256_setzero_ps();
  for (int j = 0; j < n; j += 8) m = _mm256_max_ps(m, _mm256_andnot_ps(sign, _mm256_loadu_ps(x + j)));
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  const float top = _mm_cvtss_f32(_mm_max_ss(h, _mm_shuffle_ps(h, h, 1)));
  if (!(top <= 3.4e38f)) return -1.f;
  if (top == 0.f) {
    std::fill(q, q + n, int16_t(0));
    return 0.f;
  }
  const __m256 f = _mm256_set1_ps(32767.f / top);
  for (int j = 0; j < n; j += 16) {
    const __m256i a = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + j), f));
    const __m256i b = _mm256_cvtps_epi32(_mm256_mul_ps(_mm256_loadu_ps(x + j + 8), f));
    // packs works within 128-bit lanes: a0-3 b0-3 | a4-7 b4-7, put back in order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + j), _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8));
  }
  return top / 32767.f;
}

// The scales (or biases) of m ≤ 64 code rows by group: dst[g·64 + s] (zeros past m).
void gatherGroups(const void* src, ElemType t, int64_t stride, int m, int groups, float* dst) {
  for (int g = 0; g < groups; ++g) {
    for (int s = 0; s < m; ++s) dst[g * 64 + s] = load1(src, t, int64_t(s) * stride + g);
    std::fill(dst + g * 64 + m, dst + g * 64 + 64, 0.f);
  }
}

// R query rows (16-bit, qi) against KS code rows at a time: a group's products summed in 32-bit
// lanes, made floats once and folded in with its scale (sc, by group as gatherGroups gives them).
// step[r] turns row r's sums back into the query's units; the biases are added after.
template <int R, int KS>
void scoresIntRows(const int16_t* qi, const float* step, const float* sc, const CodeRows& k, int n, int d, float* out,
                   int ldo, int avail) {
  const int groups = d / k.group, ahead = aheadRows(d);
  int s = 0;
  for (; s + KS <= n; s += KS) {
    for (int i = 0; i < KS && s + i + ahead < avail; ++i) askCodeRowAhead(k, s + i, ahead, d);
    __m256 tot[R][KS];
    for (int r = 0; r < R; ++r)
      for (int i = 0; i < KS; ++i) tot[r][i] = _mm256_setzero_ps();
    for (int g = 0; g < groups; ++g) {
      __m256i acc[R][KS];
      for (int r = 0; r < R; ++r)
        for (int i = 0; i < KS; ++i) acc[r][i] = _mm256_setzero_si256();
      for (int j = g * k.group; j < (g + 1) * k.group; j += 16) {
        __m256i x[KS];
        for (int i = 0; i < KS; ++i)
          x[i] = _mm256_cvtepu8_epi16(
              _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.codes + int64_t(s + i) * k.stride + j)));
        for (int r = 0; r < R; ++r) {
          const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qi + int64_t(r) * d + j));
          for (int i = 0; i < KS; ++i) acc[r][i] = _mm256_add_epi32(acc[r][i], _mm256_madd_epi16(x[i], q));
        }
      }
      for (int i = 0; i < KS; ++i) {
        const __m256 sv = _mm256_set1_ps(sc[g * 64 + s + i]);
        for (int r = 0; r < R; ++r) tot[r][i] = _mm256_fmadd_ps(sv, _mm256_cvtepi32_ps(acc[r][i]), tot[r][i]);
      }
    }
    for (int r = 0; r < R; ++r)
      for (int i = 0; i < KS; ++i) out[int64_t(r) * ldo + s + i] = step[r] * hsum(tot[r][i]);
  }
  if constexpr (KS > 1)
    if (s < n) scoresIntRows<R, 1>(qi, step, sc + s, k.from(s), n - s, d, out + s, ldo, avail - s);
}

void scoresCodesInt(const float* qs, int R, const CodeRows& k, int n, int d, float* out, int ldo, int avail) {
  if (!intCodeShape(k, d) || k.type == ElemType::u8) return scoresCodes(qs, R, k, n, d, out, ldo, avail);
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
    if (step[i] < 0) return scoresCodes(qs, R, k, n, d, out, ldo, avail);
    for (int g = 0; g < groups; ++g) {
      __m256 t = _mm256_setzero_ps();
      for (int j = g * k.group; j < (g + 1) * k.group; j += 8) t = _mm256_add_ps(t, _mm256_loadu_ps(q + j));
      qsum[size_t(i) * groups + g] = hsum(t);
    }
  }
  for (int s0 = 0; s0 < n; s0 += 64) {
    const int m = std::min(64, n - s0);
    const CodeRows rows = k.from(s0);
    alignas(32) float sc[16 * 64], bi[16 * 64];
    gatherGroups(rows.scales, rows.type, rows.groupStride, m, groups, sc);
    gatherGroups(rows.biases, rows.type, rows.groupStride, m, groups, bi);
    for (int r = 0; r < R; r += 4) {
      const int count = std::min(4, R - r);
      const int16_t* q = qi.data() + int64_t(r) * d;
      const float* st = step.data() + r;
      float* o = out + int64_t(r) * ldo + s0;
      const int av = r == 0 ? avail - s0 : 0;
      switch (count) {
      case 4: scoresIntRows<4, 1>(q, st, sc, rows, m, d, o, ldo, av); break;
      case 3: scoresIntRows<3, 1>(q, st, sc, rows, m, d, o, ldo, av); break;
      case 2: scoresIntRows<2, 2>(q, st, sc, rows, m, d, o, ldo, av); break;
      default: scoresIntRows<1, 4>(q, st, sc, rows, m, d, o, ldo, av); break;
      }
      // Each row's biases times the query's sums over their groups.
      for (int i = 0; i < count; ++i) {
        float* os = o + int64_t(i) * ldo;
        const float* qg = qsum.data() + size_t(r + i) * groups;
        int s = 0;
        for (; s + 8 <= m; s += 8) {
          __m256 t = _mm256_loadu_ps(os + s);
          for (int g = 0; g < groups; ++g) t = _mm256_fmadd_ps(_mm256_load_ps(bi + g * 64 + s), _mm256_set1_ps(qg[g]), t);
          _mm256_storeu_ps(os + s, t);
        }
        for (; s < m; ++s) {
          float t = os[s];
          for (int g = 0; g < groups; ++g) t = std::fma(bi[g * 64 + s], qg[g], t);
          os[s] = t;
        }
      }
    }
  }
}

// The block's rows in pairs, R weight rows against the columns [j, j + 16·W) of one group: codes
// of rows s and s + 1 widened to 16 bits and interleaved, so that each 32-bit lane of a vpmaddwd
// adds w[s]·code[s][col] + w[s + 1]·code[s + 1][col], with the pair of 16-bit weights broadcast.
// Unpacking works within 128-bit lanes: `lo` holds columns 0–3 and 8–11 of the sixteen, `hi`
// 4–7 and 12–15; the sums are put back in column order as they are added to acc.
template <int R, int W>
void accumIntStrip(const int32_t* pairs, int pairStride, const float* wstep, const CodeRows& v, int n, int dv, int j,
                   float* acc, int ahead, int avail) {
  __m256i lo[R][W], hi[R][W];
  for (int r = 0; r < R; ++r)
    for (int w = 0; w < W; ++w) lo[r][w] = _mm256_setzero_si256(), hi[r][w] = _mm256_setzero_si256();
  for (int s = 0; s < n; s += 2) {
    const uint8_t* c0 = v.codes + int64_t(s) * v.stride + j;
    // An odd last row pairs with itself, at weight 0.
    const uint8_t* c1 = s + 1 < n ? c0 + v.stride : c0;
    if (j == 0 && ahead > 0) {
      if (s + ahead < avail) askCodeRowAhead(v, s, ahead, dv);
      if (s + 1 + ahead < avail) askCodeRowAhead(v, s + 1, ahead, dv);
    }
    __m256i x0[W], x1[W];
    for (int w = 0; w < W; ++w) {
      const __m256i a = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c0 + 16 * w)));
      const __m256i b = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c1 + 16 * w)));
      x0[w] = _mm256_unpacklo_epi16(a, b);
      x1[w] = _mm256_unpackhi_epi16(a, b);
    }
    for (int r = 0; r < R; ++r) {
      const __m256i wp = _mm256_set1_epi32(pairs[r * pairStride + s / 2]);
      for (int w = 0; w < W; ++w) {
        lo[r][w] = _mm256_add_epi32(lo[r][w], _mm256_madd_epi16(x0[w], wp));
        hi[r][w] = _mm256_add_epi32(hi[r][w], _mm256_madd_epi16(x1[w], wp));
      }
    }
  }
  for (int r = 0; r < R; ++r) {
    const __m256 st = _mm256_set1_ps(wstep[r]);
    for (int w = 0; w < W; ++w) {
      const __m256 l = _mm256_cvtepi32_ps(lo[r][w]), h = _mm256_cvtepi32_ps(hi[r][w]);
      float* o = acc + int64_t(r) * dv + j + 16 * w;
      _mm256_storeu_ps(o, _mm256_fmadd_ps(st, _mm256_permute2f128_ps(l, h, 0x20), _mm256_loadu_ps(o)));
      _mm256_storeu_ps(o + 8, _mm256_fmadd_ps(st, _mm256_permute2f128_ps(l, h, 0x31), _mm256_loadu_ps(o + 8)));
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
  alignas(32) int16_t wq[4 * 16 * 64];
  float wstep[4 * 16];
  alignas(32) float w[64];
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < groups; ++g) {
      for (int s = 0; s < 64; ++s) w[s] = s < n ? p[int64_t(r) * ldp + s] * sc[g * 64 + s] : 0.f;
      const float st = toInt16(w, (n + 15) & ~15, wq + (r * groups + g) * 64);
      if (st < 0) return false;
      wstep[r * groups + g] = st;
    }
  const int ahead = aheadRows(dv);
  // Strips of 32 columns for one or two rows, else 16; every strip lies in one group.
  constexpr int W = R <= 2 ? 2 : 1;
  for (int j = 0; j < dv; j += 16 * W) {
    const int g = j / v.group;
    int32_t pairs[4 * 32];
    float st[4];
    for (int r = 0; r < R; ++r) {
      std::memcpy(pairs + r * 32, wq + (r * groups + g) * 64, size_t((n + 1) / 2) * sizeof(int32_t));
      st[r] = wstep[r * groups + g];
    }
    accumIntStrip<R, W>(pairs, 32, st, v, n, dv, j, acc, j == 0 ? ahead : 0, avail);
  }
  // The biases: Σ p·bias per row and group, added to the group's columns.
  for (int r = 0; r < R; ++r)
    for (int g = 0; g < groups; ++g) {
      float t = 0.f;
      for (int s = 0; s < n; ++s) t += p[int64_t(r) * ldp + s] * bi[g * 64 + s];
      const __m256 tv = _mm256_set1_ps(t);
      float* o = acc + int64_t(r) * dv + int64_t(g) * v.group;
      for (int c = 0; c < v.group; c += 8) _mm256_storeu_ps(o + c, _mm256_add_ps(_mm256_loadu_ps(o + c), tv));
    }
  return true;
}

void accumCodesInt(const float* p, int ldp, int R, const CodeRows& v, int n, int dv, float* acc, int avail) {
  if (!intCodeShape(v, dv) || v.type == ElemType::u8) return accumCodes(p, ldp, R, v, n, dv, acc, avail);
  const int groups = dv / v.group;
  for (int s0 = 0; s0 < n; s0 += 64) {
    const int m = std::min(64, n - s0);
    const CodeRows rows = v.from(s0);
    // The block's scales and biases, by group.
    alignas(32) float sc[16 * 64], bi[16 * 64];
    gatherGroups(rows.scales, rows.type, rows.groupStride, m, groups, sc);
    gatherGroups(rows.biases, rows.type, rows.groupStride, m, groups, bi);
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
      if (!done) accumCodes(pr, ldp, k, rows, m, dv, ar, av);
    }
  }
}

} // namespace

const BlockOps& avx2Ops() {
  static const BlockOps ops{convert, expSum, scale,   dot,     axpy,        scoresDirect,
                            packKeys, packValues, gemmNT, gemmAcc, accumDirect, widenCodes,
                            scoresCodes, accumCodes, scoresCodesInt, accumCodesInt};
  return ops;
}

} // namespace tensor::fk
