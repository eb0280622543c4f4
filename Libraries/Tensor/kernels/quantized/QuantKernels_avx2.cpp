// AVX2 quantized products: codes are unpacked in registers (8 at a time), multiplied with the
// input by FMA, and the group scale (and bias, through the group sums of the input) applied once
// per group.
#include "Tensor/kernels/quantized/QuantKernelsIsa.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

namespace tensor::qk {
namespace {

inline float hsum(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Eight codes starting at byte p (code 0 in the lowest bits), as integers.
template <int BITS>
inline __m256i codes8(const uint8_t* p) {
  if constexpr (BITS == 8) {
    return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
  } else if constexpr (BITS == 4) {
    uint32_t word;
    std::memcpy(&word, p, 4);
    const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
    return _mm256_and_si256(_mm256_srlv_epi32(_mm256_set1_epi32(int(word)), shifts), _mm256_set1_epi32(15));
  } else {
    uint64_t u = 0;
    std::memcpy(&u, p, BITS);
    uint32_t lo = uint32_t(u), hi = uint32_t(u >> (4 * BITS));
    const __m256i shifts = _mm256_setr_epi32(0, BITS, 2 * BITS, 3 * BITS, 0, BITS, 2 * BITS, 3 * BITS);
    __m256i v = _mm256_setr_epi32(int(lo), int(lo), int(lo), int(lo), int(hi), int(hi), int(hi), int(hi));
    return _mm256_and_si256(_mm256_srlv_epi32(v, shifts), _mm256_set1_epi32((1 << BITS) - 1));
  }
}

template <int BITS, Mode MODE>
inline __m256 values8(const uint8_t* p) {
  __m256i c = codes8<BITS>(p);
  if constexpr (MODE == Mode::affine) {
    return _mm256_cvtepi32_ps(c);
  } else if constexpr (MODE == Mode::mxfp8) {
    __m256i mag = _mm256_slli_epi32(_mm256_and_si256(c, _mm256_set1_epi32(0x7f)), 20);
    __m256 v = _mm256_mul_ps(_mm256_castsi256_ps(mag), _mm256_set1_ps(0x1p120f));
    __m256i sign = _mm256_slli_epi32(_mm256_and_si256(c, _mm256_set1_epi32(0x80)), 24);
    return _mm256_or_ps(v, _mm256_castsi256_ps(sign));
  } else {
    const __m256 mag = _mm256_setr_ps(0.f, 0.5f, 1.f, 1.5f, 2.f, 3.f, 4.f, 6.f);
    __m256 v = _mm256_permutevar8x32_ps(mag, c);
    __m256i sign = _mm256_slli_epi32(_mm256_and_si256(c, _mm256_set1_epi32(8)), 28);
    return _mm256_xor_ps(v, _mm256_castsi256_ps(sign));
  }
}

// A row's group scales (or biases) as floats, without calls (which would spill the vector
// registers of the caller's loop).
template <Mode MODE>
inline void loadScales(const void* p, ScaleType t, int64_t first, int64_t n, float* out) {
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
  const int steps = gs / (8 * U);
  const int64_t groupBytes = int64_t(gs) * BITS / 8;
  for (int64_t r = r0; r < r1; ++r) {
    const uint8_t* row = q.rowCodes(r);
    loadScales<MODE>(q.scales, q.scaleType, r * groups, groups, sc);
    if constexpr (MODE == Mode::affine) loadScales<MODE>(q.biases, q.scaleType, r * groups, groups, bi);
    __m256 tot[MB];
    float btot[MB];
    for (int j = 0; j < MB; ++j) tot[j] = _mm256_setzero_ps(), btot[j] = 0;
    for (int64_t g = 0; g < groups; ++g) {
      const uint8_t* gp = row + g * groupBytes;
      __m256 a[MB][U];
      for (int j = 0; j < MB; ++j)
        for (int u = 0; u < U; ++u) a[j][u] = _mm256_setzero_ps();
      for (int st = 0; st < steps; ++st) {
        for (int u = 0; u < U; ++u) {
          const int c = st * U + u;
          __m256 w = values8<BITS, MODE>(gp + c * BITS);
          for (int j = 0; j < MB; ++j)
            a[j][u] = _mm256_fmadd_ps(w, _mm256_loadu_ps(xs[j] + g * gs + c * 8), a[j][u]);
        }
      }
      __m256 s = _mm256_set1_ps(sc[g]);
      for (int j = 0; j < MB; ++j) {
        __m256 sum = a[j][0];
        for (int u = 1; u < U; ++u) sum = _mm256_add_ps(sum, a[j][u]);
        tot[j] = _mm256_fmadd_ps(s, sum, tot[j]);
      }
      if constexpr (MODE == Mode::affine)
        for (int j = 0; j < MB; ++j) btot[j] += bi[g] * sums[j * groups + g];
    }
    for (int j = 0; j < MB; ++j) ys[j][r] = (hsum(tot[j]) + btot[j]) * q.outScale;
  }
}

template <int BITS, Mode MODE, int MB>
void rowsTU(const float* const* xs, const float* sums, int64_t groups, const QMatrix& q, float* const* ys,
            int64_t r0, int64_t r1, float* sc, float* bi) {
  if (q.groupSize % 32 == 0) rowsT<BITS, MODE, MB, 4>(xs, sums, groups, q, ys, r0, r1, sc, bi);
  else rowsT<BITS, MODE, MB, 2>(xs, sums, groups, q, ys, r0, r1, sc, bi);
}

template <int BITS, Mode MODE>
void qmmTTyped(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy,
               int64_t r0, int64_t r1) {
  const int64_t groups = q.groups();
  std::vector<float> sums;
  if (MODE == Mode::affine) {
    sums.resize(size_t(m * groups));
    groupSums(x, ldx, m, q.cols, q.groupSize, sums.data());
  }
  std::vector<float> sc(static_cast<size_t>(groups)), bi(static_cast<size_t>(groups));
  // Bands of rows small enough that a band's codes stay in cache while the input rows are
  // taken four at a time.
  const int64_t band = m <= 4 ? (r1 - r0) : std::max<int64_t>(1, 32768 / std::max<int64_t>(q.rowBytes(), 1));
  for (int64_t b0 = r0; b0 < r1; b0 += band) {
    int64_t b1 = std::min(r1, b0 + band);
    for (int64_t j0 = 0; j0 < m; j0 += 4) {
      int mb = int(std::min<int64_t>(4, m - j0));
      const float* xs[4];
      float* ys[4];
      for (int j = 0; j < mb; ++j) xs[j] = x + (j0 + j) * ldx, ys[j] = y + (j0 + j) * ldy;
      const float* sp = MODE == Mode::affine ? sums.data() + j0 * groups : nullptr;
      switch (mb) {
      case 1: rowsTU<BITS, MODE, 1>(xs, sp, groups, q, ys, b0, b1, sc.data(), bi.data()); break;
      case 2: rowsTU<BITS, MODE, 2>(xs, sp, groups, q, ys, b0, b1, sc.data(), bi.data()); break;
      case 3: rowsTU<BITS, MODE, 3>(xs, sp, groups, q, ys, b0, b1, sc.data(), bi.data()); break;
      default: rowsTU<BITS, MODE, 4>(xs, sp, groups, q, ys, b0, b1, sc.data(), bi.data()); break;
      }
    }
  }
}

template <int BITS, Mode MODE>
void qmmNTyped(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy,
               int64_t c0, int64_t c1) {
  const int64_t groups = q.groups();
  const int gs = q.groupSize;
  const int chunks = gs / 8;
  const int64_t groupBytes = int64_t(gs) * BITS / 8;
  const int64_t g0 = c0 / gs, g1 = c1 / gs;
  for (int64_t j = 0; j < m; ++j) std::fill(y + j * ldy + c0, y + j * ldy + c1, 0.f);
  std::vector<float> bacc(MODE == Mode::affine ? size_t(m * (g1 - g0)) : 0, 0.f);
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
        __m256 w = values8<BITS, MODE>(gp + c * BITS);
        for (int64_t j = 0; j < m; ++j) {
          float* yp = y + j * ldy + g * gs + c * 8;
          _mm256_storeu_ps(yp, _mm256_fmadd_ps(w, _mm256_set1_ps(x[j * ldx + k] * s), _mm256_loadu_ps(yp)));
        }
      }
    }
  }
  for (int64_t j = 0; j < m; ++j)
    for (int64_t g = g0; g < g1; ++g) {
      float b = MODE == Mode::affine ? bacc[j * (g1 - g0) + (g - g0)] : 0.f;
      float* yp = y + j * ldy + g * gs;
      for (int i = 0; i < gs; ++i) yp[i] = (yp[i] + b) * q.outScale;
    }
}

using TFn = void (*)(const float*, int64_t, int64_t, const QMatrix&, float*, int64_t, int64_t, int64_t);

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

template <int B, Mode M> struct PickT { static constexpr TFn fn = qmmTTyped<B, M>; };
template <int B, Mode M> struct PickN { static constexpr TFn fn = qmmNTyped<B, M>; };

} // namespace

void qmmTRangeAvx2(const float* x, int64_t ldx, int64_t m, const QMatrix& q, float* y, int64_t ldy,
                   int64_t r0, int64_t r1) {
  if (q.groupSize % 8 != 0) return qmmTRangePortable(x, ldx, m, q, y, ldy, r0, r1);
  TFn f = select<PickT>(q);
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

} // namespace tensor::qk
