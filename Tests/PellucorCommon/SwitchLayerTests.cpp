// Expert layers: each selected expert's output against a plain per-token computation, sorting
// thresholds, unsorting back to token order, quantized experts and the weighted reductions.
#include "PellucorCommon/Models/SwitchLayers.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/nn/Activations.h"
#include "Tensor/nn/Quantize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

namespace pellucor {
namespace {

using tensor::Array;

// The explicit key makes the values depend on the seed alone, so a test gets the same data
// whatever ran before it.
Array randomArray(tensor::Shape shape, uint64_t seed) {
  return tensor::random::normal(shape, tensor::float32, 0.0f, 1.0f, tensor::random::key(seed));
}

// Builds a [tokens, k] table of expert ids by shuffling 0..experts-1 afresh for each token and
// keeping the first k. The ids within a row are therefore distinct, while different rows may share
// experts.
Array randomIndices(int64_t tokens, int64_t k, int64_t experts, uint64_t seed) {
  std::mt19937 rng{uint32_t(seed)};
  std::vector<uint32_t> v;
  for (int64_t t = 0; t < tokens; ++t) {
    std::vector<uint32_t> all(static_cast<size_t>(experts));
    std::iota(all.begin(), all.end(), 0u);
    std::shuffle(all.begin(), all.end(), rng);
    // Requires k <= experts; a larger k would read past the end of the shuffled list.
    v.insert(v.end(), all.begin(), all.begin() + k);
  }
  return Array(v, {tokens, k});
}

/// x [T, D] through expert e of a block: down(silu(gate x) · up x), with float weights.
Array expertReference(const SwitchGLU& glu, const Array& weightsGate, const Array& weightsUp,
                      const Array& weightsDown, const Array& x, const Array& indices) {
  int64_t t = x.shape(0), k = indices.shape(1);
  auto idx = indices.toVector<uint32_t>();
  std::vector<Array> rows;
  for (int64_t i = 0; i < t; ++i) {
    Array xi = tensor::slice(x, 0, i, i + 1); // [1, D]
    for (int64_t j = 0; j < k; ++j) {
      // The ids are flattened row by row: with k = 4, token 2's choice 1 sits at 2 * 4 + 1 = 9.
      int64_t e = idx[size_t(i * k + j)];
      // Weights are stacked as [experts, out, in]. Slicing keeps an expert axis of 1, which
      // squeeze drops, and the transpose at each use gives the [in, out] matrix that a row vector
      // multiplies.
      auto w = [&](const Array& all) { return tensor::squeeze(tensor::slice(all, 0, e, e + 1), 0); };
      Array g = tensor::matmul(xi, tensor::transpose(w(weightsGate)));
      Array u = tensor::matmul(xi, tensor::transpose(w(weightsUp)));
      rows.push_back(tensor::matmul(tensor::multiply(tensor::nn::silu(g), u), tensor::transpose(w(weightsDown))));
    }
  }
  (void)glu;
  // Rows were pushed token first, then choice, so the t * k rows of [1, D] fold into [t, k, D]
  // without reordering.
  return tensor::reshape(tensor::concatenate(rows, 0), {t, k, x.shape(1)});
}

/// Records whether the hidden state it saw was in sorted (flattened) layout.
class RecordingGLU : public SwitchGLU {
public:
  using SwitchGLU::SwitchGLU;
  // Returns the hidden state unchanged, so outputs stay those of the plain block. The sorted path
  // flattens tokens and choices into one axis, which leaves three axes; any other rank counts as
  // unsorted.
  Array transformHidden(const Array& h) const override {
    sawSorted = h.ndim() == 3;
    return h;
  }
  // Mutable because the overridden hook is const. Each pass overwrites it, so it must be read
  // before the next call on the same block.
  mutable bool sawSorted = false;
};

TEST(SwitchGLU, MatchesPerTokenExpertsSortedOrNot) {
  const int64_t d = 64, h = 32, e = 8;
  RecordingGLU glu(d, h, e);
  // 15 tokens × 4 = 60 assignments stay unsorted; 16 × 4 = 64 are sorted.
  for (int64_t tokens : {15, 16}) {
    Array x = randomArray({tokens, d}, 3);
    Array idx = randomIndices(tokens, 4, e, 11);
    Array out = glu(x, idx);
    ASSERT_EQ(out.shape(), (tensor::Shape{tokens, 4, d}));
    EXPECT_EQ(glu.sawSorted, tokens == 16);
    Array ref = expertReference(glu, glu.gateProj->weight, glu.upProj->weight, glu.downProj->weight, x, idx);
    EXPECT_TRUE(tensor::allClose(out, ref, 1e-4, 1e-5)) << tokens;
    Array w = randomArray({tokens, 4}, 5);
    // Float32 weights with four experts a token fall outside what the one-pass unsort-and-sum
    // accepts, so passing true here must still give the plain weighted sum.
    EXPECT_TRUE(tensor::allClose(glu.callAndWeightedReduce(x, idx, w, true), weightedExpertSum(ref, w), 1e-4, 1e-5));
  }
}

TEST(SwitchGLU, QuantizedExpertsSortFromSixteenAndStayClose) {
  const int64_t d = 64, h = 64, e = 4;
  RecordingGLU glu(d, h, e);
  // Taken before quantize, which replaces the layers with quantized ones; the reference
  // computation needs the float weights.
  Array gate = glu.gateProj->weight, up = glu.upProj->weight, down = glu.downProj->weight;
  tensor::nn::quantize(glu, 32, 8);
  ASSERT_STREQ(glu.upProj->kind(), "QuantizedSwitchLinear");
  ASSERT_STREQ(glu.downProj->kind(), "QuantizedSwitchLinear");
  // Quantized layers still list their arrays in parameters(), as the scales entry shows, but offer
  // none of them for training.
  EXPECT_TRUE(glu.trainableParameters().empty());
  EXPECT_EQ(glu.parameters().count("up_proj.scales"), 1u);
  // The threshold counts assignments, not tokens, and is lower than for float experts: 16 here
  // against 64.
  for (int64_t tokens : {7, 8}) { // 14 and 16 assignments
    Array x = randomArray({tokens, d}, 21);
    Array idx = randomIndices(tokens, 2, e, 4);
    Array out = glu(x, idx);
    EXPECT_EQ(glu.sawSorted, tokens == 8);
    Array ref = expertReference(glu, gate, up, down, x, idx);
    // The largest error is measured against the largest reference entry. A per-element ratio would
    // blow up wherever the reference happens to be near zero.
    float err = tensor::max(tensor::abs(tensor::subtract(out, ref))).item<float>();
    float scale = tensor::max(tensor::abs(ref)).item<float>();
    EXPECT_LT(err, 0.05f * scale) << tokens;
  }
}

TEST(SwitchGLU, CustomActivationAndBias) {
  const int64_t d = 8, h = 4, e = 3;
  SwitchGLU glu(d, h, e, [](const Array& a) { return tensor::maximum(a, Array(0.0f)); }, true);
  EXPECT_FALSE(glu.activationProduct.has_value());
  ASSERT_TRUE(glu.downProj->bias.valid());
  // Only the down projection gets a random bias, one row per expert. The expected value below adds
  // no gate or up bias, so it holds only while those contribute nothing.
  glu.downProj->bias = randomArray({e, d}, 9);
  Array x = randomArray({2, d}, 1);
  // Expert 0 serves both tokens, in the first slot of token 0 and the second of token 1, so mixing
  // up token and slot order would show.
  Array idx(std::vector<uint32_t>{0, 2, 1, 0}, {2, 2});
  Array out = glu(x, idx);
  auto ids = idx.toVector<uint32_t>();
  for (int64_t t = 0; t < 2; ++t)
    for (int64_t j = 0; j < 2; ++j) {
      int64_t ex = ids[size_t(t * 2 + j)];
      auto w = [&](const std::shared_ptr<SwitchLinear>& p) {
        return tensor::transpose(tensor::squeeze(tensor::slice(p->weight, 0, ex, ex + 1), 0));
      };
      Array xi = tensor::slice(x, 0, t, t + 1);
      Array hidden = tensor::multiply(tensor::maximum(tensor::matmul(xi, w(glu.gateProj)), Array(0.0f)),
                                      tensor::matmul(xi, w(glu.upProj)));
      Array expected = tensor::add(tensor::matmul(hidden, w(glu.downProj)),
                                   tensor::slice(glu.downProj->bias, 0, ex, ex + 1));
      // Two slices leave [1, 1, D] for one token and slot; the reshape to [1, D] lines it up with
      // the expected row.
      Array got = tensor::slice(tensor::slice(out, 0, t, t + 1), 1, j, j + 1);
      EXPECT_TRUE(tensor::allClose(tensor::reshape(got, {1, d}), expected, 1e-4, 1e-5)) << t << "," << j;
    }
}

TEST(SwitchGLU, FusedGateUpMatchesSeparateProjections) {
  const int64_t d = 16, h = 8, e = 4;
  SwitchGLU separate(d, h, e);
  FusedGateUpSwitchGLU fused(d, h, e);
  // Axis 1 is the output axis, so two [4, 8, 16] stacks become one of [4, 16, 16]. Gate rows must
  // come first: swapping the halves would apply the activation to the up projection.
  fused.gateUpProj->weight = tensor::concatenate({separate.gateProj->weight, separate.upProj->weight}, 1);
  fused.downProj->weight = separate.downProj->weight;
  // 3 * 2 = 6 assignments stay unsorted and 40 * 2 = 80 are sorted, so the fused block is compared
  // in both layouts.
  for (int64_t tokens : {3, 40}) {
    Array x = randomArray({tokens, d}, 2);
    Array idx = randomIndices(tokens, 2, e, 8);
    EXPECT_TRUE(tensor::allClose(fused(x, idx), separate(x, idx), 1e-4, 1e-5)) << tokens;
  }
}

TEST(SwitchGLU, DirectWeightedReductionConditions) {
  const int64_t d = 64, h = 64, e = 16, tokens = 8;
  SwitchGLU glu(d, h, e);
  tensor::nn::quantize(glu, 64, 4);
  Array x = randomArray({tokens, d}, 6).asType(tensor::bfloat16);
  Array idx = randomIndices(tokens, 8, e, 3);
  Array w = tensor::random::uniform({tokens, 8}, tensor::float32, tensor::random::key(2)).asType(tensor::bfloat16);
  // 8 tokens times 8 experts gives exactly the 64 assignments that the direct reduction needs at
  // least.
  EXPECT_TRUE(glu.supportsDirectWeightedReduction(x, idx, w));
  EXPECT_FALSE(glu.supportsDirectWeightedReduction(x.asType(tensor::float16), idx, w));
  // Half the tokens leave 4 * 8 = 32 assignments, too few, though types and widths still qualify.
  EXPECT_FALSE(glu.supportsDirectWeightedReduction(tensor::slice(x, 0, 0, 4), tensor::slice(idx, 0, 0, 4),
                                                   tensor::slice(w, 0, 0, 4)));
  Array fused = glu.callAndWeightedReduce(x, idx, w, true).asType(tensor::float32);
  Array plain = glu.callAndWeightedReduce(x, idx, w, false).asType(tensor::float32);
  // The tolerance is loose because both results are rounded to bfloat16, whose neighbouring values
  // lie up to about 0.8% apart, and the two paths round at different points.
  EXPECT_TRUE(tensor::allClose(fused, plain, 2e-2, 2e-2));
  // The inputs stay the same; making the parameters trainable is by itself enough to rule the
  // direct reduction out.
  glu.unfreeze(true);
  EXPECT_FALSE(glu.supportsDirectWeightedReduction(x, idx, w));
}

// Router weights wider than the experts' outputs (32-bit float routers over bfloat16 experts):
// each output times its full-precision weight, summed, rounded once to the outputs' type. Rounding
// the weights to bfloat16 first moves about half the sums by a unit in the last place.
TEST(SwitchGLU, WeightedOutputKeepsFloat32RouterWeights) {
  const int64_t d = 64, h = 64, e = 8, k = 4;
  struct Case {
    bool quantized;
    int64_t tokens; // 1: a decode step (quantized: down products and sum as one operation); 16: sorted
  };
  // The cases make 12, 4 and 64 assignments: float experts below their threshold of 64, quantized
  // experts below theirs of 16, and quantized experts above it.
  for (const Case c : {Case{false, 3}, Case{true, 1}, Case{true, 16}}) {
    SwitchGLU glu(d, h, e);
    for (auto* p : {&glu.gateProj, &glu.upProj, &glu.downProj}) (*p)->weight = (*p)->weight.asType(tensor::bfloat16);
    if (c.quantized) tensor::nn::quantize(glu, 32, 8);
    Array x = randomArray({c.tokens, d}, 31).asType(tensor::bfloat16);
    Array idx = randomIndices(c.tokens, k, e, 7);
    Array w = tensor::random::uniform({c.tokens, k}, tensor::float32, tensor::random::key(9));
    Array y = glu(x, idx);
    ASSERT_EQ(y.dtype(), tensor::bfloat16);
    // Widening bfloat16 outputs to float32 loses nothing, so the only rounding to bfloat16 in the
    // expected value is the final one.
    Array expected = weightedExpertSum(y.asType(tensor::float32), w).asType(tensor::bfloat16);
    Array got = glu.weightedOutput(x, idx, w);
    ASSERT_EQ(got.dtype(), tensor::bfloat16) << c.quantized << " " << c.tokens;
    // Compared for exact equality, since a tolerance would hide the last-place differences this
    // test looks for.
    EXPECT_EQ(got.asType(tensor::float32).toVector<float>(), expected.asType(tensor::float32).toVector<float>())
        << c.quantized << " " << c.tokens;
  }
}

TEST(SwitchSort, GatherSortAndUnsortRoundTrip) {
  // Each token's value is its own number, so after sorting a row's content tells which token it
  // came from.
  Array x = tensor::reshape(tensor::arange(0.0, 4.0, 1.0), {4, 1, 1, 1});
  Array idx(std::vector<uint32_t>{3, 0, 1, 3, 2, 0, 1, 2}, {4, 2});
  auto [sx, si, inv] = gatherSort(x, idx);
  EXPECT_EQ(si.toVector<uint32_t>(), (std::vector<uint32_t>{0, 0, 1, 1, 2, 2, 3, 3}));
  // Row of each sorted assignment is the token it came from.
  std::vector<float> tokensOf = tensor::flatten(sx).toVector<float>();
  // Expert 0 appears at flat positions 1 and 5 of the indices; dividing by 2 choices a token gives
  // tokens 0 and 2, the first two entries. Equal expert ids keep their token order.
  EXPECT_EQ(tokensOf, (std::vector<float>{0, 2, 1, 3, 2, 3, 0, 1}));
  Array back = scatterUnsort(sx, inv);
  EXPECT_EQ(back.shape(), (tensor::Shape{8, 1, 1}));
  EXPECT_EQ(tensor::flatten(back).toVector<float>(), (std::vector<float>{0, 0, 1, 1, 2, 2, 3, 3}));
  // The optional shape splits the leading axis of 8 back into 4 tokens by 2 choices and keeps the
  // trailing axes.
  EXPECT_EQ(scatterUnsort(sx, inv, tensor::Shape{4, 2}).shape(), (tensor::Shape{4, 2, 1, 1}));
}

TEST(SwitchSort, WeightedExpertUnsortMatchesUnsortThenSum) {
  const int64_t tokens = 8, d = 64;
  Array sorted = randomArray({tokens * 8, d}, 12).asType(tensor::bfloat16);
  std::vector<uint32_t> perm(size_t(tokens * 8));
  std::iota(perm.begin(), perm.end(), 0u);
  // Any permutation serves as the order here: each of the 64 sorted rows is taken exactly once,
  // and the fixed engine seed makes it repeatable.
  std::shuffle(perm.begin(), perm.end(), std::mt19937(5));
  Array inv(perm, {tokens * 8});
  Array w = tensor::random::uniform({tokens, 8}, tensor::float32, tensor::random::key(4)).asType(tensor::bfloat16);
  Array got = weightedExpertUnsort(sorted, inv, w);
  EXPECT_EQ(got.shape(), (tensor::Shape{tokens, d}));
  EXPECT_EQ(got.dtype(), tensor::bfloat16);
  // The reference unsorts first, then sums in float32, so it carries less rounding than the
  // bfloat16 result it checks.
  Array ref = weightedExpertSum(tensor::reshape(scatterUnsort(sorted, inv), {tokens, 8, d}).asType(tensor::float32),
                                w.asType(tensor::float32));
  EXPECT_TRUE(tensor::allClose(got.asType(tensor::float32), ref, 2e-2, 2e-2));
}

// The one-pass unsort-and-sum takes only what the direct reduction admits: [T·8, D] bfloat16
// outputs with D a multiple of 64, a [T·8] uint32 order and [T, 8] bfloat16 weights with at least
// 64 entries. Anything else is a caller's mistake and stops the process.
TEST(SwitchSortDeathTest, WeightedExpertUnsortRefusesWhatTheDirectReductionWouldNot) {
  // The identity order holds only valid row numbers, so a refusal comes from shapes or types and
  // not from an index out of range.
  auto order = [](int64_t n) {
    std::vector<uint32_t> perm(static_cast<size_t>(n));
    std::iota(perm.begin(), perm.end(), 0u);
    return Array(perm, {n});
  };
  auto bf16 = [](tensor::Shape shape) { return tensor::zeros(shape, tensor::bfloat16); };
  struct Case {
    const char* what;
    Array sorted, inverse, weights;
  };
  // Each case departs from the admitted form in one respect. Four experts a token, for instance,
  // comes with 16 tokens so that the count stays at 64 and cannot be the cause of the refusal.
  std::vector<Case> cases{
      {"four experts a token", bf16({64, 64}), order(64), bf16({16, 4})},
      {"a width not a multiple of 64", bf16({64, 48}), order(64), bf16({8, 8})},
      {"float32 outputs", tensor::zeros({64, 64}), order(64), bf16({8, 8})},
      {"float32 weights", bf16({64, 64}), order(64), tensor::zeros({8, 8})},
      {"fewer than 64 assignments", bf16({32, 64}), order(32), bf16({4, 8})},
      {"an order of another length", bf16({64, 64}), order(56), bf16({8, 8})},
      {"an int32 order", bf16({64, 64}), tensor::zeros({64}, tensor::int32), bf16({8, 8})},
      {"three-axis outputs", bf16({64, 1, 64}), order(64), bf16({8, 8})},
  };
  // EXPECT_DEATH runs the call in a child process and matches its error output, so the loop goes
  // on after each stop and the message must contain the function's name.
  for (const auto& c : cases)
    EXPECT_DEATH(weightedExpertUnsort(c.sorted, c.inverse, c.weights), "weightedExpertUnsort") << c.what;
}

} // namespace
} // namespace pellucor
