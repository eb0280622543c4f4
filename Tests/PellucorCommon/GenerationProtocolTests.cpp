/*
 * Exercises the generation layer piece by piece: typed output state, input slicing, cache status,
 * log-probability events, speculative decoding with a drafter, and the chain of logit processors
 * and validators. The fakes record what reaches them, such as prefill settings, token counts or
 * labels, and the tests read those records back after the call. Several checks are about order: a
 * token's probability event comes before its chunk, suppression runs after the caller's processor,
 * and a throwing validator keeps later ones from running.
 */
#include "GenerationFakeModel.h"

#include "PellucorCommon/Generation/GenerationTransformer.h"
#include "PellucorCommon/Generation/MTPSpeculativeTokenIterator.h"
#include "PellucorCommon/KVCache/KVCacheStatus.h"

#include "Tensor/Ops.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pellucor;
using namespace pellucor::testing;

namespace {

using tensor::Array;

// Adds reported head counts to the fake model, so that default cache construction has three layers
// to work with. prepare stores the prefill settings it receives, which lets a test see what
// prepareWindowed passed on.
class ThreeLayerModel final : public FakeLanguageModel, public KVCacheDimensionProvider {
public:
    std::vector<std::int64_t> kvHeads() const override { return {2, 2, 4}; }
    std::vector<KVCachePtr> newCache(const GenerateParameters& parameters) const override {
        // The qualified call reaches the LanguageModel default, which builds from kvHeads,
        // whatever FakeLanguageModel does for its own caches.
        return LanguageModel::newCache(parameters);
    }
    std::optional<std::int64_t> lastStepSize;
    // Starts as unchunked so that balanced, when seen later, must have come from the
    // prepareWindowed call.
    PrefillParameters::Chunking lastChunking = PrefillParameters::Chunking::unchunked;
    PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>&, const PrefillParameters& prefill) override {
        lastStepSize = prefill.stepSize;
        lastChunking = prefill.chunking;
        return PrepareResult{input.text, std::nullopt};
    }
};

// Emits one chunk per token.
class EchoHandler final : public TokenLoopHandler<Generation> {
public:
    int tokens = 0;
    std::set<TokenId> additionalStopTokenIDs() const override { return {99}; }
    bool receivesStopTokens() const override { return true; }
    bool canEndForSteering() const override { return true; }
    // The counter goes up before the chunk is emitted, so it also includes a token whose chunk the
    // consumer refused. An unchanged counter therefore proves that the handler was not called at
    // all.
    TokenLoopDisposition onToken(TokenId token, const Emit& emit) override {
        ++tokens;
        return emit(Generation::chunk(std::to_string(token))) ? TokenLoopDisposition::more : TokenLoopDisposition::cancelled;
    }
    TokenLoopDisposition onStopToken(TokenId token, const Emit& emit) override { return onToken(token, emit); }
    TokenLoopDisposition onGenerationEnd(const Emit& emit) override {
        // The consumer's answer is ignored here: the generation is over, so the result is stop
        // either way.
        emit(Generation::chunk("end"));
        return TokenLoopDisposition::stop;
    }
    Generation infoEvent(const GenerateCompletionInfo& info) const override { return Generation::completion(info); }
};

// Builds a record over a vocabulary of four that keeps the two best entries. Logits 1, 3, 2 and
// 0.5 rank token 1 first and token 2 second, whichever token is passed as the chosen one.
DeferredTokenLogProbabilities recordFor(TokenId token) {
    Array logits(std::vector<float>{1.0f, 3.0f, 2.0f, 0.5f}, {1, 4});
    return DeferredTokenLogProbabilities(logProbabilityDistribution(logits), Array(std::vector<std::int32_t>{std::int32_t(token)}, {1}), 2);
}

} // namespace

TEST(GenerationProtocolTests, StateKeysAreTypedAndOnlyArraysSerialise) {
    LMOutputState state;
    EXPECT_TRUE(state.isEmpty());
    const LMOutput::Key<std::int64_t> count{"count"};
    // Has the same name as count but another value type, so a lookup that went by name alone would
    // find a value it cannot return.
    const LMOutput::Key<bool> countAsFlag{"count"};
    state.set(count, std::int64_t(3));
    EXPECT_EQ(state.get(count), 3);
    EXPECT_FALSE(state.get(countAsFlag)); // another type reads as absent
    // The callback may dereference only because the key is present; a missing key would reach it
    // as an empty optional.
    state.modify(count, [](std::optional<std::int64_t>& v) { *v += 1; });
    EXPECT_EQ(state.get(count), 4);
    // Setting an empty optional removes the entry. The serialisation below depends on this, since
    // an integer left in the state is not an array and would make serializedArrays throw.
    state.set(count, std::optional<std::int64_t>());
    EXPECT_FALSE(state.contains("count"));

    state.set(LMOutput::Key<Array>{"a"}, tensor::ones({2}));
    state.set(LMOutput::Key<Array>{"b"}, tensor::zeros({1, 3}));
    LMOutputState back(state.serializedArrays());
    EXPECT_EQ(back.contents().size(), 2u);
    EXPECT_EQ(back.get(LMOutput::Key<Array>{"b"})->shape(), (tensor::Shape{1, 3}));

    state.set(LMOutput::Key<std::vector<int>>{"ids"}, std::vector<int>{1, 2});
    try {
        state.serializedArrays();
        FAIL() << "a list of integers serialised";
    } catch (const LMOutputStateSerializationError& e) {
        EXPECT_EQ(e.key, "ids");
        // rfind with position 0 tests for a prefix. The comparison stops at the quote that opens
        // the type name, so this test does not fix how the type is spelled.
        EXPECT_EQ(std::string(e.what()).rfind("LMOutput.State key 'ids' contains unsupported value type '", 0), 0u);
    }
}

TEST(GenerationProtocolTests, InputTextLengthsAndSlices) {
    struct Case {
        const char* name;
        LMInput::Text text;
        std::optional<std::vector<std::int64_t>> lengths;
    };
    // A mask decides the lengths when there is one, also for a single row: {1, 1, 0} gives 2.
    // Without a mask, a batch gets its full width for each row and a one-dimensional array gets no
    // lengths at all.
    const std::vector<Case> cases{
        {"one row without mask", {tensor::zeros({5}, tensor::int32), std::nullopt}, std::nullopt},
        {"two rows without mask", {tensor::zeros({2, 5}, tensor::int32), std::nullopt}, std::vector<std::int64_t>{5, 5}},
        {"two-row mask", {tensor::zeros({2, 3}, tensor::int32), Array(std::vector<std::int32_t>{1, 1, 0, 1, 0, 0}, {2, 3})},
         std::vector<std::int64_t>{2, 1}},
        {"one-row mask", {tensor::zeros({3}, tensor::int32), Array(std::vector<std::int32_t>{1, 1, 0}, {3})},
         std::vector<std::int64_t>{2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.text.sequenceLengths(), c.lengths);
    }
    // The scalar holds 7 and still counts as length 0, so the result comes from the shape and not
    // from the value.
    EXPECT_EQ((LMInput::Text{Array(std::vector<std::int32_t>{7}, {}), std::nullopt}).cacheSequenceLength(), 0);
    EXPECT_EQ((LMInput::Text{tensor::zeros({1, 7}, tensor::int32), std::nullopt}).cacheSequenceLength(), 7);

    LMInput::Text text{Array(std::vector<std::int32_t>{1, 2, 3, 4}, {1, 4}), Array(std::vector<std::int32_t>{1, 1, 1, 0}, {1, 4})};
    // One half-open range per axis: row 0 and columns 1 to 2 pick tokens 2 and 3. This form cuts
    // the mask along with the tokens, leaving two mask values.
    auto both = text({0, 1}, {1, 3});
    EXPECT_EQ(both.tokens.toVector<std::int32_t>(), (std::vector<std::int32_t>{2, 3}));
    EXPECT_EQ(both.mask->shape(), (tensor::Shape{1, 2}));
    // Slices the tokens only. The mask keeps its four columns beside two tokens, so code that
    // needs the two aligned has to use the call operator instead.
    auto tokensOnly = text.text({0, 1}, {1, 3});
    EXPECT_EQ(tokensOnly.tokens.shape(), (tensor::Shape{1, 2}));
    EXPECT_EQ(tokensOnly.mask->shape(), (tensor::Shape{1, 4}));

    THW grid(2, 3, 4);
    EXPECT_EQ(grid.product(), 24);
    EXPECT_EQ(grid.values(), (std::array<std::int64_t, 3>{2, 3, 4}));
    // The product is checked while multiplying: INT64_MAX times 2 does not fit in 64 bits and
    // throws instead of wrapping.
    EXPECT_THROW(THW(INT64_MAX, 2, 1).product(), std::overflow_error);
    LMInput::ProcessedAudio audio(tensor::zeros({2}));
    EXPECT_FALSE(audio.mask);
    const LMInput media(text, LMInput::ProcessedImage{tensor::zeros({1, 3, 2, 2}), std::nullopt, std::nullopt});
    EXPECT_TRUE(media.image && !media.video && !media.audio && !media.multimodalTokenTypes);
}

TEST(GenerationProtocolTests, DefaultCacheStatusAndWindowedPrompt) {
    ThreeLayerModel model;
    // Without parameters or live caches the status describes what would be built: one layer per
    // entry of kvHeads, no requested configuration, and no token count because nothing has run.
    const KVCacheStatus planned = model.cacheStatus(std::nullopt);
    EXPECT_EQ(planned.phase, KVCacheStatus::Phase::planned);
    EXPECT_EQ(planned.layers.size(), 3u);
    EXPECT_FALSE(planned.requestedConfiguration);
    EXPECT_FALSE(planned.processedTokenCount);
    EXPECT_EQ(planned.capacityDisposition, KVCacheStatus::CapacityDisposition::notRequested);
    GenerateParameters bounded;
    bounded.maxKVSize = 64;
    EXPECT_EQ(model.cacheStatus(bounded).layers.size(), 3u);

    std::vector<KVCachePtr> caches;
    // The window of 16 must arrive in prepare as the step size. The empty cache list is enough
    // because this fake's prepare ignores it.
    model.prepareWindowed(promptInput({1, 2}), caches, std::nullopt, 16);
    EXPECT_EQ(model.lastStepSize, 16);
    EXPECT_EQ(model.lastChunking, PrefillParameters::Chunking::balanced);
}

TEST(GenerationProtocolTests, TransformersConfigureAndWrap) {
    // Both a missing value and an explicit 0 must end up as 5, so the transformer overwrites the
    // field and does not merely fill it in when it is empty.
    for (std::optional<std::int64_t> earlier : {std::optional<std::int64_t>(), std::optional<std::int64_t>(0)}) {
        GenerateParameters parameters;
        parameters.logProbabilities = earlier;
        GenerationTransformers::logProbabilities(5).configure(parameters);
        EXPECT_EQ(parameters.logProbabilities, 5);
    }
    GenerateParameters untouched;
    GenerationTransformers::text().configure(untouched);
    EXPECT_FALSE(untouched.logProbabilities);
}

TEST(GenerationProtocolTests, LogProbabilityHandlerEmitsProbabilityBeforeTheTokensEvents) {
    using Output = LogProbabilityGeneration<Generation>;
    auto base = std::make_unique<EchoHandler>();
    // The handler takes over the unique_ptr, so this raw pointer, read before the move, is how the
    // test still reaches the counter. It is valid only while the handler owns the object.
    EchoHandler* echo = base.get();
    LogProbabilityTokenLoopHandler<Generation> handler(std::move(base));
    EXPECT_EQ(handler.additionalStopTokenIDs(), std::set<TokenId>{99});
    EXPECT_TRUE(handler.receivesStopTokens());

    std::vector<Output> seen;
    auto accept = [&](const Output& o) {
        seen.push_back(o);
        return true;
    };
    EXPECT_EQ(handler.onTokenWithLogProbabilities(1, recordFor(1), accept), TokenLoopDisposition::more);
    // One token gives two events: the first carries probabilities and no generation, the second
    // the wrapped handler's chunk. Token 1 has the largest logit, 3, so it is both the chosen
    // token and the first top entry.
    ASSERT_EQ(seen.size(), 2u);
    ASSERT_TRUE(seen[0].logProbabilities());
    EXPECT_FALSE(seen[0].generation());
    EXPECT_EQ(seen[0].logProbabilities()->chosen.token, 1);
    ASSERT_EQ(seen[0].logProbabilities()->topLogProbabilities.size(), 2u);
    EXPECT_EQ(seen[0].logProbabilities()->topLogProbabilities[0].token, 1);
    EXPECT_EQ(seen[1].generation()->text, "1");

    // Without log probabilities only the wrapped handler's events appear.
    seen.clear();
    handler.onTokenWithLogProbabilities(2, std::nullopt, accept);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].generation()->text, "2");

    // A consumer that stops at the probability event: cancelled, the token never reaches the base.
    const int before = echo->tokens;
    auto refuse = [](const Output&) { return false; };
    EXPECT_EQ(handler.onStopTokenWithLogProbabilities(3, recordFor(3), refuse), TokenLoopDisposition::cancelled);
    EXPECT_EQ(echo->tokens, before);

    seen.clear();
    // End and info events belong to no single token, so they come through wrapped as generations
    // with no probability event in front.
    EXPECT_EQ(handler.onGenerationEnd(accept), TokenLoopDisposition::stop);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].generation()->text, "end");
    GenerateCompletionInfo info;
    info.generationTokenCount = 4;
    EXPECT_EQ(handler.infoEvent(info).generation()->info->generationTokenCount, 4);
}

TEST(GenerationProtocolTests, MTPLogProbabilitiesComeFromTheRowsOfTheirTokens) {
    // A drafter that proposes nothing useful: every token still carries the target's own row.
    class Drafter final : public MTPDrafterModel {
    public:
        bool requiresSharedTargetKV() const override { return false; }
        void validateCompatibility(const LanguageModel&) const override {}
        Array draftBlock(LanguageModel&, const Array&, const Array&, const MTPSharedKV&, const std::optional<Array>&,
                         std::int64_t, std::int64_t blockSize, LogitSampler&) override {
            // One token fewer than the block size, so a block of 3 gets two proposals, both token
            // 0.
            return tensor::zeros({blockSize - 1}, tensor::int32);
        }
    };
    // Adds hidden states to the fake's output, since the drafter is called with them. The using
    // declaration keeps the inherited forward overloads visible, which the three-argument override
    // would otherwise hide.
    class Target final : public FakeLanguageModel {
    public:
        using FakeLanguageModel::forward;
        LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>& caches,
                         const std::optional<LMOutputState>& state) override {
            LMOutput out = FakeLanguageModel::forward(input, caches);
            // Copies the incoming state first, so entries already in it survive the step. The
            // hidden states are one vector of width 2 per input position; zeros will do because
            // Drafter never looks at them.
            LMOutputState next = state.value_or(LMOutputState());
            next.set(mtp::lastHiddenStatesKey, tensor::zeros({1, input.tokens.shape().back(), 2}));
            out.state = next;
            return out;
        }
    };
    auto target = std::make_shared<Target>();
    GenerateParameters parameters;
    // Greedy sampling makes the chosen token the one with the highest probability, which the check
    // on the first top entry below relies on.
    parameters.temperature = 0;
    parameters.maxTokens = 8;
    parameters.logProbabilities = 16; // the whole vocabulary
    MTPSpeculativeTokenIterator iterator(promptInput({3, 1}), target, std::make_shared<Drafter>(), std::nullopt,
                                         parameters, 3);
    int count = 0;
    while (auto token = iterator.next()) {
        // Read straight after next, because the record belongs to the token just returned. If it
        // came from another position's row, its token or its top entry could differ from that
        // token.
        auto record = iterator.lastLogProbabilities();
        ASSERT_TRUE(record);
        auto values = record->materialize();
        EXPECT_EQ(values.chosen.token, *token);
        EXPECT_EQ(values.topLogProbabilities.front().token, *token); // greedy: the chosen token is the top one
        // The list holds all 16 tokens, so the probabilities must add up to 1. A shortened list or
        // a row that was not normalised would miss that.
        double sum = 0;
        for (const auto& p : values.topLogProbabilities) sum += std::exp(double(p.logProbability));
        EXPECT_NEAR(sum, 1.0, 1e-4);
        ++count;
    }
    EXPECT_EQ(count, 8);
    // Shows that drafts were really proposed; eight correct tokens alone could also have come from
    // plain decoding.
    EXPECT_GT(iterator.proposedDraftTokens(), 0);
}

namespace {

// Records its label when it processes logits; optionally raises one token's logit.
class LabelProcessor final : public LogitProcessor {
public:
    LabelProcessor(std::string label, std::shared_ptr<std::vector<std::string>> log, std::optional<int> boost = std::nullopt)
        : label(std::move(label)), log(std::move(log)), boost(boost) {}
    std::string label;
    // Shared by several processors and by their copies, so one list shows the order in which they
    // all ran.
    std::shared_ptr<std::vector<std::string>> log;
    std::optional<int> boost;
    void prompt(const Array&) override {}
    Array process(const Array& logits) override {
        log->push_back(label);
        if (!boost) return logits;
        // Works on a copied vector and returns a new array, leaving the input logits as they were.
        // The index is flat, so the boost lands in the first row; the tests pass a single row of
        // 16.
        auto values = logits.toVector<float>();
        values[std::size_t(*boost)] = 100.0f;
        return Array(values, logits.shape());
    }
    void didSample(const Array&) override {}
    std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<LabelProcessor>(*this); }
};

// Suppresses token 7, the same one that the caller's processor boosts in the test below, so the
// winning token tells which of the two ran last.
class SuppressingModel final : public FakeLanguageModel, public SuppressedTokensProviding {
public:
    std::set<std::int64_t> ids{7};
    std::set<std::int64_t>& suppressedTokenIds() override { return ids; }
};

} // namespace

TEST(GenerationProtocolTests, ComponentsChainPenaltiesCallerThenSuppression) {
    GenerationComponents empty;
    // With no penalty set, no factory and a model that suppresses nothing, the result is null and
    // not an empty chain, so callers have to test it before use.
    EXPECT_FALSE(empty.logitProcessor(GenerateParameters{}, std::make_shared<FakeLanguageModel>()));

    auto log = std::make_shared<std::vector<std::string>>();
    auto model = std::make_shared<SuppressingModel>();
    GenerationComponents components;
    components.logitProcessorFactory = [log] { return std::make_unique<LabelProcessor>("caller", log, 7); };
    GenerateParameters parameters;
    parameters.repetitionPenalty = 1.5f;
    auto processor = components.logitProcessor(parameters, model);
    ASSERT_TRUE(processor);
    processor->prompt(Array(std::vector<std::int32_t>{1, 2}, {2}));
    Array processed = processor->process(tensor::zeros({1, 16}));
    // The caller's processor lifts token 7 to 100 and the model suppresses it. Had suppression run
    // first, the boost would have brought 7 back as the maximum.
    EXPECT_NE(tensor::asType(tensor::argMax(processed, -1), tensor::int64).toVector<std::int64_t>()[0], 7);
    EXPECT_EQ(*log, std::vector<std::string>{"caller"});

    // Appending nests oldest first: [[F, A], B].
    log->clear();
    GenerationComponents appended = components.appendingLogitProcessor([log] { return std::make_unique<LabelProcessor>("A", log); })
                                        .appendingLogitProcessor([log] { return std::make_unique<LabelProcessor>("B", log); });
    appended.logitProcessor(GenerateParameters{})->process(tensor::zeros({1, 16}));
    EXPECT_EQ(*log, (std::vector<std::string>{"caller", "A", "B"}));

    // A factory that makes nothing this time leaves its place in the chain out.
    log->clear();
    GenerationComponents sometimes = GenerationComponents{}
                                         .appendingLogitProcessor([]() -> std::unique_ptr<LogitProcessor> { return nullptr; })
                                         .appendingLogitProcessor([log] { return std::make_unique<LabelProcessor>("B", log); });
    sometimes.logitProcessor(GenerateParameters{})->process(tensor::zeros({1, 16}));
    EXPECT_EQ(*log, std::vector<std::string>{"B"});

    // A failing validator stops the chain before later ones run.
    bool laterRan = false;
    GenerationComponents validated;
    validated.parameterValidator = [](const GenerateParameters&) { throw std::invalid_argument("first"); };
    // Appending returns new components, so the result must be assigned. The new validator goes
    // behind the throwing one, and it captures laterRan by reference, which must still exist when
    // validate runs.
    validated = validated.appendingParameterValidator([&](const GenerateParameters&) { laterRan = true; });
    EXPECT_THROW(validated.validate(GenerateParameters{}), std::invalid_argument);
    EXPECT_FALSE(laterRan);
}
