// The counter-based generator: known answers of the block cipher, independence from the thread
// count, and the distributions' moments and ranges.
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/random/RandomKernels.h"
#include "Tensor/kernels/random/Threefry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace k = tensor::kernels;

namespace {
// Both passes sum in double, so large float samples lose little accuracy. The variance divides by
// n, not n - 1, and an empty vector gives NaN from 0 / 0.
template <typename T>
std::pair<double, double> meanAndVariance(const std::vector<T>& v) {
  double mean = 0, m2 = 0;
  for (T x : v) mean += double(x);
  mean /= double(v.size());
  for (T x : v) m2 += (double(x) - mean) * (double(x) - mean);
  return {mean, m2 / double(v.size())};
}
} // namespace

TEST(RandomKernels, ThreefryKnownAnswers) {
  struct Kat {
    uint32_t c0, c1, k0, k1, r0, r1;
  } kats[] = {
      {0, 0, 0, 0, 0x6b200159u, 0x99ba4efeu},
      {0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu, 0x1cb996fcu, 0xbb002be7u},
      {0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u, 0xc4923a9cu, 0x483df7a0u},
  };
  for (const Kat& kat : kats) {
    // The key goes before the counter, the reverse of the table's columns. The first two rows read
    // the same either way round, so only the third would catch a swap.
    k::Words2 w = k::threefry2x32(kat.k0, kat.k1, kat.c0, kat.c1);
    EXPECT_EQ(w.w0, kat.r0);
    EXPECT_EQ(w.w1, kat.r1);
  }
}

TEST(RandomKernels, ResultsDoNotDependOnThreadCountOrLength) {
  const int64_t n = 100001;
  std::vector<uint32_t> many(n), one(n), prefix(7);
  tensor::setThreadCount(4);
  k::randomBits32(1, 2, n, many.data());
  tensor::setThreadCount(1);
  k::randomBits32(1, 2, n, one.data());
  // Seven values must equal the first seven of the long run: element i may depend on the key and
  // on i, but not on n.
  k::randomBits32(1, 2, 7, prefix.data());
  tensor::setThreadCount(0);
  EXPECT_EQ(many, one);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), one.begin()));
  std::vector<uint32_t> otherKey(n);
  k::randomBits32(1, 3, n, otherKey.data());
  EXPECT_NE(otherKey, one);
}

TEST(RandomKernels, UniformStaysInRangeWithRightMoments) {
  std::vector<float> u(200000);
  k::randomUniform(5, 6, int64_t(u.size()), -2.0f, 3.0f, u.data());
  EXPECT_GE(*std::min_element(u.begin(), u.end()), -2.0f);
  EXPECT_LT(*std::max_element(u.begin(), u.end()), 3.0f);
  auto [mean, var] = meanAndVariance(u);
  EXPECT_NEAR(mean, 0.5, 0.02);
  EXPECT_NEAR(var, 25.0 / 12.0, 0.03);
  // A range so narrow every draw rounds to its top still stays below it.
  std::vector<float> narrow(1000);
  // nextafter gives the very next float above 1, so 1.0f is the one float in the half-open range.
  k::randomUniform(5, 6, 1000, 1.0f, std::nextafter(1.0f, 2.0f), narrow.data());
  for (float v : narrow) EXPECT_EQ(v, 1.0f);
  std::vector<double> d(100000);
  k::randomUniform(5, 6, int64_t(d.size()), 0.0, 1.0, d.data());
  EXPECT_NEAR(meanAndVariance(d).first, 0.5, 0.01);
}

TEST(RandomKernels, NormalAndGumbelMoments) {
  std::vector<float> z(200000);
  k::randomNormal(9, 9, int64_t(z.size()), z.data());
  auto [mean, var] = meanAndVariance(z);
  EXPECT_NEAR(mean, 0.0, 0.01);
  EXPECT_NEAR(var, 1.0, 0.02);
  for (float v : z) ASSERT_TRUE(std::isfinite(v));
  std::vector<float> g(200000);
  k::randomGumbel(9, 10, int64_t(g.size()), g.data());
  auto [gm, gv] = meanAndVariance(g);
  EXPECT_NEAR(gm, 0.5772156649, 0.02);                 // Euler-Mascheroni constant
  EXPECT_NEAR(gv, M_PI * M_PI / 6.0, 0.05);
  for (float v : g) ASSERT_TRUE(std::isfinite(v));
}

TEST(RandomKernels, TruncatedNormalRespectsBoundsIncludingFarTails) {
  // With density f and cumulative F, the mean is (f(lower) - f(upper)) / (F(upper) - F(lower)):
  // for 0 to 10 that is 0.39894 / 0.5 = 0.79788. Only about 2.9e-7 of the mass lies above 5, under
  // five float steps below 1, so inverting F in single precision would leave few distinct values
  // there.
  struct Bounds {
    double lower, upper, mean; // mean of the truncated distribution
  } table[] = {{-2, 2, 0.0}, {0, 10, 0.7978845608}, {-10, 0, -0.7978845608}, {5, 6, 5.1865}, {-7, -6, -6.1525}};
  for (const Bounds& b : table) {
    SCOPED_TRACE(b.lower);
    std::vector<float> v(50000);
    k::randomTruncatedNormal(3, 4, int64_t(v.size()), &b.lower, &b.upper, 0, v.data());
    for (float x : v) ASSERT_TRUE(x >= float(b.lower) && x <= float(b.upper)) << x;
    EXPECT_NEAR(meanAndVariance(v).first, b.mean, 0.02);
  }
}

TEST(RandomKernels, NormalQuantileInvertsTheCdf) {
  for (double p : {1e-300, 1e-12, 1e-4, 0.02, 0.3, 0.5, 0.77, 0.999, 1 - 1e-12}) {
    const double x = k::normalQuantile(p);
    // Ratios keep the check meaningful at 1e-300, where an absolute tolerance would accept any
    // tiny result. At 1 - 1e-12 one double step changes the upper tail by about 1.1e-4 of itself,
    // so the cdf must return exactly p.
    if (p < 0.5)
      EXPECT_NEAR(k::normalCdf(x) / p, 1.0, 1e-9) << p;
    else
      EXPECT_NEAR((1 - k::normalCdf(x)) / (1 - p), 1.0, 1e-6) << p;
  }
}

TEST(RandomKernels, RandIntCoversRangeUniformly) {
  std::vector<int64_t> v(120000);
  const int64_t low = -3, high = 3;
  k::randomInt(1, 1, int64_t(v.size()), &low, &high, 0, v.data());
  int counts[6] = {};
  for (int64_t x : v) {
    // This check has to come first: x + 3 maps -3..2 to 0..5, and other values would index outside
    // counts.
    ASSERT_TRUE(x >= -3 && x < 3);
    ++counts[x + 3];
  }
  for (int c : counts) EXPECT_NEAR(c, 20000, 600);
  // The full 64-bit range does not overflow.
  const int64_t lows[2] = {INT64_MIN, 5}, highs[2] = {INT64_MAX, 5};
  // The step of 1 pairs element i with lows[i] and highs[i], where 0 above shared one pair. The
  // first width is 2^64 - 1, too large for int64_t.
  k::randomInt(1, 1, 2, lows, highs, 1, v.data());
  EXPECT_EQ(v[1], 5); // an empty range gives its low end
}
