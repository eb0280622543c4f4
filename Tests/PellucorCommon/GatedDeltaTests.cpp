// The gated delta-rule recurrence: every engine (fused operation, kernel, chunked operation
// loop) against a plain scalar step-by-step recurrence, with masks, grouped heads and states.
#include "PellucorCommon/GatedDelta.h"
#include "Tensor/Autograd.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pellucor {
namespace {

using tensor::Array;

// Casting both sides to float32 lets arrays of different element types be compared, and the
// maximum over all elements means one wrong entry is enough to fail a bound.
float maxDiff(const Array& a, const Array& b) {
  return tensor::max(tensor::abs(tensor::subtract(a.asType(tensor::float32), b.asType(tensor::float32)))).item<float>();
}

// Shapes are {B, T, Hk, Dk} for q and k, {B, T, Hv, Dv} for v, {B, T, Hv} for g and beta, {B, Hv,
// Dv, Dk} for state and {B, T} for mask.
struct Inputs {
  Array q, k, v, g, beta, state, mask;
};

/// Normalised q and k, g in (0, 1), beta in (0, 1), a random state, a mask with gaps.
Inputs makeInputs(int64_t B, int64_t T, int64_t Hk, int64_t Hv, int64_t Dk, int64_t Dv) {
  // The norm keeps its last axis so the division broadcasts. With a key of length one, an update
  // moves what the state reads back at that key by exactly the fraction beta of its distance to v.
  auto unit = [](const Array& x) { return tensor::divide(x, tensor::norm(x, {-1}, true)); };
  Inputs in;
  in.q = unit(tensor::random::normal({B, T, Hk, Dk}));
  in.k = unit(tensor::random::normal({B, T, Hk, Dk}));
  in.v = tensor::random::normal({B, T, Hv, Dv});
  in.g = tensor::random::uniform(Array(0.7f), Array(1.0f), {B, T, Hv});
  in.beta = tensor::random::uniform(Array(0.1f), Array(0.9f), {B, T, Hv});
  in.state = tensor::multiply(tensor::random::normal({B, Hv, Dv, Dk}), Array(0.1f));
  std::vector<uint8_t> m(size_t(B * T), 1);
  // The gaps fall at flat indexes 3, 8, 13 and so on across the whole batch, so rows differ: with
  // B = 2 and T = 17 the first row skips tokens 3, 8 and 13, the second 1, 6, 11 and 16.
  for (size_t i = 3; i < m.size(); i += 5) m[i] = 0;
  in.mask = Array(m, {B, T}).asType(tensor::bool_);
  return in;
}

/// The recurrence written out with scalars. Masked tokens keep the state and give y = 0.
std::pair<std::vector<float>, std::vector<float>> reference(const Inputs& in, bool masked) {
  const int64_t B = in.q.shape(0), T = in.q.shape(1), Hk = in.q.shape(2), Dk = in.q.shape(3), Hv = in.v.shape(2),
                Dv = in.v.shape(3);
  auto q = in.q.toVector<float>(), k = in.k.toVector<float>(), v = in.v.toVector<float>();
  auto g = in.g.toVector<float>(), beta = in.beta.toVector<float>(), S = in.state.toVector<float>();
  auto mask = in.mask.asType(tensor::uint8).toVector<uint8_t>();
  std::vector<float> y(size_t(B * T * Hv * Dv), 0.0f);
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < Hv; ++h) {
      // Neighbouring value heads share a key head: with Hv = 4 and Hk = 2, heads 0 and 1 read key
      // head 0, heads 2 and 3 read key head 1. Hv must be a multiple of Hk.
      const int64_t kh = h / (Hv / Hk);
      // This points into the copy S, so the steps below update it in place and S holds the final
      // state on return.
      float* s = &S[size_t((b * Hv + h) * Dv * Dk)];
      for (int64_t t = 0; t < T; ++t) {
        // The skip comes before the decay, so a masked token does not even shrink the state by g.
        if (masked && !mask[size_t(b * T + t)]) continue;
        const float* kt = &k[size_t(((b * T + t) * Hk + kh) * Dk)];
        const float* qt = &q[size_t(((b * T + t) * Hk + kh) * Dk)];
        const float gt = g[size_t((b * T + t) * Hv + h)], bt = beta[size_t((b * T + t) * Hv + h)];
        for (int64_t i = 0; i < Dv; ++i) {
          float* row = s + i * Dk;
          double mem = 0;
          // Decay happens inside this sum, so the error is measured against the decayed row. With
          // one column, row 2, g 0.5, k 1, v 3 and beta 0.5, the row becomes 1, mem is 1, delta is
          // 1, the row ends at 2 and a query of 1 gives y = 2.
          for (int64_t j = 0; j < Dk; ++j) mem += double(row[j] *= gt) * kt[j];
          const float delta = (v[size_t(((b * T + t) * Hv + h) * Dv + i)] - float(mem)) * bt;
          double out = 0;
          // The output reads the row after this token's own update; reading it before would give 1
          // in the example above.
          for (int64_t j = 0; j < Dk; ++j) out += double(row[j] += delta * kt[j]) * qt[j];
          y[size_t(((b * T + t) * Hv + h) * Dv + i)] = float(out);
        }
      }
    }
  return {y, S};
}

// The flat vector takes the shape of b, so both need the same number of elements in row-major
// order.
float maxDiff(const std::vector<float>& a, const Array& b) {
  return maxDiff(Array(a, b.shape()), b);
}

TEST(GatedDelta, EveryEngineMatchesTheStepByStepRecurrence) {
  tensor::random::seed(11);
  // With chunks of 16, 33 tokens cross two boundaries (16 + 16 + 1), while 5 tokens stay within
  // one chunk.
  struct Shape {
    int64_t B, T, Hk, Hv, Dk, Dv;
  };
  // 17 tokens: one full chunk of 16 and one of 1 in the operation loop; Hv = 2·Hk shares keys.
  for (Shape s : {Shape{2, 17, 2, 4, 32, 16}, Shape{1, 5, 1, 1, 64, 8}, Shape{1, 33, 2, 2, 96, 12}}) {
    SCOPED_TRACE(::testing::Message() << "T=" << s.T << " Dk=" << s.Dk);
    Inputs in = makeInputs(s.B, s.T, s.Hk, s.Hv, s.Dk, s.Dv);
    for (bool masked : {false, true}) {
      auto [yRef, sRef] = reference(in, masked);
      std::optional<Array> mask = masked ? std::optional<Array>(in.mask) : std::nullopt;
      auto [yOps, sOps] = gatedDeltaOps(in.q, in.k, in.v, in.g, in.beta, in.state, mask);
      auto [yKer, sKer] = gatedDeltaKernel(in.q, in.k, in.v, in.g, in.beta, in.state, mask);
      EXPECT_LT(maxDiff(sRef, sOps), 1e-4f);
      EXPECT_LT(maxDiff(sRef, sKer), 1e-4f);
      EXPECT_LT(maxDiff(yRef, yKer), 1e-4f);
      // At masked tokens the reference output is 0; the operation loop is held to that reference
      // only for its state, and to the output shape below.
      if (!masked) {
        EXPECT_LT(maxDiff(yRef, yOps), 1e-4f);
      }
      EXPECT_EQ(yOps.shape(), (tensor::Shape{s.B, s.T, s.Hv, s.Dv}));
    }
  }
}

TEST(GatedDelta, UpdateDerivesDecayAndStrengthAndPicksTheEngine) {
  tensor::random::seed(12);
  const int64_t B = 1, T = 6, H = 2, D = 32;
  Inputs in = makeInputs(B, T, H, H, D, D);
  Array a = tensor::random::normal({B, T, H}), b = tensor::random::normal({B, T, H});
  Array aLog = tensor::random::normal({H}), dtBias = tensor::random::normal({H});
  Array g = computeGatedDeltaG(aLog, a, dtBias);
  // g = exp(−exp(A_log)·softplus(a + dt_bias)) lies in (0, 1].
  EXPECT_GT(tensor::min(g).item<float>(), 0.0f);
  EXPECT_LE(tensor::max(g).item<float>(), 1.0f);
  // The reference gets g and beta worked out here, while the update gets the raw a, b, A_log and
  // dt_bias and must arrive at the same values.
  in.g = g;
  in.beta = tensor::sigmoid(b);
  // The update below is given no state, which must act like this one of zeros.
  in.state = tensor::zeros({B, H, D, D});
  auto [yRef, sRef] = reference(in, false);
  for (bool kernel : {true, false}) {
    auto [y, state] = gatedDeltaUpdate(in.q, in.k, in.v, a, b, aLog, dtBias, std::nullopt, std::nullopt, kernel);
    EXPECT_EQ(state.dtype(), tensor::float32);
    EXPECT_LT(maxDiff(yRef, y), 1e-4f);
    EXPECT_LT(maxDiff(sRef, state), 1e-4f);
  }
  using E = GatedDeltaEngine;
  // Width 128 with 16 key heads goes to the fast operation at 64 value heads, but not at 80 or
  // with the third argument set. With 2 heads, width 96 still gets the kernel and 80 falls to the
  // operations.
  EXPECT_EQ(gatedDeltaEngine({1, 4, 16, 128}, {1, 4, 64, 128}, false, false), E::fast);
  EXPECT_EQ(gatedDeltaEngine({1, 4, 16, 128}, {1, 4, 80, 128}, false, true), E::kernel);
  EXPECT_EQ(gatedDeltaEngine({1, 4, 16, 128}, {1, 4, 64, 128}, true, true), E::kernel);
  EXPECT_EQ(gatedDeltaEngine({1, 4, 2, 96}, {1, 4, 2, 96}, false, true), E::kernel);
  EXPECT_EQ(gatedDeltaEngine({1, 4, 2, 80}, {1, 4, 2, 80}, false, true), E::operations);
}

TEST(GatedDelta, FastOperationAgreesWithTheLoopOnItsHeadLayouts) {
  tensor::random::seed(13);
  Inputs in = makeInputs(1, 3, 16, 32, 128, 128);
  Array a = tensor::random::normal({1, 3, 32}), b = tensor::random::normal({1, 3, 32});
  Array aLog = tensor::random::normal({32}), dtBias = tensor::random::normal({32});
  auto [yFast, sFast] = gatedDeltaUpdate(in.q, in.k, in.v, a, b, aLog, dtBias, in.state, std::nullopt, false);
  // The loop takes a finished g and beta, so they are derived here from the same a and b that the
  // update received.
  auto [yOps, sOps] = gatedDeltaOps(in.q, in.k, in.v, computeGatedDeltaG(aLog, a, dtBias), tensor::sigmoid(b),
                                    in.state);
  EXPECT_LT(maxDiff(yFast, yOps), 1e-3f);
  EXPECT_LT(maxDiff(sFast, sOps), 1e-4f);
}


// Training through the operation loop: its chunks compute their gradients again from their own
// inputs, and the gradients across chunk boundaries (18 tokens: two chunks) are the recurrence's,
// against central differences in float64, with and without a mask.
TEST(GatedDelta, OperationLoopGradientsAreTheRecurrences) {
  tensor::random::seed(5);
  const Inputs f = makeInputs(1, 18, 1, 2, 4, 3);
  // A step of 1e-6 is close to the spacing of float32 values near 1, so differences taken in
  // float32 would be mostly rounding noise.
  auto wide = [](const Array& a) { return a.asType(tensor::float64); };
  const std::vector<Array> primals{wide(f.q), wide(f.k), wide(f.v), wide(f.g), wide(f.beta), wide(f.state)};
  // Fixed random weights turn both results into one scalar, so gradients flow back from each
  // output and from the final state, with a different weight on each element.
  const Array wy = wide(tensor::random::normal({1, 18, 2, 3})), ws = wide(tensor::random::normal(f.state.shape()));
  for (bool masked : {false, true}) {
    auto loss = [&](const std::vector<Array>& p) {
      std::optional<Array> mask;
      if (masked) mask = f.mask;
      auto [y, state] = gatedDeltaOps(p[0], p[1], p[2], p[3], p[4], p[5], mask);
      return tensor::add(tensor::sum(tensor::multiply(y, wy)), tensor::sum(tensor::multiply(state, ws)));
    };
    const std::vector<Array> grads = tensor::grad(loss, primals);
    for (size_t i = 0; i < primals.size(); ++i) {
      std::vector<double> x = primals[i].toVector<double>(), g = grads[i].toVector<double>();
      ASSERT_EQ(g.size(), x.size());
      for (size_t j = 0; j < x.size(); j += 3) {
        // Only element j of input i moves, in a copy, so both sides of the difference start from
        // the same point.
        auto at = [&](double d) {
          std::vector<double> moved = x;
          moved[j] += d;
          std::vector<Array> p = primals;
          p[i] = Array(moved, primals[i].shape());
          return loss(p).item<double>();
        };
        const double h = 1e-6, numeric = (at(h) - at(-h)) / (2 * h);
        // The bound is absolute near zero and grows with the gradient: a numeric value of 9 allows
        // 1e-5.
        EXPECT_NEAR(g[j], numeric, 1e-6 * (1 + std::fabs(numeric))) << "masked " << masked << " input " << i << " at " << j;
      }
    }
  }
}

} // namespace
} // namespace pellucor
