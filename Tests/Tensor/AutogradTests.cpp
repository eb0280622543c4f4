// Gradients of every differentiable operation against central finite differences, and the
// behaviour of the gradient transforms themselves.
#include "RandomData.h"
#include "Tensor/Autograd.h"
#include "Tensor/Conv.h"
#include "Tensor/Eval.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"
#include "Tensor/Quantized.h"
#include "Tensor/nn/Activations.h"
#include "Tensor/nn/Linear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

using namespace tensor;

namespace {

using Fn = std::function<Array(const std::vector<Array>&)>;

// One row of the table: shapes[i] is the shape of the p[i] that fn receives. The P and F helpers
// fill it by position, so a reordered or inserted member has to be matched there.
struct GradCase {
  std::string name;
  std::vector<Shape> shapes;
  Fn fn;
  // Operations that compute in float32 whatever the input (the fused kernels) need a larger
  // step and tolerance; float64 operations are checked to 1e-6.
  bool float32Inside = false;
  bool positive = false; // inputs drawn from (0.5, 1.5), for log, sqrt, division
};

// The draws are float32 values widened to double, so a shape and seed give the same numbers on
// each call. With positive set, tanh lies between -1 and 1, which maps a draw of 0 to 1.0 and
// large draws towards 0.5 or 1.5.
std::vector<double> inputValues(const Shape& s, uint32_t seed, bool positive) {
  std::vector<float> r = tensortest::randn(shapeSize(s), seed);
  std::vector<double> v(r.begin(), r.end());
  if (positive)
    for (double& x : v) x = 1.0 + 0.5 * std::tanh(x);
  return v;
}

// sum(f(x) * w) with a fixed random w, so every output element carries its own cotangent.
double weightedLoss(const GradCase& c, const std::vector<std::vector<double>>& values, Array* lossOut,
                    std::vector<Array>* leaves) {
  // Works in two modes. With lossOut null it evaluates the loss and returns the number; otherwise
  // it hands out the unevaluated graph and returns 0.0. The leaves handed out must be these very
  // arrays, since the graph is connected to them and not to equal copies.
  std::vector<Array> xs;
  for (size_t i = 0; i < values.size(); ++i) xs.emplace_back(values[i], c.shapes[i], float64);
  Array y = c.fn(xs);
  // The seed is constant, so the analytic pass and both perturbed passes use the same weights;
  // otherwise the differences would compare different functions. Equal weights would also hide
  // errors: a softmax row sums to 1, so its plain sum has gradient zero.
  Array w(tensortest::randn(y.size(), 99), y.shape(), float64);
  // Float32 outputs are widened before the sum, so that adding them up does not bring more
  // rounding into the small difference the test depends on.
  Array loss = sum(multiply(asType(y, float64), w));
  if (lossOut) *lossOut = loss;
  if (leaves) *leaves = xs;
  return lossOut ? 0.0 : loss.item<double>();
}

Array causalMaskFree(const std::vector<Array>& p) {
  return fast::scaledDotProductAttention(p[0], p[1], p[2], 0.5f, fast::AttentionMask::causal());
}

// Each fn must be a pure function of p: it is run again for both perturbed values of every input
// element, so constants inside it use fixed data or fixed seeds.
std::vector<GradCase> cases() {
  // For operations that keep float64 throughout; pos moves the inputs away from zero and negative
  // values.
  auto P = [](std::string n, std::vector<Shape> s, Fn f, bool pos = false) { return GradCase{n, s, f, false, pos}; };
  // For operations with float32 inside, which get the larger step and tolerance. These rows have
  // no positive option.
  auto F = [](std::string n, std::vector<Shape> s, Fn f) { return GradCase{n, s, f, true, false}; };
  return {
      P("add broadcast", {{2, 3}, {3}}, [](auto& p) { return add(p[0], p[1]); }),
      P("subtract broadcast", {{2, 1, 3}, {4, 3}}, [](auto& p) { return subtract(p[0], p[1]); }),
      P("multiply", {{2, 3}, {2, 1}}, [](auto& p) { return multiply(p[0], p[1]); }),
      P("divide", {{2, 3}, {3}}, [](auto& p) { return divide(p[0], p[1]); }, true),
      P("power", {{4}, {4}}, [](auto& p) { return power(p[0], p[1]); }, true),
      P("maximum minimum", {{5}, {5}}, [](auto& p) { return add(maximum(p[0], p[1]), minimum(p[0], p[1])); }),
      P("logAddExp", {{2, 3}, {3}}, [](auto& p) { return logAddExp(p[0], p[1]); }),
      P("exp tanh sigmoid", {{6}}, [](auto& p) { return add(exp(p[0]), multiply(tanh(p[0]), sigmoid(p[0]))); }),
      P("log sqrt rsqrt reciprocal", {{6}},
        [](auto& p) { return add(add(log(p[0]), sqrt(p[0])), add(rsqrt(p[0]), reciprocal(p[0]))); }, true),
      P("square abs negative", {{6}}, [](auto& p) { return add(square(p[0]), negative(abs(p[0]))); }),
      P("sin cos erf", {{6}}, [](auto& p) { return add(sin(p[0]), multiply(cos(p[0]), erf(p[0]))); }),
      P("silu gelu", {{7}}, [](auto& p) { return add(nn::silu(p[0]), nn::gelu(p[0])); }),
      P("where", {{2, 3}, {2, 3}}, [](auto& p) { return where(greater(p[0], 0.0), p[0], p[1]); }),
      F("asType", {{4}}, [](auto& p) { return square(asType(asType(p[0], float32), float64)); }),
      P("sum middle axis", {{2, 3, 4}}, [](auto& p) { return sum(p[0], 1); }),
      P("mean two axes", {{2, 3, 4}}, [](auto& p) { return mean(p[0], std::vector<int>{0, 2}, true); }),
      P("max min", {{3, 5}}, [](auto& p) { return add(max(p[0], -1), sum(min(p[0], 0))); }),
      P("prod", {{2, 3}}, [](auto& p) { return prod(p[0], 1); }, true),
      P("logSumExp", {{3, 4}}, [](auto& p) { return logSumExp(p[0], -1); }),
      P("softmax last", {{2, 5}}, [](auto& p) { return softmax(p[0], -1); }),
      P("softmax first", {{4, 3}}, [](auto& p) { return softmax(p[0], 0); }),
      P("reshape transpose", {{2, 3, 4}}, [](auto& p) { return reshape(transpose(p[0], {1, 2, 0}), {3, 8}); }),
      P("slice strided", {{5, 6}}, [](auto& p) { return slice(p[0], {1, 0}, {5, 6}, {2, 3}); }),
      P("slice and concatenate", {{3, 4}, {3, 2}},
        [](auto& p) { return concatenate({slice(p[0], 1, 1, 3), p[1], p[0]}, 1); }),
      P("pad", {{2, 3}}, [](auto& p) { return pad(p[0], {{1, 0}, {2, 1}}); }),
      P("broadcast expand squeeze", {{3, 1}},
        [](auto& p) { return squeeze(expandDims(broadcastTo(p[0], {2, 3, 4}), 0), 0); }),
      P("takeAlong several, repeated indices", {{3, 5}},
        [](auto& p) { return takeAlong(p[0], Array(std::vector<int32_t>{4, 0, 4, 1, 1, 2, 3, 0, 3}, {3, 3}), 1); }),
      F("gatherMM repeated pairs", {{3, 2, 4}, {2, 4, 3}},
        [](auto& p) {
          // Reading both index arrays together gives the pairs (0,1), (2,1), (2,0), (1,0), (0,1).
          // The first pair comes back as the last, and single matrices recur too, so the gradient
          // has to accumulate into a matrix rather than overwrite it.
          return gatherMM(p[0], p[1], Array(std::vector<int32_t>{0, 2, 2, 1, 0}, {5}),
                          Array(std::vector<int32_t>{1, 1, 0, 0, 1}, {5}));
        }),
      P("take rows (embedding)", {{5, 3}},
        [](auto& p) { return take(p[0], Array(std::vector<int32_t>{4, 0, 4, 2}, {2, 2}), 0); }),
      P("crossEntropy", {{2, 3, 5}},
        [](auto& p) { return nn::crossEntropy(p[0], Array(std::vector<int32_t>{0, 4, 2, 1, 1, 3}, {2, 3})); }),
      P("matmul", {{2, 3}, {3, 4}}, [](auto& p) { return matmul(p[0], p[1]); }),
      P("matmul batch broadcast", {{2, 1, 3, 4}, {5, 4, 2}}, [](auto& p) { return matmul(p[0], p[1]); }),
      P("matmul vector", {{3}, {3, 2}}, [](auto& p) { return matmul(p[0], p[1]); }),
      P("addmm", {{2, 4}, {2, 3}, {3, 4}}, [](auto& p) { return addmm(p[0], p[1], p[2], 0.5f, 2.0f); }),
      F("rmsNorm", {{2, 3, 8}, {8}}, [](auto& p) { return fast::rmsNorm(p[0], p[1], 1e-5f); }),
      F("weightedSum", {{2, 3, 5}, {2, 3}}, [](auto& p) { return fast::weightedSum(p[0], p[1]); }),
      F("layerNorm", {{3, 8}, {8}, {8}}, [](auto& p) { return fast::layerNorm(p[0], p[1], p[2], 1e-5f); }),
      F("rope halves", {{1, 2, 3, 8}}, [](auto& p) { return fast::rope(p[0], 8, false, 10000.f, 1.f, 2); }),
      F("rope traditional partial", {{2, 3, 6}}, [](auto& p) { return fast::rope(p[0], 4, true, 100.f, 0.5f, 0); }),
      F("attention causal", {{1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}}, causalMaskFree),
      F("attention grouped, mask, sinks", {{2, 4, 2, 4}, {2, 2, 3, 4}, {2, 2, 3, 3}, {4}},
        [](auto& p) {
          // The mask is built here and is not part of p, so it is a constant with no gradient
          // checked. It covers 2 queries by 3 keys. The 4 query heads share 2 key and value heads,
          // so a key's gradient gathers from several query heads.
          Array mask = tensortest::randArray({2, 3}, 11);
          return fast::scaledDotProductAttention(p[0], p[1], p[2], 0.7f, fast::AttentionMask::array(mask), p[3]);
        }),
      F("conv1d depthwise", {{2, 6, 3}, {3, 4, 1}}, [](auto& p) { return conv1d(p[0], p[1], 1, 0, 1, 3); }),
      F("conv1d strided padded dilated", {{1, 9, 2}, {3, 3, 2}}, [](auto& p) { return conv1d(p[0], p[1], 2, 2, 2); }),
      F("conv2d grouped", {{1, 5, 6, 4}, {6, 2, 3, 2}},
        [](auto& p) { return conv2d(p[0], p[1], {2, 1}, {1, 2}, {1, 2}, 2); }),
      F("gatedDelta grouped heads, state, per-key decay, mask", {{1, 3, 1, 4}, {1, 3, 1, 4}, {1, 3, 2, 3},
                                                                {1, 3, 2, 4}, {1, 3, 2}, {1, 2, 3, 4}},
        [](auto& p) {
          // The mask is false at the second of three positions, so the gradients must also be
          // right across a step that is left out.
          Array mask = asType(Array(std::vector<int32_t>{1, 0, 1}, {1, 3}), bool_);
          // sigmoid brings the unbounded inputs p[3] and p[4] into (0, 1), and its own derivative
          // joins the chain. p[5] is the incoming state, so its gradient is checked as well.
          auto [y, state] = fast::gatedDelta(p[0], p[1], p[2], sigmoid(p[3]), sigmoid(p[4]), p[5], mask);
          // Both results are flattened into one vector because fn returns a single array.
          // weightedLoss then gives elements of y and of the state their own weights, which tests
          // both cotangents at once.
          return concatenate({reshape(y, {-1}), reshape(state, {-1})}, 0);
        }),
      F("gatedDelta per-head decay", {{2, 2, 2, 4}, {2, 2, 2, 4}, {2, 2, 2, 3}, {2, 2, 2}, {2, 2, 2}},
        [](auto& p) {
          // The counterpart without an incoming state or a mask. Here p[3] has no trailing key
          // axis: {2, 2, 2} against {1, 3, 2, 4} in the row above.
          auto [y, state] = fast::gatedDelta(p[0], p[1], p[2], sigmoid(p[3]), sigmoid(p[4]), std::nullopt);
          return concatenate({reshape(y, {-1}), reshape(state, {-1})}, 0);
        }),
  };
}

class OperationGradient : public testing::TestWithParam<GradCase> {};

// The backward pass runs once for all inputs, while the numeric side needs two forward evaluations
// per input element, so table shapes should stay small.
TEST_P(OperationGradient, MatchesCentralDifferences) {
  const GradCase& c = GetParam();
  std::vector<std::vector<double>> values;
  // The seed changes with the input index, so two inputs of the same shape hold different data and
  // a gradient credited to the wrong one shows up.
  for (size_t i = 0; i < c.shapes.size(); ++i) values.push_back(inputValues(c.shapes[i], uint32_t(7 + i), c.positive));
  Array loss;
  std::vector<Array> leaves;
  weightedLoss(c, values, &loss, &leaves);
  std::vector<Array> grads = vjp(loss, leaves);
  // Rounding error is divided by 2h. A float32 error near 6e-8 would become about 0.03 with h =
  // 1e-6, but only 3e-5 with h = 1e-3. Float64 has digits to spare for the smaller step.
  const double h = c.float32Inside ? 1e-3 : 1e-6;
  const double tol = c.float32Inside ? 2e-3 : 1e-6;
  for (size_t i = 0; i < values.size(); ++i) {
    // A broadcast input must get its gradient summed back to its own shape, {3} and not {2, 3} in
    // the first row. This is an ASSERT because the loop below indexes analytic by the size of the
    // input.
    ASSERT_EQ(grads[i].shape(), c.shapes[i]);
    std::vector<double> analytic = grads[i].toVector<double>();
    for (size_t j = 0; j < values[i].size(); ++j) {
      // Works on a copy of all inputs, so one element's shift never carries over to the next.
      auto at = [&](double d) {
        auto v = values;
        v[i][j] += d;
        return weightedLoss(c, v, nullptr, nullptr);
      };
      // The symmetric difference cancels the second-order term. For x squared at 3 with h = 1e-3
      // it is (9.006001 - 8.994001) / 0.002 = 6.
      double numeric = (at(h) - at(-h)) / (2 * h);
      // The bound is absolute near zero and relative for large gradients: with tol 1e-6, a numeric
      // value of 50 allows 5.1e-5.
      EXPECT_NEAR(analytic[j], numeric, tol * (1 + std::abs(numeric))) << "input " << i << " element " << j;
    }
  }
}

// Test names may hold only letters, digits and underscores, so "sum middle axis" becomes
// sum_middle_axis. Names must still differ after this, not just in their punctuation. The cast is
// needed because isalnum is undefined for negative char values.
INSTANTIATE_TEST_SUITE_P(Table, OperationGradient, testing::ValuesIn(cases()), [](const auto& info) {
  std::string n;
  for (char ch : info.param.name) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return n;
});

TEST(Autograd, QuantizedProductGradientIsTheDequantizedProducts) {
  Array w = tensortest::randArray({8, 64}, 3);
  QuantizedWeight q = quantize(w, 32, 4);
  // The reference is the dequantized matrix and not w, since comparing with w would measure the
  // loss from quantizing instead of the gradient.
  Array wf = dequantize(q.weight, q.scales, q.biases, 32, 4, QuantizationMode::affine, std::nullopt, float32);
  Array x = tensortest::randArray({2, 3, 64}, 4);
  Array g = tensortest::randArray({2, 3, 8}, 5);
  // The product is x times the transposed weight, {2, 3, 64} to {2, 3, 8}, so g has the output's
  // shape. The input's gradient is then g times the untransposed weight, back to {2, 3, 64}.
  Array got = vjp(quantizedMatmul(x, q.weight, q.scales, q.biases, true, 32, 4), {x}, g)[0];
  Array want = matmul(g, wf);
  EXPECT_TRUE(allClose(got, want, 1e-4, 1e-4));
  // The frozen weight itself has no gradient.
  EXPECT_THROW(vjp(sum(quantizedMatmul(x, q.weight, q.scales, q.biases, true, 32, 4)), {q.scales}), Error);
}

// The gathered expert products of a quantized mixture-of-experts block, fused or not: the input's
// (and the router weights') gradients are those of the same products of the dequantized experts.
TEST(Autograd, GatheredQuantizedExpertGradientsAreTheDequantizedOnes) {
  auto experts = [](Shape shape, uint32_t seed) { return quantize(tensortest::randArray(shape, seed), 32, 4); };
  // gatherMM is given no transpose flag, so the swap is done here: {3, 32, 64} becomes {3, 64,
  // 32}, and a {1, 64} row times it gives {1, 32}.
  auto dense = [](const QuantizedWeight& q) {
    return swapAxes(dequantize(q.weight, q.scales, q.biases, 32, 4, QuantizationMode::affine, std::nullopt, float32), -1, -2);
  };
  const QuantizedWeight gate = experts({3, 32, 64}, 21), up = experts({3, 32, 64}, 22), down = experts({3, 64, 32}, 23);
  // The rows are {2, 0}, {1, 2} and {0, 0}. The last token's repeated expert must count twice in
  // its gradient.
  const Array rhs(std::vector<int32_t>{2, 0, 1, 2, 0, 0}, {3, 2}); // three tokens, two experts each, one twice
  // The second axis of size 1 broadcasts against the two experts per token, so the gated products
  // have shape {3, 2, 1, 32} and x's gradient sums over both experts.
  const Array x = tensortest::randArray({3, 1, 1, 64}, 24);
  const Array routing = tensortest::randArray({3, 2}, 25);
  auto product = [&](const Array& in, const QuantizedWeight& q) {
    return gatherQuantizedMM(in, q.weight, q.scales, q.biases, std::nullopt, rhs, true, 32, 4);
  };
  auto denseProduct = [&](const Array& in, const QuantizedWeight& q) { return gatherMM(in, dense(q), std::nullopt, rhs); };
  // The product is passed in as a callable, which keeps the formula silu(g) * u independent of how
  // the weights are stored.
  auto glu = [&](auto&& of, const Array& in) {
    Array g = of(in, gate), u = of(in, up);
    return multiply(multiply(g, sigmoid(g)), u);
  };
  // The down product has shape {3, 2, 1, 64}. Squeezing gives {3, 2, 64}, and the {3, 2} weights
  // reduce that to one {3, 64} row per token.
  auto mixed = [&](auto&& of, const Array& in, const Array& w) {
    return fast::weightedSum(squeeze(of(glu(of, in), down), -2), w);
  };
  // The quantized kernels add in another order: agreement to 1e-3 of the largest entry.
  auto near = [](const Array& got, const Array& want) {
    // The bound is set by the whole array, not per element: if the largest expected entry is 4,
    // any entry may be off by 5e-3. Adding 1 keeps it usable when the expected values are near
    // zero.
    return max(abs(subtract(got, want))).item<float>() <= 1e-3f * (1.0f + max(abs(want)).item<float>());
  };
  // The cotangent comes from a fixed seed and y's shape, so two results can be compared only if
  // their outputs have the same shape.
  auto gradients = [](const Array& y, const std::vector<Array>& wrt) {
    return vjp(y, wrt, tensortest::randArray(y.shape(), 26));
  };
  EXPECT_TRUE(near(gradients(product(x, gate), {x})[0], gradients(denseProduct(x, gate), {x})[0]));
  EXPECT_TRUE(near(gradients(gatherQuantizedGatedSilu(x, gate, up, rhs, 32, 4), {x})[0],
                       gradients(glu(denseProduct, x), {x})[0]));
  // Computed once with the dense weights and then used as a leaf on both sides, so a difference
  // below can come only from the down product and the weighted sum.
  const Array hidden = glu(denseProduct, x);
  const auto summed = gradients(gatherQuantizedMMWeightedSum(hidden, down, rhs, routing, 32, 4), {hidden, routing});
  const auto expected = gradients(fast::weightedSum(squeeze(denseProduct(hidden, down), -2), routing), {hidden, routing});
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(near(summed[i], expected[i])) << i;
  // The whole block as one operation (the down product fused with the gated ones) plus a residual.
  const Array residual = tensortest::randArray({3, 64}, 27);
  // The output of one fused operation feeds the next, so x's gradient has to pass back through
  // both. The residual is only added, so its gradient is the cotangent itself.
  const Array fused = add(gatherQuantizedMMWeightedSum(gatherQuantizedGatedSilu(x, gate, up, rhs, 32, 4), down, rhs,
                                                       routing, 32, 4),
                          residual);
  const auto whole = gradients(fused, {x, routing, residual});
  const auto wholeExpected = gradients(add(mixed(denseProduct, x, routing), residual), {x, routing, residual});
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(near(whole[i], wholeExpected[i])) << i;
}

// Products sharing their input: the input's gradient sums the products of the outputs that are
// used, and an unused output adds nothing.
TEST(Autograd, SharedInputProductsGradientSumsTheUsedOutputs) {
  // The output widths differ, 8 and 16, so cotangents given to the wrong product would not fit.
  QuantizedWeight a = quantize(tensortest::randArray({8, 64}, 6), 32, 4), b = quantize(tensortest::randArray({16, 64}, 7), 32, 4);
  auto dense = [](const QuantizedWeight& q) {
    return dequantize(q.weight, q.scales, q.biases, 32, 4, QuantizationMode::affine, std::nullopt, float32);
  };
  Array x = tensortest::randArray({2, 3, 64}, 8);
  Array ga = tensortest::randArray({2, 3, 8}, 9), gb = tensortest::randArray({2, 3, 16}, 10);
  std::vector<Array> ys = quantizedMatmulShared(x, {a, b}, 32, 4);
  // backward takes a list of outputs with one cotangent each, in the same order, which vjp with
  // its single output cannot express.
  Array got = detail::backward(ys, {ga, gb}, {x})[0];
  EXPECT_TRUE(allClose(got, add(matmul(ga, dense(a)), matmul(gb, dense(b))), 1e-4, 1e-4));
  // Only the second output gets a cotangent here, so the first product has to be left out of the
  // sum.
  std::vector<Array> again = quantizedMatmulShared(x, {a, b}, 32, 4);
  EXPECT_TRUE(allClose(vjp(again[1], {x}, gb)[0], matmul(gb, dense(b)), 1e-4, 1e-4));
  // The gate and up products with their activation in one operation: the gradient of the
  // separate ones.
  QuantizedWeight c = quantize(tensortest::randArray({8, 64}, 11), 32, 4);
  std::vector<Array> gc = quantizedMatmulShared(x, {a, c}, 32, 4);
  EXPECT_TRUE(allClose(vjp(quantizedGatedSilu(x, a, c, 32, 4), {x}, ga)[0],
                       vjp(nn::siluMultiply(gc[0], gc[1]), {x}, ga)[0], 1e-5, 1e-5));
}

// 16-bit float layers sharing their input: the gradients of the input, each weight and each bias
// are those of the layers applied one by one, and an unused output adds nothing.
TEST(Autograd, SixteenBitSharedInputLayersGradientsAreTheLayersOwn) {
  const int64_t K = 48;
  // a has a bias and b has none, so both kinds of layer go through the same shared call.
  nn::Linear a(tensortest::randArray({8, K}, 11, bfloat16), tensortest::randArray({8}, 12, bfloat16));
  nn::Linear b(tensortest::randArray({16, K}, 13, bfloat16));
  Array x = tensortest::randArray({2, 3, K}, 14, bfloat16);
  Array ga = tensortest::randArray({2, 3, 8}, 15, bfloat16), gb = tensortest::randArray({2, 3, 16}, 16, bfloat16);
  // Both backward calls use this one list, so their results line up by index and refer to the same
  // leaves.
  const std::vector<Array> wrt{x, a.weight, a.bias, b.weight};
  std::vector<Array> got = detail::backward(nn::applySharedInput(x, {&a, &b}), {ga, gb}, wrt);
  std::vector<Array> want = detail::backward({a(x), b(x)}, {ga, gb}, wrt);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].shape(), want[i].shape()) << i;
    // bfloat16 keeps 8 significant bits, so neighbouring values differ by up to about 0.8 percent,
    // and a different order of additions can shift a result by a few such steps. Hence the wide
    // tolerance.
    EXPECT_TRUE(allClose(asType(got[i], float32), asType(want[i], float32), 2e-2, 2e-2)) << i;
  }
  std::vector<Array> again = nn::applySharedInput(x, {&a, &b});
  EXPECT_TRUE(allClose(asType(vjp(again[1], {x}, gb)[0], float32), asType(vjp(b(x), {x}, gb)[0], float32), 2e-2, 2e-2));
}

TEST(Autograd, ValueAndGradEvaluatesBothAndSharesSubgraphs) {
  Array a(std::vector<double>{1, 2, 3}, {3}, float64);
  Array b(std::vector<double>{4, 5, 6}, {3}, float64);
  // a is used twice; b not at all: its gradient is zero.
  auto [value, grads] = valueAndGrad([](const std::vector<Array>& p) { return sum(multiply(p[0], p[0])); }, {a, b});
  // Checked before item() is called, because reading the value could itself evaluate it and hide
  // that valueAndGrad had not.
  EXPECT_TRUE(value.isEvaluated());
  EXPECT_DOUBLE_EQ(value.item<double>(), 14.0);
  // Each of the two uses of a contributes a, so the gradient is 2a; a backward pass that kept only
  // one use would give {1, 2, 3}.
  EXPECT_EQ(grads[0].toVector<double>(), (std::vector<double>{2, 4, 6}));
  // An input the loss does not depend on still gets an array of its own shape.
  EXPECT_EQ(grads[1].toVector<double>(), (std::vector<double>{0, 0, 0}));
}

TEST(Autograd, RejectsWhatHasNoGradient) {
  Array x = tensortest::randArray({4}, 1);
  EXPECT_THROW(vjp(x, {x}), Error);                              // no cotangent for 4 elements
  // The sum makes the output a scalar, so a missing cotangent cannot be the reason for the throw.
  EXPECT_THROW(vjp(sum(floorDivide(x, 2.0f)), {x}), Error);     // no derivative
  EXPECT_THROW(vjp(x, {x}, ones({2})), Error);                    // cotangent of the wrong shape
}

// A recomputed piece gives its function's values and gradients, as one operation on its inputs:
// its gradient runs the function again from them, once per piece and gradient.
TEST(Autograd, RecomputedPiecesGiveTheFunctionsValuesAndGradientsByRunningItAgain) {
  int calls = 0;
  // Two inputs and two outputs, so the result of one step can be fed to the next. The counter goes
  // up when the body runs to build its graph, and h is used twice so that gradients meet inside
  // the piece.
  const ArraysFunction step = [&calls](const std::vector<Array>& p) {
    ++calls;
    Array h = multiply(sin(p[0]), p[1]);
    return std::vector<Array>{add(h, p[1]), multiply(h, h)};
  };
  const RecomputedFunction piece(step);
  Array x = tensortest::randArray({5}, 3).asType(float64), y = tensortest::randArray({5}, 4).asType(float64);
  auto chain = [&](bool recomputed) {
    // recomputed is captured by value because the parameter is gone once chain returns; the rest
    // is captured by reference and outlives the lambda.
    return [&, recomputed](const std::vector<Array>& p) {
      std::vector<Array> s = p;
      for (int i = 0; i < 3; ++i) s = recomputed ? piece(s) : step(s);
      return add(sum(s[0]), sum(multiply(s[1], 2.0)));
    };
  };
  auto [plainValue, plainGrads] = valueAndGrad(chain(false), {x, y});
  // Discards the calls made by the plain chain, so the counts below belong to the recomputed one.
  calls = 0;
  const Array loss = chain(true)({x, y});
  EXPECT_EQ(calls, 3);  // the outputs' shapes, once a piece
  const std::vector<Array> grads = vjp(loss, {x, y});
  EXPECT_EQ(calls, 6);  // the gradient built each piece again
  // The loss and both gradients go into a single eval, and the count below holds for that one
  // evaluation.
  eval({loss, grads[0], grads[1]});
  EXPECT_EQ(calls, 9);  // and evaluating the outputs ran each piece once
  EXPECT_NEAR(loss.item<double>(), plainValue.item<double>(), 1e-12);
  for (size_t i = 0; i < grads.size(); ++i) EXPECT_TRUE(allClose(grads[i], plainGrads[i], 1e-12, 1e-12)) << i;
}

TEST(Autograd, LongChainsDoNotExhaustTheStack) {
  Array x(std::vector<double>{1.0}, {1}, float64);
  Array y = x;
  // Each step computes y + y * 0, so the value stays 1 and the derivative is 1 + 0 = 1. The graph
  // grows tens of thousands of operations deep, too deep for one stack frame per level. As y is
  // used twice per step, the number of paths doubles each time, so operations must be visited once
  // each and not once per path.
  for (int i = 0; i < 20000; ++i) y = add(y, multiply(y, 0.0));
  EXPECT_DOUBLE_EQ(vjp(sum(y), {x})[0].item<double>(), 1.0);
}

} // namespace
