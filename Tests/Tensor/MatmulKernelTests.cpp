// The 16-bit weight products (the small ones' dot products, the few-row products of decode and the
// tiled ones of many rows), against float64 loops.
#include "Tensor/CpuFeatures.h"
#include "Tensor/Dtype.h"
#include "Tensor/Ops.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/kernels/Bf16Dot.h"
#include "Tensor/kernels/HalfGemv.h"
#include "Tensor/kernels/PanelGemm.h"
#include "Tensor/kernels/Simd.h"

#include "RandomData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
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

#if defined(__x86_64__)
// The few-row products over 16-bit weight rows (decode over a 16-bit model): every row count up
// to the kernel's limit, weight-row counts that are not a multiple of the four-row unroll, widths
// with a tail beyond 16, strided rows, and the addend.
TEST(MatmulKernels, HalfWeightRowProductsMatchAFloat64Loop) {
  if (!cpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
  struct Case { int64_t n, K, ldw; float alpha, beta; };
  const Case cases[] = {{1, 16, 16, 1.f, 0.f}, {7, 37, 37, 1.f, 0.f}, {13, 64, 70, 0.5f, 0.f}, {9, 1029, 1029, -1.5f, 0.25f},
                        {4, 5, 5, 1.f, 1.f}, {8, 50, 53, 1.f, 0.f}};
  for (bool bf16 : {true, false})
    for (const Case& c : cases)
      for (int64_t m = 1; m <= kernels::kHalfRowsMax; ++m) {
        std::vector<float> x = tensortest::randn(m * c.K, 3 + uint32_t(m)), w = tensortest::randn(c.n * c.ldw, 9),
                           y0 = tensortest::randn(m * c.n, 13);
        std::vector<uint16_t> b(w.size());
        std::vector<double> wq(w.size());
        for (size_t i = 0; i < w.size(); ++i) {
          b[i] = bf16 ? floatToBfloat16(w[i]) : floatToHalf(w[i]);
          wq[i] = bf16 ? bfloat16ToFloat(b[i]) : halfToFloat(b[i]);
        }
        std::vector<float> prepared, y = y0;
        kernels::prepareHalfInput(x.data(), c.K, m, c.K, bf16, prepared);
        // Two bands, the first of odd height, as threads would take them.
        const int64_t split = c.n / 2 | 1;
        kernels::avx2::halfRows(prepared.data(), m, c.K, b.data(), c.ldw, bf16, 0, std::min(split, c.n), c.alpha, c.beta,
                                y.data(), c.n);
        kernels::avx2::halfRows(prepared.data(), m, c.K, b.data(), c.ldw, bf16, std::min(split, c.n), c.n, c.alpha,
                                c.beta, y.data(), c.n);
        for (int64_t j = 0; j < m; ++j)
          for (int64_t n = 0; n < c.n; ++n) {
            double ref = 0, mag = 0;
            for (int64_t k = 0; k < c.K; ++k) {
              const double p = double(x[size_t(j * c.K + k)]) * wq[size_t(n * c.ldw + k)];
              ref += p, mag += std::fabs(p);
            }
            const double old = y0[size_t(j * c.n + n)];
            ref = c.alpha * ref + c.beta * old;
            ASSERT_NEAR(y[size_t(j * c.n + n)], ref, 1e-5 * (std::fabs(c.alpha) * mag + std::fabs(c.beta * old)) + 1e-6)
                << (bf16 ? "bf16" : "f16") << " m " << m << " n " << c.n << " K " << c.K << " at " << j << "," << n;
          }
      }
}
#endif

#if defined(__x86_64__)
// One input row read in lane order (several runs of rows side by side), whole and in bands as a
// thread's shares and steps come, with the tails of the lane order, gives every row the bits of the
// row taken alone.
TEST(MatmulKernels, HalfWeightRowsInLanesKeepEachRowsBits) {
  if (!cpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
  struct Case { int64_t n, K, ldw; float beta; };
  const Case cases[] = {{8, 64, 64, 0.f}, {11, 37, 40, 0.f}, {37, 1029, 1029, 0.5f}, {203, 96, 100, 0.f}, {3, 32, 32, 1.f}};
  for (bool bf16 : {true, false})
    for (const Case& c : cases) {
      std::vector<float> x = tensortest::randn(c.K, 3), w = tensortest::randn(c.n * c.ldw, 9), y0 = tensortest::randn(c.n, 13);
      std::vector<uint16_t> b(w.size());
      for (size_t i = 0; i < w.size(); ++i) b[i] = bf16 ? floatToBfloat16(w[i]) : floatToHalf(w[i]);
      std::vector<float> prepared;
      kernels::prepareHalfInput(x.data(), c.K, 1, c.K, bf16, prepared);
      auto rows = [&](int64_t n0, int64_t n1, std::vector<float>& y) {
        kernels::avx2::halfRows(prepared.data(), 1, c.K, b.data(), c.ldw, bf16, n0, n1, 1.5f, c.beta, y.data(), c.n);
      };
      std::vector<float> alone = y0, whole = y0, steps = y0;
      for (int64_t n = 0; n < c.n; ++n) rows(n, n + 1, alone);
      kernels::avx2::halfRowsLaneOrdered(prepared.data(), c.K, b.data(), c.ldw, bf16, c.n, 0, c.n, 1.5f, c.beta,
                                         whole.data());
      // Bands of 1, 2, 3, ... positions: starts inside a group of four and ends past the groups.
      for (int64_t v = 0, len = 1; v < c.n; v += len++)
        kernels::avx2::halfRowsLaneOrdered(prepared.data(), c.K, b.data(), c.ldw, bf16, c.n, v,
                                           std::min(c.n, v + len), 1.5f, c.beta, steps.data());
      const std::string what = std::string(bf16 ? "bf16" : "f16") + " n " + std::to_string(c.n) + " K " + std::to_string(c.K);
      EXPECT_EQ(0, std::memcmp(alone.data(), whole.data(), alone.size() * 4)) << what << ": lane order, whole";
      EXPECT_EQ(0, std::memcmp(alone.data(), steps.data(), alone.size() * 4)) << what << ": lane order, in steps";
      // And the row taken alone is the right product.
      for (int64_t n = 0; n < c.n; ++n) {
        double ref = 0, mag = 0;
        for (int64_t k = 0; k < c.K; ++k) {
          const double wk = bf16 ? bfloat16ToFloat(b[size_t(n * c.ldw + k)]) : halfToFloat(b[size_t(n * c.ldw + k)]);
          ref += double(x[size_t(k)]) * wk, mag += std::fabs(double(x[size_t(k)]) * wk);
        }
        ref = 1.5 * ref + c.beta * double(y0[size_t(n)]);
        ASSERT_NEAR(alone[size_t(n)], ref, 1e-5 * (1.5 * mag + std::fabs(c.beta * y0[size_t(n)])) + 1e-6) << what << " row " << n;
      }
    }
}
#endif

// The same products through the array operations (a 16-bit model's linear layer), on every path
// this machine has, with a non-finite input reaching only its own output row.
TEST(MatmulKernels, HalfWeightLinearMatchesTheFloatProductOnEveryPath) {
  const int64_t K = 96, N = 11;
  for (Dtype t : {bfloat16, float16})
    for (int64_t m : {1, 6, 15, 16}) {
      std::vector<float> xv = tensortest::randn(m * K, 5), wv = tensortest::randn(N * K, 6);
      xv[size_t((m - 1) * K + 3)] = std::numeric_limits<float>::infinity();
      Array x = asType(Array(xv, {m, K}), t), w = asType(Array(wv, {N, K}), t);
      const std::vector<float> ref = matmul(asType(x, float32), transpose(asType(w, float32))).toVector<float>();
      for (Isa isa : tensortest::isas()) {
        setKernelIsa(isa);
        const std::vector<float> y = asType(matmul(x, transpose(w)), float32).toVector<float>();
        for (int64_t j = 0; j < m; ++j)
          for (int64_t n = 0; n < N; ++n) {
            const float r = ref[size_t(j * N + n)], v = y[size_t(j * N + n)];
            if (j == m - 1) {
              EXPECT_FALSE(std::isfinite(v)) << dtypeName(t) << " m " << m;
              continue;
            }
            ASSERT_NEAR(v, r, 1e-2 * (std::fabs(r) + 1)) << dtypeName(t) << " " << isaName(isa) << " m " << m << " at " << j << "," << n;
          }
      }
      setKernelIsa(Isa::avx512);
    }
}

TEST(MatmulKernels, TiledHalfWeightProductsMatchAFloat64Loop) {
  // Tails of the 6-row tiles, the 16-column panels and the 256-long inner blocks, both layouts
  // of the weight, strided rows, alpha and beta, on every instruction set; the last four spread
  // many panels and rows over four threads.
  struct Case { int64_t M, N, K; bool bTrans; float alpha, beta; };
  const Case cases[] = {{16, 16, 64, true, 1.f, 0.f},    {17, 37, 300, true, 1.f, 0.f}, {23, 5, 513, false, 0.5f, 0.f},
                        {6, 48, 256, false, 1.f, 2.f},   {40, 33, 31, true, -1.5f, 0.25f},
                        {101, 40, 70, true, 1.f, 0.f},   {61, 520, 300, true, 1.f, 0.f}, {98, 200, 33, false, 0.5f, -1.f},
                        {600, 300, 20, true, 2.f, 0.5f}};
  setThreadCount(4);
  struct Restore { ~Restore() { setThreadCount(0); } } restore;
  for (bool bf16 : {true, false})
    for (const Case& c : cases) {
      const int64_t lda = c.K + 3, ldo = c.N + 2, ldb = (c.bTrans ? c.K : c.N) + 5;
      std::vector<float> a = tensortest::randn(c.M * lda, 7), w = tensortest::randn((c.bTrans ? c.N : c.K) * ldb, 9),
                         y0 = tensortest::randn(c.M * ldo, 13);
      std::vector<uint16_t> b(w.size());
      std::vector<double> wq(w.size());
      for (size_t i = 0; i < w.size(); ++i) {
        b[i] = bf16 ? floatToBfloat16(w[i]) : floatToHalf(w[i]);
        wq[i] = bf16 ? bfloat16ToFloat(b[i]) : halfToFloat(b[i]);
      }
      const std::string what = std::string(bf16 ? "bf16" : "f16") + " M " + std::to_string(c.M) + " N " +
                               std::to_string(c.N) + " K " + std::to_string(c.K);
      for (Isa isa : tensortest::isas()) {
        setKernelIsa(isa);
        std::vector<float> y = y0;
        kernels::halfGemm(a.data(), lda, c.M, c.N, c.K, b.data(), ldb, c.bTrans, bf16, c.alpha, c.beta, y.data(), ldo);
        for (int64_t i = 0; i < c.M; ++i) {
          for (int64_t n = 0; n < c.N; ++n) {
            double ref = 0, mag = 0;
            for (int64_t k = 0; k < c.K; ++k) {
              const double p = double(a[size_t(i * lda + k)]) * wq[size_t(c.bTrans ? n * ldb + k : k * ldb + n)];
              ref += p, mag += std::fabs(p);
            }
            const double before = y0[size_t(i * ldo + n)];
            ref = c.alpha * ref + c.beta * before;
            ASSERT_NEAR(y[size_t(i * ldo + n)], ref, 1e-5 * (std::fabs(c.alpha) * mag + std::fabs(c.beta * before)) + 1e-6)
                << isaName(isa) << " " << what << " at " << i << ", " << n;
          }
          for (int64_t n = c.N; n < ldo; ++n) ASSERT_EQ(y[size_t(i * ldo + n)], y0[size_t(i * ldo + n)]) << what;
        }
      }
    }
  setKernelIsa(Isa::avx512);
  // A NaN or infinity in a row or a weight reaches the outputs it enters.
  const int64_t M = 18, N = 20, K = 40;
  std::vector<float> a = tensortest::randn(M * K, 3);
  std::vector<uint16_t> b(size_t(N * K));
  for (size_t i = 0; i < b.size(); ++i) b[i] = floatToBfloat16(float(i % 7) - 3.f);
  a[size_t(4 * K + 9)] = std::numeric_limits<float>::quiet_NaN();
  b[size_t(11 * K + 2)] = floatToBfloat16(std::numeric_limits<float>::infinity());
  for (Isa isa : tensortest::isas()) {
    setKernelIsa(isa);
    std::vector<float> y(size_t(M * N));
    kernels::halfGemm(a.data(), K, M, N, K, b.data(), K, true, true, 1.f, 0.f, y.data(), N);
    for (int64_t i = 0; i < M; ++i)
      for (int64_t n = 0; n < N; ++n)
        EXPECT_EQ(std::isfinite(y[size_t(i * N + n)]), i != 4 && n != 11) << isaName(isa) << " " << i << ", " << n;
  }
  setKernelIsa(Isa::avx512);
}

// The bfloat16 × bfloat16 products (vdpbf16ps): the few-row kernel of decode and the tiled one,
// straight and through the matrix product on every path, against float64 sums of the same
// bfloat16 values. The products are exact, so the only error is that of float32 additions: a
// product passes through at most K additions in its lane (two a pair), 16 more to fold the lanes,
// and the scaling, whence the bound (K + 24)·2⁻²⁴ of the sum of magnitudes.
TEST(MatmulKernels, Bfloat16ProductsMatchAFloat64Loop) {
  struct Case { int64_t M, N, K; bool bTrans; float alpha, beta; };
  // K: odd, below and past 32 and not a multiple of it, past the tiled kernel's inner block of
  // 2048; M: 1 to 15 (decode), the 12-row tile's tails beyond; N: the eight- and four-row unrolls' and the 32-column panel's tails.
  const Case cases[] = {{1, 1, 1, true, 1.f, 0.f},      {1, 7, 33, true, 1.f, 0.f},      {2, 5, 31, true, 0.5f, 0.f},
                        {3, 9, 64, true, 1.f, 1.f},     {4, 13, 100, true, -1.5f, 0.25f}, {5, 4, 2, true, 1.f, 0.f},
                        {15, 6, 257, true, 1.f, 0.f},   {1, 70, 1027, true, 1.f, 0.f},    {16, 33, 63, true, 1.f, 0.f},
                        {25, 65, 300, true, 0.5f, 2.f}, {13, 31, 7, false, 1.f, 0.f},      {37, 64, 513, false, -1.f, 0.5f},
                        {100, 97, 129, true, 1.f, 0.f}, {3, 40, 45, false, 1.f, 0.f},    {1, 19, 45, true, 0.5f, 1.f},
                        {14, 35, 2051, true, 1.f, 0.5f}};
  const auto bf = [](float v) { return bfloat16ToFloat(floatToBfloat16(v)); };
  setThreadCount(4);
  struct Restore { ~Restore() { setThreadCount(0); } } restore;
  tensortest::BestPathAtExit best;
  for (const Case& c : cases) {
    const std::string what = "M " + std::to_string(c.M) + " N " + std::to_string(c.N) + " K " + std::to_string(c.K) +
                             (c.bTrans ? " [N, K]" : " [K, N]");
    std::vector<float> xv = tensortest::randn(c.M * c.K, 3), wv = tensortest::randn(c.N * c.K, 4),
                       cv = tensortest::randn(c.M * c.N, 5);
    for (float& v : xv) v = bf(v);
    for (float& v : wv) v = bf(v);
    // w[n, k] at n·K + k ([N, K]) or k·N + n ([K, N]).
    const auto weight = [&](int64_t n, int64_t k) { return double(wv[size_t(c.bTrans ? n * c.K + k : k * c.N + n)]); };
    std::vector<double> ref(size_t(c.M * c.N)), tol(size_t(c.M * c.N)), terms(size_t(c.M * c.N));
    for (int64_t i = 0; i < c.M; ++i)
      for (int64_t n = 0; n < c.N; ++n) {
        double s = 0, mag = 0;
        for (int64_t k = 0; k < c.K; ++k) {
          const double p = double(xv[size_t(i * c.K + k)]) * weight(n, k);
          s += p, mag += std::fabs(p);
        }
        const double old = cv[size_t(i * c.N + n)];
        ref[size_t(i * c.N + n)] = c.alpha * s + c.beta * old;
        terms[size_t(i * c.N + n)] = std::fabs(c.alpha * s) + std::fabs(c.beta * old);
        tol[size_t(i * c.N + n)] = double(c.K + 24) * 0x1p-24 * (std::fabs(c.alpha) * mag + std::fabs(c.beta * old)) + 1e-30;
      }
#if defined(__x86_64__)
    if (cpuFeatures().avx512Bf16) {
      std::vector<uint16_t> x(xv.size()), w(wv.size());
      for (size_t i = 0; i < x.size(); ++i) x[i] = floatToBfloat16(xv[i]);
      for (size_t i = 0; i < w.size(); ++i) w[i] = floatToBfloat16(wv[i]);
      // The tiled kernel, and for the few-row shapes the decode kernel over two bands of weight
      // rows as threads would take them.
      std::vector<float> y = cv;
      kernels::bf16dot::gemm(x.data(), c.K, c.M, c.N, c.K, w.data(), c.bTrans ? c.K : c.N, c.bTrans, c.alpha, c.beta,
                             y.data(), c.N);
      for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], ref[i], tol[i]) << "tiled " << what << " at " << i;
      if (c.bTrans && c.M <= kernels::kHalfRowsMax) {
        y = cv;
        const int64_t split = c.N / 2 | 1;
        kernels::bf16dot::rows(x.data(), c.K, c.M, c.K, w.data(), c.K, 0, std::min(split, c.N), c.alpha, c.beta, y.data(), c.N);
        kernels::bf16dot::rows(x.data(), c.K, c.M, c.K, w.data(), c.K, std::min(split, c.N), c.N, c.alpha, c.beta, y.data(), c.N);
        for (size_t i = 0; i < y.size(); ++i) ASSERT_NEAR(y[i], ref[i], tol[i]) << "rows " << what << " at " << i;
      }
    }
#endif
    // Through addmm: bfloat16 or float32 rows against the bfloat16 weight, with a bfloat16 result
    // (whose paths may round the scaled product and addend before adding them too: 2⁻⁹ of each
    // term's size and of the result's) or a float32 one.
    const Array w = c.bTrans ? transpose(Array(wv, {c.N, c.K}, bfloat16)) : Array(wv, {c.K, c.N}, bfloat16);
    for (Dtype xt : {bfloat16, float32}) {
      const Array x(xv, {c.M, c.K}, xt), addend(cv, {c.M, c.N}, xt);
      for (const tensortest::KernelPath& path : tensortest::kernelPaths()) {
        path.use();
        const std::vector<float> y = asType(addmm(addend, x, w, c.alpha, c.beta), float32).toVector<float>();
        for (size_t i = 0; i < y.size(); ++i) {
          const double t = tol[i] + (xt == bfloat16 ? (terms[i] + std::fabs(ref[i])) * 0x1p-8 : 0.0);
          ASSERT_NEAR(y[i], ref[i], t) << path.name() << " " << dtypeName(xt) << " " << what << " at " << i;
        }
      }
    }
  }
}

// The products of many rows with a 16-bit weight (a 16-bit model's prompt), which read the rows in
// their own type and write the sums in the output's: float32 and 16-bit rows, both layouts of the
// weight, transposed and batched rows, an addend, and an inner axis longer than the block a tile
// runs in one go, on every path, against float64 sums of the values as stored.
TEST(MatmulKernels, ManyRowHalfWeightProductsMatchAFloat64Loop) {
  struct Case { int64_t B, M, N, K; Dtype xt, wt; bool wRows, xTransposed, addend; };
  const Case cases[] = {{1, 40, 37, 300, bfloat16, bfloat16, true, false, false},
                        {1, 61, 50, kernels::panelgemm::kKBlock + 4, bfloat16, bfloat16, true, false, true},
                        {2, 20, 33, 200, float16, float16, false, false, true},
                        {1, 45, 24, 200, float32, bfloat16, true, true, false},
                        {1, 29, 70, 77, float32, float16, false, false, true},
                        {3, 7, 40, 500, bfloat16, bfloat16, false, true, false}};
  setThreadCount(3);
  struct Restore { ~Restore() { setThreadCount(0); } } restore;
  tensortest::BestPathAtExit best;
  for (const Case& c : cases) {
    const std::string what = std::string(dtypeName(c.xt)) + " × " + dtypeName(c.wt) + " B " + std::to_string(c.B) +
                             " M " + std::to_string(c.M) + " N " + std::to_string(c.N) + " K " + std::to_string(c.K);
    // x[b, i, k], w[k, n] and the addend as stored (rounded to their types), and their products.
    Array x = asType(tensortest::randArray({c.B, c.M, c.K}, 21), c.xt);
    if (c.xTransposed) x = swapAxes(asType(tensortest::randArray({c.B, c.K, c.M}, 21), c.xt), -1, -2);
    const Array w = c.wRows ? transpose(asType(tensortest::randArray({c.N, c.K}, 22), c.wt))
                            : asType(tensortest::randArray({c.K, c.N}, 22), c.wt);
    const Array add = asType(tensortest::randArray({c.B, c.M, c.N}, 23), c.xt);
    const std::vector<float> xv = asType(x, float32).toVector<float>(), wv = asType(w, float32).toVector<float>(),
                             av = asType(add, float32).toVector<float>();
    const float alpha = c.addend ? 0.5f : 1.f, beta = 2.f;
    const double outUlp = c.xt == float32 ? 0 : c.xt == bfloat16 ? 0x1p-8 : 0x1p-11;
    std::vector<double> ref(size_t(c.B * c.M * c.N)), tol(ref.size());
    for (int64_t i = 0; i < c.B * c.M; ++i)
      for (int64_t n = 0; n < c.N; ++n) {
        double s = 0, mag = 0;
        for (int64_t k = 0; k < c.K; ++k) {
          const double p = double(xv[size_t(i * c.K + k)]) * wv[size_t(k * c.N + n)];
          s += p, mag += std::fabs(p);
        }
        const size_t o = size_t(i * c.N + n);
        const double prior = c.addend ? double(av[o]) : 0.0;
        ref[o] = alpha * s + beta * prior;
        tol[o] = 1e-5 * (alpha * mag + beta * std::fabs(prior)) + outUlp * std::fabs(ref[o]) + 1e-6;
      }
    for (const tensortest::KernelPath& path : tensortest::kernelPaths()) {
      path.use();
      const Array y = c.addend ? addmm(add, x, w, alpha, beta) : matmul(x, w);
      ASSERT_EQ(y.dtype(), c.xt) << what;
      const std::vector<float> yv = asType(y, float32).toVector<float>();
      for (size_t o = 0; o < ref.size(); ++o) ASSERT_NEAR(yv[o], ref[o], tol[o]) << path.name() << " " << what << " at " << o;
    }
  }
  // A 16-bit output whose old values are the addend (beta without a separate addend).
  const int64_t M = 13, N = 21, K = 50;
  const std::vector<float> a = tensortest::randn(M * K, 31), wf = tensortest::randn(N * K, 32), yf = tensortest::randn(M * N, 33);
  std::vector<uint16_t> wb(wf.size()), y0(yf.size());
  for (size_t i = 0; i < wf.size(); ++i) wb[i] = floatToBfloat16(wf[i]);
  for (size_t i = 0; i < yf.size(); ++i) y0[i] = floatToBfloat16(yf[i]);
  for (Isa isa : tensortest::isas()) {
    setKernelIsa(isa);
    std::vector<uint16_t> y = y0;
    kernels::halfGemm(kernels::PanelRows{a.data(), K}, M, N, K, wb.data(), K, true, true,
                      kernels::PanelOut{y.data(), N, bfloat16, -1.f, 0.5f});
    for (int64_t i = 0; i < M; ++i)
      for (int64_t n = 0; n < N; ++n) {
        double s = 0;
        for (int64_t k = 0; k < K; ++k) s += double(a[size_t(i * K + k)]) * bfloat16ToFloat(wb[size_t(n * K + k)]);
        const double r = -s + 0.5 * bfloat16ToFloat(y0[size_t(i * N + n)]);
        ASSERT_NEAR(bfloat16ToFloat(y[size_t(i * N + n)]), r, 1e-4 * K + 0x1p-8 * std::fabs(r)) << isaName(isa) << " at " << i << ", " << n;
      }
  }
}
