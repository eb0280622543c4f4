// AVX2 integer decode kernels (byte multiply-adds) and the AVX2 preparation of their input.
#include "Tensor/kernels/quantized/QuantDecode.h"

#include <algorithm>
#include <cmath>
#include <limits>

#define QD_VNNI 0
#define QD_ENTRY qmmTInt8Avx2
#include "Tensor/kernels/quantized/QuantDecodeKernels.h"

namespace tensor::qk {

namespace {

// Bytes in order from four vectors of 32-bit integers (each within a byte).
inline __m256i bytesOf(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(packed, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// 32 floats at `inv` to bytes in order (nearest, ties to even), `isum` their sum. TWO: and
// what those leave of v = x·inv·256 to the nearest into low bytes (`low`), as in prepareInt8;
// `isum` gets Σ 256·high + low, and `joined` (when given) each element's 256·high + low.
template <bool TWO>
inline __m256i quantize32(const float* x, __m256 inv, __m256i& low, int32_t& isum, int32_t* joined = nullptr) {
  __m256i hi[4], lo[4];
  __m256i t32 = _mm256_setzero_si256();
  const __m256 up = _mm256_set1_ps(256.f);
  const __m256i top = _mm256_set1_epi32(127), bottom = _mm256_set1_epi32(-127);
  for (int i = 0; i < 4; ++i) {
    const __m256 t = _mm256_mul_ps(_mm256_loadu_ps(x + 8 * i), inv);
    hi[i] = _mm256_cvtps_epi32(t);
    if constexpr (!TWO) {
      t32 = _mm256_add_epi32(t32, hi[i]);
      continue;
    }
    const __m256i high = _mm256_slli_epi32(hi[i], 8);
    const __m256i v = _mm256_cvtps_epi32(_mm256_mul_ps(t, up));
    lo[i] = _mm256_max_epi32(_mm256_min_epi32(_mm256_sub_epi32(v, high), top), bottom);
    const __m256i both = _mm256_add_epi32(high, lo[i]);
    if (joined) _mm256_storeu_si256(reinterpret_cast<__m256i*>(joined + 8 * i), both);
    t32 = _mm256_add_epi32(t32, both);
  }
  __m128i h = _mm_add_epi32(_mm256_castsi256_si128(t32), _mm256_extracti128_si256(t32, 1));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0x4e));
  h = _mm_add_epi32(h, _mm_shuffle_epi32(h, 0xb1));
  isum = _mm_cvtsi128_si32(h);
  if constexpr (TWO) low = bytesOf(lo[0], lo[1], lo[2], lo[3]);
  return bytesOf(hi[0], hi[1], hi[2], hi[3]);
}

// Scale of a block of 32 (NaN when the block holds a NaN or an infinity) and its sum.
inline float blockStats(const float* x, float& sum, float& inv, bool twoBytes) {
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 v0 = _mm256_loadu_ps(x), v1 = _mm256_loadu_ps(x + 8), v2 = _mm256_loadu_ps(x + 16), v3 = _mm256_loadu_ps(x + 24);
  const __m256 m = _mm256_max_ps(_mm256_max_ps(_mm256_and_ps(v0, absMask), _mm256_and_ps(v1, absMask)),
                                 _mm256_max_ps(_mm256_and_ps(v2, absMask), _mm256_and_ps(v3, absMask)));
  sum = hsum(_mm256_add_ps(_mm256_add_ps(v0, v1), _mm256_add_ps(v2, v3)));
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  h = _mm_max_ss(h, _mm_movehdup_ps(h));
  const float amax = _mm_cvtss_f32(h);
  if (!std::isfinite(sum)) {
    inv = 0.f;
    return std::numeric_limits<float>::quiet_NaN();
  }
  inv = amax > 0 ? 127.f / amax : 0.f;
  return amax / 127.f * (twoBytes ? 1.f / 256 : 1.f);
}

} // namespace

namespace {

// Chunk c's 64 elements 256·x̂ + x̌ (in order, from `joined`) into the wide input's layout.
inline void storeWide(const int32_t* joined, int16_t* wide) {
  for (int k = 0; k < 4; ++k)
    for (int w = 0; w < 16; ++w) wide[k * 16 + w] = int16_t(joined[4 * w + k]);
}

template <bool TWO>
void prepareRows(const float* x, int64_t ldx, int64_t m, const QMatrix& q, Int8Input& out) {
  const int64_t cols = q.cols;
  const int gshift = __builtin_ctz(unsigned(q.groupSize / 32));
  const __m256i evensFirst = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15,
                                              0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
  for (int64_t j = 0; j < m; ++j) {
    const float* xr = x + j * ldx;
    const auto [qr, lr, dr, sr, er] = out.row(j);
    if (q.bits != 4) {  // 6- and 8-bit codes take the input in order
      for (int64_t k = 0; k < cols / 32; ++k) {
        float sum, inv;
        int32_t isum;
        __m256i low;
        const float d = blockStats(xr + k * 32, sum, inv, TWO);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(qr + k * 32),
                            quantize32<TWO>(xr + k * 32, _mm256_set1_ps(inv), low, isum));
        if constexpr (TWO) _mm256_storeu_si256(reinterpret_cast<__m256i*>(lr + k * 32), low);
        _mm256_storeu_ps(dr + k * 8, _mm256_set1_ps(d));
        sr[k >> gshift] += sum;
        er[k >> gshift] += sum - d * float(isum);
      }
      continue;
    }
    for (int64_t c = 0; c < cols / 64; ++c) {
      float sumA, sumB, invA, invB;
      const float dA = blockStats(xr + c * 64, sumA, invA, TWO), dB = blockStats(xr + c * 64 + 32, sumB, invB, TWO);
      int32_t isumA, isumB;
      __m256i lowA, lowB;
      alignas(32) int32_t joined[64];
      int32_t* const join = out.wide.empty() ? nullptr : joined;
      const __m256i a = quantize32<TWO>(xr + c * 64, _mm256_set1_ps(invA), lowA, isumA, join);
      const __m256i b = quantize32<TWO>(xr + c * 64 + 32, _mm256_set1_ps(invB), lowB, isumB, join ? join + 32 : nullptr);
      if (join) storeWide(join, out.wide.data() + (j * cols + c * 64));
      // Evens then odds within each half, then the halves' evens together and their odds together.
      auto store = [&](int8_t* row, __m256i a, __m256i b) {
        a = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(a, evensFirst), 0xD8);
        b = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(b, evensFirst), 0xD8);
        int8_t* evens = row + Int8Input::evenOffset(c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(evens), _mm256_permute2x128_si256(a, b, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(evens + out.oddOffset(c)), _mm256_permute2x128_si256(a, b, 0x31));
      };
      store(qr, a, b);
      if constexpr (TWO) store(lr, lowA, lowB);
      if (!out.inOrder.empty()) {
        auto inOrder = [&](std::vector<int8_t>& to, __m256i a, __m256i b) {
          __m256i* at = reinterpret_cast<__m256i*>(to.data() + j * cols + c * 64);
          _mm256_storeu_si256(at, a);
          _mm256_storeu_si256(at + 1, b);
        };
        inOrder(out.inOrder, a, b);
        if constexpr (TWO) inOrder(out.lowInOrder, lowA, lowB);
      }
      _mm256_storeu_ps(dr + c * 8, _mm256_set_m128(_mm_set1_ps(dB), _mm_set1_ps(dA)));
      sr[(2 * c) >> gshift] += sumA;
      sr[(2 * c + 1) >> gshift] += sumB;
      er[(2 * c) >> gshift] += sumA - dA * float(isumA);
      er[(2 * c + 1) >> gshift] += sumB - dB * float(isumB);
    }
  }
}

} // namespace

void prepareInt8Avx2(const float* x, int64_t ldx, int64_t m, const QMatrix& q, Int8Input& out, bool twoBytes) {
  out.reset(m, q, twoBytes);
  // The one-row kernels without a byte dot product read 4-bit rows' input as 16-bit elements.
  if (out.twoBytes && q.bits == 4 && m == 1 && !int8DotProductKernel()) out.wide.resize(size_t(m * q.cols));
  // Panel blocks' lines hold four consecutive codes of a row in their low nibbles, four in their high.
  if (q.bits == 4 && q.layout == PackedLayout::panelBlocks) {
    out.inOrder.resize(size_t(m * q.cols));
    if (out.twoBytes) out.lowInOrder.resize(size_t(m * q.cols));
  }
  if (out.twoBytes) prepareRows<true>(x, ldx, m, q, out);
  else prepareRows<false>(x, ldx, m, q, out);
}

} // namespace tensor::qk
