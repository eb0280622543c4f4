/*
 * Drives the generation loop with small token sources and checks what its consumer gets: the
 * tokens, then a completion event with a stop reason and counts. The loop pulls tokens from an
 * iterator, a handler turns them into events for the stream, and the task's value becomes
 * available once the loop has ended. Most of the sources are scripted so that the way they end is
 * known; one test runs the fake model through the real TokenIterator and compares the outcome with
 * a direct computation. Cancellation is tried both through the task and through the stream, which
 * differ in whether a completion event still arrives.
 */
#include "GenerationFakeModel.h"

#include "PellucorCommon/Generation/GenerateLoopTask.h"
#include "PellucorCommon/Generation/TokenLogProbabilities.h"

#include <gtest/gtest.h>

#include <atomic>

using namespace pellucor;
using namespace pellucor::testing;

namespace {

// Counts from `first`, ending by itself after `length` tokens (or never); optionally with a
// token limit it reports.
class CountingIterator final : public TokenIteratorProtocol {
public:
    CountingIterator(std::int64_t first, std::optional<std::int64_t> length, std::optional<std::int64_t> limit)
        : next_(first), length_(length), limit_(limit) {}
    // Reaching the limit and running dry both return nothing, so the difference shows only in
    // maxTokens() and tokenCount(): a count of 3 with a limit of 3 is a reached limit, a count of
    // 2 with a limit of 5 is not.
    std::optional<TokenId> next() override {
        if (limit_ && count_ >= *limit_) return std::nullopt;
        if (length_ && count_ >= *length_) return std::nullopt;
        ++count_;
        return next_++;
    }
    std::optional<std::int64_t> maxTokens() const override { return limit_; }
    std::int64_t tokenCount() const override { return count_; }
    // A fixed time, so that a test can check that it is included in the reported prompt time.
    double promptPrefillTime() const override { return 0.25; }

private:
    std::int64_t next_, count_ = 0;
    std::optional<std::int64_t> length_, limit_;
};

// The completion events are kept in a list, so a missing or a repeated one shows up in its size.
struct Collected {
    std::vector<TokenId> tokens;
    std::vector<GenerateCompletionInfo> infos;
};

// Reads until the stream has no more events, which blocks for as long as the generation runs; an
// endless source must be cancelled first. It also checks that no token follows a completion event.
Collected collect(AsyncEventStream<TokenGeneration>& events) {
    Collected c;
    while (auto e = events.next()) {
        if (e->kind == TokenGeneration::Kind::info) {
            c.infos.push_back(*e->info);
        } else {
            EXPECT_TRUE(c.infos.empty()) << "a token after the completion event";
            c.tokens.push_back(e->token);
        }
    }
    return c;
}

// Runs a source to its end and waits for the task before returning. The end tokens go in through
// the conventions and the handler adds none, so a stop is due to `eos` alone. The 7 is an
// arbitrary prompt length that should reappear in the completion event.
Collected run(std::unique_ptr<TokenIteratorProtocol> iterator, std::set<TokenId> eos = {}, bool includeStop = false,
              bool receivesStop = false) {
    auto stream = generateLoopTask<TokenGeneration>(
        7, ModelGenerationConventions{std::move(eos), {}, {}, {}, {}}, nullptr, std::move(iterator), includeStop,
        std::make_unique<RawTokenLoopHandler>(std::set<TokenId>{}, receivesStop));
    auto c = collect(stream.events);
    stream.task.value();
    return c;
}

} // namespace

TEST(GenerationLoopTests, StopReasonsAndOneCompletionEvent) {
    struct Case {
        const char* name;
        std::optional<std::int64_t> length, limit;
        std::set<TokenId> eos;
        bool includeStop;
        std::vector<TokenId> tokens;
        std::int64_t generated;
        GenerateStopReason reason;
    };
    // In the stop cases the source has handed out 10, 11 and 12 by the time it stops, but 12
    // counts as generated only when it is included: 2 tokens without it, 3 with it.
    const std::vector<Case> cases{
        {"limit reached", std::nullopt, 3, {}, false, {10, 11, 12}, 3, GenerateStopReason::length},
        // A source that runs dry before its limit did not finish the answer; an end token did.
        {"ran dry below the limit", 2, 5, {}, false, {10, 11}, 2, GenerateStopReason::cancelled},
        {"ran dry without a limit", 2, std::nullopt, {}, false, {10, 11}, 2, GenerateStopReason::cancelled},
        {"stop token left out", std::nullopt, 9, {12}, false, {10, 11}, 2, GenerateStopReason::stop},
        {"stop token included", std::nullopt, 9, {12}, true, {10, 11, 12}, 3, GenerateStopReason::stop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = run(std::make_unique<CountingIterator>(10, c.length, c.limit), c.eos, c.includeStop);
        EXPECT_EQ(result.tokens, c.tokens);
        // Has to end the test on failure, because the first element is read right below.
        ASSERT_EQ(result.infos.size(), 1u);
        EXPECT_EQ(result.infos[0].stopReason, c.reason);
        EXPECT_EQ(result.infos[0].generationTokenCount, c.generated);
        EXPECT_EQ(result.infos[0].promptTokenCount, 7);
        EXPECT_GE(result.infos[0].promptTime, 0.25);
    }
}

TEST(GenerationLoopTests, StreamsTheIteratorsTokensAndRecordsThem) {
    auto model = std::make_shared<FakeLanguageModel>();
    GenerateParameters parameters;
    // At zero temperature the most likely token is chosen, which makes the result comparable with
    // greedy().
    parameters.temperature = 0;
    parameters.maxTokens = 6;
    auto iterator = std::make_unique<TokenIterator>(promptInput({2, 7}), model, std::nullopt, std::nullopt, parameters);
    auto stream = generateTaskRecordingTokens<TokenGeneration>(2, {}, nullptr, std::move(iterator), nullptr,
                                                               std::make_unique<RawTokenLoopHandler>());
    auto c = collect(stream.events);
    // Computed from the same logit function without a cache, so a wrong position or a token fed
    // twice in the real path would show as a difference.
    auto expected = model->greedy({2, 7}, 6);
    EXPECT_EQ(c.tokens, expected);
    ASSERT_EQ(c.infos.size(), 1u);
    EXPECT_EQ(c.infos[0].stopReason, GenerateStopReason::length);
    // The recording is available once the loop has ended, and must hold the same tokens as the
    // stream delivered.
    auto recorded = stream.task.value()->consume();
    EXPECT_EQ(recorded.generatedTokens, expected);
}

TEST(GenerationLoopTests, CancellationEndsTheGeneration) {
    // Cancelling the task: the completion event still arrives and says so.
    {
        auto stream = generateLoopTask<TokenGeneration>(1, {}, nullptr,
                                                        std::make_unique<CountingIterator>(0, std::nullopt, std::nullopt),
                                                        false, std::make_unique<RawTokenLoopHandler>());
        // Waiting for one token makes sure that the generation is under way before it is
        // cancelled.
        ASSERT_TRUE(stream.events.next().has_value());
        stream.task.cancel();
        // Cancelling the task leaves the stream open, so tokens already on their way may still be
        // read ahead of the completion event.
        auto c = collect(stream.events);
        ASSERT_EQ(c.infos.size(), 1u);
        EXPECT_EQ(c.infos[0].stopReason, GenerateStopReason::cancelled);
    }
    // A consumer that stops reading, or drops the stream, cancels an endless generation.
    for (bool drop : {false, true}) {
        auto stream = generateTaskRecordingTokens<TokenGeneration>(
            1, {}, nullptr, std::make_unique<CountingIterator>(0, std::nullopt, std::nullopt), nullptr,
            std::make_unique<RawTokenLoopHandler>());
        ASSERT_TRUE(stream.events.next().has_value());
        if (drop) {
            // The stream moves into a local that is destroyed at the end of this block, which is
            // how a consumer drops it.
            auto gone = std::move(stream.events);
        } else {
            stream.events.cancel();
        }
        // Unlike a cancelled task, a cancelled or dropped stream delivers nothing more, not even
        // the completion event.
        EXPECT_FALSE(stream.events.next().has_value());
        auto recorded = stream.task.value()->consume(); // returns: the loop has ended
        // One token was read above, so at least that one is recorded; how many more were produced
        // before the loop noticed depends on timing.
        EXPECT_GE(recorded.generatedTokens.size(), 1u);
    }
}

TEST(GenerationLoopTests, TheIteratorsEndOfGenerationWorkSeesWhetherTheTaskWasCancelled) {
    // Counts up to its limit (or without end); notes what its end-of-generation step saw of the cancellation.
    class NotingIterator final : public GenerationFinalizingTokenIterator {
    public:
        // The loop takes ownership of the iterator, so the observation is written to shared
        // storage that the test can still read afterwards. An empty value means that the final
        // step never ran.
        explicit NotingIterator(std::shared_ptr<std::optional<bool>> saw) : saw_(std::move(saw)) {}
        std::optional<TokenId> next() override {
            if (limit && count_ >= *limit) return std::nullopt;
            return ++count_;
        }
        std::optional<std::int64_t> maxTokens() const override { return limit; }
        std::int64_t tokenCount() const override { return count_; }
        double promptPrefillTime() const override { return 0; }
        void finalizeGeneration() override { *saw_ = currentTaskIsCancelled(); }
        std::optional<std::int64_t> limit;

    private:
        std::shared_ptr<std::optional<bool>> saw_;
        std::int64_t count_ = 0;
    };
    for (bool cancel : {false, true}) {
        auto saw = std::make_shared<std::optional<bool>>();
        auto iterator = std::make_unique<NotingIterator>(saw);
        // Set before the iterator is moved into the loop. Without a limit only the cancellation
        // can end this source, so each round has a single way to finish.
        if (!cancel) iterator->limit = 3;
        auto stream = generateLoopTask<TokenGeneration>(1, {}, nullptr, std::move(iterator), false,
                                                        std::make_unique<RawTokenLoopHandler>());
        ASSERT_TRUE(stream.events.next().has_value());
        if (cancel) stream.task.cancel();
        collect(stream.events);
        // The final step runs as part of the task, so its note is read only after the task has
        // ended.
        stream.task.value();
        ASSERT_TRUE(saw->has_value());
        EXPECT_EQ(**saw, cancel);
    }
    EXPECT_FALSE(currentTaskIsCancelled()); // outside every generation
}

TEST(GenerationLoopTests, AFailingTokenSourceEndsTheStreamWithItsCompletionEvent) {
    class FailingIterator final : public TokenIteratorProtocol {
    public:
        std::optional<TokenId> next() override {
            // The first two calls return 1 and 2 and the third throws, so the failure comes after
            // tokens have already been delivered.
            if (++count_ > 2) throw std::runtime_error("the model step failed");
            return count_;
        }
        std::optional<std::int64_t> maxTokens() const override { return std::nullopt; }
        std::int64_t tokenCount() const override { return count_; }
        double promptPrefillTime() const override { return 0; }

    private:
        std::int64_t count_ = 0;
    };
    // The error does not reach the caller: waiting for the task inside run() returns normally, and
    // the failure shows only as the cancelled stop reason.
    auto result = run(std::make_unique<FailingIterator>());
    EXPECT_EQ(result.tokens, (std::vector<TokenId>{1, 2}));
    ASSERT_EQ(result.infos.size(), 1u);
    EXPECT_EQ(result.infos[0].stopReason, GenerateStopReason::cancelled);
}

TEST(GenerationLoopTests, AStopTokenCarriesItsLogProbabilitiesOnlyWhenItCounts) {
    // Yields 10 then the stop token 11, each with log probabilities recorded.
    class RecordingIterator final : public TokenIteratorProtocol {
    public:
        std::optional<TokenId> next() override { return count_ < 2 ? std::optional<TokenId>(10 + count_++) : std::nullopt; }
        std::optional<std::int64_t> maxTokens() const override { return std::nullopt; }
        std::int64_t tokenCount() const override { return count_; }
        double promptPrefillTime() const override { return 0; }
        // Gives a value after every token, the stop token included, so if the handler sees none it
        // was the loop that withheld it.
        std::optional<DeferredTokenLogProbabilities> lastLogProbabilities() const override {
            tensor::Array logits(std::vector<float>{1.0f, 3.0f}, {1, 2});
            return DeferredTokenLogProbabilities(logProbabilityDistribution(logits),
                                                 tensor::Array(std::vector<std::int32_t>{1}, {1}), 1);
        }

    private:
        std::int64_t count_ = 0;
    };
    class StopWatchingHandler final : public TokenLoopHandler<TokenGeneration> {
    public:
        explicit StopWatchingHandler(std::shared_ptr<std::optional<bool>> seen) : seen_(std::move(seen)) {}
        // No stop tokens are added here; 11 ends the generation because the conventions passed to
        // the loop name it.
        std::set<TokenId> additionalStopTokenIDs() const override { return {}; }
        bool receivesStopTokens() const override { return true; }
        bool canEndForSteering() const override { return false; }
        TokenLoopDisposition onToken(TokenId, const Emit&) override { return TokenLoopDisposition::more; }
        // Leaves `seen_` untouched, so a stop token delivered by this path would fail the check
        // that a value was noted.
        TokenLoopDisposition onStopToken(TokenId, const Emit&) override { return TokenLoopDisposition::more; }
        // Notes whether log probabilities came along and not what they are. The value is stored
        // even when they are absent, which keeps that case distinct from never having been called.
        TokenLoopDisposition onStopTokenWithLogProbabilities(TokenId, const std::optional<DeferredTokenLogProbabilities>& lp,
                                                             const Emit&) override {
            *seen_ = lp.has_value();
            return TokenLoopDisposition::more;
        }
        TokenLoopDisposition onGenerationEnd(const Emit&) override { return TokenLoopDisposition::more; }
        TokenGeneration infoEvent(const GenerateCompletionInfo& info) const override {
            return {TokenGeneration::Kind::info, 0, info};
        }

    private:
        std::shared_ptr<std::optional<bool>> seen_;
    };
    for (bool includeStop : {true, false}) {
        SCOPED_TRACE(includeStop);
        auto seen = std::make_shared<std::optional<bool>>();
        auto stream = generateLoopTask<TokenGeneration>(1, ModelGenerationConventions{{11}, {}, {}, {}, {}}, nullptr,
                                                        std::make_unique<RecordingIterator>(), includeStop,
                                                        std::make_unique<StopWatchingHandler>(seen));
        auto c = collect(stream.events);
        stream.task.value();
        // The stop token has to reach the handler in both rounds; only its log probabilities
        // depend on whether it is included.
        ASSERT_TRUE(seen->has_value()) << "the handler was not given the stop token";
        EXPECT_EQ(**seen, includeStop);
        ASSERT_EQ(c.infos.size(), 1u);
        // The source yields 10 and then the stop token 11, so the count is 2 with the stop token
        // and 1 without it.
        EXPECT_EQ(c.infos[0].generationTokenCount, includeStop ? 2 : 1);
        EXPECT_EQ(c.infos[0].stopReason, GenerateStopReason::stop);
    }
}
