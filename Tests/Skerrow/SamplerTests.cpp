// Configuration validation, the repetition penalty, seeds and sampled distributions.
#include <gtest/gtest.h>

#include "Skerrow/Runtime/Generation/Half.h"
#include "Skerrow/Runtime/Generation/LogitProducer.h"
#include "Skerrow/Runtime/Generation/Sampler.h"
#include "Compute/Kernels/Sampling/Sampling.h"

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <set>

namespace skerrow {
namespace {

TEST(GenerationConfig, ValidationOrderAndTexts) {
  auto base = [] {
    GenerationConfig c;
    c.temperature = 0.8f;
    return c;
  };
  struct Case {
    std::function<void(GenerationConfig&)> edit;
    const char* error;  // nullptr: valid
  } cases[] = {
      {[](auto& c) { c.maxNewTokens = 0; c.temperature = NAN; c.topK = 0; }, "maxNewTokens must be greater than zero"},
      {[](auto& c) { c.temperature = -1; }, "temperature must be finite and nonnegative"},
      {[](auto& c) { c.temperature = INFINITY; }, "temperature must be finite and nonnegative"},
      {[](auto& c) { c.temperature = -0.0f; }, nullptr},
      {[](auto& c) { c.topK = 0; }, "topK must be between 1 and 256"},
      {[](auto& c) { c.topK = 257; }, "topK must be between 1 and 256"},
      {[](auto& c) { c.topK = 1; }, nullptr},
      {[](auto& c) { c.topK = 256; }, nullptr},
      {[](auto& c) { c.topP = 0; }, "topP must be greater than zero and at most one"},
      {[](auto& c) { c.topP = 1.5f; }, "topP must be greater than zero and at most one"},
      {[](auto& c) { c.topP = NAN; }, "topP must be greater than zero and at most one"},
      {[](auto& c) { c.topP = 1; }, nullptr},
      {[](auto& c) { c.topP = 0.9f; }, "topP below one requires topK; full-vocabulary nucleus sampling is not implemented"},
      {[](auto& c) { c.topP = 0.9f; c.temperature = 0; }, nullptr},
      {[](auto& c) { c.topP = 0.9f; c.topK = 40; }, nullptr},
      {[](auto& c) { c.repetitionPenalty = 0; }, "repetitionPenalty must be finite and greater than zero"},
      {[](auto& c) { c.repetitionPenalty = NAN; }, "repetitionPenalty must be finite and greater than zero"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto c = base();
    cases[i].edit(c);
    if (!cases[i].error) {
      EXPECT_NO_THROW(c.validate()) << i;
      continue;
    }
    try {
      c.validate();
      ADD_FAILURE() << i;
    } catch (const GeneratorError& e) {
      EXPECT_STREQ(e.what(), cases[i].error) << i;
      EXPECT_EQ(e.kind(), GeneratorError::Kind::invalidGenerationConfig);
    }
  }
}

std::vector<uint16_t> logitsOf(std::initializer_list<float> v) {
  std::vector<uint16_t> b;
  for (float x : v) b.push_back(floatToHalf(x));
  return b;
}

TEST(Sampler, RepetitionPenalty) {
  Sampler s(4, 0);
  auto l = logitsOf({3, -3, 1, 2});
  std::vector<int32_t> history{0, 1, 0, 0, 0, 0, -5, 99};  // id 0 five times, out-of-range ids ignored
  s.applyRepetitionPenaltyInPlace(l, history, 2.0f);
  EXPECT_EQ(halfToFloat(l[0]), 1.5f);
  EXPECT_EQ(halfToFloat(l[1]), -6.0f);
  EXPECT_EQ(halfToFloat(l[2]), 1.0f);

  // Penalty 1 leaves the logits alone and the path is greedy.
  std::vector<float> probs;
  GenerationConfig g;
  g.temperature = 0;
  auto before = l;
  auto r = s.sample(l, probs, history, g, 0);
  EXPECT_EQ(l, before);
  EXPECT_EQ(r.path, SamplePath::greedy);
  EXPECT_EQ(r.token, 3);

  // With a softcap the penalty saturates below the cap and stays finite.
  Sampler capped(2, 30);
  auto big = logitsOf({60000, 0});
  capped.applyRepetitionPenaltyInPlace(big, std::vector<int32_t>{0}, 0.5f);
  float x = halfToFloat(big[0]);
  EXPECT_TRUE(std::isfinite(x));
  EXPECT_NEAR(30 * std::tanh(x / 30), 0.9999 * 30, 0.01);
}

TEST(Sampler, SeedsAreStableAndMixed) {
  GenerationConfig c;
  c.seed = 0;
  EXPECT_EQ(Sampler::seedFor(c, 0), Sampler::seedFor(c, 0));
  EXPECT_NE(Sampler::seedFor(c, 0), 0x9E3779B97F4A7C15ull);
  EXPECT_NE(Sampler::seedFor(c, 0), Sampler::seedFor(c, 1));
  // SplitMix64's first output for state 0.
  EXPECT_EQ(Sampler::seedFor(c, 0), 0xE220A8397B1DCDAFull);
}

TEST(Sampler, DistributionsFollowTemperatureTopKAndTopP) {
  // Probabilities 0.5, 0.25, 0.125, 0.125 at temperature 1.
  const float l2 = std::log(2.0f);
  Sampler s(4, 0);
  auto draw = [&](GenerationConfig c, int n) {
    std::map<int32_t, int> counts;
    std::vector<float> probs;
    c.seed = 7;
    for (int i = 0; i < n; ++i) {
      auto logits = logitsOf({3 * l2, 2 * l2, l2, l2});
      counts[s.sample(logits, probs, {}, c, i).token]++;
    }
    return counts;
  };
  GenerationConfig c;
  auto full = draw(c, 4000);
  EXPECT_NEAR(full[0] / 4000.0, 0.5, 0.04);
  EXPECT_NEAR(full[1] / 4000.0, 0.25, 0.04);
  EXPECT_NEAR(full[3] / 4000.0, 0.125, 0.03);

  c.topK = 2;
  auto k2 = draw(c, 3000);
  EXPECT_EQ(k2[2] + k2[3], 0);
  EXPECT_NEAR(k2[0] / 3000.0, 2.0 / 3, 0.04);

  c.topK = 4;
  c.topP = 0.5f;  // the nucleus is the first token alone
  auto p = draw(c, 200);
  EXPECT_EQ(p[0], 200);

  GenerationConfig cold;
  cold.temperature = 0.05f;  // nearly greedy
  auto coldDraw = draw(cold, 200);
  EXPECT_EQ(coldDraw[0], 200);
}

// A penalty below one on a model without a soft cap can push a logit past the half range (so can
// a model's own overflow): an infinite logit is the certain pick, on both draw paths, not a
// reason to treat the whole vocabulary as equally likely.
TEST(Sampler, AnInfiniteLogitTakesAllTheMass) {
  const int64_t vocab = 2000;
  Sampler s(vocab, 0);
  std::vector<float> probs;
  for (std::optional<int64_t> topK : {std::optional<int64_t>(), std::optional<int64_t>(8), std::optional<int64_t>(64)}) {
    SCOPED_TRACE(topK.value_or(0));
    GenerationConfig c;
    c.topK = topK;
    c.seed = 3;
    c.repetitionPenalty = 1e-6f;
    for (int position = 0; position < 20; ++position) {
      std::vector<uint16_t> logits(vocab, floatToHalf(0.0f));
      logits[1234] = floatToHalf(3.0f);  // 3e6 once penalised: beyond the half range
      std::vector<int32_t> history{1234};
      auto r = s.sample(logits, probs, history, c, position);
      ASSERT_TRUE(std::isinf(halfToFloat(logits[1234])));
      EXPECT_EQ(r.token, 1234) << position;
    }
  }
}

// A cold draw limited to the top k keeps the reshaping anchored at the most likely token: it is
// all but certain, whatever place it held among the candidates before the cut.
TEST(Sampler, AColdTopKDrawPicksTheLikelyToken) {
  Sampler s(8, 0);
  std::vector<float> probs;
  GenerationConfig c;
  c.temperature = 0.01f;
  c.topK = 2;
  c.seed = 11;
  for (int position = 0; position < 20; ++position) {
    auto logits = logitsOf({0, 0, 0, 0, 0, 0, 0, 10});
    EXPECT_EQ(s.sample(logits, probs, {}, c, position).token, 7) << position;
  }
}

TEST(Sampler, KernelChoiceGreedyPickAndTopK64Draws) {
  struct Case {
    float temperature;
    std::optional<int64_t> topK;
    SamplingKernel kernel;
  } cases[] = {{0.7f, 64, SamplingKernel::topK64},   {0.7f, 40, SamplingKernel::sample},
               {0.7f, std::nullopt, SamplingKernel::sample}, {0.0f, 64, SamplingKernel::none},
               {-0.0f, 64, SamplingKernel::none},   {0.7f, 65, SamplingKernel::sample}};
  for (const auto& c : cases) {
    GenerationConfig config;
    config.temperature = c.temperature;
    config.topK = c.topK;
    EXPECT_EQ(Sampler::kernelFor(config), c.kernel) << c.temperature << " " << c.topK.value_or(0);
  }

  // Greedy reads the logits, not the half-precision probabilities: 0 and the smallest positive
  // half have the same probability as a half, yet the larger logit is the pick.
  const int64_t vocab = 5000;
  std::vector<uint16_t> logits(vocab, floatToHalf(-20.0f));
  logits[10] = floatToHalf(0.0f);
  logits[3000] = 1;  // the smallest positive half
  Sampler sampler(vocab, 30);
  std::vector<float> probs;
  GenerationConfig greedy;
  greedy.temperature = 0;
  auto picked = sampler.sample(logits, probs, {}, greedy, 0);
  EXPECT_EQ(picked.token, 3000);
  EXPECT_EQ(picked.path, SamplePath::greedy);

  // The top-64 chain draws only among the 64 largest logits, reproducibly for a seed.
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0, 3);
  std::vector<uint16_t> spread(vocab);
  for (auto& h : spread) h = floatToHalf(dist(rng));
  std::vector<int32_t> order(vocab);
  for (int32_t i = 0; i < vocab; ++i) order[size_t(i)] = i;
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return halfToFloat(spread[size_t(a)]) > halfToFloat(spread[size_t(b)]);
  });
  const std::set<int32_t> top64(order.begin(), order.begin() + 64);
  GenerationConfig warm;
  warm.temperature = 2.0f;
  warm.topK = 64;
  warm.seed = 11;
  std::set<int32_t> seen;
  for (int64_t position = 0; position < 200; ++position) {
    auto work = spread;
    auto r = sampler.sample(work, probs, {}, warm, position);
    EXPECT_TRUE(top64.count(r.token)) << r.token;
    EXPECT_EQ(r.path, SamplePath::stochastic);
    seen.insert(r.token);
  }
  EXPECT_GT(seen.size(), 5u);
  auto again = spread, once = spread;
  EXPECT_EQ(sampler.sample(again, probs, {}, warm, 7).token, sampler.sample(once, probs, {}, warm, 7).token);

  // No sampler for a vocabulary the top-64 chain cannot hold.
  for (int64_t bad : {int64_t(0), int64_t(262145)}) {
    try {
      Sampler refused(bad, 0);
      ADD_FAILURE() << bad;
    } catch (const SampleTopK64Error& e) {
      EXPECT_EQ(e.kind(), SampleTopK64Error::Kind::unsupportedVocabulary);
      EXPECT_EQ(e.vocabulary(), bad);
    }
  }
}

TEST(Half, RoundTripsAndRounds) {
  for (float v : {0.0f, 1.0f, -2.5f, 65504.0f, 6.1035156e-05f, 5.9604645e-08f, 0.333251953125f})
    EXPECT_EQ(halfToFloat(floatToHalf(v)), v) << v;
  EXPECT_TRUE(std::isinf(halfToFloat(floatToHalf(1e6f))));
  EXPECT_TRUE(std::isnan(halfToFloat(floatToHalf(NAN))));
  EXPECT_EQ(halfToFloat(floatToHalf(1.0f + 1.0f / 4096)), 1.0f);  // ties to even
}

}  // namespace
}  // namespace skerrow
