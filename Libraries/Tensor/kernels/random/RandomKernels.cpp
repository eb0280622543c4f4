#include "Tensor/kernels/random/RandomKernels.h"

#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/random/Threefry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tensor::kernels {

namespace {

constexpr int64_t grain = 1 << 14;
constexpr double twoPi = 6.283185307179586476925286766559;

template <typename F>
void forBlocks(int64_t count, F&& body) {
  parallelFor(count, grain, [&](int64_t begin, int64_t end) {
    for (int64_t i = begin; i < end; ++i) body(i);
  });
}

inline float unitFloat(uint32_t bits) { return float(bits >> 8) * (1.0f / 16777216.0f); }           // [0, 1)
inline double unitDouble(uint64_t bits) { return double(bits >> 11) * (1.0 / 9007199254740992.0); } // [0, 1)
inline double openUnit(uint64_t bits) { return (double(bits >> 11) + 0.5) * (1.0 / 9007199254740992.0); } // (0, 1)

double boxMuller(uint32_t k0, uint32_t k1, int64_t i) {
  Words2 w = threefry2x32(k0, k1, uint32_t(uint64_t(i) >> 32), uint32_t(i));
  const double u1 = (double(w.w0) + 1.0) * (1.0 / 4294967296.0); // (0, 1]
  const double u2 = double(w.w1) * (1.0 / 4294967296.0);
  return std::sqrt(-2.0 * std::log(u1)) * std::cos(twoPi * u2);
}

// x <= 0 with normalCdf(x) == q, for q in (0, 0.5].
double lowerTailQuantile(double q) {
  // Abramowitz and Stegun 26.2.23 as the start, then Halley steps on the exact CDF.
  const double t = std::sqrt(-2.0 * std::log(q));
  double x = -(t - (2.515517 + 0.802853 * t + 0.010328 * t * t) /
                       (1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t));
  for (int step = 0; step < 4; ++step) {
    const double e = normalCdf(x) - q;
    const double pdf = std::exp(-0.5 * x * x) / std::sqrt(twoPi);
    if (pdf <= 0) break;
    const double u = e / pdf;
    x -= u / (1.0 + 0.5 * x * u);
  }
  return std::min(x, 0.0);
}

// One draw conditioned on [lower, upper], from the uniform u in (0, 1).
double truncatedNormalDraw(double u, double lower, double upper) {
  if (!(lower < upper)) return lower;
  // Sample in the lower half-line where the CDF keeps its precision; mirror when the interval
  // lies in the upper tail.
  const bool flip = lower > 0;
  const double a = flip ? -upper : lower;
  const double b = flip ? -lower : upper;
  const double pa = normalCdf(a);
  const double pb = normalCdf(b);
  double x = std::clamp(normalQuantile(pa + u * (pb - pa)), a, b);
  return flip ? -x : x;
}

template <typename T>
void truncatedNormal(uint32_t k0, uint32_t k1, int64_t count, const double* lower, const double* upper,
                     int64_t stride, T* out) {
  forBlocks(count, [&](int64_t i) {
    const double lo = lower[i * stride], hi = upper[i * stride];
    const double u = openUnit(threefryBlock(k0, k1, uint64_t(i)));
    T v = T(truncatedNormalDraw(u, lo, hi));
    if (double(v) < lo) v = T(lo);
    if (double(v) > hi) v = T(hi);
    out[i] = v;
  });
}

} // namespace

double normalCdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

double normalQuantile(double p) {
  if (!(p > 0)) return -std::numeric_limits<double>::infinity();
  if (!(p < 1)) return std::numeric_limits<double>::infinity();
  return p <= 0.5 ? lowerTailQuantile(p) : -lowerTailQuantile(1.0 - p);
}

void randomBits32(uint32_t k0, uint32_t k1, int64_t count, uint32_t* out) {
  const int64_t blocks = (count + 1) / 2;
  forBlocks(blocks, [&](int64_t b) {
    Words2 w = threefry2x32(k0, k1, uint32_t(uint64_t(b) >> 32), uint32_t(b));
    out[2 * b] = w.w0;
    if (2 * b + 1 < count) out[2 * b + 1] = w.w1;
  });
}

void randomUniform(uint32_t k0, uint32_t k1, int64_t count, float low, float high, float* out) {
  const float below = std::nextafter(high, low);
  const float range = high - low;
  const int64_t blocks = (count + 1) / 2;
  forBlocks(blocks, [&](int64_t b) {
    Words2 w = threefry2x32(k0, k1, uint32_t(uint64_t(b) >> 32), uint32_t(b));
    out[2 * b] = std::min(low + range * unitFloat(w.w0), below);
    if (2 * b + 1 < count) out[2 * b + 1] = std::min(low + range * unitFloat(w.w1), below);
  });
}

void randomUniform(uint32_t k0, uint32_t k1, int64_t count, double low, double high, double* out) {
  const double below = std::nextafter(high, low);
  const double range = high - low;
  forBlocks(count, [&](int64_t i) {
    out[i] = std::min(low + range * unitDouble(threefryBlock(k0, k1, uint64_t(i))), below);
  });
}

void randomNormal(uint32_t k0, uint32_t k1, int64_t count, float* out) {
  forBlocks(count, [&](int64_t i) { out[i] = float(boxMuller(k0, k1, i)); });
}

void randomNormal(uint32_t k0, uint32_t k1, int64_t count, double* out) {
  forBlocks(count, [&](int64_t i) { out[i] = boxMuller(k0, k1, i); });
}

void randomTruncatedNormal(uint32_t k0, uint32_t k1, int64_t count, const double* lower, const double* upper,
                           int64_t boundStride, float* out) {
  truncatedNormal(k0, k1, count, lower, upper, boundStride, out);
}

void randomTruncatedNormal(uint32_t k0, uint32_t k1, int64_t count, const double* lower, const double* upper,
                           int64_t boundStride, double* out) {
  truncatedNormal(k0, k1, count, lower, upper, boundStride, out);
}

void randomInt(uint32_t k0, uint32_t k1, int64_t count, const int64_t* low, const int64_t* high, int64_t boundStride,
               int64_t* out) {
  forBlocks(count, [&](int64_t i) {
    const int64_t lo = low[i * boundStride], hi = high[i * boundStride];
    if (hi <= lo) {
      out[i] = lo;
      return;
    }
    const uint64_t range = uint64_t(hi) - uint64_t(lo);
    const uint64_t bits = threefryBlock(k0, k1, uint64_t(i));
    const uint64_t offset = uint64_t((static_cast<unsigned __int128>(bits) * range) >> 64);
    out[i] = int64_t(uint64_t(lo) + offset);
  });
}

namespace {
// The Gumbel value of 32 random bits: every Gumbel draw (randomGumbel, gumbelArgMax) takes it
// from here, so the two give the same value for the same element.
float gumbelOf(uint32_t bits) {
  const double u = (double(bits >> 8) + 0.5) * (1.0 / 16777216.0); // (0, 1), never rounds to 1
  return float(-std::log(-std::log(u)));
}

// Element i of randomGumbel's values for the key.
float gumbelAt(uint32_t k0, uint32_t k1, int64_t i) {
  const uint64_t b = uint64_t(i) / 2;
  const Words2 w = threefry2x32(k0, k1, uint32_t(b >> 32), uint32_t(b));
  return gumbelOf(i % 2 ? w.w1 : w.w0);
}

// An upper bound of gumbelOf(bits), from the bits' leading zeros: −log(−log u) ≤ −log(1 − u)
// (−log u ≥ 1 − u), and 1 − u = n / 2^25 for the odd n = 2^25 − 2·(bits >> 8) − 1, at least
// 2^(e − 25) for e = ⌊log2 n⌋; a thousandth more for the rounding of the logarithms.
constexpr std::array<float, 26> kGumbelBounds = [] {
  std::array<float, 26> b{};
  for (int e = 0; e < 26; ++e) b[size_t(e)] = float((25 - e) * 0.69314718055994531) + 1e-3f;
  return b;
}();
inline float gumbelBound(uint32_t bits) {
  const uint32_t n = (1u << 25) - 2 * (bits >> 8) - 1;
  return kGumbelBounds[size_t(31 - __builtin_clz(n))];
}
} // namespace

void randomGumbel(uint32_t k0, uint32_t k1, int64_t count, float* out) {
  const int64_t blocks = (count + 1) / 2;
  forBlocks(blocks, [&](int64_t b) {
    Words2 w = threefry2x32(k0, k1, uint32_t(uint64_t(b) >> 32), uint32_t(b));
    out[2 * b] = gumbelOf(w.w0);
    if (2 * b + 1 < count) out[2 * b + 1] = gumbelOf(w.w1);
  });
}

void gumbelArgMax(uint32_t k0, uint32_t k1, const float* x, int64_t outer, int64_t r, int64_t inner, uint32_t* out) {
  // No Gumbel value exceeds the bound of the largest bits (25·log 2, about 17.33).
  constexpr float ceiling = kGumbelBounds[0];
  constexpr int64_t kChunk = 1 << 13;
  struct Best {
    float value;
    int64_t at;
  };
  // b, or c where c is larger, or as large at an earlier element: argMax's first largest.
  auto better = [](const Best& b, const Best& c) { return c.value > b.value || (c.value == b.value && c.at < b.at); };
  const int64_t chunks = (r + kChunk - 1) / kChunk;
  std::vector<Best> bests(static_cast<size_t>(chunks));
  std::vector<int64_t> nans(static_cast<size_t>(chunks));
  for (int64_t t = 0; t < outer * inner; ++t) {
    const int64_t first = t / inner * r * inner + t % inner;  // flat index of the row's element 0
    const float* row = x + first;
    // The first NaN is the answer (a NaN logit makes a NaN sum, and argMax takes the first);
    // else the first largest logit's sum is the bar the others must reach.
    parallelFor(chunks, 1, [&](int64_t c0, int64_t c1) {
      for (int64_t c = c0; c < c1; ++c) {
        const int64_t begin = c * kChunk, end = std::min(r, begin + kChunk);
        float top = row[begin * inner];
        bool nan = false;
        int64_t k = begin;
#if defined(__SSE2__)
        if (inner == 1 && end - begin >= 4) {
          // Four lanes of maxima (maxps keeps the earlier value unless the new one is larger, as
          // below); a NaN makes the maximum moot.
          __m128 t = _mm_set1_ps(top), unordered = _mm_setzero_ps();
          for (; k + 4 <= end; k += 4) {
            const __m128 v = _mm_loadu_ps(row + k);
            t = _mm_max_ps(v, t);
            unordered = _mm_or_ps(unordered, _mm_cmpunord_ps(v, v));
          }
          alignas(16) float lanes[4];
          _mm_store_ps(lanes, t);
          for (const float v : lanes) top = v > top ? v : top;
          nan = _mm_movemask_ps(unordered) != 0;
        }
#endif
        for (; k < end; ++k) {
          const float v = row[k * inner];
          nan |= v != v;
          top = v > top ? v : top;
        }
        nans[size_t(c)] = -1;
        if (nan)
          for (int64_t k = begin; k < end && nans[size_t(c)] < 0; ++k)
            if (row[k * inner] != row[k * inner]) nans[size_t(c)] = k;
        int64_t at = begin;
        while (row[at * inner] != top && at + 1 < end) ++at;
        bests[size_t(c)] = {top, at};
      }
    });
    const auto nan = std::find_if(nans.begin(), nans.end(), [](int64_t k) { return k >= 0; });
    if (nan != nans.end()) {
      out[t] = uint32_t(*nan);
      continue;
    }
    Best top = bests[0];
    for (const Best& c : bests)
      if (c.value > top.value) top = c;
    const Best bar{top.value + gumbelAt(k0, k1, first + top.at * inner), top.at};
    // Only an element whose logit plus the largest Gumbel value reaches the bar can reach it
    // with its own, and then only one whose bits' bound does: the others' sums (rounded sums of
    // smaller terms) stay below it. Their logarithms are taken for the few that are left.
    parallelFor(chunks, 1, [&](int64_t c0, int64_t c1) {
      for (int64_t c = c0; c < c1; ++c) {
        Best b = bar;
        auto consider = [&](int64_t k, uint32_t bits) {
          const float v = row[k * inner];
          if (v + gumbelBound(bits) < b.value) return;
          const Best here{v + gumbelOf(bits), k};
          if (better(b, here)) b = here;
        };
        const int64_t begin = c * kChunk, end = std::min(r, begin + kChunk);
        if (inner != 1) {
          for (int64_t k = begin; k < end; ++k) {
            if (row[k * inner] + ceiling < b.value) continue;
            const uint64_t at = uint64_t(first + k * inner), block = at / 2;
            const Words2 w = threefry2x32(k0, k1, uint32_t(block >> 32), uint32_t(block));
            consider(k, at % 2 ? w.w1 : w.w0);
          }
        } else {
          // Elements in order, a counter's two at a time: its bits made once for both.
          int passedOver = 8; // pairs passed over in a row
          for (int64_t k = begin - (first + begin) % 2; k < end; k += 2) {
#if defined(__SSE2__)
            // Sixteen at once when none of them can reach the bar (a filtered row's minus
            // infinity, a long tail far behind the best), tried where the last pairs were
            // passed over.
            if (passedOver >= 4 && k >= begin && k + 16 <= end) {
              const __m128 bar = _mm_set1_ps(b.value), lift = _mm_set1_ps(ceiling);
              __m128 reach = _mm_setzero_ps();
              for (int j = 0; j < 16; j += 4)
                reach = _mm_or_ps(reach, _mm_cmpge_ps(_mm_add_ps(_mm_loadu_ps(row + k + j), lift), bar));
              if (_mm_movemask_ps(reach) == 0) {
                k += 14;
                continue;
              }
            }
#endif
            const bool lo = k >= begin && row[k] + ceiling >= b.value, hi = k + 1 < end && row[k + 1] + ceiling >= b.value;
            passedOver = !lo && !hi ? passedOver + 1 : 0;
            if (passedOver > 0) continue;
            const uint64_t block = uint64_t(first + k) / 2;
            const Words2 w = threefry2x32(k0, k1, uint32_t(block >> 32), uint32_t(block));
            if (lo) consider(k, w.w0);
            if (hi) consider(k + 1, w.w1);
          }
        }
        bests[size_t(c)] = b;
      }
    });
    Best b = bar;
    for (const Best& c : bests)
      if (better(b, c)) b = c;
    out[t] = uint32_t(b.at);
  }
}

} // namespace tensor::kernels
