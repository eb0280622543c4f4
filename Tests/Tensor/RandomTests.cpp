// Random operations through the array API: keys, states, every distribution per dtype, and
// categorical draws against the softmax of their logits.
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace tensor;
namespace rnd = tensor::random;

TEST(Random, KeysDecideTheValues) {
  Array k = rnd::key(7);
  EXPECT_EQ(k.dtype(), uint32);
  EXPECT_EQ(k.shape(), (Shape{2}));
  EXPECT_EQ(rnd::uniform({64}, float32, k).toVector<float>(), rnd::uniform({64}, float32, rnd::key(7)).toVector<float>());
  EXPECT_NE(rnd::uniform({64}, float32, k).toVector<float>(), rnd::uniform({64}, float32, rnd::key(8)).toVector<float>());
  // Each row of the split is one key of two words, so words[0..1] and words[2..3] below are the
  // first and second keys.
  Array keys = rnd::split(k, 3);
  EXPECT_EQ(keys.shape(), (Shape{3, 2}));
  std::vector<uint32_t> words = keys.toVector<uint32_t>();
  EXPECT_EQ(words, rnd::split(rnd::key(7), 3).toVector<uint32_t>());
  EXPECT_NE(std::vector<uint32_t>(words.begin(), words.begin() + 2), std::vector<uint32_t>(words.begin() + 2, words.begin() + 4));
  // A sub-key taken out of the split array works as a key.
  Array sub = reshape(slice(keys, {1, 0}, {2, 2}), {2});
  // The slice has shape {1, 2} and is reshaped because a key must have shape {2}. The second
  // argument of bits is the width in bytes: 1 gives uint8, 2 gives uint16.
  EXPECT_EQ(rnd::bits({4}, 4, sub).shape(), (Shape{4}));
  EXPECT_EQ(rnd::bits({5}, 1).dtype(), uint8);
  EXPECT_EQ(rnd::bits({5}, 2).dtype(), uint16);
}

TEST(Random, SeededStatesReproduceAndCopiesContinue) {
  auto draws = [](const rnd::RandomState& state) {
    // Neither call passes a key, so both take theirs from the scoped state. The second gets the
    // next key in the sequence, which is why a1 and b1 differ.
    return rnd::withRandomState(state, [] {
      std::vector<float> a = rnd::normal({8}).toVector<float>();
      std::vector<float> b = rnd::normal({8}).toVector<float>();
      return std::make_pair(a, b);
    });
  };
  auto [a1, b1] = draws(rnd::RandomState(5));
  auto [a2, b2] = draws(rnd::RandomState(5));
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(b1, b2);
  EXPECT_NE(a1, b1);
  rnd::RandomState shared(5);
  rnd::RandomState copy = shared;
  std::vector<float> first = rnd::withRandomState(shared, [] { return rnd::normal({8}).toVector<float>(); });
  // The copy takes the second key because the first was used through shared. A copy with a
  // sequence of its own would repeat a1 here.
  std::vector<float> second = rnd::withRandomState(copy, [] { return rnd::normal({8}).toVector<float>(); });
  EXPECT_EQ(first, a1);
  EXPECT_EQ(second, b1);
  // The default state is reseedable.
  rnd::seed(11);
  std::vector<float> d1 = rnd::uniform({4}).toVector<float>();
  rnd::seed(11);
  EXPECT_EQ(rnd::uniform({4}).toVector<float>(), d1);
}

TEST(Random, DistributionsPerDtype) {
  const Shape shape{20000};
  for (Dtype d : {float16, bfloat16, float32, float64}) {
    SCOPED_TRACE(dtypeName(d));
    // The keys are fixed, so a missed tolerance below is a repeatable change in the generator, not
    // an unlucky run.
    Array u = rnd::uniform(Array(-1.0f), Array(2.0f), shape, d, rnd::key(1));
    EXPECT_EQ(u.dtype(), d);
    EXPECT_GE(min(u).item<double>(), -1.0);
    // The bound is strict in the narrow types too: bfloat16 values just under 2 are 0.0078125
    // apart, so a draw such as 1.999 would round to 2.
    EXPECT_LT(max(u).item<double>(), 2.0);
    // The mean is taken in float32 because a running sum kept in bfloat16 would stall: at 256 its
    // steps are 2, and adding 0.5 changes nothing.
    EXPECT_NEAR(mean(u.asType(float32)).item<double>(), 0.5, 0.03);
    Array z = rnd::normal(shape, d, 3.0f, 2.0f, rnd::key(2));
    EXPECT_EQ(z.dtype(), d);
    EXPECT_NEAR(mean(z.asType(float32)).item<double>(), 3.0, 0.05);
    // The qualifier is needed: with tensor's names imported, a plain std would clash with the
    // standard namespace.
    EXPECT_NEAR(tensor::std(z.asType(float32), 0).item<double>(), 2.0, 0.05);
    Array g = rnd::gumbel(shape, d, rnd::key(3));
    EXPECT_NEAR(mean(g.asType(float32)).item<double>(), 0.5772, 0.03);
    Array t = rnd::truncatedNormal(Array(-0.5f), Array(1.0f), shape, d, rnd::key(4));
    EXPECT_GE(min(t).item<double>(), -0.5);
    EXPECT_LE(max(t).item<double>(), 1.0);
  }
  // A range so narrow that rounding would reach its top never yields it.
  Array narrow = rnd::uniform(Array(1.0f), Array(1.0078125f), {5000}, bfloat16, rnd::key(9));
  // 1.0078125 is 1 + 2^-7, the next bfloat16 after 1, so 1 is the only value the half-open range
  // holds.
  EXPECT_EQ(max(narrow).item<float>(), 1.0f);
  for (Dtype d : {int8, uint8, int32, int64, uint32}) {
    SCOPED_TRACE(dtypeName(d));
    Array r = rnd::randInt(Array(0), Array(10), shape, d, rnd::key(5));
    EXPECT_EQ(r.dtype(), d);
    // The low end is included and the high end is not, so the values run from 0 to 9 with mean
    // 4.5. With 20000 draws both ends are sure to appear in practice.
    EXPECT_EQ(min(r).item<int64_t>(), 0);
    EXPECT_EQ(max(r).item<int64_t>(), 9);
    EXPECT_NEAR(mean(r.asType(float32)).item<double>(), 4.5, 0.1);
  }
}

TEST(Random, BoundsAndProbabilitiesBroadcastPerElement) {
  Array lows(std::vector<int>{0, 100, -5}, {3, 1});
  Array highs(std::vector<int>{1, 103, -4}, {3, 1});
  Array r = rnd::randInt(lows, highs, {3, 500}, int32, rnd::key(1));
  // Bounds of shape {3, 1} stretch along the columns, so row i has its own range. Rows 0 and 2 are
  // one integer wide and therefore constant; row 1 draws from 100, 101 and 102.
  EXPECT_EQ(min(r, 1).toVector<int>(), (std::vector<int>{0, 100, -5}));
  EXPECT_EQ(max(r, 1).toVector<int>(), (std::vector<int>{0, 102, -5}));
  Array t = rnd::truncatedNormal(Array(std::vector<float>{-3, 2, 5}, {3, 1}), Array(std::vector<float>{-2, 3, 6}, {3, 1}),
                                 {3, 2000}, float32, rnd::key(2));
  const std::vector<float> lower = {-3, 2, 5};
  std::vector<float> lo = min(t, 1).toVector<float>(), hi = max(t, 1).toVector<float>();
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(lo[i], lower[i]);
    // Each interval is one wide, so its upper bound is lower[i] + 1: -2, 3 and 6.
    EXPECT_LE(hi[i], lower[i] + 1);
  }
  Array b = rnd::bernoulli(Array(std::vector<float>{0, 0.3f, 1}, {3, 1}), {3, 10000}, rnd::key(3));
  EXPECT_EQ(b.dtype(), bool_);
  std::vector<float> rates = mean(b.asType(float32), 1).toVector<float>();
  // Probabilities 0 and 1 are held to exactly, with not one exception in 10000 draws; only 0.3
  // gets a tolerance.
  EXPECT_EQ(rates[0], 0.0f);
  EXPECT_NEAR(rates[1], 0.3f, 0.02);
  EXPECT_EQ(rates[2], 1.0f);
  // Without a shape argument the result takes the shape of the probabilities, here a scalar.
  EXPECT_EQ(rnd::bernoulli(Array(0.5f)).shape(), Shape{});
}

TEST(Random, CategoricalFollowsTheSoftmaxOfItsLogits) {
  const std::vector<float> probs = {0.1f, 0.2f, 0.3f, 0.4f, 0.0f};
  std::vector<float> logits;
  // Adding 3 to the finite logits multiplies their exponentials by the same e^3, which the softmax
  // divides out again. Minus infinity gives weight 0, so index 4 must not be drawn at all.
  for (float p : probs) logits.push_back(p > 0 ? std::log(p) + 3.0f : -INFINITY); // unnormalised
  Array l(logits, {1, 5});
  const int n = 40000;
  Array draws = rnd::categorical(l, -1, n, rnd::key(4));
  EXPECT_EQ(draws.shape(), (Shape{1, n}));
  std::vector<int64_t> idx = draws.toVector<int64_t>();
  std::vector<int> counts(5, 0);
  for (int64_t i : idx) ++counts[size_t(i)];
  for (size_t i = 0; i < probs.size(); ++i) EXPECT_NEAR(counts[i] / double(n), probs[i], 0.01) << i;
  EXPECT_EQ(counts[4], 0);
  // One draw per row, along another axis, and in a given shape.
  // Along axis 0: column 0 can only draw index 0, column 1 only index 1.
  Array columns(std::vector<float>{0, -INFINITY, -INFINITY, 0, -INFINITY, -INFINITY}, {3, 2});
  // Read by columns, the data are (0, -inf, -inf) and (-inf, 0, -inf), which leaves one possible
  // index in each.
  EXPECT_EQ(rnd::categorical(columns, 0, rnd::key(5)).toVector<int>(), (std::vector<int>{0, 1}));
  EXPECT_EQ(rnd::categorical(l, -1, rnd::key(6)).shape(), (Shape{1}));
  // A requested shape must end in the shape left after removing the axis, {1} here, so {4, 1}
  // means four draws for the one row.
  EXPECT_EQ(rnd::categorical(l, -1, Shape{4, 1}, rnd::key(6)).shape(), (Shape{4, 1}));
}

// One draw without the noise made whole is the draw with it: argMax(logits + gumbel(key)), the
// first NaN or the first of equal sums, over rows where few logits come near the best and rows
// where all do, along either axis, for float32 and bfloat16 logits.
TEST(Random, OneCategoricalDrawIsTheArgMaxOfTheLogitsPlusTheirNoise) {
  std::vector<float> vocabulary(2 * 20000);
  // The tail spans -5 to 4.99. The raised logits that follow are 11, 9 and 9 in the first row and
  // 12 and 13 in the second, so few candidates stand near the best.
  for (size_t i = 0; i < vocabulary.size(); ++i) vocabulary[i] = float((i * 7919) % 1000) * 0.01f - 5.0f;
  for (size_t i : {17u, 9000u, 12345u, 20000u + 3u, 20000u + 19999u}) vocabulary[i] = 9.0f + float(i % 5);
  std::vector<float> near(3 * 9000);  // down axis 0, three columns of about equal logits
  // The values span only 0 to 0.6, less than the usual spread of the noise, so nearly any row can
  // win and little can be ruled out by its logit.
  for (size_t i = 0; i < near.size(); ++i) near[i] = float(i % 13) * 0.05f;
  const float inf = INFINITY, nan = NAN;
  // A filtered row: minus infinity but for equal logits at every offset in a stretch of sixteen,
  // and at the ends of the row and of its chunks.
  std::vector<float> filtered(30011, -inf);
  // 37 is odd, so the steps visit every remainder modulo 16: 50, 87 and 124 leave 2, 7 and 12.
  for (size_t i = 50; i < 9000; i += 37) filtered[i] = 0.0f;
  for (size_t i : {0u, 8191u, 8192u, 30010u}) filtered[i] = 0.0f;
  // Zeros of both signs the largest, and the largest value late in its stretch of four.
  std::vector<float> zeros(1003, -2.0f);
  // Index 0 holds 0.0, 3 holds -0.0, 6 holds 0.0 and so on. The two compare equal although their
  // bits differ, so both must count as the maximum.
  for (size_t i = 0; i < zeros.size(); i += 3) zeros[i] = i % 2 ? -0.0f : 0.0f;
  std::vector<float> late(8200, -1.0f);
  // 8195 and 7 are each the last of their group of four. The logits differ by only 0.1, so the
  // noise decides between them and both positions must be considered.
  late[8195] = 4.0f, late[7] = 3.9f;
  struct Case {
    const char* name;
    std::vector<float> logits;
    Shape shape;
    int axis;
  } cases[] = {
      {"a long tail and a few likely tokens, two rows", vocabulary, {2, 20000}, -1},
      {"rows of an odd length", std::vector<float>(vocabulary.begin(), vocabulary.end() - 1), {3, 13333}, -1},
      {"about equal logits, along axis 0", near, {9000, 3}, 0},
      {"one dimension", {0.5f, 0.25f, 0.0f, 3.0f, -1.0f}, {5}, 0},
      {"equal infinite sums: the first", {1.0f, inf, 2.0f, inf, inf}, {1, 5}, -1},
      {"nothing possible: the first", {-inf, -inf, -inf, -inf}, {1, 4}, -1},
      {"a NaN: the first NaN", {1.0f, inf, nan, 3.0f, nan}, {1, 5}, -1},
      {"the best logit barely ahead of a crowd 17 behind", {0.0f, 0.0f, 17.2f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, {1, 8}, -1},
      {"a filtered row", filtered, {1, 30011}, -1},
      {"zeros of both signs the largest", zeros, {1, 1003}, -1},
      {"the largest past the first stretch", late, {1, 8200}, -1},
      {"a NaN in a long row", [&] { auto v = vocabulary; v[15000] = nan; return v; }(), {2, 20000}, -1},
  };
  for (const Case& c : cases)
    for (Dtype t : {float32, bfloat16}) {
      const Array logits = asType(Array(c.logits, c.shape), t);
      for (uint64_t seed = 0; seed < 40; ++seed) {
        const Array key = rnd::key(seed);
        // The reference draws float32 noise for bfloat16 logits as well, from the same key. Noise
        // drawn in another type would give different sums, and the winners could differ.
        const Array whole = argMax(add(logits, rnd::gumbel(c.shape, float32, key)), c.axis);
        const Array drawn = rnd::categorical(logits, c.axis, key);
        ASSERT_EQ(drawn.shape(), whole.shape()) << c.name;
        ASSERT_EQ(drawn.dtype(), uint32) << c.name;
        ASSERT_EQ(drawn.toVector<uint32_t>(), whole.toVector<uint32_t>()) << c.name << ", " << dtypeName(t) << ", seed " << seed;
      }
    }
  // The random state moves on as with the noise made whole: the next draw is the same too.
  rnd::RandomState a(3), b(3);
  const Array logits(std::vector<float>{0.1f, 0.2f, 0.3f}, {1, 3});
  // Both states start from the same seed, one driving the direct draw and the other the reference.
  // If a draw used up more or fewer keys than one gumbel call, the sequences would part after the
  // first round; eight rounds make chance agreement over three indices unlikely.
  for (int i = 0; i < 8; ++i) {
    const Array drawn = rnd::withRandomState(a, [&] { return rnd::categorical(logits); });
    const Array whole = rnd::withRandomState(b, [&] { return argMax(add(logits, rnd::gumbel({1, 3}, float32)), -1); });
    EXPECT_EQ(drawn.toVector<uint32_t>(), whole.toVector<uint32_t>()) << i;
  }
}

TEST(Random, MisuseIsAnErrorNamingTheOperation) {
  struct Case {
    // The call is stored rather than its result, so the exception is thrown inside the try block
    // below.
    std::function<Array()> call;
    const char* op;
  } cases[] = {
      {[] { return rnd::uniform({2}, float32, Array(std::vector<uint32_t>{1, 2, 3})); }, "[uniform]"},
      {[] { return rnd::uniform({2}, float32, Array(std::vector<int>{1, 2})); }, "[uniform]"},
      {[] { return rnd::uniform({2}, int32); }, "[uniform]"},
      {[] { return rnd::normal({-1}); }, "[normal]"},
      {[] { return rnd::randInt(Array(0), Array(5), {2}, float32); }, "[randInt]"},
      {[] { return rnd::randInt(zeros({3}), Array(5), {2}); }, "[randInt]"},
      {[] { return rnd::bits({2}, 3); }, "[bits]"},
      {[] { return rnd::categorical(zeros({2, 5}), 2); }, "[categorical]"},
      {[] { return rnd::categorical(zeros({2, 5}), -1, Shape{3}); }, "[categorical]"},
      {[] { return rnd::bernoulli(zeros({4}), Shape{3}); }, "[bernoulli]"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << c.op << " accepted";
    } catch (const Error& e) {
      // rfind with position 0 can match only at the start, so the message must begin with the
      // operation's name, not merely contain it.
      EXPECT_EQ(std::string(e.what()).rfind(c.op, 0), 0u) << e.what();
    }
  }
}
