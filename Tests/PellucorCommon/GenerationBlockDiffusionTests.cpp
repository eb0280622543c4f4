/*
 * Checks the block-diffusion iterator with a fake model whose right answer at each position is
 * simple arithmetic on the cache offset. The iterator encodes the prompt into the caches, denoises
 * a canvas from the model's logits, hands the tokens out and passes them back for caching. Since
 * the next block is computed from the offset, caching too many or too few tokens would shift the
 * tokens that follow. The remaining tests cover settings and prompts refused at construction, and
 * the state of the caches when a cache plan fails after the prompt.
 */
#include "PellucorCommon/Generation/BlockDiffusionTokenIterator.h"
#include "PellucorCommon/Generation/GenerateLoopTask.h"
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/KVCacheConfigurationError.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"

#include "Tensor/Ops.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pellucor;
using tensor::Array;

namespace {

// Every canvas position i after `offset` cached positions is sharply (offset + i) mod V; the
// caches count the encoded positions.
class CountingDiffusionModel final : public BlockDiffusionLanguageModel {
public:
    std::int64_t canvas = 16, steps = 4, vocabulary = 32, stability = 1;
    float confidence = 0.5f;
    std::int64_t diffusionCanvasLength() const override { return canvas; }
    std::int64_t diffusionMaxDenoisingSteps() const override { return steps; }
    float diffusionEntropyBound() const override { return 0.5f; }
    std::int64_t diffusionVocabularySize() const override { return vocabulary; }
    std::int64_t diffusionStabilityThreshold() const override { return stability; }
    float diffusionConfidenceThreshold() const override { return confidence; }
    std::int64_t diffusionMinimumCanvasLength() const override { return 4; }
    std::string typeName() const override { return "CountingDiffusionModel"; }
    std::vector<KVCachePtr> newCache(const GenerateParameters&) const override {
        return {std::make_shared<KVCacheSimple>()};
    }
    // The written keys and values are zeros with one head of width one; only the advance of the
    // offset by n matters. Just the first cache is written, whatever else the list holds.
    void encode(std::int64_t n, std::vector<KVCachePtr>& caches) {
        auto kv = tensor::zeros({1, 1, n, 1});
        caches[0]->update(kv, kv);
    }
    void prepareDiffusion(const LMInput& input, std::vector<KVCachePtr>& caches, std::optional<std::int64_t>) override {
        encode(input.text.tokens.shape().back(), caches);
    }
    void acceptDiffusionTokens(const Array& tokens, std::vector<KVCachePtr>& caches, std::optional<std::int64_t>) override {
        // Keeping the length of each accepted block lets the tests see how the tokens were split,
        // which the offset alone would not show.
        accepted.push_back(tokens.shape().back());
        encode(tokens.shape().back(), caches);
    }
    Array diffusionLogits(const Array& canvasTokens, std::vector<KVCachePtr>& caches, const std::optional<Array>&) override {
        ++calls;
        const auto length = canvasTokens.shape().back();
        const auto offset = caches[0]->offset();
        std::vector<float> values(std::size_t(length * vocabulary), 0.0f);
        // One logit of 30 against zeros gives its token nearly all the probability, as e^30 is
        // about 1e13. At offset 3, position 0 favours token 3 and position 7 token 10. The canvas
        // contents are ignored, so each denoising step gives the same answer until the offset
        // moves.
        for (std::int64_t i = 0; i < length; ++i) values[std::size_t(i * vocabulary + (offset + i) % vocabulary)] = 30.0f;
        return Array(values, {1, length, vocabulary});
    }
    std::vector<std::int64_t> accepted;
    int calls = 0;
};

// The token values can all be zero because the fake model looks only at how many there are.
LMInput prompt(std::int64_t n) {
    return LMInput{LMInput::Text{tensor::zeros({n}, tensor::int32), std::nullopt}, {}, {}, {}};
}

} // namespace

TEST(GenerationBlockDiffusionTests, BlocksFollowTheModelAndOnlyHandedOutTokensAreCached) {
    // The logits are so sharp that both samplers must settle on the same tokens.
    for (auto sampler : {BlockDiffusionParameters::Sampler::entropy(), BlockDiffusionParameters::Sampler::confidence(0.9f)}) {
        auto model = std::make_shared<CountingDiffusionModel>();
        GenerateParameters parameters;
        parameters.maxTokens = 10;
        parameters.seed = 5;
        parameters.diffusion.sampler = sampler;
        // These bounds take the place of the model's own canvas length of 16.
        parameters.diffusion.canvas = BlockDiffusionParameters::Canvas::adaptive(4, 8);
        BlockDiffusionTokenIterator iterator(prompt(3), model, std::nullopt, parameters, {});
        EXPECT_EQ(iterator.minCanvasLength(), 4);
        EXPECT_EQ(iterator.maxCanvasLength(), 8);
        std::vector<std::int64_t> tokens;
        while (auto t = iterator.next()) tokens.push_back(*t);
        std::vector<std::int64_t> expected;
        // The prompt fills positions 0 to 2, so the output starts at 3 and runs to 12.
        for (std::int64_t i = 0; i < 10; ++i) expected.push_back((3 + i) % 32);
        EXPECT_EQ(tokens, expected);
        // Blocks of 8 then 4 (the budget of 2 is raised to the minimum); only 10 tokens are cached.
        EXPECT_EQ(model->accepted, (std::vector<std::int64_t>{8, 2}));
        // 3 prompt tokens plus the accepted 8 and 2 make 13; caching the whole second block of 4
        // would give 15.
        EXPECT_EQ(iterator.cacheStorage()->cache()[0]->offset(), 13);
        EXPECT_EQ(iterator.cacheStorage()->processedTokenCount(), 13);
    }
}

TEST(GenerationBlockDiffusionTests, DiscardedTokensAreNotCachedAndTheLoopReportsLength) {
    auto model = std::make_shared<CountingDiffusionModel>();
    GenerateParameters parameters;
    parameters.maxTokens = 6;
    auto iterator = std::make_unique<BlockDiffusionTokenIterator>(prompt(2), model, std::nullopt, parameters, GenerationComponents{});
    // The storage pointer is taken now because the iterator is moved into the task below and can't
    // be reached through this variable afterwards.
    auto storage = iterator->cacheStorage();
    // Token 2 + 3 = 5 is a stop token: handed out, discarded, never written.
    auto stream = generateLoopTask<TokenGeneration>(2, ModelGenerationConventions{{5}, {}, {}, {}, {}}, nullptr,
                                                    std::move(iterator), false, std::make_unique<RawTokenLoopHandler>());
    std::vector<TokenId> tokens;
    std::optional<GenerateCompletionInfo> info;
    while (auto e = stream.events.next()) {
        if (e->kind == TokenGeneration::Kind::info) info = e->info;
        else tokens.push_back(e->token);
    }
    // The task's value is taken before the storage is examined, since the loop works on that same
    // storage.
    stream.task.value();
    EXPECT_EQ(tokens, (std::vector<TokenId>{2, 3, 4}));
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->stopReason, GenerateStopReason::stop);
    // Of the canvas only tokens 2, 3 and 4 count after the 2 prompt tokens. Writing the stop token
    // too would give 6.
    EXPECT_EQ(storage->cache()[0]->offset(), 2 + 3);
}

TEST(GenerationBlockDiffusionTests, ValidationMessages) {
    auto model = std::make_shared<CountingDiffusionModel>();
    struct Case {
        const char* name;
        // Each change spoils one setting of otherwise default parameters, so the message can be
        // tied to that setting.
        std::function<void(GenerateParameters&, GenerationComponents&)> change;
        std::string message;
    };
    // NaN has its own case because it compares false with both bounds, so a plain test for below 0
    // or above 1 would let it through. For the processor, setting a factory is enough, even one
    // that returns a null pointer.
    const std::vector<Case> cases{
        {"processor", [](GenerateParameters&, GenerationComponents& c) { c.logitProcessorFactory = [] { return std::unique_ptr<LogitProcessor>(); }; },
         "Invalid block-diffusion configuration: Autoregressive logit processors cannot be applied to a denoising canvas."},
        {"threshold", [](GenerateParameters& p, GenerationComponents&) { p.diffusion.sampler = BlockDiffusionParameters::Sampler::confidence(1.5f); },
         "Invalid block-diffusion configuration: The confidence threshold must be between 0 and 1."},
        {"nan threshold", [](GenerateParameters& p, GenerationComponents&) { p.diffusion.sampler = BlockDiffusionParameters::Sampler::confidence(NAN); },
         "Invalid block-diffusion configuration: The confidence threshold must be between 0 and 1."},
        {"temperature", [](GenerateParameters& p, GenerationComponents&) { p.diffusion.temperature = -1; },
         std::string("Invalid block-diffusion configuration: Canvas size, vocabulary, and denoising steps must be positive; "
                     "temperatures and thresholds must be finite and valid.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GenerateParameters parameters;
        GenerationComponents components;
        c.change(parameters, components);
        try {
            // Nothing is drawn from the iterator, so the constructor itself has to reject the
            // settings.
            BlockDiffusionTokenIterator(prompt(2), model, std::nullopt, parameters, components);
            FAIL();
        } catch (const GenerateError& e) {
            // One side is a std::string, so this compares the text and not two pointers.
            EXPECT_EQ(e.what(), c.message);
        }
    }
    LMInput threeAxes{LMInput::Text{tensor::zeros({1, 1, 3}, tensor::int32), std::nullopt}, {}, {}, {}};
    try {
        BlockDiffusionTokenIterator(threeAxes, model, std::nullopt, GenerateParameters{}, {});
        FAIL();
    } catch (const GenerateError& e) {
        EXPECT_STREQ(e.what(), "Invalid block-diffusion attention mask: expected token shape [length] or [batch, length], got [1, 1, 3].");
    }
    // Two axes are an accepted form, but a batch of 2 rows is not.
    LMInput batch{LMInput::Text{tensor::zeros({2, 3}, tensor::int32), std::nullopt}, {}, {}, {}};
    EXPECT_THROW(BlockDiffusionTokenIterator(batch, model, std::nullopt, GenerateParameters{}, {}), GenerateError);
}

TEST(GenerationBlockDiffusionTests, APlanThatFailsAfterThePromptPassesItsErrorOn) {
    // Affine storage fits caches without keys, but not the one-wide heads the prompt writes.
    GenerateParameters parameters;
    parameters.kvCache = KVCacheConfiguration{std::nullopt,
                                              KVCacheConfiguration::Strategy::affine(AffineKVCacheConfiguration::fourBit()),
                                              KVCacheConfiguration::CompatibilityPolicy::requireAllLayers, std::nullopt};
    // Both runs fail in the same way and differ only in whether the caches can be wound back.
    for (bool trimmable : {true, false}) {
        SCOPED_TRACE(trimmable);
        auto model = std::make_shared<CountingDiffusionModel>();
        std::vector<KVCachePtr> caches{std::make_shared<KVCacheSimple>()};
        // The second cache makes the list as a whole untrimmable. The fake model never writes to
        // it, so the prompt shows up only in the first.
        if (!trimmable) caches.push_back(std::make_shared<MambaCache>());
        // The storage and this test hold pointers to the same caches, so their offsets can still
        // be read after the constructor has thrown.
        auto storage = std::make_shared<KVCacheStorage>(caches, parameters.kvCachePlan());
        try {
            BlockDiffusionTokenIterator(prompt(3), model, storage, parameters, GenerationComponents{});
            // ADD_FAILURE records the failure without leaving the test, so the offset check and
            // the other case still run.
            ADD_FAILURE() << "the plan did not fail";
        } catch (const KVCacheConfigurationError& e) {
            EXPECT_STREQ(e.what(), "KV-cache strategy affine is not supported by any attention layer.");
        }
        // Trimmable caches are given back as they were; others still hold the prompt.
        EXPECT_EQ(caches[0]->offset(), trimmable ? 0 : 3);
    }
}
