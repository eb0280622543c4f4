#include "GenerationFakeModel.h"

#include "PellucorCommon/Generation/PenaltyProcessor.h"
#include "PellucorCommon/Generation/Samplers.h"
#include "PellucorCommon/Generation/TokenIterator.h"
#include "PellucorCommon/KVCache/AttentionUtils.h"

#include "Tensor/Memory.h"
#include "Tensor/ThreadPool.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace pellucor::testing;

namespace {

std::vector<std::int64_t> drain(TokenIteratorProtocol& iterator) {
    std::vector<std::int64_t> out;
    while (auto t = iterator.next()) out.push_back(*t);
    return out;
}

GenerateParameters greedy(std::optional<std::int64_t> maxTokens) {
    GenerateParameters p;
    p.temperature = 0;
    p.maxTokens = maxTokens;
    return p;
}

} // namespace

TEST(TokenIteratorTests, GreedyTokensMatchTheModelAndCachesHoldWhatWasReturned) {
    // One thread hands each step to the background executor; a small pool evaluates it on the
    // next call; a large one hands it to the executor over one thread fewer.
    for (int threads : {1, 4, 8})
    for (bool fullPrefill : {false, true}) {
        SCOPED_TRACE(threads);
        tensor::setThreadCount(threads);
        auto model = std::make_shared<FakeLanguageModel>(16, fullPrefill);
        std::int64_t progressTotal = -1;
        GenerateParameters parameters = greedy(5);
        parameters.prefill.progress = [&](std::int64_t done, std::int64_t) { progressTotal = done; };
        TokenIterator iterator(promptInput({3, 1, 4}), model, std::nullopt, std::nullopt, parameters);
        EXPECT_EQ(drain(iterator), model->greedy({3, 1, 4}, 5));
        EXPECT_EQ(iterator.tokenCount(), 5);
        // The prompt and every returned token are cached; one further token is computed ahead.
        EXPECT_EQ(iterator.cacheStorage()->processedTokenCount(), 3 + 5);
        EXPECT_EQ(iterator.cacheStorage()->cache()[0]->offset(), 3 + 5);
        EXPECT_EQ(progressTotal, fullPrefill ? -1 : 3); // the full-prefill path reports no progress
        EXPECT_GE(iterator.promptPrefillTime(), 0.0);
    }
    tensor::setThreadCount(0);
}

TEST(TokenIteratorTests, LimitsAndLogProbabilities) {
    auto model = std::make_shared<FakeLanguageModel>();
    TokenIterator zero(promptInput({1, 2}), model, std::nullopt, std::nullopt, greedy(0));
    EXPECT_FALSE(zero.next().has_value());

    TokenIterator unrecorded(promptInput({1, 2}), model, std::nullopt, std::nullopt, greedy(2));
    unrecorded.next();
    EXPECT_FALSE(unrecorded.lastLogProbabilities().has_value());

    GenerateParameters parameters = greedy(3);
    parameters.logProbabilities = -4; // raised to 0: the chosen token alone
    TokenIterator recorded(promptInput({1, 2}), model, std::nullopt, std::nullopt, parameters);
    auto token = recorded.next();
    ASSERT_TRUE(recorded.lastLogProbabilities().has_value());
    auto values = recorded.lastLogProbabilities()->materialize();
    EXPECT_EQ(values.chosen.token, *token);
    EXPECT_TRUE(values.topLogProbabilities.empty());
    EXPECT_LE(values.chosen.logProbability, 0.0f);
}

TEST(TokenIteratorTests, SeededSamplingIsReproducibleAndPenaltiesChangeTheOutput) {
    auto model = std::make_shared<FakeLanguageModel>();
    GenerateParameters parameters;
    parameters.temperature = 0.9f;
    parameters.topK = 6;
    parameters.seed = 1234;
    parameters.maxTokens = 20;
    TokenIterator a(promptInput({5}), model, std::nullopt, std::nullopt, parameters);
    TokenIterator b(promptInput({5}), model, std::nullopt, std::nullopt, parameters);
    EXPECT_EQ(drain(a), drain(b));

    GenerateParameters plain = greedy(12), penalised = greedy(12);
    penalised.repetitionPenalty = 50.0f;
    penalised.repetitionContextSize = 4;
    auto without = [&] { TokenIterator it(promptInput({5}), model, std::nullopt, std::nullopt, plain); return drain(it); }();
    TokenIterator with(promptInput({5}), model, std::nullopt, std::nullopt, penalised);
    auto tokens = drain(with);
    EXPECT_NE(tokens, without);
    // A penalty this strong never lets a token of the window come back at once.
    for (std::size_t i = 1; i < tokens.size(); ++i) EXPECT_NE(tokens[i], tokens[i - 1]);
}

namespace {

// The fake model with layers of real key-value rows, float16, attended as a model attends, whose
// logits depend (by nothing) on every layer's attention, so that a step's graph holds the whole cache as a real model's
// does until the step is evaluated.
class LayeredFakeModel : public FakeLanguageModel {
public:
    static constexpr int layers = 16, heads = 4, headDim = 64;

    std::vector<KVCachePtr> newCache(const GenerateParameters&) const override {
        std::vector<KVCachePtr> caches;
        for (int i = 0; i < layers; ++i) caches.push_back(std::make_shared<KVCacheSimple>());
        return caches;
    }

    LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override {
        auto ids = tensor::asType(input.tokens, tensor::int64).toVector<std::int64_t>();
        const std::int64_t length = std::int64_t(ids.size()), offset = caches[0]->offset();
        std::vector<float> values;
        for (std::int64_t i = 0; i < length; ++i)
            for (int v = 0; v < vocabulary; ++v) values.push_back(logit(ids[std::size_t(i)], offset + i, v));
        tensor::Array logits(values, {1, length, vocabulary});
        for (auto& cache : caches) {
            auto rows = tensor::full({1, heads, length, headDim}, tensor::Array(0.25f), tensor::float16);
            auto attended = attentionWithCacheUpdate(rows, rows, rows, cache.get(), 0.125f, MaskMode::causal());
            logits = tensor::add(logits, tensor::multiply(tensor::asType(tensor::sum(attended), tensor::float32),
                                                          tensor::Array(0.0f)));
        }
        return LMOutput{logits, std::nullopt};
    }
};

} // namespace

TEST(TokenIteratorTests, ConvertingTheCacheAfterThePromptNeverHoldsBothFormsOfEveryLayer) {
    // A compressed cache is chosen to need less memory than the full-precision one; converting it
    // after the prompt must not need more. It did: every layer's full-precision rows stayed held
    // (by the step's graph, the iterator's own list of the caches and the conversion's list of
    // leaves) until all layers' compressed forms had been computed together.
    constexpr std::int64_t prompt = 512;
    const size_t fullPrecisionBytes = size_t(LayeredFakeModel::layers) * 2 * prompt * LayeredFakeModel::heads *
                                      LayeredFakeModel::headDim * 2;
    for (const char* scheme : {"affine8", "turbo4"}) {
        SCOPED_TRACE(scheme);
        auto model = std::make_shared<LayeredFakeModel>();
        GenerateParameters parameters = greedy(3);
        parameters.kvScheme = scheme;
        std::vector<std::int32_t> ids(prompt);
        for (std::int64_t i = 0; i < prompt; ++i) ids[size_t(i)] = int32_t(i % 16);
        tensor::clearCache();
        const size_t before = tensor::activeMemory();
        tensor::resetPeakMemory();
        TokenIterator iterator(promptInput(ids), model, std::nullopt, std::nullopt, parameters);
        EXPECT_EQ(drain(iterator).size(), 3u);
        EXPECT_NE(iterator.cacheStorage()->cache()[1]->typeName(), "KVCacheSimple");
        // The full-precision cache, plus what converting one layer at a time needs beside it.
        EXPECT_LT(tensor::peakMemory() - before, fullPrecisionBytes + fullPrecisionBytes / 4);
    }
}
