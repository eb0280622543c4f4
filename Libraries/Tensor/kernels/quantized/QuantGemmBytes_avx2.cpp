// Many input rows (a prompt) against affine 4- and 8-bit weights with AVX2's byte multiply-adds,
// for CPUs without a byte dot-product instruction (BytePanelsAvx2.h), and the rounding of the
// input to bytes that every byte panel variant shares.
#define QB_VNNI 0
#include "Tensor/kernels/quantized/BytePanelsAvx2.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace tensor::qk {
namespace {

inline float hmax(__m256 v) {
  __m128 h = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_max_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_max_ss(h, _mm_movehdup_ps(h)));
}
inline float hadd(__m256 v) {
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h)));
}

} // namespace

void bytepanels::quantizeRows(const float* x, int64_t ldx, int64_t b, int64_t e, int64_t K, int gs, const Rows& out) {
  const int64_t G = K / gs;
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i flip = _mm256_set1_epi8(char(0x80));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i top = _mm256_set1_epi32(127), bottom = _mm256_set1_epi32(-127);
  const bool two = out.low != nullptr;
  thread_local std::vector<float> groupCopy;
  if (groupCopy.size() < size_t(gs)) groupCopy.resize(size_t(gs));
  float* group = groupCopy.data();
  for (int64_t j = b; j < e; ++j) {
    const float* xr = x + j * ldx;
    int8_t* qr = out.q + j * K;
    int8_t* lr = two ? out.low + j * K : nullptr;
    int16_t* wr = out.wide ? out.wide + j * K : nullptr;
    int32_t splits = 0;
    for (int64_t g = 0; g < G; ++g) {
      const float* xg = xr + g * gs;
      const int64_t at = j * G + g;
      __m256 mx = _mm256_setzero_ps();
      for (int i = 0; i < gs; i += 8) mx = _mm256_max_ps(mx, _mm256_and_ps(_mm256_loadu_ps(xg + i), absMask));
      const float largest = hmax(mx);
      // The next largest magnitude: that of the elements below the largest (all of them where it
      // comes twice).
      out.splitAt[at] = -1;
      if (std::isfinite(largest) && largest > 0.f) {
        const __m256 top = _mm256_set1_ps(largest);
        __m256 next = _mm256_setzero_ps();
        int count = 0;
        for (int i = 0; i < gs; i += 8) {
          const __m256 a = _mm256_and_ps(_mm256_loadu_ps(xg + i), absMask);
          const __m256 below = _mm256_cmp_ps(a, top, _CMP_LT_OQ);
          count += 8 - __builtin_popcount(unsigned(_mm256_movemask_ps(below)));
          next = _mm256_max_ps(next, _mm256_and_ps(a, below));
        }
        if (count == 1 && largest > kSplitRatio * hmax(next)) {
          int i = 0;
          while (std::fabs(xg[i]) != largest) ++i;
          std::memcpy(group, xg, size_t(gs) * sizeof(float));
          out.splitAt[at] = int32_t(g * gs + i);
          out.splitValue[at] = xg[i];
          group[i] = 0.f;
          xg = group;
          ++splits;
        }
      }
      __m256 s = _mm256_setzero_ps();
      mx = _mm256_setzero_ps();
      for (int i = 0; i < gs; i += 8) {
        const __m256 v = _mm256_loadu_ps(xg + i);
        mx = _mm256_max_ps(mx, _mm256_and_ps(v, absMask));
        s = _mm256_add_ps(s, v);
      }
      const float dg = hmax(mx) / 127.f;
      out.d[at] = dg;
      out.sum[at] = hadd(s);
      // A group too small for 1 / d to be finite rounds to zeros (its sum still counts).
      const float invd = 1.f / dg;
      const __m256 inv = _mm256_set1_ps(dg > 0.f && std::isfinite(invd) ? invd : 0.f);
      // The bytes' sum as that of x̂ + 128 (unsigned, summed by vpsadbw in four lanes) less 128 each.
      __m256i bsum = _mm256_setzero_si256(), lsum = _mm256_setzero_si256();
      for (int i = 0; i < gs; i += 32) {
        __m256i r[4], l[4];
        for (int t = 0; t < 4; ++t) {
          const __m256 v = _mm256_mul_ps(_mm256_loadu_ps(xg + i + 8 * t), inv);
          r[t] = _mm256_cvtps_epi32(v);
          // What x̂ leaves of 256·x / d to the nearest, within ±128 as x̂ is the nearest step; ±128
          // is held as ±127, as the decoding step's low bytes are.
          if (two)
            l[t] = _mm256_max_epi32(_mm256_min_epi32(_mm256_sub_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(v, _mm256_set1_ps(256.f))),
                                                                      _mm256_slli_epi32(r[t], 8)),
                                                     top),
                                    bottom);
        }
        const __m256i packed = _mm256_packs_epi16(_mm256_packs_epi32(r[0], r[1]), _mm256_packs_epi32(r[2], r[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(qr + g * gs + i), _mm256_permutevar8x32_epi32(packed, order));
        bsum = _mm256_add_epi64(bsum, _mm256_sad_epu8(_mm256_xor_si256(packed, flip), _mm256_setzero_si256()));
        if (two) {
          const __m256i lows = _mm256_packs_epi16(_mm256_packs_epi32(l[0], l[1]), _mm256_packs_epi32(l[2], l[3]));
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(lr + g * gs + i), _mm256_permutevar8x32_epi32(lows, order));
          lsum = _mm256_add_epi64(lsum, _mm256_sad_epu8(_mm256_xor_si256(lows, flip), _mm256_setzero_si256()));
        }
        // 256·x̂ + q̌ is within ±32,639: the 16-bit packs keep it as it is.
        for (int t = 0; wr && t < 4; t += 2) {
          const __m256i a = _mm256_add_epi32(_mm256_slli_epi32(r[t], 8), l[t]), b = _mm256_add_epi32(_mm256_slli_epi32(r[t + 1], 8), l[t + 1]);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(wr + g * gs + i + 8 * t), _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xd8));
        }
      }
      const auto total = [&](__m256i v) {
        const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        return int32_t(_mm_cvtsi128_si64(h) + _mm_extract_epi64(h, 1)) - 128 * gs;
      };
      const int32_t bytes = total(bsum);
      int32_t* st = out.starts + 2 * at;
      st[0] = -8 * bytes;
      st[1] = -128 * bytes;
      if (two) {
        const int32_t joined = 256 * bytes + total(lsum);
        int32_t* ls = out.lowStarts + 2 * at;
        ls[0] = -8 * joined;
        ls[1] = -128 * joined;
        out.lowD[at] = dg * (1.f / 256);
      }
    }
    out.splits[j] = splits;
  }
}

void prefillBytesAvx2(const float* x, int64_t ldx, int64_t M, const kernels::bf16dot::QuantizedProduct* products,
                      int count, const RunRangeFn* done, const RunRangeFn* alongside, const RangeFn* fill) {
  bytepanels::prompt(x, ldx, M, products, count, done, alongside, fill);
}

void prefillBytesAvx2Many(const PromptInput* inputs, int inputCount, const int* inputOf,
                          const kernels::bf16dot::QuantizedProduct* products, int count, const RunRangeFn* done) {
  bytepanels::promptMany(inputs, inputCount, inputOf, products, count, done);
}

} // namespace tensor::qk
