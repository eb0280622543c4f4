/*
 * Checks that speculative decoding yields the same greedy tokens as ordinary decoding, whether the
 * draft model agrees with the main one or is made to err at fixed positions. The iterator is
 * driven through next and then finalizeGeneration, after which the main and draft caches must
 * stand at the same position unless the run was cancelled. Other cases cover caches that start out
 * of step, telemetry passed through the generation loop, and a repetition penalty.
 */
#include "GenerationFakeModel.h"

#include "PellucorCommon/Generation/GenerateLoopTask.h"
#include "PellucorCommon/Generation/SpeculativeTokenIterator.h"
#include "PellucorCommon/KVCache/KVCacheError.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace pellucor::testing;

namespace {

// Temperature 0 makes the output deterministic, so token lists can be compared exactly. An empty
// maxTokens sets no limit and leaves it to the caller to stop asking.
GenerateParameters greedy(std::optional<std::int64_t> maxTokens) {
    GenerateParameters p;
    p.temperature = 0;
    p.maxTokens = maxTokens;
    return p;
}

// A draft that agrees with the main model except at every `period`-th position.
class WrongEveryNth final : public FakeLanguageModel {
public:
    // period must not be 0, because forward takes a remainder by it. The tests use 0 to mean that
    // the main model is its own draft and then build no WrongEveryNth.
    explicit WrongEveryNth(int period) : period(period) {}
    int period;
    LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override {
        // Read before the base call, which advances the cache. Read afterwards, it would point
        // past the input and the errors would land on the wrong positions.
        const std::int64_t offset = caches.empty() ? 0 : caches[0]->offset();
        LMOutput out = FakeLanguageModel::forward(input, caches);
        const auto length = out.logits.shape()[1];
        auto values = out.logits.toVector<float>();
        // Positions count from the start of the sequence, not of this call. With period 3, offset
        // 4 and three input tokens, positions 4 and 5 keep their logits and position 6 is
        // rewritten so that token 0 wins.
        for (std::int64_t i = 0; i < length; ++i)
            if ((offset + i) % period == 0)
                for (int v = 0; v < vocabulary; ++v) values[std::size_t(i * vocabulary + v)] = v == 0 ? 100.0f : 0.0f;
        return LMOutput{tensor::Array(values, out.logits.shape()), std::nullopt};
    }
};

} // namespace

TEST(GenerationSpeculativeTests, GreedyTokensEqualThePlainIteratorsAndCachesStayAligned) {
    auto main = std::make_shared<FakeLanguageModel>();
    const std::vector<std::int32_t> prompt{4, 9, 2};
    // A limit of 1 is less than a round of 3 or 4 drafts can yield, so stopping inside a round is
    // covered too.
    for (std::int64_t limit : {1, 7, 12}) {
        for (std::int64_t drafts : {1, 3, 4}) {
            for (int period : {0, 3}) {
                SCOPED_TRACE("limit " + std::to_string(limit) + ", drafts " + std::to_string(drafts) + ", period " +
                             std::to_string(period));
                // With period 0 both roles use one model, so no draft may be rejected, and the
                // telemetry check at the end of the loop demands exactly that.
                std::shared_ptr<LanguageModel> draft = main;
                if (period) draft = std::make_shared<WrongEveryNth>(period);
                SpeculativeTokenIterator iterator(promptInput(prompt), main, draft, std::nullopt, std::nullopt,
                                                  std::nullopt, greedy(limit), drafts);
                std::vector<std::int64_t> tokens;
                while (auto t = iterator.next()) tokens.push_back(*t);
                EXPECT_EQ(tokens, main->greedy({4, 9, 2}, int(limit)));
                // Has to come before the offsets are read: after a fully accepted round the draft
                // cache can lag by one token, and this call closes the gap.
                iterator.finalizeGeneration();
                const auto mainOffset = iterator.mainCacheStorage()->cache()[0]->offset();
                const auto draftOffset = iterator.draftCacheStorage()->cache()[0]->offset();
                EXPECT_EQ(mainOffset, draftOffset);
                EXPECT_EQ(iterator.mainCacheStorage()->processedTokenCount(), mainOffset);
                EXPECT_EQ(iterator.draftCacheStorage()->processedTokenCount(), draftOffset);
                // Everything returned is cached, except possibly the main model's own last token.
                EXPECT_GE(mainOffset, std::int64_t(prompt.size()) + limit - 1);
                EXPECT_LE(mainOffset, std::int64_t(prompt.size()) + limit);
                auto telemetry = iterator.speculativeDecodingTelemetry();
                ASSERT_TRUE(telemetry.has_value());
                if (!period) {
                    EXPECT_EQ(telemetry->acceptedDraftTokenCount, telemetry->draftTokenCount);
                }
            }
        }
    }
}

TEST(GenerationSpeculativeTests, ConstructionChecksTheCaches) {
    auto model = std::make_shared<FakeLanguageModel>();
    auto mainStorage = std::make_shared<KVCacheStorage>(model->newCache({}), KVCachePlan::disabled());
    auto draftCaches = model->newCache({});
    auto kv = tensor::zeros({1, 1, 2, 1});
    // The third dimension is the sequence length, so this puts the draft cache at position 2 while
    // the main cache stays at 0.
    draftCaches[0]->update(kv, kv);
    auto draftStorage = std::make_shared<KVCacheStorage>(draftCaches, KVCachePlan::disabled());
    try {
        SpeculativeTokenIterator(promptInput({1}), model, model, mainStorage, draftStorage, std::nullopt, greedy(3), 2);
        FAIL() << "expected a cache error";
    } catch (const KVCacheError& e) {
        EXPECT_STREQ(e.what(), "Speculative caches must represent the same processed-token position.");
    }
    EXPECT_EQ(mainStorage->cache()[0]->offset(), 0); // nothing was prefilled
}

TEST(GenerationSpeculativeTests, StreamsThroughTheLoopWithTelemetry) {
    auto model = std::make_shared<FakeLanguageModel>();
    auto iterator = std::make_unique<SpeculativeTokenIterator>(promptInput({3, 3}), model, model, std::nullopt,
                                                               std::nullopt, std::nullopt, greedy(9), 4);
    // The loop takes ownership of the iterator, so the test reads the telemetry from the final
    // info event.
    auto stream = generateLoopTask<TokenGeneration>(2, {}, nullptr, std::move(iterator), false,
                                                    std::make_unique<RawTokenLoopHandler>());
    std::vector<TokenId> tokens;
    std::optional<GenerateCompletionInfo> info;
    while (auto e = stream.events.next()) {
        if (e->kind == TokenGeneration::Kind::info) info = e->info;
        else tokens.push_back(e->token);
    }
    EXPECT_EQ(tokens, model->greedy({3, 3}, 9));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->stopReason, GenerateStopReason::length);
    ASSERT_TRUE(info->speculativeDecodingTelemetry.has_value());
    EXPECT_EQ(info->speculativeDecodingTelemetry->emittedTokenCount, 9);
}

TEST(GenerationSpeculativeTests, PenaltiesSeeOnlyKeptTokens) {
    // With a repetition penalty the speculative iterator must still produce the plain iterator's
    // greedy tokens: drafts and verification run on processor copies, the iterator's own
    // processor sees only the tokens that were kept.
    auto main = std::make_shared<FakeLanguageModel>();
    GenerateParameters parameters = greedy(14);
    // The window of 6 tokens slides during the 14 generated ones. A rejected draft left in it
    // would penalise the wrong tokens and change later choices.
    parameters.repetitionPenalty = 3.0f;
    parameters.repetitionContextSize = 6;
    TokenIterator plain(promptInput({6, 1}), main, std::nullopt, std::nullopt, parameters);
    std::vector<std::int64_t> expected;
    while (auto t = plain.next()) expected.push_back(*t);
    for (int period : {0, 2}) {
        std::shared_ptr<LanguageModel> draft = main;
        if (period) draft = std::make_shared<WrongEveryNth>(period);
        SpeculativeTokenIterator speculative(promptInput({6, 1}), main, draft, std::nullopt, std::nullopt, std::nullopt,
                                             parameters, 3);
        std::vector<std::int64_t> tokens;
        while (auto t = speculative.next()) tokens.push_back(*t);
        EXPECT_EQ(tokens, expected) << "period " << period;
    }
}

TEST(GenerationSpeculativeTests, FinalizingACancelledGenerationSkipsTheDraftCatchUp) {
    // Every draft accepted and every token returned: the draft model has not yet seen the last
    // draft, which a normal end feeds it; a cancelled generation ends without that call.
    auto model = std::make_shared<FakeLanguageModel>();
    struct Case {
        bool cancelled;
        std::int64_t draftBehindMain;
    };
    for (const Case& c : {Case{false, 0}, Case{true, 1}}) {
        SCOPED_TRACE(c.cancelled ? "cancelled" : "not cancelled");
        // No token limit, so nothing shortens the round of 4 drafts.
        SpeculativeTokenIterator iterator(promptInput({4, 9, 2}), model, model, std::nullopt, std::nullopt, std::nullopt,
                                          greedy(std::nullopt), 4);
        // Four accepted drafts and one token from the main model make 5, so these calls use up the
        // round exactly. Stopping earlier would leave tokens unreturned and test a different
        // state.
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(iterator.next().has_value());
        // One model plays both roles and counts the calls of both, so only the difference across
        // finalizeGeneration isolates the catch-up call.
        const int callsBefore = model->calls;
        std::stop_source stop;
        if (c.cancelled) stop.request_stop();
        {
            // finalizeGeneration learns of the cancellation through this scope, so the call must
            // stay inside the braces. The stop was requested before the scope opened and is
            // therefore already visible.
            TaskCancellationScope scope(stop.get_token());
            iterator.finalizeGeneration();
        }
        EXPECT_EQ(model->calls - callsBefore, c.cancelled ? 0 : 1);
        EXPECT_EQ(iterator.mainCacheStorage()->processedTokenCount() - iterator.draftCacheStorage()->processedTokenCount(),
                  c.draftBehindMain);
    }
}
