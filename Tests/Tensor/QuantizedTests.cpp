// The quantized operations through the Array API: round trips, the dequantize→matmul
// equivalence of every mode and layout, gathered products, the Hadamard transform and the
// argument errors.
#include "RandomData.h"
#include "Tensor/ArrayNode.h"
#include "Tensor/Autograd.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Primitive.h"
#include "Tensor/Quantized.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Tensor/nn/Activations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

using namespace tensor;
using tensortest::randn;
using tensortest::randArray;
using tensortest::isas;

namespace {




struct IsaGuard {
  ~IsaGuard() { setKernelIsa(Isa::avx512); }
};

// Puts the pool back to its default size when a test that sets a thread count ends.
struct ThreadCountGuard {
  ~ThreadCountGuard() { setThreadCount(0); }
};

struct Case {
  QuantizationMode mode;
  int bits, groupSize;
  Dtype dtype;
};

const Case kCases[] = {
    {QuantizationMode::affine, 2, 32, float32},  {QuantizationMode::affine, 3, 64, float32},
    {QuantizationMode::affine, 4, 64, bfloat16}, {QuantizationMode::affine, 4, 128, float16},
    {QuantizationMode::affine, 5, 32, float32},  {QuantizationMode::affine, 6, 64, bfloat16},
    {QuantizationMode::affine, 8, 128, float32}, {QuantizationMode::affine, 8, 32, bfloat16},
    {QuantizationMode::mxfp4, 4, 32, bfloat16},  {QuantizationMode::mxfp8, 8, 32, float32},
    {QuantizationMode::nvfp4, 4, 16, float16},
};

// a [M, K] · b [K, N] in float64.
std::vector<double> refMatmul(const std::vector<float>& a, const std::vector<float>& b, int64_t M, int64_t K, int64_t N) {
  std::vector<double> y(size_t(M * N), 0.0);
  for (int64_t i = 0; i < M; ++i)
    for (int64_t k = 0; k < K; ++k)
      for (int64_t j = 0; j < N; ++j) y[size_t(i * N + j)] += double(a[size_t(i * K + k)]) * b[size_t(k * N + j)];
  return y;
}

void expectClose(const std::vector<float>& got, const std::vector<double>& want, double rel, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  double scale = 1e-6;
  for (double v : want) scale = std::max(scale, std::fabs(v));
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], rel * scale) << what << " at " << i;
}

} // namespace

TEST(Quantized, RoundTripsAndShapesForEveryMode) {
  for (const Case& c : kCases) {
    Array w = randArray({3, 8, 256}, 1, c.dtype, 0.5f);  // a 3-D weight, quantized along the last axis
    QuantizedWeight q = quantize(w, c.groupSize, c.bits, c.mode);
    EXPECT_EQ(q.weight.shape(), (Shape{3, 8, 256 * c.bits / 32}));
    EXPECT_EQ(q.weight.dtype(), uint32);
    EXPECT_EQ(q.scales.shape(), (Shape{3, 8, 256 / c.groupSize}));
    EXPECT_EQ(q.scales.dtype(), c.mode == QuantizationMode::affine ? c.dtype : uint8);
    EXPECT_EQ(q.biases.has_value(), c.mode == QuantizationMode::affine);
    EXPECT_EQ(quantizedBits(q.weight.shape(-1), 256), c.bits);
    Array back = dequantize(q.weight, q.scales, q.biases, c.groupSize, c.bits, c.mode, std::nullopt, float32);
    ASSERT_EQ(back.shape(), w.shape());
    std::vector<float> wv = asType(w, float32).toVector<float>(), bv = back.toVector<float>();
    // Mode bounds relative to the group's range: a step of the grid (affine), the coarsest
    // gap of E2M1 relative to the group maximum, 1/16 for E4M3.
    for (size_t g = 0; g < wv.size() / size_t(c.groupSize); ++g) {
      float lo = 1e30f, hi = -1e30f;
      for (int i = 0; i < c.groupSize; ++i) lo = std::min(lo, wv[g * c.groupSize + i]), hi = std::max(hi, wv[g * c.groupSize + i]);
      const float amax = std::max(std::fabs(lo), std::fabs(hi));
      float bound = c.mode == QuantizationMode::affine ? (hi - lo) / float((1 << c.bits) - 1) * 0.6f + 0.01f * amax
                  : c.mode == QuantizationMode::mxfp8 ? amax * 0.07f
                                                      : amax / 3.f + 1e-6f;
      for (int i = 0; i < c.groupSize; ++i)
        ASSERT_LE(std::fabs(bv[g * c.groupSize + i] - wv[g * c.groupSize + i]), bound + 1e-6f)
            << quantizationModeName(c.mode) << " " << c.bits << " bits, group " << g;
    }
    // Default result type: the scales' type for affine, bfloat16 otherwise.
    EXPECT_EQ(dequantize(q.weight, q.scales, q.biases, c.groupSize, c.bits, c.mode).dtype(),
              c.mode == QuantizationMode::affine ? c.dtype : bfloat16);
  }
}

TEST(Quantized, MatmulEqualsDequantizeThenMatmulForEveryModeAndLayout) {
  IsaGuard guard;
  const int64_t K = 256, N = 48;
  for (const Case& c : kCases) {
    Array w = randArray({N, K}, 2, c.dtype, 0.3f);
    QuantizedWeight q = quantize(w, c.groupSize, c.bits, c.mode);
    std::vector<float> dq = dequantize(q.weight, q.scales, q.biases, c.groupSize, c.bits, c.mode, std::nullopt, float32).toVector<float>();
    std::vector<float> dqT(static_cast<size_t>(K * N));  // [K, N]
    for (int64_t n = 0; n < N; ++n)
      for (int64_t k = 0; k < K; ++k) dqT[size_t(k * N + n)] = dq[size_t(n * K + k)];
    // x · Wᵀ with W [N, K] packed along K; and x · W with W' [K2, N2] packed along N2.
    QuantizedWeight q2 = quantize(randArray({64, K}, 3, c.dtype, 0.3f), c.groupSize, c.bits, c.mode);
    std::vector<float> dq2 = dequantize(q2.weight, q2.scales, q2.biases, c.groupSize, c.bits, c.mode, std::nullopt, float32).toVector<float>();
    for (int64_t M : {1, 4, 37}) {
      Array x = randArray({M, K}, 4 + uint32_t(M));
      Array xn = randArray({M, 64}, 5);
      std::vector<double> refT = refMatmul(x.toVector<float>(), dqT, M, K, N);
      std::vector<double> refN = refMatmul(xn.toVector<float>(), dq2, M, 64, K);
      for (Isa isa : isas()) {
        setKernelIsa(isa);
        const std::string what = std::string(quantizationModeName(c.mode)) + " " + std::to_string(c.bits) +
                                 " bits M=" + std::to_string(M) + " " + isaName(isa);
        Array y = quantizedMatmul(x, q.weight, q.scales, q.biases, true, c.groupSize, c.bits, c.mode);
        ASSERT_EQ(y.shape(), (Shape{M, N}));
        expectClose(y.toVector<float>(), refT, 2e-4, what + " transposed");
        Array yn = quantizedMatmul(xn, q2.weight, q2.scales, q2.biases, false, c.groupSize, c.bits, c.mode);
        ASSERT_EQ(yn.shape(), (Shape{M, K}));
        expectClose(yn.toVector<float>(), refN, 2e-4, what + " not transposed");
      }
    }
    // A vector right-hand side gives a vector; the input's dtype is kept.
    Array v = randArray({K}, 6, bfloat16);
    Array yv = quantizedMatmul(v, q.weight, q.scales, q.biases, true, c.groupSize, c.bits, c.mode);
    EXPECT_EQ(yv.shape(), (Shape{N}));
    EXPECT_EQ(yv.dtype(), bfloat16);
    expectClose(asType(yv, float32).toVector<float>(), refMatmul(asType(v, float32).toVector<float>(), dqT, 1, K, N), 1e-2,
                "vector");
  }
}

TEST(Quantized, BatchedPerHeadWeightsBroadcastOverTheInput) {
  const int64_t H = 3, O = 16, K = 64, M = 5;
  QuantizedWeight q = quantize(randArray({H, O, K}, 7), 32, 4);
  std::vector<float> dq = dequantize(q.weight, q.scales, q.biases, 32, 4, QuantizationMode::affine, std::nullopt, float32).toVector<float>();
  Array x = randArray({2, 1, M, K}, 8);  // broadcast over heads; batch 2 broadcast over the weight
  Array y = quantizedMatmul(x, q.weight, q.scales, q.biases, true, 32, 4);
  ASSERT_EQ(y.shape(), (Shape{2, H, M, O}));
  std::vector<float> xv = x.toVector<float>(), yv = y.toVector<float>();
  for (int64_t b = 0; b < 2; ++b)
    for (int64_t h = 0; h < H; ++h) {
      std::vector<float> xs(xv.begin() + b * M * K, xv.begin() + (b + 1) * M * K), wT(size_t(K * O));
      for (int64_t o = 0; o < O; ++o)
        for (int64_t k = 0; k < K; ++k) wT[size_t(k * O + o)] = dq[size_t((h * O + o) * K + k)];
      std::vector<double> ref = refMatmul(xs, wT, M, K, O);
      std::vector<float> got(yv.begin() + (b * H + h) * M * O, yv.begin() + (b * H + h + 1) * M * O);
      expectClose(got, ref, 1e-4, "batch " + std::to_string(b) + " head " + std::to_string(h));
    }
}

TEST(Quantized, GroupedQueryHeadsShareTheirKeyMatrix) {
  // Scores of a quantized cache: queries [Hkv, G, L, D] against keys [Hkv, 1, S, D] packed.
  const int64_t Hkv = 2, G = 3, L = 2, S = 40, D = 64;
  QuantizedWeight kq = quantize(randArray({Hkv, 1, S, D}, 20), 64, 8);
  std::vector<float> kd = dequantize(kq.weight, kq.scales, kq.biases, 64, 8, QuantizationMode::affine, std::nullopt, float32).toVector<float>();
  Array q = randArray({Hkv, G, L, D}, 21);
  Array y = quantizedMatmul(q, kq.weight, kq.scales, kq.biases, true, 64, 8);
  ASSERT_EQ(y.shape(), (Shape{Hkv, G, L, S}));
  std::vector<float> qv = q.toVector<float>(), yv = y.toVector<float>();
  for (int64_t h = 0; h < Hkv; ++h) {
    std::vector<float> kT(static_cast<size_t>(D * S));
    for (int64_t s = 0; s < S; ++s)
      for (int64_t d = 0; d < D; ++d) kT[size_t(d * S + s)] = kd[size_t((h * S + s) * D + d)];
    std::vector<float> qs(qv.begin() + h * G * L * D, qv.begin() + (h + 1) * G * L * D);
    std::vector<float> got(yv.begin() + h * G * L * S, yv.begin() + (h + 1) * G * L * S);
    expectClose(got, refMatmul(qs, kT, G * L, D, S), 1e-4, "kv head " + std::to_string(h));
  }
}

TEST(Quantized, GatheredProductsPickTheirExpertsSortedOrNot) {
  const int64_t E = 4, O = 24, K = 64;
  for (QuantizationMode mode : {QuantizationMode::affine, QuantizationMode::nvfp4}) {
    const int gs = mode == QuantizationMode::nvfp4 ? 16 : 64;
    Array wf = randArray({E, O, K}, 9, float32, 0.2f);
    QuantizedWeight q = quantize(wf, gs, 4, mode);
    Array gscale = Array(std::vector<float>{1000.f, 2000.f, 3000.f, 4000.f}, {E});
    std::optional<Array> g = mode == QuantizationMode::nvfp4 ? std::optional<Array>(gscale) : std::nullopt;
    Array x = randArray({2, 3, 1, 1, K}, 10);  // tokens, expanded for their experts
    for (bool sorted : {false, true}) {
      std::vector<int32_t> idx = sorted ? std::vector<int32_t>{0, 0, 1, 2, 3, 3} : std::vector<int32_t>{3, 1, 3, 0, 2, 1};
      Array rhs(idx, {2, 3, 1});
      Array y = gatherQuantizedMM(x, q.weight, q.scales, q.biases, std::nullopt, rhs, true, gs, 4, mode, sorted, g);
      ASSERT_EQ(y.shape(), (Shape{2, 3, 1, 1, O}));
      std::vector<float> yv = y.toVector<float>(), xv = x.toVector<float>();
      for (int64_t t = 0; t < 6; ++t) {
        const int e = idx[size_t(t)];
        auto pick = [&](const Array& a) { return slice(a, 0, e, e + 1); };
        Array we = dequantize(pick(q.weight), pick(q.scales), q.biases ? std::optional<Array>(pick(*q.biases)) : std::nullopt,
                              gs, 4, mode, g ? std::optional<Array>(pick(*g)) : std::nullopt, float32);
        std::vector<float> wv = we.toVector<float>(), wT(size_t(K * O));
        for (int64_t o = 0; o < O; ++o)
          for (int64_t k = 0; k < K; ++k) wT[size_t(k * O + o)] = wv[size_t(o * K + k)];
        std::vector<float> xs(xv.begin() + t * K, xv.begin() + (t + 1) * K);
        std::vector<float> got(yv.begin() + t * O, yv.begin() + (t + 1) * O);
        expectClose(got, refMatmul(xs, wT, 1, K, O), 5e-4, std::string(quantizationModeName(mode)) + " entry " + std::to_string(t));
      }
    }
    // Float experts: gatherMM over [E, K, O] with explicit left indices.
    Array bf = randArray({E, K, O}, 11);
    Array a = randArray({3, 2, K}, 12);
    Array y = gatherMM(a, bf, Array(std::vector<int32_t>{2, 0, 1, 0}, {4}), Array(std::vector<int32_t>{1, 3, 1, 0}, {4}));
    ASSERT_EQ(y.shape(), (Shape{4, 2, O}));
    // The same experts stored transposed ([E, O, K]) and given as a transposed view, in bfloat16.
    Array bt = asType(swapAxes(bf, 1, 2), bfloat16);
    bt.eval();
    Array yt = gatherMM(a, swapAxes(bt, 1, 2), Array(std::vector<int32_t>{2, 0, 1, 0}, {4}), Array(std::vector<int32_t>{1, 3, 1, 0}, {4}));
    std::vector<float> ytv = asType(yt, float32).toVector<float>();
    std::vector<float> av = a.toVector<float>(), bv = bf.toVector<float>(), yv = y.toVector<float>();
    for (size_t i = 0; i < yv.size(); ++i) ASSERT_NEAR(ytv[i], yv[i], 0.08);  // b rounded to bfloat16
    const int lhs[] = {2, 0, 1, 0}, rhs[] = {1, 3, 1, 0};
    for (int t = 0; t < 4; ++t) {
      std::vector<float> as(av.begin() + lhs[t] * 2 * K, av.begin() + (lhs[t] + 1) * 2 * K);
      std::vector<float> bs(bv.begin() + rhs[t] * K * O, bv.begin() + (rhs[t] + 1) * K * O);
      std::vector<float> got(yv.begin() + t * 2 * O, yv.begin() + (t + 1) * 2 * O);
      expectClose(got, refMatmul(as, bs, 2, K, O), 1e-5, "gatherMM entry " + std::to_string(t));
    }
  }
}

// Float experts stored [E, out, in] and given as their transposed view (a mixture of experts'
// 16-bit weights; float32 ones take OpenBLAS), a few rows an expert as in a decoding step: each entry is its expert's product
// in float64 to the input's precision, with the same bits on any number of threads, on every
// instruction set. (These were widened whole, one expert at a time, before each product.)
TEST(Quantized, FloatExpertsOfAFewRowsAreTheirOwnProducts) {
  IsaGuard guard;
  ThreadCountGuard threadsGuard;
  const int64_t E = 5, O = 70, K = 96;  // 70 rows: the last block of 32 is part used
  for (Dtype dtype : {bfloat16, float16, float32}) {
    Array w = asType(randArray({E, O, K}, 41, float32, 0.2f), dtype);
    w.eval();
    const std::vector<float> wv = asType(w, float32).toVector<float>();
    const Array x = randArray({4, 3, K}, 42);
    const std::vector<int32_t> rows = {3, 0, 3, 1}, experts = {4, 1, 4, 0};
    std::vector<float> first;
    for (Isa isa : isas())
      for (int threads : {1, 5}) {
        setKernelIsa(isa);
        setThreadCount(threads);
        const std::string what = std::string(dtypeName(dtype)) + ", " + isaName(isa) + ", " + std::to_string(threads) + " threads";
        const Array y = gatherMM(x, swapAxes(w, 1, 2), Array(rows, {4}), Array(experts, {4}));
        ASSERT_EQ(y.shape(), (Shape{4, 3, O})) << what;
        const std::vector<float> yv = asType(y, float32).toVector<float>(), xv = x.toVector<float>();
        for (int64_t t = 0; t < 4; ++t) {
          std::vector<float> wT(size_t(K * O));
          for (int64_t o = 0; o < O; ++o)
            for (int64_t k = 0; k < K; ++k) wT[size_t(k * O + o)] = wv[size_t((experts[size_t(t)] * O + o) * K + k)];
          const std::vector<float> xs(xv.begin() + rows[size_t(t)] * 3 * K, xv.begin() + (rows[size_t(t)] + 1) * 3 * K);
          const std::vector<float> got(yv.begin() + t * 3 * O, yv.begin() + (t + 1) * 3 * O);
          expectClose(got, refMatmul(xs, wT, 3, K, O), dtype == float32 ? 1e-5 : 2e-3, what + ", entry " + std::to_string(t));
        }
        if (threads == 1) first = yv;
        else EXPECT_EQ(yv, first) << what;
      }
  }
}

// A prompt's rows sorted by expert (a mixture of experts' down projection, under
// TwoBytePromptInput): each expert's group of rows takes the second input byte as that expert's
// own product of the same rows does under the scope, and differs from its one-byte product, for
// any number of threads on every instruction set. The gathered products read the scope when
// they were built but left it out of each expert's matrix, so every group rounded to one byte.
TEST(Quantized, GatheredPromptRowsTakeTheSecondByteUnderTwoBytePromptInput) {
  IsaGuard guard;
  ThreadCountGuard threadsGuard;
  const int64_t E = 2, O = 40, K = 256, perExpert = 24;
  bool secondByteShows = false;
  for (int bits : {4, 8}) {
    QuantizedWeight q = quantize(randArray({E, O, K}, 31, float32, 0.2f), 64, bits, QuantizationMode::affine);
    std::vector<float> xv = randArray({E * perExpert, K}, 32).toVector<float>();
    for (size_t i = 0; i < xv.size(); i += 37) xv[i] *= 40.f;  // a few large values a group
    const Array x = asType(Array(xv, {E * perExpert, 1, 1, K}), bfloat16);
    std::vector<int32_t> idx(size_t(E * perExpert));
    for (size_t i = 0; i < idx.size(); ++i) idx[i] = int32_t(int64_t(i) / perExpert);
    const Array rhs(idx, {E * perExpert, 1});
    for (Isa isa : isas())
      for (int threads : {1, 5}) {
        setKernelIsa(isa);
        setThreadCount(threads);
        const std::string what = std::to_string(bits) + " bits, " + isaName(isa) + ", " + std::to_string(threads) + " threads";
        auto gathered = [&] {
          return asType(gatherQuantizedMM(x, q.weight, q.scales, q.biases, std::nullopt, rhs, true, 64, bits,
                                          QuantizationMode::affine, true), float32).toVector<float>();
        };
        std::vector<float> one = gathered(), two;
        {
          const TwoBytePromptInput scope;
          two = gathered();
        }
        for (int64_t e = 0; e < E; ++e) {
          auto pick = [&](const Array& a) { return reshape(slice(a, 0, e, e + 1), {a.shape(1), a.shape(2)}); };
          const Array rows = reshape(slice(x, 0, e * perExpert, (e + 1) * perExpert), {perExpert, K});
          auto own = [&] {
            return asType(quantizedMatmul(rows, pick(q.weight), pick(q.scales), pick(*q.biases), true, 64, bits),
                          float32).toVector<float>();
          };
          std::vector<float> ownOne = own(), ownTwo;
          {
            const TwoBytePromptInput scope;
            ownTwo = own();
          }
          const auto at = e * perExpert * O;
          EXPECT_TRUE(std::equal(ownOne.begin(), ownOne.end(), one.begin() + at)) << what << ", expert " << e;
          EXPECT_TRUE(std::equal(ownTwo.begin(), ownTwo.end(), two.begin() + at)) << what << ", expert " << e;
          // Paths whose prompt products never round to one byte (bfloat16 panels) give both alike.
          secondByteShows = secondByteShows || ownOne != ownTwo;
        }
      }
  }
  EXPECT_TRUE(secondByteShows) << "no path rounded the rows to one byte: the case shows nothing";
}

// One token's experts (a decode step): every expert reads the token's row in place and the
// rounded input is shared; the output rows of all the experts are split over the threads as one
// range, so a thread's share starts and ends inside an expert and crosses from one to the next.
// Each expert's output, and its gated activation, are still those of its own products, for any
// number of threads, on every instruction set, for the integer kernels and the float ones.
TEST(Quantized, GatheredExpertsOfOneTokenAreTheirOwnProducts) {
  IsaGuard guard;
  ThreadCountGuard threadsGuard;
  // 42 rows: the last block of four is half used; rows of 2048 make each expert several steps.
  const int64_t E = 6, O = 42, K = 2048;
  const Case formats[] = {{QuantizationMode::affine, 4, 64, bfloat16},
                          {QuantizationMode::affine, 8, 32, bfloat16},
                          {QuantizationMode::affine, 4, 64, float32},  // float input: the float kernels
                          {QuantizationMode::nvfp4, 4, 16, bfloat16}};
  for (const Case& c : formats) {
    QuantizedWeight q = quantize(randArray({E, O, K}, 21, float32, 0.2f), c.groupSize, c.bits, c.mode);
    QuantizedWeight u = quantize(randArray({E, O, K}, 23, float32, 0.2f), c.groupSize, c.bits, c.mode);
    for (int64_t tokens : {1, 2}) {
      Array x = randArray({tokens, 1, 1, K}, 22, c.dtype);
      std::vector<int32_t> idx = tokens == 1 ? std::vector<int32_t>{4, 0, 5, 2} : std::vector<int32_t>{4, 0, 5, 2, 1, 0, 4, 3};
      Array rhs(idx, {tokens, 4});
      for (Isa isa : isas())
        for (int threads : {1, 3, 7}) {
          setKernelIsa(isa);
          setThreadCount(threads);
          const std::string what = std::string(quantizationModeName(c.mode)) + " " + std::to_string(c.bits) + " bits " +
                                   dtypeName(c.dtype) + " " + isaName(isa) + ", " + std::to_string(tokens) +
                                   " tokens, " + std::to_string(threads) + " threads, entry ";
          std::vector<float> y =
              asType(gatherQuantizedMM(x, q.weight, q.scales, q.biases, std::nullopt, rhs, true, c.groupSize, c.bits, c.mode),
                     float32).toVector<float>();
          ASSERT_EQ(y.size(), size_t(tokens * 4 * O));
          std::vector<float> h;
          if (c.mode == QuantizationMode::affine) {
            h = asType(gatherQuantizedGatedSilu(reshape(x, {tokens, 1, 1, 1, K}), q, u, reshape(rhs, {tokens, 1, 4}),
                                                c.groupSize, c.bits, c.mode), float32).toVector<float>();
            ASSERT_EQ(h.size(), size_t(tokens * 4 * O));
          }
          for (int64_t t = 0; t < tokens * 4; ++t) {
            const int e = idx[size_t(t)];
            auto pick = [&](const QuantizedWeight& w) {
              auto one = [&](const Array& a) { return squeeze(slice(a, 0, e, e + 1), 0); };
              return QuantizedWeight{one(w.weight), one(w.scales), w.biases ? std::optional<Array>(one(*w.biases)) : std::nullopt};
            };
            const QuantizedWeight qe = pick(q), ue = pick(u);
            Array row = reshape(slice(x, 0, t / 4, t / 4 + 1), {1, K});
            std::vector<float> want =
                asType(quantizedMatmul(row, qe.weight, qe.scales, qe.biases, true, c.groupSize, c.bits, c.mode), float32)
                    .toVector<float>();
            std::vector<float> got(y.begin() + t * O, y.begin() + (t + 1) * O);
            EXPECT_EQ(got, want) << what << t;
            if (h.empty()) continue;
            std::vector<float> gated =
                asType(nn::siluMultiply(quantizedMatmul(row, qe.weight, qe.scales, qe.biases, true, c.groupSize, c.bits, c.mode),
                                        quantizedMatmul(row, ue.weight, ue.scales, ue.biases, true, c.groupSize, c.bits, c.mode)),
                       float32).toVector<float>();
            EXPECT_EQ(std::vector<float>(h.begin() + t * O, h.begin() + (t + 1) * O), gated) << what << t << " (gated)";
          }
        }
    }
  }
}

TEST(Quantized, GlobalScaleMultipliesByItsShareOf2688) {
  Array w = randArray({8, 64}, 13);
  Array g(std::vector<float>{5376.f}, {1});  // twice the divisor
  QuantizedWeight q = quantize(w, 16, 4, QuantizationMode::nvfp4, g);
  std::vector<float> with = dequantize(q.weight, q.scales, std::nullopt, 16, 4, QuantizationMode::nvfp4, g, float32).toVector<float>();
  std::vector<float> without = dequantize(q.weight, q.scales, std::nullopt, 16, 4, QuantizationMode::nvfp4, std::nullopt, float32).toVector<float>();
  std::vector<float> wv = w.toVector<float>();
  for (size_t i = 0; i < with.size(); ++i) {
    EXPECT_FLOAT_EQ(with[i], 2.f * without[i]);
    EXPECT_NEAR(with[i], wv[i], 0.35f * std::fabs(wv[i]) + 0.3f);
  }
}

TEST(Quantized, HadamardTransformIsTheNormalisedSylvesterMatrix) {
  Array x = randArray({3, 2, 32}, 14, bfloat16);
  Array y = hadamardTransform(x);
  EXPECT_EQ(y.dtype(), bfloat16);
  std::vector<float> xv = asType(x, float32).toVector<float>(), yv = asType(y, float32).toVector<float>();
  for (size_t r = 0; r < 6; ++r)
    for (int i = 0; i < 32; ++i) {
      double s = 0;
      for (int j = 0; j < 32; ++j) s += (__builtin_popcount(unsigned(i & j)) % 2 ? -1.0 : 1.0) * xv[r * 32 + j];
      EXPECT_NEAR(yv[r * 32 + i], s / std::sqrt(32.0), 0.02 + 0.01 * std::fabs(s));
    }
  // Applying it twice gives the input back.
  std::vector<float> twice = hadamardTransform(hadamardTransform(asType(x, float32))).toVector<float>();
  for (size_t i = 0; i < xv.size(); ++i) EXPECT_NEAR(twice[i], xv[i], 1e-5);
  std::vector<float> scaled = hadamardTransform(Array(std::vector<float>{1, 2, 3, 4}, {4}), 1.f).toVector<float>();
  EXPECT_EQ(scaled, (std::vector<float>{10, -2, -4, 0}));
}

TEST(Quantized, MalformedArgumentsThrowNamingTheOperation) {
  Array w = randArray({8, 96}, 15);
  auto throwsWith = [](auto&& fn, const std::string& text) {
    try {
      fn();
      ADD_FAILURE() << "no error, expected " << text;
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  };
  throwsWith([&] { quantize(w, 64, 4); }, "[quantize] Group size 64 does not divide");
  throwsWith([&] { quantize(w, 32, 7); }, "[quantize] 7-bit");
  throwsWith([&] { quantize(w, 48, 4); }, "[quantize] Group size 48");
  throwsWith([&] { quantize(w, 32, 8, QuantizationMode::mxfp4); }, "8-bit mxfp4");
  throwsWith([&] { quantize(w, 32, 4, QuantizationMode::nvfp4); }, "Group size 32 is not supported for nvfp4");
  throwsWith([&] { quantize(Array(std::vector<int32_t>(96, 1), {1, 96}), 32, 4); }, "Only float arrays");
  throwsWith([&] { quantizationModeFromString("int4"); }, "Unknown quantization mode \"int4\"");
  EXPECT_EQ(quantizationModeFromString("mxfp8"), QuantizationMode::mxfp8);
  QuantizedWeight q = quantize(w, 32, 4);
  throwsWith([&] { quantizedMatmul(randArray({2, 64}, 1), q.weight, q.scales, q.biases, true, 32, 4); }, "[quantizedMatmul] Input width 64");
  throwsWith([&] { quantizedMatmul(randArray({2, 96}, 1), q.weight, q.scales, std::nullopt, true, 32, 4); }, "needs biases");
  throwsWith([&] { quantizedMatmul(randArray({2, 96}, 1), q.weight, q.biases.value(), q.scales, true, 32, 4, QuantizationMode::mxfp4); },
             "mxfp4 scales must be uint8");
  throwsWith([&] { quantizedMatmul(randArray({2, 96}, 1), q.weight, reshape(q.scales, {24, 1}), q.biases, true, 32, 4); }, "must match the scales");
  throwsWith([&] { quantizedMatmul(randArray({2, 96}, 1), asType(q.weight, int32), q.scales, q.biases, true, 32, 4); }, "must be uint32");
  EXPECT_EQ(quantizedBits(12, 96), 4);
  EXPECT_EQ(quantizedBits(9, 96), 3);
  throwsWith([&] { quantizedBits(21, 96); }, "7 bits per weight");
  throwsWith([&] { hadamardTransform(randArray({2, 12}, 1)); }, "[hadamardTransform] The last axis (12)");
  // Expert indices out of range are caught when the product runs.
  QuantizedWeight e = quantize(randArray({2, 8, 32}, 16), 32, 4);
  Array bad = gatherQuantizedMM(randArray({1, 1, 32}, 17), e.weight, e.scales, e.biases, std::nullopt,
                                Array(std::vector<int32_t>{2}, {1}), true, 32, 4);
  throwsWith([&] { bad.eval(); }, "out of range");
}

// A 16-bit input (a 16-bit model's activations) is taken as it is and the result comes back in its
// type; the integer kernels round such inputs to 8 bits per block of 32 (below 16 rows always, for
// more rows where the CPU has byte dot products), float32 inputs never.
TEST(Quantized, SixteenBitInputsAreTakenAsTheyAreAndRoundedByTheIntegerKernels) {
  IsaGuard guard;
  const int64_t K = 256, N = 40;
  Array w = randArray({N, K}, 12, bfloat16, 0.3f);
  for (int bits : {4, 8}) {
    QuantizedWeight q = quantize(w, 64, bits);
    std::vector<float> dq = dequantize(q.weight, q.scales, q.biases, 64, bits, QuantizationMode::affine, std::nullopt, float32).toVector<float>();
    std::vector<float> dqT(size_t(K * N));
    for (int64_t n = 0; n < N; ++n)
      for (int64_t k = 0; k < K; ++k) dqT[size_t(k * N + n)] = dq[size_t(n * K + k)];
    for (int64_t M : {1, 5, 16}) {
      Array x = randArray({M, K}, 13 + uint32_t(M), bfloat16);
      const std::vector<double> ref = refMatmul(asType(x, float32).toVector<float>(), dqT, M, K, N);
      for (Isa isa : isas()) {
        setKernelIsa(isa);
        const std::string what = std::to_string(bits) + " bits M=" + std::to_string(M) + " " + isaName(isa);
        Array y = quantizedMatmul(x, q.weight, q.scales, q.biases, true, 64, bits);
        EXPECT_EQ(y.dtype(), bfloat16) << what;
        // The bfloat16 result's own rounding (2^-9), plus the input's 8-bit rounding where the
        // integer kernels take it (never on the portable path for a prompt's many rows).
        const bool rounded = M < 16 || isa != Isa::portable;
        expectClose(asType(y, float32).toVector<float>(), ref, rounded ? 2e-2 : 5e-3, what + " bfloat16 input");
        expectClose(quantizedMatmul(asType(x, float32), q.weight, q.scales, q.biases, true, 64, bits).toVector<float>(), ref,
                    2e-4, what + " float32 input");
        // A 16-bit model's activations kept in float32: rounded as its 16-bit input is, the
        // products in float32; a shared product's kept outputs (a cache's) in the model's type.
        const SixteenBitModel wide(bfloat16);
        const Array halfIn = quantizedMatmul(x, q.weight, q.scales, q.biases, true, 64, bits, QuantizationMode::affine,
                                             std::nullopt, float32);
        const Array wideIn = quantizedMatmul(asType(x, float32), q.weight, q.scales, q.biases, true, 64, bits);
        EXPECT_EQ(wideIn.dtype(), float32) << what;
        EXPECT_EQ(wideIn.toVector<float>(), halfIn.toVector<float>()) << what;
        QuantizedWeight kept = q;
        kept.resultType = bfloat16;
        const std::vector<Array> ys = quantizedMatmulShared(asType(x, float32), {q, kept}, 64, bits);
        EXPECT_EQ(ys[1].dtype(), bfloat16) << what;
        EXPECT_EQ(ys[0].toVector<float>(), halfIn.toVector<float>()) << what;
        EXPECT_EQ(asType(ys[1], float32).toVector<float>(), asType(asType(halfIn, bfloat16), float32).toVector<float>())
            << what;
      }
    }
  }
}

// Weights mapped from a file are repacked for the integer kernels when a model load asks or the
// first time a product reads them, and their mapped pages dropped. Every product must equal, bit for bit, the one of the same
// weights held in memory (never repacked) — for each bit width, group size, scale type, a row
// count that leaves a short last block of rows, a width that ends in half a unit of codes, a
// decode step, a few rows and a prompt — on every kernel path, again once repacked, through the
// shared-input and gathered products, and the dropped pages must read back as they were.
TEST(Quantized, WeightsMappedFromAFileGiveTheSameProductsRepackedAndDropped) {
  IsaGuard guard;
  struct Format {
    int bits, groupSize;
    Dtype scales;
    int64_t rows, cols;
  };
  const Format formats[] = {{4, 64, bfloat16, 70, 1024}, {4, 32, float16, 37, 192}, {8, 64, float32, 9, 256},
                            {8, 128, bfloat16, 64, 384}, {4, 128, bfloat16, 21, 640}};
  const std::filesystem::path folder = std::filesystem::path(BRINDLE_BINARY_DIR) / "quantized-tests";
  std::filesystem::create_directories(folder);
  int n = 0;
  for (const Format& f : formats) {
    const std::string name = std::to_string(f.bits) + " bits g" + std::to_string(f.groupSize) + " " +
                             dtypeName(f.scales) + " " + std::to_string(f.rows) + "x" + std::to_string(f.cols);
    const int64_t E = 3;
    QuantizedWeight q = quantize(randArray({f.rows, f.cols}, 60 + uint32_t(n), f.scales, 0.3f), f.groupSize, f.bits);
    QuantizedWeight qe = quantize(randArray({E, f.rows, f.cols}, 70 + uint32_t(n), f.scales, 0.3f), f.groupSize, f.bits);
    const std::string path = (folder / ("w" + std::to_string(n++) + ".safetensors")).string();
    saveSafetensors(path, {{"w", q.weight}, {"s", q.scales}, {"b", *q.biases}, {"we", qe.weight}, {"se", qe.scales},
                           {"be", *qe.biases}});
    SafetensorsContents file = loadSafetensors(path);
    auto at = [&](const char* key) { return file.arrays.at(key); };
    // The matrix made ready as a model load does; the experts repacked by their first product.
    prepareQuantizedWeight(at("w"), at("s"), at("b"), f.groupSize, f.bits);
    for (int round = 0; round < 2; ++round)
      for (int64_t M : {1, 3, 20, 40})
        for (Isa isa : isas()) {
          setKernelIsa(isa);
          const std::string what = name + " M=" + std::to_string(M) + " " + isaName(isa) + " round " + std::to_string(round);
          Array x = randArray({M, f.cols}, 80 + uint32_t(M), bfloat16);
          auto same = [&](const Array& got, const Array& want, const std::string& which) {
            EXPECT_EQ(asType(got, float32).toVector<float>(), asType(want, float32).toVector<float>()) << what << " " << which;
          };
          same(quantizedMatmul(x, at("w"), at("s"), at("b"), true, f.groupSize, f.bits),
               quantizedMatmul(x, q.weight, q.scales, q.biases, true, f.groupSize, f.bits), "product");
          QuantizedWeight mapped{at("w"), at("s"), at("b")};
          same(quantizedMatmulShared(x, {mapped, mapped}, f.groupSize, f.bits)[1],
               quantizedMatmul(x, q.weight, q.scales, q.biases, true, f.groupSize, f.bits), "shared");
          const Array alone = quantizedMatmul(x, q.weight, q.scales, q.biases, true, f.groupSize, f.bits);
          same(quantizedGatedSilu(x, mapped, mapped, f.groupSize, f.bits), nn::siluMultiply(alone, alone), "gated");
          Array tokens = reshape(slice(x, 0, 0, 1), {1, 1, 1, f.cols});
          Array experts(std::vector<int32_t>{2, 0}, {2, 1});
          same(gatherQuantizedMM(tokens, at("we"), at("se"), at("be"), std::nullopt, experts, true, f.groupSize, f.bits),
               gatherQuantizedMM(tokens, qe.weight, qe.scales, qe.biases, std::nullopt, experts, true, f.groupSize, f.bits),
               "gathered");
        }
    for (const char* key : {"w", "s", "b", "we", "se", "be"}) {
      const Array& want = key[0] == 'w' ? (key[1] ? qe.weight : q.weight)
                          : key[0] == 's' ? (key[1] ? qe.scales : q.scales)
                                          : (key[1] ? *qe.biases : *q.biases);
      if (key[0] == 'w') EXPECT_EQ(at(key).toVector<uint32_t>(), want.toVector<uint32_t>()) << name << " " << key;
      else EXPECT_EQ(asType(at(key), float32).toVector<float>(), asType(want, float32).toVector<float>()) << name << " " << key;
    }
  }
}

// 4-bit weights mapped from a file and repacked into panel blocks (the layout of the prompts' byte
// panels) must give every product the bits of the same file repacked into row blocks: a decode
// step and a few rows (two bytes an input element), prompts of one byte and of two, an input kept
// exact, an input with a massive value (taken out of its group's bytes), the short-prompt kernels,
// rows not a multiple of the blocks' 16, group sizes 32, 64 and 128, every scale type, widths that
// end in half a unit of codes, one thread and four, and the kernels of every instruction set
// reading the panel blocks.
TEST(Quantized, PanelBlocksGiveTheRowBlocksBitsForEveryProduct) {
  IsaGuard guard;
  ThreadCountGuard threadsGuard;
  struct PanelsRestored {
    bool was = qk::panelBlocksAllowed();
    ~PanelsRestored() {
      qk::setPanelBlocks(was);
      qk::setShortPromptKernels(false);
    }
  } panelsGuard;
  struct Format {
    int groupSize;
    Dtype scales;
    int64_t rows, cols;
  };
  const Format formats[] = {{64, bfloat16, 40, 320}, {32, float16, 8, 256},   {128, float32, 1, 384},
                            {32, bfloat16, 520, 512}, {128, float16, 97, 640}, {64, float32, 48, 192}};
  const std::filesystem::path folder = std::filesystem::path(BRINDLE_BINARY_DIR) / "quantized-tests";
  std::filesystem::create_directories(folder);
  int n = 0;
  for (const Format& f : formats) {
    const std::string name = "g" + std::to_string(f.groupSize) + " " + dtypeName(f.scales) + " " +
                             std::to_string(f.rows) + "x" + std::to_string(f.cols);
    QuantizedWeight q = quantize(randArray({f.rows, f.cols}, 110 + uint32_t(n), f.scales, 0.3f), f.groupSize, 4);
    const std::string path = (folder / ("panels" + std::to_string(n++) + ".safetensors")).string();
    saveSafetensors(path, {{"w", q.weight}, {"s", q.scales}, {"b", *q.biases}});
    // The same file mapped twice: once repacked into row blocks, once into panel blocks.
    SafetensorsContents rowFile = loadSafetensors(path), panelFile = loadSafetensors(path);
    auto weight = [&](SafetensorsContents& file, bool exact = false) {
      QuantizedWeight w{file.arrays.at("w"), file.arrays.at("s"), file.arrays.at("b")};
      w.exactPromptInput = exact;
      return w;
    };
    setKernelIsa(Isa::avx512);
    qk::setPanelBlocks(false);
    prepareQuantizedWeight(rowFile.arrays.at("w"), rowFile.arrays.at("s"), rowFile.arrays.at("b"), f.groupSize, 4);
    qk::setPanelBlocks(true);
    prepareQuantizedWeight(panelFile.arrays.at("w"), panelFile.arrays.at("s"), panelFile.arrays.at("b"), f.groupSize, 4);
    qk::setPanelBlocks(false);
    const bool panels = qk::promptBytes() == qk::PromptBytes::avx512Vnni;
    ASSERT_EQ(detail::repackedIntoPanelBlocks(panelFile.arrays.at("w")), panels) << name;
    ASSERT_FALSE(detail::repackedIntoPanelBlocks(rowFile.arrays.at("w"))) << name;
    if (!panels) GTEST_SKIP() << "panel blocks need AVX-512 with byte dot products";
    for (Isa isa : isas())
      for (int threads : {1, 4})
        for (int64_t M : {1, 2, 3, 5, 8, 12, 13, 16, 17, 64, 128})
          for (bool massive : {false, true}) {
            // The slow paths (other instruction sets) on a few row counts only.
            if (isa != Isa::avx512 && (M == 17 || M == 64 || threads == 4)) continue;
            setKernelIsa(isa);
            setThreadCount(threads);
            // 13 rows on the short-prompt kernels where they run (one thread), 12 on the panels.
            qk::setShortPromptKernels(M == 13);
            const std::string what = name + " M=" + std::to_string(M) + " " + isaName(isa) + " " +
                                     std::to_string(threads) + " threads" + (massive ? " massive" : "");
            std::vector<float> xv = randArray({M, f.cols}, 120 + uint32_t(M), float32).toVector<float>();
            if (massive)
              for (int64_t r = 0; r < M; r += 2) xv[size_t(r * f.cols + (r * 37) % f.cols)] = 900.f;
            const Array x = asType(Array(xv, {M, f.cols}), bfloat16);
            auto same = [&](const Array& got, const Array& want, const char* which) {
              EXPECT_EQ(asType(got, float32).toVector<float>(), asType(want, float32).toVector<float>()) << what << " " << which;
            };
            for (bool two : {false, true})
              same(quantizedMatmul(x, panelFile.arrays.at("w"), panelFile.arrays.at("s"), panelFile.arrays.at("b"), true,
                                   f.groupSize, 4, QuantizationMode::affine, std::nullopt, std::nullopt, two),
                   quantizedMatmul(x, rowFile.arrays.at("w"), rowFile.arrays.at("s"), rowFile.arrays.at("b"), true,
                                   f.groupSize, 4, QuantizationMode::affine, std::nullopt, std::nullopt, two),
                   two ? "two bytes" : "product");
            same(quantizedMatmulShared(x, {weight(panelFile, true), weight(panelFile)}, f.groupSize, 4)[0],
                 quantizedMatmulShared(x, {weight(rowFile, true), weight(rowFile)}, f.groupSize, 4)[0], "exact");
            same(quantizedGatedSilu(x, weight(panelFile), weight(panelFile), f.groupSize, 4),
                 quantizedGatedSilu(x, weight(rowFile), weight(rowFile), f.groupSize, 4), "gated");
            same(quantizedMatmul(asType(x, float32), panelFile.arrays.at("w"), panelFile.arrays.at("s"),
                                 panelFile.arrays.at("b"), true, f.groupSize, 4),
                 quantizedMatmul(asType(x, float32), rowFile.arrays.at("w"), rowFile.arrays.at("s"), rowFile.arrays.at("b"),
                                 true, f.groupSize, 4),
                 "float input");
          }
  }
}

// Many small matrices repacked (a model's key and value projections, its experts) take about
// their own size in memory, not a huge page each, and the products read them correctly.
TEST(Quantized, SmallRepackedMatricesShareMemory) {
  constexpr int kMatrices = 48;
  constexpr int64_t kRows = 64, kCols = 1024;  // 36 KiB each once packed
  const std::filesystem::path folder = std::filesystem::path(BRINDLE_BINARY_DIR) / "quantized-tests";
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "small.safetensors").string();
  QuantizedWeight q = quantize(randArray({kRows, kCols}, 90, bfloat16, 0.3f), 64, 4);
  std::vector<std::pair<std::string, Array>> named;
  for (int i = 0; i < kMatrices; ++i)
    for (auto& [key, a] : {std::pair{"w", q.weight}, std::pair{"s", q.scales}, std::pair{"b", *q.biases}})
      named.emplace_back(key + std::to_string(i), a);
  saveSafetensors(path, {named.begin(), named.end()});
  SafetensorsContents file = loadSafetensors(path);
  auto resident = [] {
    std::ifstream statm("/proc/self/statm");
    int64_t total = 0, pages = 0;
    statm >> total >> pages;
    return pages * int64_t(sysconf(_SC_PAGESIZE));
  };
  const int64_t before = resident();
  for (int i = 0; i < kMatrices; ++i) {
    const std::string n = std::to_string(i);
    prepareQuantizedWeight(file.arrays.at("w" + n), file.arrays.at("s" + n), file.arrays.at("b" + n), 64, 4);
  }
  // 1.7 MB of packed rows: a chunk's huge pages and the file's pages read on the way, far from the
  // 96 MiB of a huge page each.
  EXPECT_LT(resident() - before, int64_t(24) << 20);
  Array x = randArray({1, kCols}, 91, bfloat16);
  const std::vector<float> want = asType(quantizedMatmul(x, q.weight, q.scales, q.biases, true, 64, 4), float32).toVector<float>();
  for (int i : {0, kMatrices / 2, kMatrices - 1}) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(asType(quantizedMatmul(x, file.arrays.at("w" + n), file.arrays.at("s" + n), file.arrays.at("b" + n), true, 64, 4),
                     float32).toVector<float>(), want) << "matrix " << i;
  }
}

// Products of one input with several matrices share one pass over the pool; every output must be
// bit for bit the product computed on its own, for each format, row count, input type and kernel
// path, and with matrices tall enough to be split into several bands.
TEST(Quantized, SharedInputProductsEqualSeparateProductsExactly) {
  IsaGuard guard;
  const int64_t K = 256;
  const Case formats[] = {{QuantizationMode::affine, 4, 64, bfloat16},
                          {QuantizationMode::affine, 8, 32, float32},
                          {QuantizationMode::mxfp4, 4, 32, bfloat16}};
  for (const Case& c : formats) {
    std::vector<QuantizedWeight> ws;
    for (int64_t rows : {1200, 96, 520}) ws.push_back(quantize(randArray({rows, K}, 30 + uint32_t(rows), c.dtype, 0.3f), c.groupSize, c.bits, c.mode));
    for (Dtype xt : {float32, bfloat16})
      for (const Shape& xs : {Shape{K}, Shape{1, 1, K}, Shape{2, 3, K}, Shape{1, 13, K}, Shape{40, K}}) {
        Array x = randArray(xs, 40 + uint32_t(shapeSize(xs)), xt);
        for (Isa isa : isas()) {
          setKernelIsa(isa);
          const std::string what = std::string(quantizationModeName(c.mode)) + " " + std::to_string(c.bits) + " bits x " +
                                   shapeToString(xs) + " " + dtypeName(xt) + " " + isaName(isa);
          std::vector<Array> got = quantizedMatmulShared(x, ws, c.groupSize, c.bits, c.mode);
          ASSERT_EQ(got.size(), ws.size()) << what;
          for (size_t i = 0; i < ws.size(); ++i) {
            Array want = quantizedMatmul(x, ws[i].weight, ws[i].scales, ws[i].biases, true, c.groupSize, c.bits, c.mode);
            ASSERT_EQ(got[i].shape(), want.shape()) << what;
            ASSERT_EQ(got[i].dtype(), want.dtype()) << what;
            EXPECT_EQ(asType(got[i], float32).toVector<float>(), asType(want, float32).toVector<float>()) << what << " output " << i;
          }
        }
      }
  }
  // More outputs than are kept in place, and 16-bit outputs too large together for the thread's
  // float scratch (the second goes to the allocator, the third back into the scratch): still each
  // product's own bits, none written over by another.
  {
    std::vector<QuantizedWeight> ws;
    for (int64_t rows : {20000, 20000, 8, 24, 8})
      ws.push_back(quantize(randArray({rows, K}, 60 + uint32_t(ws.size()), bfloat16, 0.3f), 64, 4));
    Array x = randArray({8, K}, 70, bfloat16);
    std::vector<Array> got = quantizedMatmulShared(x, ws, 64, 4);
    ASSERT_EQ(got.size(), ws.size());
    for (size_t i = 0; i < ws.size(); ++i)
      EXPECT_EQ(asType(got[i], float32).toVector<float>(),
                asType(quantizedMatmul(x, ws[i].weight, ws[i].scales, ws[i].biases, true, 64, 4), float32).toVector<float>())
          << "output " << i;
  }
  // Every matrix is checked against the input like a single product.
  QuantizedWeight wide = quantize(randArray({8, K}, 50), 64, 4), narrow = quantize(randArray({8, 128}, 51), 64, 4);
  EXPECT_THROW(quantizedMatmulShared(randArray({1, K}, 52), {wide, narrow}, 64, 4), Error);
}

// The gate and up products with the gated activation in one pass must give the bits of the shared
// products followed by siluMultiply, for each format, input type, row count (a decode step, a few
// rows, a short prompt's, which takes the byte panels where they take the weights, a prompt) and
// kernel path, with matrices split into several bands and a row count that leaves a short last
// block of four.
TEST(Quantized, GatedSiluEqualsTheSharedProductsAndActivationExactly) {
  IsaGuard guard;
  const int64_t K = 256;
  const Case formats[] = {{QuantizationMode::affine, 4, 64, bfloat16},
                          {QuantizationMode::affine, 8, 32, float32},
                          {QuantizationMode::mxfp4, 4, 32, bfloat16}};
  for (const Case& c : formats)
    for (int64_t rows : {1202, 24}) {
      QuantizedWeight gate = quantize(randArray({rows, K}, 31, c.dtype, 0.3f), c.groupSize, c.bits, c.mode);
      QuantizedWeight up = quantize(randArray({rows, K}, 32, c.dtype, 0.3f), c.groupSize, c.bits, c.mode);
      for (Dtype xt : {float32, bfloat16, float16})
        for (const Shape& xs : {Shape{K}, Shape{1, 1, K}, Shape{2, 3, K}, Shape{1, 13, K}, Shape{1, 29, K}, Shape{40, K}}) {
          Array x = randArray(xs, 41 + uint32_t(shapeSize(xs)), xt, 2.f);
          for (Isa isa : isas()) {
            setKernelIsa(isa);
            const std::string what = std::string(quantizationModeName(c.mode)) + " " + std::to_string(c.bits) + " bits " +
                                     std::to_string(rows) + " rows x " + shapeToString(xs) + " " + dtypeName(xt) + " " +
                                     isaName(isa);
            std::vector<Array> gu = quantizedMatmulShared(x, {gate, up}, c.groupSize, c.bits, c.mode);
            Array want = nn::siluMultiply(gu[0], gu[1]);
            Array got = quantizedGatedSilu(x, gate, up, c.groupSize, c.bits, c.mode);
            ASSERT_EQ(got.shape(), want.shape()) << what;
            ASSERT_EQ(got.dtype(), want.dtype()) << what;
            EXPECT_EQ(asType(got, float32).toVector<float>(), asType(want, float32).toVector<float>()) << what;
          }
        }
    }
  QuantizedWeight wide = quantize(randArray({8, K}, 50), 64, 4), narrow = quantize(randArray({8, 128}, 51), 64, 4);
  EXPECT_THROW(quantizedGatedSilu(randArray({1, K}, 52), wide, narrow, 64, 4), Error);
}

// A decode step's products take over the rmsNorm before them and the residual add after them.
// The results must be the plain graph's bits for each format, stream type, row count (one, a few,
// a short prompt's on the byte panels, a prompt's, which keeps the norm) and kernel path, with the add's operands either way round,
// and the gradients those of the plain graph. A float32 stream of a 16-bit model has a float32
// norm rounded to 16 bits for its products and adds a 16-bit product into the float32 stream:
// both are taken in as well, the product's values rounded to 16 bits before the add. A product
// that another handle holds is not taken into the add (it would be computed twice).
TEST(Quantized, DecodeProductsTakeInTheNormBeforeAndTheAddAfterWithThePlainBits) {
  IsaGuard guard;
  const int64_t K = 256, N = 520;
  const Case formats[] = {{QuantizationMode::affine, 4, 64, bfloat16},
                          {QuantizationMode::affine, 8, 32, float32},
                          {QuantizationMode::mxfp4, 4, 32, bfloat16}};
  struct Stream {
    Dtype x;
    std::optional<Dtype> narrow;  // the 16-bit type of the products over a float32 stream
  };
  const Stream streams[] = {{float32, {}}, {bfloat16, {}}, {float16, {}}, {float32, bfloat16}, {float32, float16}};
  for (const Case& c : formats) {
    const QuantizedWeight a = quantize(randArray({N, K}, 33, c.dtype, 0.3f), c.groupSize, c.bits, c.mode);
    const QuantizedWeight b = quantize(randArray({N, K}, 34, c.dtype, 0.3f), c.groupSize, c.bits, c.mode);
    for (const Stream& st : streams)
      for (int64_t rows : {1, 3, 13, 29, 40}) {
        const Dtype xt = st.x;
        Array x = randArray({1, rows, K}, 35 + uint32_t(rows), xt, 2.f), w = randArray({K}, 36, st.narrow.value_or(xt));
        Array r = randArray({1, rows, N}, 37 + uint32_t(rows), xt, 2.f);
        auto narrowed = [&](const Array& in) { return st.narrow ? asType(in, *st.narrow) : in; };
        auto norm = [&](const Array& in) { return narrowed(fast::rmsNorm(in, w, 1e-5f)); };
        auto product = [&](const Array& in, const QuantizedWeight& q) {
          return quantizedMatmul(in, q.weight, q.scales, q.biases, true, c.groupSize, c.bits, c.mode);
        };
        auto step = [&](const Array& in, const Array& res) {
          std::vector<Array> ys = quantizedMatmulShared(norm(in), {a, b}, c.groupSize, c.bits, c.mode);
          ys.push_back(quantizedGatedSilu(norm(in), a, b, c.groupSize, c.bits, c.mode));
          ys.push_back(add(res, product(norm(in), a)));
          ys.push_back(add(product(narrowed(in), b), res));
          return ys;
        };
        for (Isa isa : isas()) {
          setKernelIsa(isa);
          const std::string what = std::string(quantizationModeName(c.mode)) + " " + std::to_string(c.bits) + " bits " +
                                   std::to_string(rows) + " rows " + dtypeName(xt) +
                                   (st.narrow ? std::string(" to ") + dtypeName(*st.narrow) : "") + " " + isaName(isa);
          std::vector<Array> got = step(x, r), want;
          {
            StepFusionOff plain;
            want = step(x, r);
          }
          // Taken in: the norm for a few rows only (the last output has none: its input is x
          // itself on a stream of the products' type), the add always.
          for (size_t i = 0; i < got.size(); ++i) {
            const auto& inputs = got[i].node()->op->inputs;
            EXPECT_EQ(inputs[0].node() == x.node(), i == 4 ? !st.narrow : rows < 16) << what << " output " << i;
            if (i >= 3) EXPECT_EQ(inputs.back().node(), r.node()) << what << " output " << i;
            if (i >= 3) EXPECT_EQ(got[i].dtype(), xt) << what << " output " << i;
          }
          for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(asType(got[i], float32).toVector<float>(), asType(want[i], float32).toVector<float>())
                << what << " output " << i;
        }
        if (xt != float32 || c.mode != QuantizationMode::affine) continue;
        auto loss = [&](const std::vector<Array>& p) {
          return sum(add(p[2], product(narrowed(fast::rmsNorm(p[0], p[1], 1e-5f)), a)));
        };
        const std::vector<Array> fused = grad(loss, {x, asType(w, float32), r});
        std::vector<Array> plain;
        {
          StepFusionOff off;
          plain = grad(loss, {x, asType(w, float32), r});
        }
        for (size_t i = 0; i < fused.size(); ++i)
          EXPECT_EQ(asType(fused[i], float32).toVector<float>(), asType(plain[i], float32).toVector<float>())
              << rows << " rows, gradient " << i;
      }
  }
  Array x = randArray({1, 1, K}, 38, bfloat16), r = randArray({1, 1, N}, 39, bfloat16);
  const QuantizedWeight q = quantize(randArray({N, K}, 40, bfloat16, 0.3f), 64, 4);
  Array held = quantizedMatmul(x, q.weight, q.scales, q.biases, true, 64, 4);
  const Array another = held;
  Array sum = add(r, held);
  EXPECT_EQ(sum.node()->op->inputs[1].node(), held.node());
  Array want;
  {
    StepFusionOff plain;
    want = add(r, quantizedMatmul(x, q.weight, q.scales, q.biases, true, 64, 4));
  }
  EXPECT_EQ(asType(sum, float32).toVector<float>(), asType(want, float32).toVector<float>());
}

// The same for experts: the gathered gate and up products with the activation in one operation
// give the bits of the two gathered products followed by siluMultiply, for one token (a decode
// step: groups of one entry, split into bands) and for many (groups of several entries, the
// tiled and panel paths; 48 tokens give every expert a prompt's worth of rows, which take the
// byte panels, AVX2's too with the byte dot products off), with experts picked more than once.
TEST(Quantized, GatheredGatedSiluEqualsTheGatheredProductsAndActivationExactly) {
  IsaGuard guard;
  struct DotGuard {
    ~DotGuard() { qk::setByteDotProducts(true); }
  } dotGuard;
  const int64_t E = 5, K = 256, N = 200;
  const Case formats[] = {{QuantizationMode::affine, 4, 64, bfloat16}, {QuantizationMode::affine, 8, 32, float32}};
  for (const Case& c : formats) {
    QuantizedWeight gate = quantize(randArray({E, N, K}, 61, c.dtype, 0.3f), c.groupSize, c.bits, c.mode);
    QuantizedWeight up = quantize(randArray({E, N, K}, 62, c.dtype, 0.3f), c.groupSize, c.bits, c.mode);
    for (int64_t tokens : {1, 24, 48})
      for (Dtype xt : {bfloat16, float32}) {
        Array x = randArray({tokens, 1, 1, 1, K}, 63 + uint32_t(tokens), xt, 2.f);
        std::vector<int32_t> idx;
        for (int64_t t = 0; t < tokens * 4; ++t) idx.push_back(int32_t((t * 3 + t / 4) % E));
        Array rhs(idx, {tokens, 1, 4});
        for (Isa isa : isas())
          for (bool dot : {true, false}) {
            setKernelIsa(isa);
            qk::setByteDotProducts(dot);
            const std::string what = std::to_string(c.bits) + " bits, " + std::to_string(tokens) + " tokens " +
                                     dtypeName(xt) + " " + isaName(isa) + (dot ? "" : " without byte dot products");
            auto product = [&](const QuantizedWeight& q) {
              return gatherQuantizedMM(x, q.weight, q.scales, q.biases, std::nullopt, rhs, true, c.groupSize, c.bits);
            };
            Array want = nn::siluMultiply(product(gate), product(up));
            Array got = gatherQuantizedGatedSilu(x, gate, up, rhs, c.groupSize, c.bits);
            ASSERT_EQ(got.shape(), want.shape()) << what;
            ASSERT_EQ(got.dtype(), want.dtype()) << what;
            EXPECT_EQ(asType(got, float32).toVector<float>(), asType(want, float32).toVector<float>()) << what;
          }
      }
  }
}

// A decode step's experts end to end (the gated products, wanted only by the down products'
// weighted sum, become one operation with it) give the bits of the two operations one after the
// other: one token and two that share an expert (whose rows are then not side by side), 16-bit and
// float inputs, on one thread and on several (the down rows' shares cross the bands of the sum),
// with and without a residual added.
TEST(Quantized, GatheredExpertsEndToEndAreTheGatedProductsThenTheWeightedSum) {
  IsaGuard guard;
  ThreadCountGuard threadsGuard;
  const int64_t E = 6, K = 320, H = 128, k = 4;
  const Case formats[] = {{QuantizationMode::affine, 4, 64, bfloat16}, {QuantizationMode::affine, 8, 32, float32}};
  for (const Case& c : formats) {
    auto weight = [&](int64_t rows, int64_t cols, uint32_t seed) {
      return quantize(randArray({E, rows, cols}, seed, c.dtype, 0.2f), c.groupSize, c.bits, c.mode);
    };
    const QuantizedWeight gate = weight(H, K, 91), up = weight(H, K, 92), down = weight(K, H, 93);
    for (int64_t tokens : {1, 2})
      for (Dtype xt : {bfloat16, float32}) {
        Array x = randArray({tokens, 1, 1, K}, 95 + uint32_t(tokens), xt, 1.f);
        std::vector<int32_t> idx = tokens == 1 ? std::vector<int32_t>{4, 0, 5, 2} : std::vector<int32_t>{4, 0, 5, 2, 1, 0, 3, 5};
        Array rhs(idx, {tokens, k});
        Array weights = asType(randArray({tokens, k}, 97 + uint32_t(tokens), float32, 1.f), xt);
        Array residual = randArray({tokens, K}, 99 + uint32_t(tokens), xt, 2.f);
        for (Isa isa : isas())
          for (int threads : {1, 3, 7}) {
            setKernelIsa(isa);
            setThreadCount(threads);
            const std::string what = std::to_string(c.bits) + " bits, " + std::to_string(tokens) + " tokens " +
                                     dtypeName(xt) + " " + isaName(isa) + ", " + std::to_string(threads) + " threads";
            Array hidden = gatherQuantizedGatedSilu(x, gate, up, rhs, c.groupSize, c.bits);
            hidden.eval();
            Array want = gatherQuantizedMMWeightedSum(hidden, down, rhs, weights, c.groupSize, c.bits);
            for (bool withResidual : {false, true}) {
              Array got = gatherQuantizedMMWeightedSum(gatherQuantizedGatedSilu(x, gate, up, rhs, c.groupSize, c.bits),
                                                       down, rhs, weights, c.groupSize, c.bits);
              if (withResidual) got = add(residual, got);
              std::vector<Array> inputs;
              ASSERT_STREQ(pendingPrimitive(got, inputs)->name(), "gatherQuantizedSwitchGlu") << what;
              Array expected = withResidual ? add(residual, want) : want;
              ASSERT_EQ(got.shape(), expected.shape()) << what;
              EXPECT_EQ(asType(got, float32).toVector<float>(), asType(expected, float32).toVector<float>())
                  << what << (withResidual ? " with the residual" : "");
            }
          }
      }
  }
}

// A token's chosen experts summed with their router weights in the down product give the bits
// of the gathered product followed by fast::weightedSum: one token and several (each with its own
// weights), an expert chosen twice by one token, 16-bit and float inputs, on one thread and on
// several (which split the experts' rows, and so the bands of the sum, unevenly, with a last band
// shorter than the others); a residual added to the sum (either side of the add) is taken into it
// with the add's bits. Entries of several input rows are refused.
TEST(Quantized, GatheredWeightedSumEqualsTheGatheredProductAndWeightedSumExactly) {
  IsaGuard guard;
  ThreadCountGuard threadsGuard;
  const int64_t E = 6, K = 256, N = 300, k = 4;
  const Case formats[] = {{QuantizationMode::affine, 4, 64, bfloat16}, {QuantizationMode::affine, 8, 32, float32}};
  for (const Case& c : formats) {
    QuantizedWeight down = quantize(randArray({E, N, K}, 71, c.dtype, 0.3f), c.groupSize, c.bits, c.mode);
    for (int64_t tokens : {1, 3})
      for (Dtype xt : {bfloat16, float32}) {
        Array x = randArray({tokens, k, 1, K}, 73 + uint32_t(tokens), xt, 2.f);
        std::vector<int32_t> idx;
        for (int64_t t = 0; t < tokens * k; ++t) idx.push_back(int32_t(t % k == 3 ? (t / k) % E : (t * 5 + 1) % E));
        Array rhs(idx, {tokens, k});
        Array weights = asType(randArray({tokens, k}, 79 + uint32_t(tokens), float32, 1.f), xt);
        for (Isa isa : isas())
          for (int threads : {1, 3, 7}) {
            setKernelIsa(isa);
            setThreadCount(threads);
            const std::string what = std::to_string(c.bits) + " bits, " + std::to_string(tokens) + " tokens " +
                                     dtypeName(xt) + " " + isaName(isa) + ", " + std::to_string(threads) + " threads";
            Array product =
                gatherQuantizedMM(x, down.weight, down.scales, down.biases, std::nullopt, rhs, true, c.groupSize, c.bits);
            Array want = fast::weightedSum(squeeze(product, -2), weights);
            Array got = gatherQuantizedMMWeightedSum(x, down, rhs, weights, c.groupSize, c.bits);
            ASSERT_EQ(got.shape(), want.shape()) << what;
            ASSERT_EQ(got.dtype(), want.dtype()) << what;
            EXPECT_EQ(asType(got, float32).toVector<float>(), asType(want, float32).toVector<float>()) << what;
            Array residual = randArray({tokens, N}, 89 + uint32_t(tokens), xt, 3.f), plain = add(residual, want);
            for (bool first : {true, false}) {
              Array sum = gatherQuantizedMMWeightedSum(x, down, rhs, weights, c.groupSize, c.bits);
              Array withResidual = first ? add(residual, sum) : add(sum, residual);
              EXPECT_EQ(withResidual.node()->op->inputs.back().node(), residual.node()) << what;
              EXPECT_EQ(asType(withResidual, float32).toVector<float>(), asType(plain, float32).toVector<float>()) << what;
            }
          }
      }
    Array twoRows = randArray({1, k, 2, K}, 83, bfloat16, 1.f);
    EXPECT_THROW(gatherQuantizedMMWeightedSum(twoRows, down, Array(std::vector<int32_t>{0, 1, 2, 3}, {1, k}),
                                              ones({1, k}, bfloat16), c.groupSize, c.bits),
                 Error);
  }
}
