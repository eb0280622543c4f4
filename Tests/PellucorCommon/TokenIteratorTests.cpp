#include "GenerationFakeModel.h"

#include "PellucorCommon/Generation/PenaltyProcessor.h"
#include "PellucorCommon/Generation/Samplers.h"
#include "PellucorCommon/Generation/TokenIterator.h"

#include "Tensor/CustomKernel.h"
#include "Tensor/Eval.h"
#include "Tensor/LentCore.h"
#include "Tensor/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
    // next call; a large one hands it to the executor at the full width, the last worker's core
    // lent to the building thread meanwhile, and a larger one over one thread fewer. The first
    // token (the prompt's) lends the worker from the prompt's end; a generation that ends there
    // must give it back too.
    for (int threads : {1, 4, 8, 12})
    for (bool fullPrefill : {false, true})
    for (std::int64_t limit : {1, 5}) {
        SCOPED_TRACE(threads);
        SCOPED_TRACE(limit);
        tensor::setThreadCount(threads);
        auto model = std::make_shared<FakeLanguageModel>(16, fullPrefill);
        std::int64_t progressTotal = -1;
        GenerateParameters parameters = greedy(limit);
        parameters.prefill.progress = [&](std::int64_t done, std::int64_t) { progressTotal = done; };
        TokenIterator iterator(promptInput({3, 1, 4}), model, std::nullopt, std::nullopt, parameters);
        EXPECT_EQ(drain(iterator), model->greedy({3, 1, 4}, int(limit)));
        EXPECT_EQ(iterator.tokenCount(), limit);
        // The prompt and every returned token are cached; one further token is computed ahead.
        EXPECT_EQ(iterator.cacheStorage()->processedTokenCount(), 3 + limit);
        EXPECT_EQ(iterator.cacheStorage()->cache()[0]->offset(), 3 + limit);
        EXPECT_EQ(progressTotal, fullPrefill ? -1 : 3); // the full-prefill path reports no progress
        EXPECT_GE(iterator.promptPrefillTime(), 0.0);
        tensor::synchronize(); // the step computed ahead
        EXPECT_FALSE(tensor::lastWorkerLent()); // the pool whole again once nothing is queued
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

TEST(TokenIteratorTests, PromptIdsAndStepSizeForms) {
    struct RecordingModel final : FakeLanguageModel {
        std::optional<PrefillParameters> seen;
        PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const PrefillParameters& prefill) override {
            seen = prefill;
            return FakeLanguageModel::prepare(input, caches, prefill);
        }
    };
    auto model = std::make_shared<RecordingModel>();
    const tensor::Array ids(std::vector<std::int32_t>{3, 1, 4}, {3}, tensor::int32);
    TokenIterator fromIds(ids, model, std::nullopt, greedy(4));
    EXPECT_EQ(drain(fromIds), model->greedy({3, 1, 4}, 4));

    TokenIterator stepped(promptInput({3, 1, 4}), model, std::nullopt, std::nullopt, nullptr,
                          std::make_shared<ArgMaxSampler>(), std::optional<std::int64_t>(2), 3);
    ASSERT_TRUE(model->seen);
    EXPECT_EQ(model->seen->stepSize, 2);
    EXPECT_EQ(model->seen->chunking, PrefillParameters::Chunking::balanced);
    EXPECT_FALSE(model->seen->progress);
    EXPECT_EQ(drain(stepped), model->greedy({3, 1, 4}, 3));
}

// A decode step after the first token is split over `decodeThreads`; the prompt's pass and the
// step that gives the first token keep the pool's count. The tokens are the same either way.
TEST(TokenIteratorTests, DecodeStepsAfterTheFirstTokenTakeTheirOwnThreadCount) {
    struct Recording : FakeLanguageModel {
        std::vector<int> threads; // tensor::threadCount() at each forward call
        LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override {
            threads.push_back(tensor::threadCount());
            return FakeLanguageModel::forward(input, caches);
        }
    };
    tensor::setThreadCount(6);
    for (std::optional<int> decode : {std::optional<int>(), std::optional<int>(3)}) {
        SCOPED_TRACE(decode.value_or(0));
        auto model = std::make_shared<Recording>();
        GenerateParameters parameters = greedy(5);
        parameters.decodeThreads = decode;
        TokenIterator iterator(promptInput({3, 1, 4}), model, std::nullopt, std::nullopt, parameters);
        auto tokens = std::vector<std::int64_t>{*iterator.next()};
        const std::size_t first = model->threads.size(); // the prompt, the first token and the step after it
        for (auto t : drain(iterator)) tokens.push_back(t);
        EXPECT_EQ(tokens, model->greedy({3, 1, 4}, 5));
        ASSERT_LT(first, model->threads.size());
        for (std::size_t i = 0; i < model->threads.size(); ++i)
            EXPECT_EQ(model->threads[i], i < first ? 6 : decode.value_or(6)) << i;
        EXPECT_EQ(tensor::threadCount(), 6); // nothing is left narrowed
    }
    tensor::setThreadCount(0);
}

// On one thread the first token goes out before the step after it is evaluated; that step runs
// on the executor once the next token is asked for. (Queued at once, it took the only core from
// the thread handing the token out, which went out when the scheduler gave the core back.) The
// steps' logits pass through a kernel that notes whether the first token was out when it ran.
TEST(TokenIteratorTests, OnOneThreadTheFirstTokenGoesOutBeforeTheStepAfterItRuns) {
    static std::atomic<bool> handedOut{false}, ranBefore{false};
    tensor::fast::registerKernel("token_iterator_watch", [](tensor::fast::KernelContext& ctx) {
        if (!handedOut.load()) ranBefore.store(true);
        const tensor::Array& x = ctx.input("x");
        std::copy_n(x.data<float>(), x.size(), ctx.output("y").mutableData<float>());
    });
    struct Watched : FakeLanguageModel {
        bool watch = false;
        LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override {
            LMOutput out = FakeLanguageModel::forward(input, caches);
            if (watch)
                out.logits = tensor::fast::customKernel("token_iterator_watch", {"x"}, {"y"})(
                    {out.logits}, {}, {1, 1, 1}, {1, 1, 1}, {out.logits.shape()}, {tensor::float32})[0];
            return out;
        }
    };
    tensor::setThreadCount(1);
    handedOut.store(false);
    ranBefore.store(false);
    auto model = std::make_shared<Watched>();
    TokenIterator iterator(promptInput({3, 1, 4}), model, std::nullopt, std::nullopt, greedy(4));
    model->watch = true; // the steps from the first token on
    std::vector<std::int64_t> tokens{*iterator.next()};
    // Time enough for an executor that had the step to run it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    handedOut.store(true);
    for (auto t : drain(iterator)) tokens.push_back(t);
    EXPECT_EQ(tokens, model->greedy({3, 1, 4}, 4));
    EXPECT_FALSE(ranBefore.load());
    EXPECT_EQ(iterator.cacheStorage()->processedTokenCount(), 3 + 4);
    tensor::synchronize();
    tensor::setThreadCount(0);
}
