#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Generation/PenaltyProcessor.h"
#include "PellucorCommon/Generation/Samplers.h"
#include "PellucorCommon/Generation/TokenLogProbabilities.h"

#include "Tensor/Ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <typeinfo>

using namespace pellucor;
using tensor::Array;

namespace {

Array logitsOf(const std::vector<float>& probabilities) {
    std::vector<float> logs;
    for (float p : probabilities) logs.push_back(std::log(p));
    return Array(logs, {1, std::int64_t(logs.size())});
}

std::vector<std::int64_t> draws(LogitSampler& sampler, const Array& logits, int n) {
    std::vector<std::int64_t> out;
    for (int i = 0; i < n; ++i) out.push_back(tensor::asType(sampler.sample(logits), tensor::int64).toVector<std::int64_t>()[0]);
    return out;
}

} // namespace

TEST(SamplerTests, ParametersChooseTheSampler) {
    GenerateParameters p;
    EXPECT_TRUE(dynamic_cast<CategoricalSampler*>(p.sampler().get()));
    EXPECT_EQ(p.processor(), nullptr);
    p.temperature = 0;
    p.topK = 5;
    EXPECT_TRUE(dynamic_cast<ArgMaxSampler*>(p.sampler().get()));
    p.temperature = 0.7f;
    EXPECT_TRUE(dynamic_cast<TopPSampler*>(p.sampler().get()));
    p.topK = 0;
    p.topP = 0.0f; // a top-p of 0 disables the filter like 1 does
    EXPECT_TRUE(dynamic_cast<CategoricalSampler*>(p.sampler().get()));
    p.repetitionPenalty = 0.0f;
    EXPECT_EQ(p.processor(), nullptr);
    p.frequencyPenalty = 0.5f;
    EXPECT_NE(p.processor(), nullptr);
}

TEST(SamplerTests, SeededSamplersReproduceAndCopiesShareOneSequence) {
    Array logits = logitsOf({0.25f, 0.25f, 0.25f, 0.25f});
    CategoricalSampler a(1.0f, 42), b(1.0f, 42);
    auto first = draws(a, logits, 12);
    EXPECT_EQ(first, draws(b, logits, 12));
    TopPSampler c(1.0f, 0.99f, 0, 0, 7), d(1.0f, 0.99f, 0, 0, 7);
    auto fromC = draws(c, logits, 12);
    EXPECT_EQ(fromC, draws(d, logits, 12));
    // A copy continues the sequence of its source instead of restarting it.
    TopPSampler e(1.0f, 0.99f, 0, 0, 7);
    draws(e, logits, 6);
    TopPSampler copy = e;
    auto continued = draws(copy, logits, 6);
    EXPECT_EQ(continued, std::vector<std::int64_t>(fromC.begin() + 6, fromC.end()));
}

TEST(SamplerTests, FiltersKeepTheRightTokens) {
    // Top-p 0.9 over (0.5, 0.3, 0.15, 0.05) removes only the 0.05 token.
    Array lp = tensor::log(Array(std::vector<float>{0.5f, 0.3f, 0.15f, 0.05f}, {1, 4}));
    Array negInf(-INFINITY, tensor::float32);
    auto topP = TopPSampler::applyTopP(lp, Array(0.9f, tensor::float32), negInf).toVector<float>();
    EXPECT_TRUE(std::isinf(topP[3]));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(std::isinf(topP[std::size_t(i)]));
    auto topK = TopPSampler::applyTopK(lp, 2, negInf).toVector<float>();
    EXPECT_FALSE(std::isinf(topK[0]));
    EXPECT_FALSE(std::isinf(topK[1]));
    EXPECT_TRUE(std::isinf(topK[2]) && std::isinf(topK[3]));
    EXPECT_TRUE(tensor::allClose(TopPSampler::applyTopK(lp, 4, negInf), lp));

    // Min-p 0.1: 0.05 against a best of 0.6 is never drawn; top-k 1 is always the best.
    Array logits = logitsOf({0.6f, 0.05f, 0.35f});
    TopPSampler minP(1.0f, 1.0f, 0, 0.1f, 3);
    for (auto t : draws(minP, logits, 200)) EXPECT_NE(t, 1);
    TopPSampler best(2.0f, 1.0f, 1, 0.0f, 3);
    for (auto t : draws(best, logits, 50)) EXPECT_EQ(t, 0);
    ArgMaxSampler argMax;
    EXPECT_EQ(draws(argMax, logits, 1)[0], 0);
}

TEST(SamplerTests, MinPAboveOneKeepsTheBestToken) {
    // A min-p above 1 (a model's generation settings may carry one) put the line above the best
    // token: every token was removed and the draw over minus infinity was token 0.
    Array logits = logitsOf({0.2f, 0.1f, 0.7f});
    TopPSampler minP(1.0f, 1.0f, 0, 1.5f, 4);
    for (auto t : draws(minP, logits, 20)) EXPECT_EQ(t, 2);
}

TEST(SamplerTests, SmallTopPKeepsTheMostLikelyToken) {
    // Over a large, flat vocabulary the 32-bit running sum ends short of 1 by more than a small
    // top-p: the filter must still keep the most likely token (it emptied the row, and the draw
    // over nothing but minus infinity was token 0).
    std::vector<float> flat(50000);
    for (std::size_t i = 0; i < flat.size(); ++i) flat[i] = float(i % 97) * 0.01f;
    flat[123] = 3.0f;
    Array logits(flat, {1, std::int64_t(flat.size())});
    for (float topP : {1e-4f, 1e-6f}) {
        SCOPED_TRACE(topP);
        TopPSampler sampler(1.0f, topP, 0, 0.0f, 5);
        for (auto t : draws(sampler, logits, 3)) EXPECT_EQ(t, 123);
    }
}

TEST(SamplerTests, FiltersRunTopPThenMinPThenTopK) {
    // Top-p 0.5 leaves only the best token; top-k 2 after it cannot bring another one back.
    Array logits = logitsOf({0.55f, 0.30f, 0.15f});
    TopPSampler sampler(1.0f, 0.5f, 2, 0.0f, 11);
    for (auto t : draws(sampler, logits, 100)) EXPECT_EQ(t, 0);
}

TEST(SamplerTests, PenaltiesFollowTheWindow) {
    RepetitionContext repetition(1.2f, 4);
    repetition.prompt(Array(std::vector<std::int32_t>{-1, 1, 2}, {3}));
    EXPECT_EQ(repetition.ring.count, 2);
    Array logits(std::vector<float>{0.0f, 3.0f, -3.0f, 1.0f}, {1, 4});
    auto out = repetition.process(logits).toVector<float>();
    EXPECT_NEAR(out[1], 2.5f, 1e-5);
    EXPECT_NEAR(out[2], -3.6f, 1e-5);
    EXPECT_NEAR(out[0], 0.0f, 1e-6); // the zeros of the empty slots are not read
    EXPECT_NEAR(out[3], 1.0f, 1e-6);

    FrequencyPenaltyContext frequency(0.5f, 8);
    PresencePenaltyContext presence(0.5f, 8);
    Array prompt(std::vector<std::int32_t>{3, 3, 3, 1}, {4});
    frequency.prompt(prompt);
    presence.prompt(prompt);
    Array zeros = tensor::zeros({1, 4});
    auto f = frequency.process(zeros).toVector<float>();
    auto p = presence.process(zeros).toVector<float>();
    EXPECT_NEAR(f[3], -1.5f, 1e-6);
    EXPECT_NEAR(p[3], -0.5f, 1e-6);
    EXPECT_NEAR(f[1], -0.5f, 1e-6);

    // A prompt longer than the window keeps its tail; the next token overwrites the oldest.
    TokenRing ring(3);
    ring.loadPrompt(Array(std::vector<std::int32_t>{9, 8, 7, 6, 5}, {5}));
    EXPECT_EQ(ring.buffer.toVector<std::int32_t>(), (std::vector<std::int32_t>{7, 6, 5}));
    EXPECT_EQ(ring.writeIndex, 0);
    ring.append(Array(std::vector<std::int32_t>{4}, {1}));
    EXPECT_EQ(ring.buffer.toVector<std::int32_t>(), (std::vector<std::int32_t>{4, 6, 5}));

    // A copy is independent of its source.
    PenaltyProcessor processor(RepetitionContext(2.0f, 4), std::nullopt, std::nullopt);
    processor.prompt(Array(std::vector<std::int32_t>{0}, {1}));
    auto copy = processor.copy();
    copy->didSample(Array(std::vector<std::int32_t>{1}, {1}));
    EXPECT_EQ(processor.repetitionContext->ring.count, 1);
}

TEST(SamplerTests, TheFrequencyPenaltyOfSixteenBitLogitsKeepsItsFullPrecision) {
    // The counts are 32-bit floats, so the difference is too: 1.0078125 - 0.005 stays above 1.0,
    // where rounding it back to bfloat16 would tie it with token 0 and let greedy take token 0.
    FrequencyPenaltyContext frequency(0.005f, 4);
    frequency.prompt(Array(std::vector<std::int32_t>{1}, {1}));
    Array logits = tensor::asType(Array(std::vector<float>{1.0f, 1.0078125f}, {1, 2}), tensor::bfloat16);
    Array out = frequency.process(logits);
    EXPECT_EQ(out.dtype(), tensor::float32);
    EXPECT_NEAR(tensor::asType(out, tensor::float32).toVector<float>()[1], 1.0028125f, 1e-6);
    EXPECT_EQ(tensor::asType(tensor::argMax(out, -1), tensor::int64).toVector<std::int64_t>()[0], 1);
}

TEST(SamplerTests, LogProbabilityRowsSumToOneAndTopIsOrdered) {
    Array logits(std::vector<float>{1.0f, 3.0f, 2.0f, -1.0f, 0.5f}, {1, 5});
    Array distribution = logProbabilityDistribution(logits);
    auto values = distribution.toVector<float>();
    double total = 0;
    for (float v : values) total += std::exp(double(v));
    EXPECT_NEAR(total, 1.0, 1e-5);
    for (std::int64_t k : {0, 3, 5, 9}) {
        DeferredTokenLogProbabilities record(distribution, Array(std::vector<std::int32_t>{2}, {1}), k);
        auto m = record.materialize();
        EXPECT_EQ(m.chosen.token, 2);
        EXPECT_NEAR(m.chosen.logProbability, values[2], 1e-6);
        ASSERT_EQ(m.topLogProbabilities.size(), std::size_t(std::min<std::int64_t>(k, 5)));
        if (k > 0) {
            EXPECT_EQ(m.topLogProbabilities[0].token, 1);
            for (std::size_t i = 1; i < m.topLogProbabilities.size(); ++i)
                EXPECT_GE(m.topLogProbabilities[i - 1].logProbability, m.topLogProbabilities[i].logProbability);
        }
    }
    auto batch = DeferredTokenLogProbabilities::recording(
        {Array(std::vector<std::int32_t>{1, 0}, {2})}, {tensor::concatenate({logits, logits}, 0)}, 2);
    ASSERT_EQ(batch.size(), 2u);
    EXPECT_EQ(batch[1].materialize().chosen.token, 0);
    EXPECT_NEAR(batch[1].materialize().chosen.logProbability, values[0], 1e-6);
}
