/*
 * Checks the defaults that the language-model interfaces provide, and the free helpers around
 * them, using fakes that override as little as each case needs. HeadsModel gets its caches from
 * the head counts it reports, while CanvasModel supplies the block-diffusion calls and is then
 * asked for the autoregressive step it has to refuse. Several error cases compare the full
 * message, so a change of wording in the library breaks these tests. Each test builds its own
 * models and arrays and shares no state with the others.
 */
#include "PellucorCommon/Generation/ContinuationStateError.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/KVCache/KVCacheStatus.h"

#include "Tensor/Ops.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>

using namespace pellucor;
using tensor::Array;

namespace {

// The default newCache makes one cache per entry of heads, so a test changes the layer count by
// assigning heads before the call.
struct HeadsModel final : LanguageModel, KVCacheDimensionProvider {
    PrepareResult prepare(const LMInput& input, std::vector<std::shared_ptr<KVCache>>&, const PrefillParameters&) override {
        return wholePromptLeft(input);
    }
    using LanguageModel::prepare;
    std::vector<std::int64_t> heads;
    std::vector<std::int64_t> kvHeads() const override { return heads; }
};

// Does not override prepare, so calling it runs the inherited refusal, which puts typeName into
// its message. The two void overrides can stay empty because the test goes no further than
// capabilities and prepare.
struct CanvasModel final : BlockDiffusionLanguageModel {
    std::int64_t diffusionCanvasLength() const override { return 8; }
    std::int64_t diffusionMaxDenoisingSteps() const override { return 4; }
    float diffusionEntropyBound() const override { return 1; }
    std::int64_t diffusionVocabularySize() const override { return 10; }
    void prepareDiffusion(const LMInput&, std::vector<KVCachePtr>&, std::optional<std::int64_t>) override {}
    void acceptDiffusionTokens(const Array&, std::vector<KVCachePtr>&, std::optional<std::int64_t>) override {}
    Array diffusionLogits(const Array& canvas, std::vector<KVCachePtr>&, const std::optional<Array>&) override {
        // One row of 10 logits per canvas position, 10 being diffusionVocabularySize: a canvas of
        // 8 gives {1, 8, 10}.
        return tensor::zeros({1, canvas.shape().back(), 10});
    }
    std::string typeName() const override { return "CanvasModel"; }
};

Array maskOf(std::vector<int> values) {
    // The length follows the vector, so an empty one gives shape {0}, which the zero-length mask
    // case relies on.
    const auto n = std::int64_t(values.size());
    return Array(values, {n});
}

} // namespace

TEST(GenerationModelInterfaceTests, DefaultCachesAndCapabilities) {
    HeadsModel model;
    EXPECT_TRUE(model.newCache({}).empty());
    model.heads = {2, 2, 4};
    auto caches = model.newCache({});
    ASSERT_EQ(caches.size(), 3u);
    // The first two layers have equal head counts, so different pointers show that a cache is made
    // per layer and not shared between layers of the same size.
    EXPECT_NE(caches[0], caches[1]);
    EXPECT_EQ(model.capabilities().rawValue, 0);

    // The prompt step has no default: a model that supplies only a forward pass cannot be built.
    struct ForwardOnly : LanguageModel {
        LMOutput forward(const LMInput::Text& input, std::vector<KVCachePtr>&) override { return {input.tokens}; }
    };
    static_assert(std::is_abstract_v<ForwardOnly>);
    static_assert(!std::is_abstract_v<HeadsModel>);
    // Caches have a default only for a model that reports its heads; any other must supply its
    // own, and one that does not stops as a programming error instead of running without caches.
    struct Headless final : LanguageModel {
        PrepareResult prepare(const LMInput& input, std::vector<KVCachePtr>&, const PrefillParameters&) override {
            return wholePromptLeft(input);
        }
        std::string typeName() const override { return "Headless"; }
    };
    Headless headless;
    try {
        headless.newCache({});
        FAIL() << "a model without head counts got default caches";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "newCache(parameters:) not implemented for Headless");
    }
    EXPECT_THROW(headless.cacheStatus(std::nullopt), std::logic_error);
    // The forward pass has a default only to be overridden: a model without one stops.
    std::vector<KVCachePtr> noCaches;
    // This failure ends the process instead of throwing, so no catch clause could see it;
    // EXPECT_DEATH runs the call in a child process. The expected text is a regular expression,
    // hence the escaped parentheses.
    EXPECT_DEATH(headless.forward(LMInput::Text{tensor::zeros({1, 1}, tensor::int32), std::nullopt}, noCaches),
                 "callAsFunction\\(inputs:cache:\\) not implemented for Headless");

    CanvasModel canvas;
    // CanvasModel sets no capability itself, so the 1 comes from its block-diffusion base;
    // HeadsModel above reports 0.
    EXPECT_EQ(canvas.capabilities().rawValue, 1);
    std::vector<KVCachePtr> none;
    try {
        canvas.prepare(LMInput{}, none, PrefillParameters{});
        FAIL() << "a block-diffusion model took an autoregressive step";
    } catch (const GenerateError& e) {
        EXPECT_STREQ(e.what(), "CanvasModel is a block-diffusion model and cannot be decoded with autoregressive "
                               "next-token generation.");
    }
}

TEST(GenerationModelInterfaceTests, ContinuationStateErrorTexts) {
    const auto batch = ContinuationStateError::unsupportedBatchContinuation("GlmOcr");
    EXPECT_STREQ(batch.what(), "GlmOcr cannot continue a warm prompt cache for more than one batch row. Continue "
                               "each row with its own cache and state.");
    // Equality covers the model name too, so the same kind of error for another model compares
    // unequal.
    EXPECT_EQ(batch, ContinuationStateError::unsupportedBatchContinuation("GlmOcr"));
    EXPECT_FALSE(batch == ContinuationStateError::unsupportedBatchContinuation("Qwen35"));
    EXPECT_EQ(ContinuationStateError::missingState("Qwen35", "qwen35.ropeDeltas").key(), "qwen35.ropeDeltas");
}

TEST(GenerationModelInterfaceTests, BlockDiffusionPromptIndices) {
    EXPECT_THROW(blockDiffusionPromptIndices(std::nullopt, 3, 2, "M"), GenerateError);
    EXPECT_FALSE(blockDiffusionPromptIndices(std::nullopt, 3, 1, "M").has_value());
    // A mask of ones selects every position and is reported like a missing mask, as nullopt; only
    // a partial mask yields an index list.
    EXPECT_FALSE(blockDiffusionPromptIndices(maskOf({1, 1, 1}), 3, 1, "M").has_value());
    auto some = blockDiffusionPromptIndices(maskOf({1, 0, 1}), 3, 1, "M");
    ASSERT_TRUE(some.has_value());
    EXPECT_EQ(some->toVector<std::int32_t>(), (std::vector<std::int32_t>{0, 2}));
    struct Case {
        std::vector<int> mask;
        std::int64_t length;
        const char* message;
    };
    // The empty mask matches its prompt length of 0 but leaves no position visible, so it counts
    // as entirely masked. Three ones against a length of 4 fail on the count.
    for (const auto& c : std::vector<Case>{
             {{0, 0}, 2, "Invalid block-diffusion attention mask: the prompt cannot be entirely masked."},
             {{}, 0, "Invalid block-diffusion attention mask: the prompt cannot be entirely masked."},
             {{1, 1, 1}, 4, "Invalid block-diffusion attention mask: expected 4 values for a batch-one prompt, got 3."},
         }) {
        try {
            blockDiffusionPromptIndices(maskOf(c.mask), c.length, 1, "M");
            FAIL() << c.message;
        } catch (const GenerateError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(GenerationModelInterfaceTests, TiedHeadsAndSequenceLengths) {
    std::map<std::string, Array> weights;
    // The first three names have lm_head as a whole dotted part, at the start or after model, and
    // are dropped for tied weights. lm_head_extra only shares the prefix and must stay, which
    // leaves 5 - 3 = 2.
    for (const char* name : {"lm_head.weight", "model.lm_head.weight", "lm_head.scales", "lm_head_extra.weight",
                             "model.embed_tokens.weight"})
        weights.emplace(name, Array(0.0f));
    auto tied = filterLMHeadWeights(weights, true);
    EXPECT_EQ(tied.size(), 2u);
    EXPECT_TRUE(tied.count("lm_head_extra.weight"));
    EXPECT_TRUE(tied.count("model.embed_tokens.weight"));
    EXPECT_EQ(filterLMHeadWeights(weights, false).size(), 5u);

    LMInput::Text one{tensor::zeros({5}, tensor::int32), std::nullopt};
    EXPECT_FALSE(one.sequenceLengths().has_value());
    LMInput::Text two{tensor::zeros({2, 5}, tensor::int32), std::nullopt};
    EXPECT_EQ(two.sequenceLengths(), (std::vector<std::int64_t>{5, 5}));
    // With a mask the lengths are its row sums: 1+1+0 = 2 and 1+0+0 = 1.
    LMInput::Text masked{tensor::zeros({2, 3}, tensor::int32), Array(std::vector<int>{1, 1, 0, 1, 0, 0}, {2, 3})};
    EXPECT_EQ(masked.sequenceLengths(), (std::vector<std::int64_t>{2, 1}));
    // A scalar token array has no sequence axis and counts as length 0.
    EXPECT_EQ((LMInput::Text{Array(3), std::nullopt}.cacheSequenceLength()), 0);
}
