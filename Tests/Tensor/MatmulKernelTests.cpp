// The 16-bit weight dot products of the small matrix products, against a float64 loop.
#include "Tensor/CpuFeatures.h"
#include "Tensor/Dtype.h"
#include "Tensor/kernels/Simd.h"

#include "RandomData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tensor;

#if defined(__x86_64__)
TEST(MatmulKernels, HalfWeightDotProductsMatchAFloat64Loop) {
  if (!cpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
  struct Case { int64_t len, K, ldb; float alpha, beta; };
  // Odd widths exercise the 8-wide and scalar tails; ldb > K a strided view of the rows.
  const Case cases[] = {{1, 1, 1, 1.f, 0.f}, {3, 7, 7, 1.f, 0.f}, {5, 31, 40, 0.5f, 0.f}, {7, 33, 33, 1.f, 2.f},
                        {32, 64, 64, 1.f, 0.f}, {17, 1027, 1030, -1.5f, 0.25f}, {2, 8, 8, 1.f, 1.f}};
  for (bool bf16 : {true, false}) {
    for (const Case& c : cases) {
      std::vector<float> a = tensortest::randn(c.K, 7), w = tensortest::randn(c.len * c.ldb, 9),
                         y0 = tensortest::randn(c.len, 13);
      std::vector<uint16_t> b(w.size());
      std::vector<double> wq(w.size());
      for (size_t i = 0; i < w.size(); ++i) {
        if (bf16) {
          b[i] = floatToBfloat16(w[i]);
          wq[i] = bfloat16ToFloat(b[i]);
        } else {
          b[i] = floatToHalf(w[i]);
          wq[i] = halfToFloat(b[i]);
        }
      }
      std::vector<float> y = y0;
      kernels::avx2::gemvHalfT(a.data(), b.data(), c.ldb, bf16, c.len, c.K, c.alpha, c.beta, y.data());
      for (int64_t n = 0; n < c.len; ++n) {
        double ref = 0, mag = 0;
        for (int64_t k = 0; k < c.K; ++k) {
          ref += double(a[size_t(k)]) * wq[size_t(n * c.ldb + k)];
          mag += std::fabs(double(a[size_t(k)]) * wq[size_t(n * c.ldb + k)]);
        }
        ref = c.alpha * ref + c.beta * double(y0[size_t(n)]);
        ASSERT_NEAR(y[size_t(n)], ref, 1e-5 * (std::fabs(c.alpha) * mag + std::fabs(c.beta * y0[size_t(n)])) + 1e-6)
            << (bf16 ? "bf16" : "f16") << " len " << c.len << " K " << c.K << " row " << n;
      }
    }
  }
}
#endif
