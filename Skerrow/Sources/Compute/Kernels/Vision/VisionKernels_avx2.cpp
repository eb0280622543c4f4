// AVX2 inner loops of the vision kernels: the 6 × 16 float micro-kernel of the packed products,
// bfloat16 widening and the exponentials of the attention's softmax.
#include "Compute/Kernels/Vision/VisionKernelsIsa.h"
#include "Tensor/kernels/Avx2Math.h"

#include <immintrin.h>

#include <cmath>

namespace skerrow::kern::vision {

// The whole 6 × 16 tile stays in twelve registers, two per row, and c is touched only before and
// after the loop. Two more hold the row of b and one the broadcast value of a, so 15 of the 16
// vector registers are in use. Full tiles are always stored, so c needs room for 6 rows of 16
// floats even where fewer are wanted, and ldc must be at least 16 or rows would overwrite each
// other.
void gemmMicroKernelAvx2(int64_t kc, const float* a, const float* b, float* c, int64_t ldc, bool accumulate) {
  __m256 c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
  if (accumulate) {
    c00 = _mm256_loadu_ps(c + 0 * ldc), c01 = _mm256_loadu_ps(c + 0 * ldc + 8);
    c10 = _mm256_loadu_ps(c + 1 * ldc), c11 = _mm256_loadu_ps(c + 1 * ldc + 8);
    c20 = _mm256_loadu_ps(c + 2 * ldc), c21 = _mm256_loadu_ps(c + 2 * ldc + 8);
    c30 = _mm256_loadu_ps(c + 3 * ldc), c31 = _mm256_loadu_ps(c + 3 * ldc + 8);
    c40 = _mm256_loadu_ps(c + 4 * ldc), c41 = _mm256_loadu_ps(c + 4 * ldc + 8);
    c50 = _mm256_loadu_ps(c + 5 * ldc), c51 = _mm256_loadu_ps(c + 5 * ldc + 8);
  } else {
    // Without accumulation c is never read, so it may be uninitialised; kc = 0 then stores zeros.
    c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_ps();
  }
  for (int64_t p = 0; p < kc; ++p) {
    const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
    // Each value of a scales the same 16 values of b into its own row: a[r] · b[0..15] is added to
    // row r.
    __m256 av = _mm256_broadcast_ss(a + 0);
    c00 = _mm256_fmadd_ps(av, b0, c00), c01 = _mm256_fmadd_ps(av, b1, c01);
    av = _mm256_broadcast_ss(a + 1);
    c10 = _mm256_fmadd_ps(av, b0, c10), c11 = _mm256_fmadd_ps(av, b1, c11);
    av = _mm256_broadcast_ss(a + 2);
    c20 = _mm256_fmadd_ps(av, b0, c20), c21 = _mm256_fmadd_ps(av, b1, c21);
    av = _mm256_broadcast_ss(a + 3);
    c30 = _mm256_fmadd_ps(av, b0, c30), c31 = _mm256_fmadd_ps(av, b1, c31);
    av = _mm256_broadcast_ss(a + 4);
    c40 = _mm256_fmadd_ps(av, b0, c40), c41 = _mm256_fmadd_ps(av, b1, c41);
    av = _mm256_broadcast_ss(a + 5);
    c50 = _mm256_fmadd_ps(av, b0, c50), c51 = _mm256_fmadd_ps(av, b1, c51);
    // The strides are fixed, so narrower edge panels must still be packed to 6 and 16 values per
    // step.
    a += 6;
    b += 16;
  }
  _mm256_storeu_ps(c + 0 * ldc, c00), _mm256_storeu_ps(c + 0 * ldc + 8, c01);
  _mm256_storeu_ps(c + 1 * ldc, c10), _mm256_storeu_ps(c + 1 * ldc + 8, c11);
  _mm256_storeu_ps(c + 2 * ldc, c20), _mm256_storeu_ps(c + 2 * ldc + 8, c21);
  _mm256_storeu_ps(c + 3 * ldc, c30), _mm256_storeu_ps(c + 3 * ldc + 8, c31);
  _mm256_storeu_ps(c + 4 * ldc, c40), _mm256_storeu_ps(c + 4 * ldc + 8, c41);
  _mm256_storeu_ps(c + 5 * ldc, c50), _mm256_storeu_ps(c + 5 * ldc + 8, c51);
}

// A bfloat16 is the upper half of a 32-bit float, so shifting left by 16 widens exactly,
// infinities and NaNs included: 0x3f80 becomes 0x3f800000, which is 1.0.
void bf16ToFloatAvx2(const uint16_t* src, float* dst, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    _mm256_storeu_ps(dst + i, _mm256_castsi256_ps(_mm256_slli_epi32(v, 16)));
  }
  for (; i < n; ++i) {
    const uint32_t bits = uint32_t(src[i]) << 16;
    float f;
    __builtin_memcpy(&f, &bits, 4);
    dst[i] = f;
  }
}

// With max the row's largest value, each exponent is at most 0, so large scores cannot overflow
// the exponentials. An empty row returns 0.
float expSumAvx2(float* row, int64_t n, float max) {
  const __m256 m = _mm256_set1_ps(max);
  __m256 sum = _mm256_setzero_ps();
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 e = tensor::kernels::avx2::exp256(_mm256_sub_ps(_mm256_loadu_ps(row + i), m));
    _mm256_storeu_ps(row + i, e);
    sum = _mm256_add_ps(sum, e);
  }
  float s = tensor::kernels::avx2::hsum(sum);
  for (; i < n; ++i) {
    // Leftover values go through the same exp256 as full blocks, one at a time in lane 0; the
    // filler lanes never reach the row or the sum.
    float tail[8] = {row[i] - max};
    for (int j = 1; j < 8; ++j) tail[j] = -100.0f;
    const float e = _mm256_cvtss_f32(tensor::kernels::avx2::exp256(_mm256_loadu_ps(tail)));
    row[i] = e;
    s += e;
  }
  return s;
}

// Starting from init makes an empty row return init and lets a maximum be carried from one call to
// the next.
float rowMaxAvx2(const float* row, int64_t n, float init) {
  __m256 m = _mm256_set1_ps(init);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) m = _mm256_max_ps(m, _mm256_loadu_ps(row + i));
  float r = tensor::kernels::avx2::hmax(m);
  for (; i < n; ++i) r = row[i] > r ? row[i] : r;
  return r;
}

// Round to nearest even on the bit pattern; NaN keeps a quiet NaN.
void floatToBf16Avx2(const float* src, uint16_t* dst, int64_t n) {
  const __m256i bias = _mm256_set1_epi32(0x7fff), one = _mm256_set1_epi32(1);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 f = _mm256_loadu_ps(src + i);
    const __m256i x = _mm256_castps_si256(f);
    // Adding 0x7fff plus the lowest kept bit carries into the upper half above a tie, or on a tie
    // when that bit is odd: 0x3f808000 gives 0x3f80, 0x3f818000 gives 0x3f82.
    __m256i r = _mm256_srli_epi32(_mm256_add_epi32(x, _mm256_add_epi32(bias, _mm256_and_si256(_mm256_srli_epi32(x, 16), one))), 16);
    const __m256i nan = _mm256_castps_si256(_mm256_cmp_ps(f, f, _CMP_UNORD_Q));
    // NaNs bypass the rounding, whose carry could turn 0x7fffffff into 0x8000, a negative zero.
    // Setting 0x40 keeps the mantissa non-zero when the payload sat only in the dropped bits.
    r = _mm256_blendv_epi8(r, _mm256_or_si256(_mm256_srli_epi32(x, 16), _mm256_set1_epi32(0x40)), nan);
    // Pack the eight 32-bit results to 16 bits in order.
    const __m128i lo = _mm256_castsi256_si128(r), hi = _mm256_extracti128_si256(r, 1);
    // After the logical shift each value fits in 16 bits, so the saturating pack clamps nothing.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi32(lo, hi));
  }
  for (; i < n; ++i) {
    uint32_t x;
    __builtin_memcpy(&x, src + i, 4);
    // Infinity is not above 0x7f800000, so it takes the rounding path and stays 0x7f80.
    dst[i] = (x & 0x7fffffffu) > 0x7f800000u ? uint16_t((x >> 16) | 0x40) : uint16_t((x + 0x7fffu + ((x >> 16) & 1u)) >> 16);
  }
}

// gelu_tanh(g) · u with tanh(z) = 1 − 2 / (exp(2z) + 1).
void gegluRowAvx2(const uint16_t* gate, const float* up, uint16_t* out, int64_t n) {
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f),
               k0 = _mm256_set1_ps(0.7978845608028654f), k1 = _mm256_set1_ps(0.044715f);
  int64_t i = 0;
  float lanes[8];
  for (; i + 8 <= n; i += 8) {
    const __m256i gi = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(gate + i)));
    const __m256 g = _mm256_castsi256_ps(_mm256_slli_epi32(gi, 16));
    const __m256 z = _mm256_mul_ps(k0, _mm256_fmadd_ps(_mm256_mul_ps(k1, g), _mm256_mul_ps(g, g), g));
    const __m256 e = tensor::kernels::avx2::exp256(_mm256_mul_ps(two, z));
    // For large positive z the quotient fades and t tends to 1, passing the gate through; for
    // large negative z t tends to −1 and the product to 0.
    const __m256 t = _mm256_sub_ps(one, _mm256_div_ps(two, _mm256_add_ps(e, one)));
    _mm256_storeu_ps(lanes, _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(half, g), _mm256_add_ps(one, t)),
                                          _mm256_loadu_ps(up + i)));
    // All eight gates were loaded before this store, which is what allows out to be gate.
    floatToBf16Avx2(lanes, out + i, 8);
  }
  for (; i < n; ++i) {
    uint32_t bits = uint32_t(gate[i]) << 16;
    float g;
    __builtin_memcpy(&g, &bits, 4);
    lanes[0] = 0.5f * g * (1.0f + std::tanh(0.7978845608028654f * (g + 0.044715f * g * g * g))) * up[i];
    floatToBf16Avx2(lanes, out + i, 1);
  }
}

} // namespace skerrow::kern::vision
