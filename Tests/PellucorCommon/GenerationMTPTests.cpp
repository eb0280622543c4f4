/*
 * Runs speculative decoding against a fake target whose greedy chain can be computed, and checks
 * that drafting changes neither the tokens nor the agreement between cache and bookkeeping. The
 * target publishes hidden states and shared K/V in its output state, the iterator passes them to
 * the drafter, and the drafts go back through the target to be verified. KVCacheStorage counts
 * what has been committed, and finalizeGeneration rewinds it to what the consumer took; a
 * continuation for the next turn is read after that. Some tests skip the models and call the
 * verification, reconciliation and finalization helpers on small hand-made tensors.
 */
#include "FakeTokenizer.h"
#include "GenerationFakeModel.h"

#include "PellucorCommon/Generation/Generate.h"

#include "PellucorCommon/Generation/GenerateLoopTask.h"
#include "PellucorCommon/Generation/MTPSpeculativeTokenIterator.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"

#include "Tensor/Ops.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace pellucor::testing;

namespace {

// Temperature zero makes the output deterministic, so tests can compare it with the target's own
// greedy chain.
GenerateParameters greedyParameters(std::optional<std::int64_t> maxTokens) {
    GenerateParameters p;
    p.temperature = 0;
    p.maxTokens = maxTokens;
    return p;
}

// The target's greedy token after `token` at `position`.
std::int64_t greedyFrom(const FakeLanguageModel& model, std::int64_t token, std::int64_t position) {
    // The comparison below is strict, so on equal logits the lowest token id wins.
    int best = 0;
    for (int v = 1; v < model.vocabulary; ++v)
        if (model.logit(token, position, v) > model.logit(token, position, best)) best = v;
    return best;
}

// The fake model as an MTP target: asked to, it publishes one hidden state per position
// (the position's token and its absolute position) and its cache's keys as the shared
// "full_attention" K/V with their source index and next-query offset.
class FakeTarget : public FakeLanguageModel {
public:
    // With publishSources off, the source index is left out of the published state, which makes
    // the iterator stop speculating and give a reason.
    explicit FakeTarget(bool fullPrefill = false, bool publishSources = true)
        : FakeLanguageModel(16, fullPrefill), publishSources(publishSources) {}
    bool publishSources;

    using FakeLanguageModel::forward;
    LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                     const std::optional<LMOutputState>& state) override {
        // Read before the base pass, which advances the cache. A three-token prompt on an empty
        // cache must be labelled 0, 1, 2; an offset read afterwards would label it 3, 4, 5.
        const std::int64_t offset = caches.empty() ? 0 : caches[0]->offset();
        LMOutput out = FakeLanguageModel::forward(input, caches);
        // Starts from the incoming state, so keys that this model does not write are carried
        // through.
        LMOutputState next = state ? *state : LMOutputState();
        if (state && state->get(mtp::emitFlagKey).value_or(false)) {
            auto ids = tensor::asType(tensor::reshape(input.tokens, {-1}), tensor::float32).toVector<float>();
            std::vector<float> hidden;
            for (std::size_t i = 0; i < ids.size(); ++i) {
                // A position's hidden state is the pair (token, position). The drafters below read
                // the second element to check where a state came from.
                hidden.push_back(ids[i]);
                hidden.push_back(float(offset + std::int64_t(i)));
            }
            next.set(mtp::lastHiddenStatesKey, tensor::Array(hidden, {1, std::int64_t(ids.size()), 2}));
            // Taken after the pass, so the keys and values include the tokens just processed.
            auto kv = caches[0]->state();
            next.set(mtp::sharedKVStatesKey, MTPSharedKV{{"full_attention", {kv[0], kv[1]}}});
            if (publishSources) next.set(mtp::sharedKVSourceIndicesKey, std::map<std::string, std::int64_t>{{"full_attention", 0}});
            // The offset after the pass is the position of the next query, one past the last
            // hidden state.
            next.set(mtp::sharedKVOffsetsKey, std::map<std::string, std::int64_t>{{"full_attention", caches[0]->offset()}});
        }
        out.state = next;
        return out;
    }
    using FakeLanguageModel::prepare;
    // Asked to publish drafter state, the prompt step runs the whole prompt itself.
    PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>& caches, const std::optional<LMOutputState>& state,
                          const PrefillParameters& prefill) override {
        // Without the emit flag the base class's prompt step runs and no drafter state is
        // published.
        if (!state || !state->get(mtp::emitFlagKey).value_or(false)) return FakeLanguageModel::prepare(input, caches, prefill);
        // Flattens the prompt and adds a batch axis, so three tokens become shape {1, 3}. Running
        // them in one pass gives a hidden state for every prompt position, which a resuming
        // drafter needs for the whole suffix.
        LMInput::Text all{tensor::expandDims(tensor::reshape(input.text.tokens, {-1}), 0), std::nullopt};
        return PrepareResult{std::nullopt, forward(all, caches, state)};
    }
};

// Drafts the target's greedy chain, wrong at every `period`-th drafted position, and checks that
// what it is given lines up with the target cache.
class FakeDrafter : public MTPDrafterModel {
public:
    // A period of 0 means no wrong drafts, 1 makes every draft wrong, and 3 spoils those computed
    // at positions divisible by 3.
    FakeDrafter(std::shared_ptr<FakeTarget> target, int period) : target(std::move(target)), period(period) {}
    std::shared_ptr<FakeTarget> target;
    int period;
    // Alignment faults are counted instead of asserted, so a test can read one number after many
    // rounds.
    int misaligned = 0;
    int blocks = 0;
    bool greedyOnly = false;
    // Unset means no limit of its own; a value caps the block size requested from the iterator.
    std::optional<std::int64_t> cap;

    void validateCompatibility(const LanguageModel& model) const override {
        // A dynamic cast lets targets derived from FakeTarget pass as well, which the failing and
        // rewinding targets further down rely on.
        if (!dynamic_cast<const FakeTarget*>(&model))
            throw MTPDrafterCompatibilityError::incompatibleTarget("FakeDrafter", "FakeTarget", model.typeName());
    }
    std::optional<std::int64_t> maximumBlockSize() const override { return cap; }
    bool requiresGreedySampling() const override { return greedyOnly; }

    tensor::Array draftBlock(LanguageModel&, const tensor::Array& lastToken, const tensor::Array& lastHidden,
                             const MTPSharedKV& sharedKV, const std::optional<tensor::Array>&, std::int64_t queryOffset,
                             std::int64_t blockSize, LogitSampler&) override {
        ++blocks;
        // Element 1 is the position. After a three-token prompt the pending token belongs at
        // position 3, so queryOffset is 3 and the hidden state must come from position 2.
        auto h = lastHidden.toVector<float>();
        // The hidden state is that of the position before the last token, which the cache ends with.
        if (lastHidden.shape() != tensor::Shape{1, 1, 2} || std::int64_t(h[1]) != queryOffset - 1) ++misaligned;
        const auto& keys = sharedKV.at("full_attention").first;
        // Axis 2 is the sequence length. It must equal queryOffset; a larger value would mean that
        // rejected drafts were still in the shared keys.
        if (keys.shape()[2] != queryOffset) ++misaligned;
        std::int64_t token = tensor::asType(tensor::reshape(lastToken, {-1}), tensor::int64).toVector<std::int64_t>().back();
        std::vector<std::int32_t> out;
        // The block includes the pending token, so one draft fewer than blockSize is made.
        for (std::int64_t i = 0; i < blockSize - 1; ++i) {
            token = greedyFrom(*target, token, queryOffset + i);
            // Adding one modulo the vocabulary size is sure to give a different but valid token,
            // 15 becoming 0. With period 3, queryOffset 4 and block size 4, the positions are 4, 5
            // and 6, so the third draft is wrong.
            out.push_back(period && (queryOffset + i) % period == 0 ? std::int32_t((token + 1) % 16) : std::int32_t(token));
            // The chain goes on from the token actually proposed, wrong or not, as a real
            // drafter's would.
            token = out.back();
        }
        return tensor::Array(out, {1, blockSize - 1});
    }
};

// A resumable drafter that records what the iterator asks of it.
class ResumableDrafter final : public ResumableMTPDrafterModel {
public:
    // Drafting is delegated to a FakeDrafter with period 0, so its drafts are right and its
    // alignment checks still run.
    ResumableDrafter(std::shared_ptr<FakeTarget> target) : plain(std::move(target), 0) {}
    FakeDrafter plain;
    // Tests clear these to make the matching hook refuse.
    bool acceptFinalize = true, acceptResume = true;
    // These stay unset until a hook is called, so a call that never happened differs from one with
    // a zero count.
    std::optional<std::int64_t> finalizedAt, discarded, resumedSuffix, resumedHiddenPositions;

    void validateCompatibility(const LanguageModel& model) const override { plain.validateCompatibility(model); }
    MTPDrafterState makeState(const std::optional<GenerateParameters>&) override { return {}; }
    tensor::Array draftBlock(LanguageModel& target, const tensor::Array& lastToken, const tensor::Array& lastHidden,
                             const MTPSharedKV& sharedKV, const std::optional<tensor::Array>& deltas, std::int64_t offset,
                             std::int64_t blockSize, LogitSampler& sampler) override {
        return plain.draftBlock(target, lastToken, lastHidden, sharedKV, deltas, offset, blockSize, sampler);
    }
    tensor::Array draftBlockWithState(LanguageModel& target, const tensor::Array& lastToken, const tensor::Array& lastHidden,
                                      const MTPSharedKV& sharedKV, const std::optional<tensor::Array>& deltas,
                                      std::int64_t offset, std::int64_t blockSize, MTPDrafterState& state,
                                      LogitSampler& sampler) override {
        // Offset 3 with block size 4 gives 6, the position of the last of the three drafts. The
        // state is moved before delegating, because the plain drafter knows nothing of it.
        state.nextPosition = offset + blockSize - 1;
        return plain.draftBlock(target, lastToken, lastHidden, sharedKV, deltas, offset, blockSize, sampler);
    }
    bool finalizeDrafterState(LanguageModel&, const tensor::Array& boundary, std::int64_t processed, std::int64_t n,
                              const std::optional<tensor::Array>&, MTPDrafterState& state) override {
        // Recorded ahead of the check and the answer, so a test can read the arguments even when
        // finalization is refused.
        finalizedAt = processed;
        discarded = n;
        // The boundary is the hidden state of the last position in the target cache.
        if (std::int64_t(boundary.toVector<float>()[1]) != processed - 1) return false;
        // Brings the drafter back to the target's committed count, so both agree on the next
        // position.
        state.nextPosition = processed;
        return acceptFinalize;
    }
    bool resumeDrafterState(LanguageModel&, const tensor::Array& suffixTokens, const tensor::Array& suffixHidden,
                            const tensor::Array&, const tensor::Array&, const std::optional<tensor::Array>&,
                            MTPDrafterState&, LogitSampler&) override {
        // Recorded whether or not the resume is accepted. The element count of the suffix and axis
        // 1 of its hidden states should match, one state per token.
        resumedSuffix = suffixTokens.size();
        resumedHiddenPositions = suffixHidden.shape()[1];
        return acceptResume;
    }
};

// A processor that changes nothing, so that acceptance runs token by token.
class IdentityProcessor final : public LogitProcessor {
public:
    void prompt(const tensor::Array&) override {}
    tensor::Array process(const tensor::Array& logits) override { return logits; }
    void didSample(const tensor::Array&) override {}
    std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<IdentityProcessor>(); }
};

} // namespace



TEST(GenerationMTPTests, GreedyTokensEqualThePlainIteratorsAndCachesStayAligned) {
    const std::vector<std::int32_t> prompt{4, 9, 2};
    // The loops cover 48 combinations: two prefill modes, two acceptance modes, two block sizes,
    // two periods and three stopping points.
    for (bool fullPrefill : {false, true}) {
        for (bool sequential : {false, true}) {
            for (std::int64_t block : {2, 4}) {
                for (int period : {0, 3}) {
                    for (std::int64_t taken : {1, 5, 9}) {
                        SCOPED_TRACE("fullPrefill " + std::to_string(fullPrefill) + ", sequential " +
                                     std::to_string(sequential) + ", block " + std::to_string(block) + ", period " +
                                     std::to_string(period) + ", taken " + std::to_string(taken));
                        auto target = std::make_shared<FakeTarget>(fullPrefill);
                        auto drafter = std::make_shared<FakeDrafter>(target, period);
                        GenerationComponents components;
                        // Setting a processor switches to token-by-token acceptance; left unset,
                        // the batched path verifies the whole block at once.
                        if (sequential) components.logitProcessorFactory = [] { return std::make_unique<IdentityProcessor>(); };
                        // The limit of 12 lies above the largest number taken, 9, so the consumer
                        // stops early and finalization may have committed tokens to rewind.
                        MTPSpeculativeTokenIterator iterator(promptInput(prompt), target, drafter, std::nullopt,
                                                             greedyParameters(12), block, components);
                        std::vector<std::int64_t> tokens;
                        for (std::int64_t i = 0; i < taken; ++i)
                            if (auto t = iterator.next()) tokens.push_back(*t);
                        // The central property: right or wrong drafts, the consumer sees the
                        // target's own greedy chain.
                        EXPECT_EQ(tokens, target->greedy({4, 9, 2}, int(taken)));
                        iterator.finalizeGeneration();
                        const auto& storage = *iterator.mainCacheStorage();
                        // Committed tokens the consumer never took are rewound: the cache holds the
                        // prompt and the handed-out tokens, the last one only when it was committed.
                        EXPECT_GE(storage.processedTokenCount(), 3 + taken - 1);
                        // For five tokens taken after the three-token prompt, the count is 7 or 8.
                        // It is 7 when the fifth token was handed out but not yet fed to the
                        // target.
                        EXPECT_LE(storage.processedTokenCount(), 3 + taken);
                        // Compares the layer's own offset with the storage's count; a rewind that
                        // changed one without the other would show here.
                        EXPECT_EQ(storage.cache()[0]->offset(), storage.processedTokenCount());
                        EXPECT_EQ(drafter->misaligned, 0);
                        EXPECT_FALSE(iterator.passthroughReason()) << *iterator.passthroughReason();
                        // With full prefill the first two tokens come from the queue, so drafting
                        // is sure to have started from the third token on.
                        if (taken > 2) {
                            EXPECT_GT(drafter->blocks, 0);
                        }
                        if (period == 0 && taken == 9) {
                            EXPECT_EQ(iterator.acceptedDraftTokens(), iterator.proposedDraftTokens());
                        }
                        // Nine tokens cross several positions divisible by 3, so at least one
                        // draft must have been rejected.
                        if (period == 3 && taken == 9) {
                            EXPECT_LT(iterator.acceptedDraftTokens(), iterator.proposedDraftTokens());
                        }
                    }
                }
            }
        }
    }
}

TEST(GenerationMTPTests, FullPrefillWithoutHiddenStatesQueuesTwoTokensTheFirstCommitted) {
    auto target = std::make_shared<FakeTarget>(true);
    auto drafter = std::make_shared<FakeDrafter>(target, 0);
    // The limit of 2 equals the number of queued tokens, so the prompt step alone satisfies it.
    MTPSpeculativeTokenIterator iterator(promptInput({4, 9, 2}), target, drafter, std::nullopt, greedyParameters(2), 4);
    // Prompt plus t1 are in the cache; t2 is not.
    EXPECT_EQ(iterator.mainCacheStorage()->processedTokenCount(), 4);
    const auto expected = target->greedy({4, 9, 2}, 2);
    EXPECT_EQ(iterator.next(), expected[0]);
    EXPECT_EQ(iterator.next(), expected[1]);
    EXPECT_FALSE(iterator.next());
    iterator.finalizeGeneration();
    // Nothing is rewound: t1 was taken, and t2 was never in the cache.
    EXPECT_EQ(iterator.mainCacheStorage()->processedTokenCount(), 4);
    // The limit was reached before a round could start, so the drafter was never asked.
    EXPECT_EQ(drafter->blocks, 0);
}

TEST(GenerationMTPTests, FinalizationRewindsCommittedTokensTheConsumerNeverTook) {
    auto target = std::make_shared<FakeTarget>();
    auto drafter = std::make_shared<FakeDrafter>(target, 0);
    // A block of 4 is the pending token plus three drafts, and with period 0 the three are
    // accepted.
    MTPSpeculativeTokenIterator iterator(promptInput({4, 9, 2}), target, drafter, std::nullopt, greedyParameters(20), 4);
    EXPECT_TRUE(iterator.next()); // t1 from the prefill
    EXPECT_TRUE(iterator.next()); // first of a round of three accepted drafts and the bonus token
    EXPECT_EQ(iterator.acceptedDraftTokens(), 3);
    // Cache: prompt, t1 and the three drafts; the consumer took one draft.
    EXPECT_EQ(iterator.mainCacheStorage()->processedTokenCount(), 3 + 1 + 3);
    iterator.finalizeGeneration();
    // From seven positions down to five: the prompt, t1 and the first draft remain, and the two
    // drafts that were not taken go.
    EXPECT_EQ(iterator.mainCacheStorage()->processedTokenCount(), 3 + 2);
    // The rewind must reach the layer cache itself as well as the count.
    EXPECT_EQ(iterator.mainCacheStorage()->cache()[0]->offset(), 3 + 2);
}

TEST(GenerationMTPTests, ConstructionChecksAndBlockSize) {
    auto target = std::make_shared<FakeTarget>();
    auto drafter = std::make_shared<FakeDrafter>(target, 0);
    // A block of 1 holds just the pending token and leaves no room for a draft, so construction
    // refuses it.
    EXPECT_THROW(MTPSpeculativeTokenIterator(promptInput({1, 2}), target, drafter, std::nullopt, greedyParameters(4), 1),
                 KVCacheError);
    try {
        MTPSpeculativeTokenIterator(promptInput({1, 2}), std::make_shared<FakeLanguageModel>(), drafter, std::nullopt,
                                    greedyParameters(4), 4);
        FAIL() << "an incompatible target was accepted";
    } catch (const MTPDrafterCompatibilityError& e) {
        EXPECT_STREQ(e.what(), "FakeDrafter requires FakeTarget; received LanguageModel.");
    }
    // The boolean form of the same check: the plain fake model is refused without an exception
    // reaching the caller.
    EXPECT_FALSE(drafter->isCompatible(FakeLanguageModel()));
    EXPECT_TRUE(drafter->isCompatible(*target));

    drafter->cap = 3;
    // The smaller of request and cap wins: 8 with a cap of 3 gives 3, while the request for 2
    // below stays 2.
    MTPSpeculativeTokenIterator capped(promptInput({1, 2}), target, drafter, std::nullopt, greedyParameters(4), 8);
    EXPECT_EQ(capped.blockSize(), 3);
    MTPSpeculativeTokenIterator none(promptInput({1, 2}), target, drafter, std::nullopt, greedyParameters(0), 2);
    EXPECT_EQ(none.blockSize(), 2);
    // With a limit of zero the first call already reports the end.
    EXPECT_FALSE(none.next());
}

TEST(GenerationMTPTests, PassthroughReasonsKeepGenerationGoing) {
    struct Case {
        const char* name;
        bool publishSources;
        bool greedyOnly;
        float temperature;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"no shared K/V source", false, false, 0, "main model did not report which cache entries its shared K/V came from; continuing without speculation"},
        {"greedy-only drafter sampling", true, true, 0.7f, "the selected block drafter requires temperature == 0; generating without speculation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = std::make_shared<FakeTarget>(false, c.publishSources);
        auto drafter = std::make_shared<FakeDrafter>(target, 0);
        drafter->greedyOnly = c.greedyOnly;
        GenerateParameters parameters = greedyParameters(6);
        parameters.temperature = c.temperature;
        // A fixed seed makes the sampled case repeatable. Its tokens are not compared with the
        // greedy chain, just counted.
        parameters.seed = 3;
        MTPSpeculativeTokenIterator iterator(promptInput({4, 9, 2}), target, drafter, std::nullopt, parameters, 4);
        std::vector<std::int64_t> tokens;
        while (auto t = iterator.next()) tokens.push_back(*t);
        // Giving up speculation must not shorten the output; the full limit of six still arrives.
        EXPECT_EQ(tokens.size(), 6u);
        if (c.temperature == 0) {
            EXPECT_EQ(tokens, target->greedy({4, 9, 2}, 6));
        }
        EXPECT_EQ(iterator.passthroughReason(), std::string(c.reason));
        EXPECT_EQ(drafter->blocks, 0);
        EXPECT_FALSE(iterator.speculativeDecodingTelemetry());
        iterator.finalizeGeneration();
        // Three prompt tokens and five of the six generated ones make 8. The last token was
        // emitted but never fed back to the target.
        EXPECT_EQ(iterator.mainCacheStorage()->processedTokenCount(), 3 + 6 - 1);
        // The state handed to the next turn carries no per-round keys.
        if (auto state = iterator.state()) {
            // A hidden state describes one position of one round; carried over, it would refer to
            // a place the next turn has already passed.
            EXPECT_FALSE(state->contains("mtp.lastHiddenStates"));
        }
    }
}

TEST(GenerationMTPTests, StreamEndsWithOneInfoEventCarryingDraftCounts) {
    auto target = std::make_shared<FakeTarget>();
    // Period 3 mixes accepted and rejected drafts, so the counts in the final event come from both
    // outcomes.
    auto drafter = std::make_shared<FakeDrafter>(target, 3);
    GenerateParameters parameters = greedyParameters(10);
    parameters.logProbabilities = 2;
    auto iterator = std::make_unique<MTPSpeculativeTokenIterator>(promptInput({4, 9, 2}), target, drafter, std::nullopt,
                                                                  parameters, 4);
    auto stream = generateLoopTask<TokenGeneration>(3, ModelGenerationConventions{}, nullptr, std::move(iterator), false,
                                                    std::make_unique<RawTokenLoopHandler>());
    std::vector<TokenId> tokens;
    std::vector<GenerateCompletionInfo> infos;
    while (auto e = stream.events.next()) {
        if (e->kind == TokenGeneration::Kind::info) infos.push_back(*e->info);
        else {
            // Once the info event has arrived no token may follow it.
            EXPECT_TRUE(infos.empty());
            tokens.push_back(e->token);
        }
    }
    stream.task.value();
    EXPECT_EQ(tokens, target->greedy({4, 9, 2}, 10));
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].stopReason, GenerateStopReason::length);
    // Guards the dereferences below, because a run without speculation has no counts to report.
    ASSERT_TRUE(infos[0].proposedDraftTokens && infos[0].acceptedDraftTokens);
    EXPECT_GT(*infos[0].proposedDraftTokens, 0);
    EXPECT_LE(*infos[0].acceptedDraftTokens, *infos[0].proposedDraftTokens);
    ASSERT_TRUE(infos[0].speculativeDecodingTelemetry);
    // The telemetry and the plain counter describe the same drafts and must agree.
    EXPECT_EQ(infos[0].speculativeDecodingTelemetry->draftTokenCount, *infos[0].proposedDraftTokens);
}

TEST(GenerationMTPTests, BatchedGreedyVerification) {
    struct Case {
        std::vector<std::int32_t> drafts;
        // One entry more than the drafts: entry i is the target's choice after i accepted drafts,
        // and the last one is the bonus token after a fully accepted block.
        std::vector<int> predictions;
        std::int64_t accepted;
        std::vector<TokenId> tokens;
    };
    // In the first case 5 and 6 match and 7 meets 9, so two drafts are accepted and 9 takes the
    // place of the third. The final prediction, 4, is dropped because it followed a rejected
    // draft. In the second case every draft matches and the bonus 8 is added. In the third the
    // first draft fails, so the later matches do not count.
    const std::vector<Case> cases{
        {{5, 6, 7}, {5, 6, 9, 4}, 2, {5, 6, 9}},
        {{5, 6, 7}, {5, 6, 7, 8}, 3, {5, 6, 7, 8}},
        {{5, 6, 7}, {1, 6, 7, 8}, 0, {1}},
    };
    for (const auto& c : cases) {
        std::vector<float> logits(c.predictions.size() * 10, 0.0f);
        // A row has ten logits with one peak at the predicted token, so the argmax has no ties. In
        // the first case, row 2 with prediction 9 sets index 29.
        for (std::size_t i = 0; i < c.predictions.size(); ++i) logits[i * 10 + std::size_t(c.predictions[i])] = 5.0f;
        auto result = batchedGreedyMTPVerification(tensor::Array(logits, {std::int64_t(c.predictions.size()), 10}),
                                                   tensor::Array(c.drafts, {3}));
        EXPECT_EQ(result.accepted, c.accepted);
        EXPECT_EQ(result.tokens, c.tokens);
        // The final token keeps a one-element shape and equals the last of the returned tokens, be
        // it a correction or the bonus.
        EXPECT_EQ(result.finalToken.shape(), tensor::Shape{1});
        EXPECT_EQ(tensor::asType(result.finalToken, tensor::int64).toVector<std::int64_t>()[0], c.tokens.back());
    }
}

TEST(GenerationMTPTests, SharedKVReconciliation) {
    auto makeState = [](bool withSources) {
        LMOutputState state;
        // Keys hold their own position, 0 to 11, so the values that survive show which positions
        // were kept.
        auto keys = tensor::reshape(tensor::arange(0.0, 12.0, 1.0, tensor::float32), {1, 1, 12, 1});
        state.set(mtp::sharedKVStatesKey, MTPSharedKV{{"full_attention", {keys, keys}}});
        if (withSources) state.set(mtp::sharedKVSourceIndicesKey, std::map<std::string, std::int64_t>{{"full_attention", 0}});
        state.set(mtp::sharedKVOffsetsKey, std::map<std::string, std::int64_t>{{"full_attention", 1}});
        return std::optional<LMOutputState>(state);
    };
    struct Case {
        std::int64_t limit;
        float first, last;
    };
    // Dropping 2 of the 12 positions leaves 0 to 9. A limit of 8 then keeps the newest eight, 2 to
    // 9, while a limit of 20 cuts nothing more.
    for (const auto& c : std::vector<Case>{{8, 2, 9}, {20, 0, 9}}) {
        auto state = makeState(true);
        ASSERT_TRUE(reconcileSharedKVState(state, 2, [&](std::int64_t) { return c.limit; }));
        auto kept = state->get(mtp::sharedKVStatesKey)->at("full_attention").first.toVector<float>();
        EXPECT_EQ(kept.front(), c.first);
        EXPECT_EQ(kept.back(), c.last);
        EXPECT_EQ(kept.size(), std::size_t(c.last - c.first + 1));
        // The offset started at 1 and two positions were dropped; the result stops at 0 and does
        // not become negative.
        EXPECT_EQ(state->get(mtp::sharedKVOffsetsKey)->at("full_attention"), 0);
    }
    auto orphan = makeState(false);
    // Without a source index the call fails, even though nothing is to be dropped.
    EXPECT_FALSE(reconcileSharedKVState(orphan, 0, [](std::int64_t) { return 100; }));
    std::optional<LMOutputState> none;
    // With no state at all there is nothing to reconcile, and that counts as success.
    EXPECT_TRUE(reconcileSharedKVState(none, 3, [](std::int64_t) { return 0; }));
}

TEST(GenerationMTPTests, FinalizeShiftedDrafterState) {
    // Builds a drafter state whose cache length and next position agree. The contents are zeros,
    // because the helper is tested on positions alone.
    auto stateAt = [](std::int64_t positions) {
        MTPDrafterState state;
        auto cache = std::make_shared<KVCacheSimple>();
        auto kv = tensor::zeros({1, 1, positions, 1});
        cache->update(kv, kv);
        state.cache = {cache};
        state.nextPosition = positions;
        state.seedToken = tensor::zeros({1});
        return state;
    };
    auto ok = stateAt(12);
    // The state stands at 12, which is the 10 processed positions plus the 2 discarded ones, so it
    // is accepted. It ends at 9, one behind the target's 10.
    EXPECT_TRUE(finalizeShiftedMTPDrafterState(10, 2, ok));
    EXPECT_EQ(ok.nextPosition, 9);
    EXPECT_EQ(ok.cache[0]->offset(), 9);
    // The seed token belonged to the old end of the sequence and has to go with the rewind.
    EXPECT_FALSE(ok.seedToken);
    auto behind = stateAt(11);
    // Position 11 is one short of the required 12. The call refuses and leaves the cache at 11,
    // untouched.
    EXPECT_FALSE(finalizeShiftedMTPDrafterState(10, 2, behind));
    EXPECT_EQ(behind.cache[0]->offset(), 11);
    auto proposing = stateAt(12);
    // The positions fit this time; an appended proposal still outstanding is enough to refuse.
    proposing.proposalAppended = 1;
    EXPECT_FALSE(finalizeShiftedMTPDrafterState(10, 2, proposing));
}

TEST(GenerationMTPTests, ResumableDrafterContinuesIntoTheNextTurn) {
    for (bool acceptResume : {true, false}) {
        SCOPED_TRACE(acceptResume ? "resume accepted" : "resume refused");
        auto target = std::make_shared<FakeTarget>();
        auto drafter = std::make_shared<ResumableDrafter>(target);
        drafter->acceptResume = acceptResume;
        auto parameters = greedyParameters(20);
        // Both turns use this storage, so the second iterator starts on the cache that the first
        // one left behind.
        auto storage = std::make_shared<KVCacheStorage>(target->newCache(parameters), parameters.kvCachePlan());
        MTPSpeculativeTokenIterator first(promptInput({4, 9, 2}), target, drafter, storage, std::nullopt, std::nullopt,
                                          parameters, 4);
        // A cold stateful drafter that needs no prompt prefill starts speculative.
        EXPECT_FALSE(first.passthroughReason());
        std::vector<std::int64_t> tokens;
        // Stopping at three of a possible twenty tokens leaves a committed draft that was not
        // taken, so finalization has something to rewind.
        for (int i = 0; i < 3; ++i) tokens.push_back(*first.next());
        first.finalizeGeneration();
        auto continuation = first.mtpDrafterContinuation();
        ASSERT_TRUE(continuation);
        EXPECT_EQ(continuation->targetProcessedTokenCount, storage->processedTokenCount());
        // The drafter's hook is given the count after the rewind, the same one that the
        // continuation carries.
        EXPECT_EQ(drafter->finalizedAt, storage->processedTokenCount());
        // Only per-round keys were in the target's state: nothing is left to carry.
        EXPECT_FALSE(first.state());

        // The next turn: the last emitted token and a new user suffix over the same storage.
        const std::int32_t last = std::int32_t(tokens.back());
        MTPSpeculativeTokenIterator second(promptInput({last, 5, 6}), target, drafter, storage, first.state(), continuation,
                                           parameters, 4);
        if (acceptResume) {
            EXPECT_FALSE(second.passthroughReason());
            // The new prompt has three tokens, and the drafter receives all of them with one
            // hidden state each.
            EXPECT_EQ(drafter->resumedSuffix, 3);
            EXPECT_EQ(drafter->resumedHiddenPositions, 3);
        } else {
            EXPECT_EQ(second.passthroughReason(),
                      std::string("MTP drafter refused the warm continuation; continuing without speculation"));
        }
        // Accepted or refused, the turn still generates; a refusal costs the speculation and not
        // the output.
        EXPECT_TRUE(second.next());
    }
}

TEST(GenerationMTPTests, ContinuationIsWithheldWithAReason) {
    auto target = std::make_shared<FakeTarget>();
    auto drafter = std::make_shared<ResumableDrafter>(target);
    drafter->acceptFinalize = false;
    MTPSpeculativeTokenIterator refused(promptInput({4, 9, 2}), target, drafter, std::nullopt, greedyParameters(6), 4);
    // Runs to the limit first, so that finalization alone can be the cause of the reason checked
    // below.
    while (refused.next()) {
    }
    refused.finalizeGeneration();
    EXPECT_FALSE(refused.mtpDrafterContinuation());
    EXPECT_EQ(refused.passthroughReason(), std::string("MTP drafter state could not be normalized; continuation discarded"));

    // A stateless drafter never offers one and leaves no reason.
    auto plain = std::make_shared<FakeDrafter>(target, 0);
    // A stateless drafter has nothing to hand on, so a missing continuation is normal here and
    // must not be reported as a fallback.
    MTPSpeculativeTokenIterator stateless(promptInput({4, 9, 2}), target, plain, std::nullopt, greedyParameters(6), 4);
    while (stateless.next()) {
    }
    stateless.finalizeGeneration();
    EXPECT_FALSE(stateless.mtpDrafterContinuation());
    EXPECT_FALSE(stateless.passthroughReason());

    // A warm cache without a continuation: a stateful drafter cannot follow.
    auto warm = greedyParameters(4);
    auto storage = std::make_shared<KVCacheStorage>(target->newCache(warm), warm.kvCachePlan());
    // A stateless drafter fills the storage first, which leaves a warm target cache with no
    // drafter state to go with it.
    MTPSpeculativeTokenIterator cold(promptInput({4, 9}), target, plain, storage, std::nullopt, std::nullopt, warm, 3);
    while (cold.next()) {
    }
    cold.finalizeGeneration();
    // The storage already holds an earlier turn that this drafter has never seen, and no
    // continuation is passed to cover it.
    MTPSpeculativeTokenIterator noContinuation(promptInput({1, 2}), target, std::make_shared<ResumableDrafter>(target),
                                               storage, std::nullopt, std::nullopt, warm, 3);
    EXPECT_EQ(noContinuation.passthroughReason(),
              std::string("stateful MTP drafter has no warm continuation; continuing without speculation"));
}

TEST(GenerationMTPTests, TextEntryPointStreamsWithADrafter) {
    auto target = std::make_shared<FakeTarget>();
    ModelContext context(ModelConfiguration::directory("/models/test"), target, nullptr, FakeTokenizer::withBytes());
    auto parameters = greedyParameters(7);
    auto events = generate(promptInput({5, 6}), std::nullopt, parameters, context,
                           std::make_shared<FakeDrafter>(target, 0), 3);
    std::vector<Generation> seen;
    while (auto e = events.next()) seen.push_back(*e);
    ASSERT_FALSE(seen.empty());
    // Exactly one info event, which the next check requires to be the last.
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const Generation& g) { return g.kind == Generation::Kind::info; }), 1);
    ASSERT_EQ(seen.back().kind, Generation::Kind::info);
    EXPECT_EQ(seen.back().info->generationTokenCount, 7);
    // A count above zero shows that the drafter really took part; equal output alone would not
    // prove it.
    EXPECT_GT(seen.back().info->proposedDraftTokens.value_or(0), 0);

    // A drafter that refuses the model fails before any stream exists.
    auto other = std::make_shared<FakeLanguageModel>();
    ModelContext otherContext(ModelConfiguration::directory("/models/test"), other, nullptr, FakeTokenizer::withBytes());
    // The exception comes from the call itself, not from reading events, so a caller learns of the
    // mismatch at once. The same holds for the raw-token form below.
    EXPECT_THROW(generate(promptInput({5, 6}), std::nullopt, parameters, otherContext,
                          std::make_shared<FakeDrafter>(target, 0), 3),
                 MTPDrafterCompatibilityError);
    EXPECT_THROW(generateTokens(promptInput({5, 6}), std::nullopt, parameters, otherContext,
                                std::make_shared<FakeDrafter>(target, 0), 3),
                 MTPDrafterCompatibilityError);

    // The raw-token form streams the same greedy tokens.
    auto tokens = generateTokens(promptInput({5, 6}), std::nullopt, parameters, context,
                                 std::make_shared<FakeDrafter>(target, 0), 3);
    std::vector<TokenId> ids;
    std::optional<GenerateCompletionInfo> info;
    while (auto e = tokens.next()) {
        if (e->kind == TokenGeneration::Kind::info) info = e->info;
        else ids.push_back(e->token);
    }
    // Seven is the token limit set above; the info event is kept apart and not counted as a token.
    EXPECT_EQ(ids.size(), 7u);
    ASSERT_TRUE(info.has_value());
    EXPECT_GT(info->proposedDraftTokens.value_or(0), 0);
}

TEST(GenerationMTPTests, AFailingVerificationLeavesNoRoundOpen) {
    class FailingTarget final : public FakeTarget {
    public:
        using FakeTarget::forward;
        LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                         const std::optional<LMOutputState>& state) override {
            // A verification pass feeds the pending token together with its drafts, so it is
            // longer than one and fails, while single-token steps get through.
            if (input.tokens.shape().back() > 1) throw std::runtime_error("target failed");
            return FakeTarget::forward(input, caches, state);
        }
    };
    auto target = std::make_shared<FailingTarget>();
    auto drafter = std::make_shared<FakeDrafter>(target, 0);
    MTPSpeculativeTokenIterator iterator(promptInput({4, 9, 2}), target, drafter, std::nullopt, greedyParameters(8), 4);
    // The first token needs no verification pass, so it still arrives.
    EXPECT_TRUE(iterator.next());
    EXPECT_THROW(iterator.next(), std::runtime_error);
    // The exception must not leave the storage in the middle of a round, since the finalization
    // that follows works on the same storage.
    EXPECT_FALSE(iterator.mainCacheStorage()->roundIsOpen());
    iterator.finalizeGeneration();
    // No fixed number is expected, just agreement between the storage's count and the layer's
    // offset after the failure.
    EXPECT_EQ(iterator.mainCacheStorage()->processedTokenCount(), iterator.mainCacheStorage()->cache()[0]->offset());
}

namespace {

// A target with a state-space layer that rewinds itself: the layer's state counts the
// positions it has seen, and a verification pass keeps a restore point after its first position.
class NativeRewindTarget final : public FakeTarget, public SpeculativeCacheRewindModel {
public:
    // One position is as far back as the single restore point reaches, which is why the test below
    // uses a block of 2 with one draft.
    std::int64_t maximumNativeTargetCacheRewind() const override { return 1; }
    // Layer 0 is an ordinary K/V cache that can be trimmed; layer 1 is the state-space layer,
    // which cannot drop positions and needs the restore point.
    std::vector<KVCachePtr> newCache(const GenerateParameters&) const override {
        return {std::make_shared<KVCacheSimple>(), std::make_shared<MambaCache>()};
    }
    // Slot 1 holds the counter. An empty slot means that the layer has not seen any input and
    // reads as zero.
    static std::int64_t count(const KVCachePtr& cache) {
        const auto& slot = (*std::static_pointer_cast<MambaCache>(cache))[1];
        return slot ? tensor::asType(*slot, tensor::int64).toVector<std::int64_t>()[0] : 0;
    }
    static void setCount(const KVCachePtr& cache, std::int64_t value) {
        std::static_pointer_cast<MambaCache>(cache)->setSlot(1, Array(std::vector<std::int64_t>{value}, {1}));
    }
    // Covers passes made without a state. FakeTarget::forward calls the base version by its
    // qualified name and so bypasses this override, which keeps a pass from being counted twice.
    LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches) override {
        setCount(caches[1], count(caches[1]) + input.tokens.shape().back());
        return FakeLanguageModel::forward(input, caches);
    }
    LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                     const std::optional<LMOutputState>& state) override {
        // Read before the counter moves, because the restore point is worked out from the old
        // value.
        const std::int64_t before = count(caches[1]);
        // An index of 1 asks for the state after the first position. With a count of 4 and two
        // tokens fed, the restore point holds 5 and the counter goes to 6; rejecting the draft
        // returns it to 5, with the pending token kept.
        if (state && state->get(mtp::cacheCheckpointIndexKey) == 1)
            std::static_pointer_cast<MambaCache>(caches[1])->saveSpeculativeCheckpoint(
                std::nullopt, Array(std::vector<std::int64_t>{before + 1}, {1}), 1);
        setCount(caches[1], before + input.tokens.shape().back());
        return FakeTarget::forward(input, caches, state);
    }
    using Array = tensor::Array;
};

} // namespace

TEST(GenerationMTPTests, NativeRewindKeepsTheStateSpaceLayerInStep) {
    // Period 1 rejects every draft, so each round rewinds the layer to its restore point.
    for (int period : {0, 1, 3}) {
        SCOPED_TRACE("period " + std::to_string(period));
        auto target = std::make_shared<NativeRewindTarget>();
        auto drafter = std::make_shared<FakeDrafter>(target, period);
        // A block of 2 is the pending token and one draft, so a rejection never needs more than
        // the one-position rewind.
        MTPSpeculativeTokenIterator iterator(promptInput({4, 9, 2}), target, drafter, std::nullopt, greedyParameters(9), 2);
        std::vector<std::int64_t> tokens;
        while (auto t = iterator.next()) tokens.push_back(*t);
        // Even with every draft rejected the output is right, because a round still yields the
        // target's own token.
        EXPECT_EQ(tokens, target->greedy({4, 9, 2}, 9));
        iterator.finalizeGeneration();
        const auto& storage = *iterator.mainCacheStorage();
        EXPECT_EQ(storage.cache()[0]->offset(), storage.processedTokenCount());
        // The state-space layer keeps its own tally, so a restore that was missed or applied twice
        // would leave it out of step with the storage.
        EXPECT_EQ(NativeRewindTarget::count(storage.cache()[1]), storage.processedTokenCount());
        EXPECT_GT(iterator.proposedDraftTokens(), 0);
        if (period == 1) {
            EXPECT_EQ(iterator.acceptedDraftTokens(), 0);
        }
        // No reason recorded means that the rewinds worked and the run never fell back to plain
        // decoding.
        EXPECT_FALSE(iterator.passthroughReason());
    }
}
