// AVX2 inner loops of the attention kernels: half-precision keys and values against float
// queries and accumulators.
#include "Compute/Kernels/KernelSupport.h"

#include <immintrin.h>

#include <algorithm>

#include "Tensor/kernels/Avx2Math.h"

namespace skerrow::kern {

// Sixteen elements a step go into two accumulators of eight lanes, so that one fused add need not
// wait on the last. With n = 27 the first loop takes 16 elements, the second 8 and the scalar loop
// the last 3. The adds run in a different order from a single running sum, so the low bits may
// differ from one. An n of 0 gives 0.
float dotHalfAvx2(const float* q, const uint16_t* k, int64_t n) {
  __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256 k0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + i)));
    __m256 k1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + i + 8)));
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), k0, a0);
    a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), k1, a1);
  }
  // Fewer than 16 elements remain here, so this runs at most once and can reuse a0 alone.
  for (; i + 8 <= n; i += 8) {
    __m256 k0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k + i)));
    a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), k0, a0);
  }
  // The reduction halves the width each time: eight lanes to four, to two, to one.
  __m256 s = _mm256_add_ps(a0, a1);
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_movehdup_ps(h));
  float r = _mm_cvtss_f32(h);
  for (; i < n; ++i) r += q[i] * h2f(k[i]);
  return r;
}

namespace {
// Computes g / (1 + exp(−g)) · u in float and rounds once, at the end, to nearest even. The
// rounding mode is spelled out so that the result does not hang on the thread's current mode.
inline __m128i siluProduct8(__m256 g, __m256 u) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 s = _mm256_div_ps(g, _mm256_add_ps(one, tensor::kernels::avx2::exp256(_mm256_sub_ps(_mm256_setzero_ps(), g))));
  return _mm256_cvtps_ph(_mm256_mul_ps(s, u), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}
// The two overloads let one template body serve floats and halves; widening a half to a float is
// exact, so the choice of type adds no rounding.
inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
inline __m256 load8(const uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

// The last n % 8 go through the same vector steps, padded.
template <typename T> void siluProductVectors(const T* g, const T* u, int64_t n, uint16_t* out) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), siluProduct8(load8(g + i), load8(u + i)));
  // The tail is copied out so that nothing past n is read or written. With n = 11, elements 8 to
  // 10 fill the first three lanes, five zeros pad the rest, and only r[0] to r[2] reach out. The
  // arrays keep type T, so the same load8 widens them.
  if (i < n) {
    T gt[8] = {}, ut[8] = {};
    uint16_t r[8];
    for (int64_t k = i; k < n; ++k) gt[k - i] = g[k], ut[k - i] = u[k];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r), siluProduct8(load8(gt), load8(ut)));
    for (int64_t k = i; k < n; ++k) out[k] = r[k - i];
  }
}

// Eight keys' dot products with q as one vector: eight accumulators reduced by a tree of
// horizontal adds (no per-key horizontal sum).
template <typename T> inline __m256 dots8(const float* q, const T* k, uint64_t stride, uint32_t dim) {
  // Accumulator a[j] belongs to key j. The loop has no tail, so dim must be a multiple of 8.
  __m256 a[8];
  for (int j = 0; j < 8; ++j) a[j] = _mm256_setzero_ps();
  for (uint32_t i = 0; i < dim; i += 8) {
    const __m256 qv = _mm256_loadu_ps(q + i);
    for (int j = 0; j < 8; ++j) a[j] = _mm256_fmadd_ps(qv, load8(k + uint64_t(j) * stride + i), a[j]);
  }
  // A horizontal add works within each 128-bit half, so after two rounds s0123 holds keys 0-3
  // summed over lanes 0-3 in its low half and over lanes 4-7 in its high half. Key 2, for one, is
  // still split between elements 2 and 6 until the final add joins the halves.
  const __m256 s01 = _mm256_hadd_ps(a[0], a[1]), s23 = _mm256_hadd_ps(a[2], a[3]), s45 = _mm256_hadd_ps(a[4], a[5]),
               s67 = _mm256_hadd_ps(a[6], a[7]);
  const __m256 s0123 = _mm256_hadd_ps(s01, s23), s4567 = _mm256_hadd_ps(s45, s67);
  // Lanes: low halves hold keys 0-3 and 4-7's first halves, high halves their second halves.
  return _mm256_add_ps(_mm256_permute2f128_ps(s0123, s4567, 0x20), _mm256_permute2f128_ps(s0123, s4567, 0x31));
}

// The scalar counterpart of load8, for the keys left over after the groups of eight.
inline float widen(uint16_t h) { return h2f(h); }
inline float widen(float f) { return f; }

// Keys and values as halves or as their exact float widening: the same products either way.
template <typename T>
void attendAvx2(const float* q, const T* k, const T* v, uint64_t stride, uint64_t n, uint32_t dim, float scale,
                float* scores, float* out) {
  const __m256 sv = _mm256_set1_ps(scale);
  // Starting from minus infinity lets the first score win; with fewer than 8 keys it stays so, and
  // the scalar loop below finds the maximum by itself.
  __m256 mx = _mm256_set1_ps(-__builtin_inff());
  uint64_t p = 0;
  for (; p + 8 <= n; p += 8) {
    const __m256 s = _mm256_mul_ps(sv, dots8(q, k + p * stride, stride, dim));
    _mm256_storeu_ps(scores + p, s);
    mx = _mm256_max_ps(mx, s);
  }
  float m = tensor::kernels::avx2::hmax(mx);
  // The last n % 8 keys are summed one element at a time. The split depends on n alone, so half
  // and float input send the same keys down the same path.
  for (; p < n; ++p) {
    float d = 0;
    for (uint32_t i = 0; i < dim; ++i) d += q[i] * widen(k[p * stride + i]);
    scores[p] = scale * d;
    m = std::max(m, scores[p]);
  }
  // Subtracting the maximum makes the largest exponent 0. Scores of 100 and 98 become weights of
  // about 1 and 0.135, where exp(100) would overflow a float. From here on, scores holds weights
  // instead of scores.
  const __m256 mv = _mm256_set1_ps(m);
  __m256 den = _mm256_setzero_ps();
  for (p = 0; p + 8 <= n; p += 8) {
    const __m256 w = tensor::kernels::avx2::exp256(_mm256_sub_ps(_mm256_loadu_ps(scores + p), mv));
    _mm256_storeu_ps(scores + p, w);
    den = _mm256_add_ps(den, w);
  }
  if (p < n) {
    float t[8];
    // Unused lanes get minus infinity and not 0, since a 0 would add a weight of about 1 to den
    // for each of them.
    for (int j = 0; j < 8; ++j) t[j] = p + uint64_t(j) < n ? scores[p + uint64_t(j)] - m : -__builtin_inff();
    const __m256 w = tensor::kernels::avx2::exp256(_mm256_loadu_ps(t));
    _mm256_storeu_ps(t, w);
    for (uint64_t j = 0; p + j < n; ++j) scores[p + j] = t[j];
    den = _mm256_add_ps(den, w);
  }
  // The weights stay unnormalised and the finished sums are scaled once by this. It needs at least
  // one key; attentionPrefill passes position + t + 1, which includes the token's own.
  const float inv = 1.0f / tensor::kernels::avx2::hsum(den);
  // The weighted values 64 dimensions at a time, the sums held in registers through every key.
  for (uint32_t i0 = 0; i0 < dim; i0 += 64) {
    // The number of vectors in this slice: a dim of 80 gives 8 for the first 64 dimensions, then 2
    // for the other 16. Eight sums and the weight fit in the sixteen vector registers.
    const uint32_t w8 = std::min<uint32_t>(64, dim - i0) / 8;
    __m256 o[8];
    for (uint32_t j = 0; j < 8; ++j) o[j] = _mm256_setzero_ps();
    for (uint64_t r = 0; r < n; ++r) {
      const __m256 w = _mm256_set1_ps(scores[r]);
      const T* vr = v + r * stride + i0;
      for (uint32_t j = 0; j < w8; ++j) o[j] = _mm256_fmadd_ps(w, load8(vr + 8 * j), o[j]);
    }
    for (uint32_t j = 0; j < w8; ++j) _mm256_storeu_ps(out + i0 + 8 * j, _mm256_mul_ps(o[j], _mm256_set1_ps(inv)));
  }
}
} // namespace

// stride spans a whole cache row, all heads included, while k and v already point at the wanted
// head; attentionPrefill passes kvh · dim.
void attendHalfAvx2(const float* q, const uint16_t* k, const uint16_t* v, uint64_t stride, uint64_t n, uint32_t dim,
                    float scale, float* scores, float* out) {
  attendAvx2(q, k, v, stride, n, dim, scale, scores, out);
}

// attentionPrefill packs one head's widened rows back to back for this, so its stride is just dim.
void attendFloatAvx2(const float* q, const float* k, const float* v, uint64_t stride, uint64_t n, uint32_t dim,
                     float scale, float* scores, float* out) {
  attendAvx2(q, k, v, stride, n, dim, scale, scores, out);
}

void siluProductAvx2(const float* g, const float* u, int64_t n, uint16_t* out) { siluProductVectors(g, u, n, out); }
void siluProductAvx2(const uint16_t* g, const uint16_t* u, int64_t n, uint16_t* out) { siluProductVectors(g, u, n, out); }

// Adds to o without clearing it, so o must hold zeros or an earlier partial sum on entry.
void axpyHalfAvx2(float a, const uint16_t* v, float* o, int64_t n) {
  __m256 av = _mm256_set1_ps(a);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 vv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i)));
    _mm256_storeu_ps(o + i, _mm256_fmadd_ps(av, vv, _mm256_loadu_ps(o + i)));
  }
  for (; i < n; ++i) o[i] += a * h2f(v[i]);
}

// The convolution's products and sums one operation each, as the one-channel loop (compiled
// without fused multiply-adds) computes them: fused, a prompt's states would drift from a decode
// step's.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
// row, state and out are indexed by the channel c over the full width d, but taps by i within the
// band, as it holds only c1 − c0 channels. A call touches only its own columns of state and out,
// which lets shortConvBlock run bands in parallel. Within a band, tokens must come in order, since
// each call moves the state on.
void shortConvTokenAvx2(const uint16_t* row, const float* taps, uint16_t* state, uint32_t d, uint32_t K, uint32_t c0,
                        uint32_t c1, uint16_t* out) {
  const uint32_t n = c1 - c0;
  auto load = [](const uint16_t* p) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); };
  auto store = [](uint16_t* p, __m256 v) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  };
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint32_t c = c0 + i;
    const __m256 u = _mm256_mul_ps(load(row + c), load(row + 2 * d + c));
    // u is rounded to half before it is used, because later tokens will read it back from the
    // state as a half; it thus weighs in with the same value now and then.
    const __m128i uh = _mm256_cvtps_ph(u, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // The newest tap comes first, then the kept inputs from oldest to newest. convChannel adds in
    // this order too, and changing it in one place would change the low bits.
    __m256 s = _mm256_mul_ps(_mm256_loadu_ps(taps + uint64_t(K - 1) * n + i), _mm256_cvtph_ps(uh));
    for (uint32_t j = 0; j + 1 < K; ++j)
      s = _mm256_add_ps(s, _mm256_mul_ps(_mm256_loadu_ps(taps + uint64_t(j) * n + i), load(state + uint64_t(j) * d + c)));
    // The shift comes after the sum has read the old rows, and runs upwards so that each row is
    // copied before it is overwritten. With K = 4, row 0 takes row 1, row 1 takes row 2, and row 2
    // then takes u.
    for (uint32_t j = 0; j + 2 < K; ++j)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(state + uint64_t(j) * d + c),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + uint64_t(j + 1) * d + c)));
    // With K = 1 there is no history to keep, and the unsigned K − 2 would wrap.
    if (K >= 2) _mm_storeu_si128(reinterpret_cast<__m128i*>(state + uint64_t(K - 2) * d + c), uh);
    store(out + c, _mm256_mul_ps(load(row + d + c), s));
  }
  // Channels beyond the last eight repeat the same steps singly. A dim of 100 leaves
  // shortConvBlock a second band of 36 channels: 32 go through the vectors and 4 through here.
  for (; i < n; ++i) {
    const uint32_t c = c0 + i;
    const float u = h2f(row[c]) * h2f(row[2 * d + c]);
    float s = taps[uint64_t(K - 1) * n + i] * h2f(f2h(u));
    for (uint32_t j = 0; j + 1 < K; ++j) s += taps[uint64_t(j) * n + i] * h2f(state[uint64_t(j) * d + c]);
    for (uint32_t j = 0; j + 2 < K; ++j) state[uint64_t(j) * d + c] = state[uint64_t(j + 1) * d + c];
    if (K >= 2) state[uint64_t(K - 2) * d + c] = f2h(u);
    out[c] = f2h(h2f(row[d + c]) * s);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

// dotFloat's sums (element i in running sum i mod 16, each product rounded before its add, the 16
// added pairwise at the end) for two weight rows against two input rows at a time: the same bits,
// each weight and input vector loaded once for two sums.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
namespace {
// lo holds running sums 0-7 and hi sums 8-15. Folding by 8, 4, 2 and 1 repeats dotFloat's final
// adds in the same order, which equal bits depend on.
inline float foldSixteen(__m256 lo, __m256 hi) {
  alignas(32) float acc[16];
  _mm256_store_ps(acc, lo);
  _mm256_store_ps(acc + 8, hi);
  for (int w = 8; w > 0; w /= 2)
    for (int j = 0; j < w; ++j) acc[j] += acc[j + w];
  return acc[0];
}
} // namespace

void sumSquaresRowsAvx2(const float* v, int64_t rows, int64_t n, float* sums) {
  // Eight elements of each row, transposed so that a vector holds element i of every row.
  const int64_t last = std::max<int64_t>(rows, 1) - 1;
  // Lane r is the running sum of row r.
  __m256 ss = _mm256_setzero_ps();
  for (int64_t i = 0; i < n; i += 8) {
    __m256 r[8];
    // With fewer than 8 rows the last one is loaded again, so no read goes past v. With 3 rows,
    // lanes 3 to 7 all carry row 2 and are dropped at the end.
    for (int64_t k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(v + std::min(k, last) * n + i);
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]),
                 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]),
                 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]),
                 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xee),
                 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xee),
                 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xee),
                 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xee);
    // c[k]: element i + k of rows 0-7.
    const __m256 c[8] = {_mm256_permute2f128_ps(u0, u4, 0x20), _mm256_permute2f128_ps(u1, u5, 0x20),
                         _mm256_permute2f128_ps(u2, u6, 0x20), _mm256_permute2f128_ps(u3, u7, 0x20),
                         _mm256_permute2f128_ps(u0, u4, 0x31), _mm256_permute2f128_ps(u1, u5, 0x31),
                         _mm256_permute2f128_ps(u2, u6, 0x31), _mm256_permute2f128_ps(u3, u7, 0x31)};
    // One element of each row per add, in rising order, so each lane sums as a plain scalar loop
    // would.
    for (int k = 0; k < 8; ++k) ss = _mm256_add_ps(ss, _mm256_mul_ps(c[k], c[k]));
  }
  alignas(32) float out[8];
  _mm256_store_ps(out, ss);
  for (int64_t r = 0; r < rows; ++r) sums[r] = out[r];
}

void dotFloatRowsAvx2(const float* w, uint32_t wRows, const float* x, uint32_t xRows, uint32_t n, float* out,
                      uint64_t ldo) {
  for (uint32_t e = 0; e < wRows; e += 2) {
    // Equals e when no second row is left: with 5 weight rows, e = 4 gives min(5, 6) − 1 = 4.
    const uint32_t e1 = std::min(wRows, e + 2) - 1;
    const float *w0 = w + uint64_t(e) * n, *w1 = w + uint64_t(e1) * n;
    for (uint32_t t = 0; t < xRows; t += 2) {
      const uint32_t t1 = std::min(xRows, t + 2) - 1;
      const float *x0 = x + uint64_t(t) * n, *x1 = x + uint64_t(t1) * n;
      // In these names the first digit picks the weight row, the second the input row, and l or h
      // the low or high eight of the 16 running sums.
      __m256 a00l = _mm256_setzero_ps(), a00h = a00l, a01l = a00l, a01h = a00l, a10l = a00l, a10h = a00l,
             a11l = a00l, a11h = a00l;
      for (uint32_t i = 0; i < n; i += 16) {
        const __m256 wl0 = _mm256_loadu_ps(w0 + i), wh0 = _mm256_loadu_ps(w0 + i + 8), wl1 = _mm256_loadu_ps(w1 + i),
                     wh1 = _mm256_loadu_ps(w1 + i + 8), xl0 = _mm256_loadu_ps(x0 + i),
                     xh0 = _mm256_loadu_ps(x0 + i + 8), xl1 = _mm256_loadu_ps(x1 + i),
                     xh1 = _mm256_loadu_ps(x1 + i + 8);
        // Multiply and add stay separate, since a fused step would skip the product's rounding and
        // part from dotFloat.
        a00l = _mm256_add_ps(a00l, _mm256_mul_ps(wl0, xl0));
        a00h = _mm256_add_ps(a00h, _mm256_mul_ps(wh0, xh0));
        a01l = _mm256_add_ps(a01l, _mm256_mul_ps(wl0, xl1));
        a01h = _mm256_add_ps(a01h, _mm256_mul_ps(wh0, xh1));
        a10l = _mm256_add_ps(a10l, _mm256_mul_ps(wl1, xl0));
        a10h = _mm256_add_ps(a10h, _mm256_mul_ps(wh1, xh0));
        a11l = _mm256_add_ps(a11l, _mm256_mul_ps(wl1, xl1));
        a11h = _mm256_add_ps(a11h, _mm256_mul_ps(wh1, xh1));
      }
      // A last odd row (or weight row) repeats the one before; its sums are not stored.
      out[uint64_t(t) * ldo + e] = foldSixteen(a00l, a00h);
      if (t1 > t) out[uint64_t(t1) * ldo + e] = foldSixteen(a01l, a01h);
      if (e1 > e) out[uint64_t(t) * ldo + e1] = foldSixteen(a10l, a10h);
      if (e1 > e && t1 > t) out[uint64_t(t1) * ldo + e1] = foldSixteen(a11l, a11h);
    }
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

// Each sum is made in float and rounded once to half, in place. One beyond the half range becomes
// infinity in the vector loop, as 60000 + 60000 does.
void addHalfAvx2(uint16_t* a, const uint16_t* b, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)));
    const __m256 y = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(a + i),
                     _mm256_cvtps_ph(_mm256_add_ps(x, y), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
  }
  for (; i < n; ++i) a[i] = f2h(h2f(a[i]) + h2f(b[i]));
}

} // namespace skerrow::kern
