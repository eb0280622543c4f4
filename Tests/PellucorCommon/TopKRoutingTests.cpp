// Router top-k selection: the fused single-row kernel against a direct reference (ties, NaN,
// signed zeros, orders, normalisation, value dtypes) and the operation chain for other shapes.
#include "PellucorCommon/Models/TopKRouting.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <set>
#include <vector>

namespace pellucor {
namespace {

using tensor::Array;

/// The reference: experts sorted by score (NaN on top, -0 == +0), ties by index per order.
std::vector<uint32_t> referenceTopK(const std::vector<float>& s, int k, FusedRouterTopKOrder order) {
  std::vector<uint32_t> idx(s.size());
  std::iota(idx.begin(), idx.end(), 0u);
  auto rank = [](float v) { return std::isnan(v) ? INFINITY : v; };
  const bool descending = order == FusedRouterTopKOrder::descending;
  std::stable_sort(idx.begin(), idx.end(), [&](uint32_t a, uint32_t b) {
    const bool nanA = std::isnan(s[a]), nanB = std::isnan(s[b]);
    if (nanA != nanB) return nanA;
    if (rank(s[a]) != rank(s[b])) return rank(s[a]) > rank(s[b]);
    return descending ? a < b : a > b; // the winner of a tie comes first
  });
  idx.resize(size_t(k));
  if (!descending) std::reverse(idx.begin(), idx.end());
  return idx;
}

std::vector<float> row(std::initializer_list<float> v) { return std::vector<float>(v); }

TEST(TopKRouting, FusedKernelMatchesReferenceTable) {
  const float nan = std::nanf("");
  struct Case {
    std::vector<float> scores;
    int k;
  };
  const std::vector<Case> cases{
      {row({0.1f, 0.9f, 0.3f, 0.7f, 0.5f}), 2},
      {row({1.0f, 2.0f, 2.0f, 0.0f}), 1},            // tie at the k-th place
      {row({3.0f, 2.0f, 2.0f, 2.0f, -1.0f}), 2},     // three-way tie straddling k
      {row({-0.0f, 0.0f, -1.0f, -2.0f}), 1},         // signed zeros are equal
      {row({0.5f, nan, 9.0f, -3.0f}), 2},            // NaN ranks above everything
      {row({-5.0f, -1.0f, -3.0f, -2.0f}), 4},        // k = E, all negative
  };
  for (const auto& c : cases) {
    Array scores(c.scores, {1, 1, int64_t(c.scores.size())});
    for (auto order : {FusedRouterTopKOrder::descending, FusedRouterTopKOrder::ascending}) {
      auto [indices, values] = fusedRouterTopK(scores, scores, c.k, false, order);
      ASSERT_EQ(indices.shape(), (tensor::Shape{1, 1, c.k}));
      EXPECT_EQ(indices.dtype(), tensor::uint32);
      auto got = indices.toVector<uint32_t>();
      EXPECT_EQ(got, referenceTopK(c.scores, c.k, order)) << "k=" << c.k;
      auto v = values.toVector<float>();
      for (int q = 0; q < c.k; ++q) {
        const float expected = c.scores[got[size_t(q)]];
        if (std::isnan(expected)) {
          EXPECT_TRUE(std::isnan(v[size_t(q)]));
        } else {
          EXPECT_EQ(v[size_t(q)], expected);
        }
      }
    }
  }
}

TEST(TopKRouting, SelectionAndValuesDifferAndNormalise) {
  // Rank by logits, report probabilities, normalised over the chosen k.
  Array logits(std::vector<float>{0.0f, 3.0f, 1.0f, 2.0f}, {1, 4});
  Array probs = tensor::softmax(logits, -1, true);
  auto [indices, weights] = fusedRouterTopK(logits, probs, 2, true, FusedRouterTopKOrder::descending);
  EXPECT_EQ(indices.toVector<uint32_t>(), (std::vector<uint32_t>{1, 3}));
  auto w = weights.toVector<float>();
  EXPECT_NEAR(w[0], 1.0f / (1.0f + std::exp(-1.0f)), 1e-6f);
  EXPECT_NEAR(w[0] + w[1], 1.0f, 1e-6f);

  // Half precision: values and sums come back in the values' dtype.
  Array half = tensor::asType(logits, tensor::float16);
  auto [hi, hw] = fusedRouterTopK(half, half, 3, true, FusedRouterTopKOrder::ascending);
  EXPECT_EQ(hw.dtype(), tensor::float16);
  EXPECT_EQ(hi.toVector<uint32_t>(), (std::vector<uint32_t>{2, 3, 1}));
  EXPECT_NEAR(tensor::sum(tensor::asType(hw, tensor::float32)).item<float>(), 1.0f, 2e-3f);
}

TEST(TopKRouting, ShapesDecideBetweenKernelAndChain) {
  tensor::random::seed(3);
  Array oneRow = tensor::random::normal({1, 1, 64});
  EXPECT_TRUE(supportsFusedRouterTopK(oneRow, 8));
  EXPECT_FALSE(supportsFusedRouterTopK(tensor::random::normal({1, 2, 64}), 8));
  EXPECT_TRUE(supportsFusedRouterTopK(tensor::random::normal({1, 1024}), 8));
  EXPECT_FALSE(supportsFusedRouterTopK(tensor::random::normal({1, 1025}), 8));
  EXPECT_FALSE(supportsFusedRouterTopK(oneRow, 0));
  EXPECT_FALSE(supportsFusedRouterTopK(oneRow, 65));
  EXPECT_FALSE(supportsFusedRouterTopK(Array(std::vector<int32_t>{3, 1, 2}, {1, 3}), 1));

  // Both paths choose the same set; the chain's order is unspecified.
  for (bool normalize : {false, true}) {
    auto [fi, fv] = moeRouterTopK(oneRow, 8, normalize);
    auto [ci, cv] = chainRouterTopK(oneRow, 8, normalize);
    auto fiv = fi.toVector<uint32_t>(), civ = ci.toVector<uint32_t>();
    EXPECT_EQ(std::set<uint32_t>(fiv.begin(), fiv.end()), std::set<uint32_t>(civ.begin(), civ.end()));
    EXPECT_NEAR(tensor::sum(fv).item<float>(), tensor::sum(cv).item<float>(), 1e-5f);
    if (normalize) {
      EXPECT_NEAR(tensor::sum(fv).item<float>(), 1.0f, 1e-5f);
    }
    // The kernel's ascending order puts the best expert last.
    auto values = fv.toVector<float>();
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
  }

  // Many rows go through the chain: every row's k largest.
  Array batch = tensor::random::normal({5, 16});
  auto [bi, bv] = moeRouterTopK(batch, 3, false);
  ASSERT_EQ(bi.shape(), (tensor::Shape{5, 3}));
  auto all = batch.toVector<float>();
  auto chosen = bi.toVector<uint32_t>();
  for (int r = 0; r < 5; ++r) {
    std::vector<float> rowScores(all.begin() + r * 16, all.begin() + (r + 1) * 16);
    auto expected = referenceTopK(rowScores, 3, FusedRouterTopKOrder::descending);
    std::set<uint32_t> got(chosen.begin() + r * 3, chosen.begin() + (r + 1) * 3);
    EXPECT_EQ(got, std::set<uint32_t>(expected.begin(), expected.end())) << r;
  }
}

} // namespace
} // namespace pellucor
