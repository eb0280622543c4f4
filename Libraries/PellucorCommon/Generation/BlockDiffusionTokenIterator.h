#pragma once

// The token source of block-diffusion models: each block of positions is denoised from random
// tokens in a few model calls, then handed out token by token; handed-out tokens are written into
// the caches in bulk before the next block, at the token limit, or when the generation ends.

#include "PellucorCommon/Generation/TokenIterator.h"

#include "Tensor/RandomState.h"

namespace pellucor {

class BlockDiffusionTokenIterator final : public GenerationFinalizingTokenIterator {
public:
    BlockDiffusionTokenIterator(const LMInput& input, std::shared_ptr<BlockDiffusionLanguageModel> model,
                                std::optional<std::vector<KVCachePtr>> cache, const GenerateParameters& parameters,
                                const GenerationComponents& components);
    BlockDiffusionTokenIterator(const LMInput& input, std::shared_ptr<BlockDiffusionLanguageModel> model,
                                std::shared_ptr<KVCacheStorage> cacheStorage, const GenerateParameters& parameters,
                                const GenerationComponents& components = {});

    // Checks the parameters and the model's settings before anything is built.
    static void validate(const GenerateParameters& parameters, const GenerationComponents& components,
                         const BlockDiffusionLanguageModel& model);
    // The number of prompt positions the model attends to.
    static std::int64_t validatePrompt(const LMInput::Text& text, const BlockDiffusionLanguageModel& model);

    std::optional<TokenId> next() override;
    std::optional<std::int64_t> maxTokens() const override { return maxTokens_; }
    std::int64_t tokenCount() const override { return tokenCount_; }
    double promptPrefillTime() const override { return promptPrefillTime_; }
    void discardGeneratedToken() override;
    void finalizeGeneration() override { commitPendingTokens(std::numeric_limits<std::int64_t>::max()); }

    std::int64_t minCanvasLength() const { return minCanvasLength_; }
    std::int64_t maxCanvasLength() const { return maxCanvasLength_; }
    const std::shared_ptr<KVCacheStorage>& cacheStorage() const { return cacheStorage_; }

private:
    void commitPendingTokens(std::int64_t limit);
    void refillPendingTokens();
    tensor::Array makeInitialCanvas(std::int64_t length);
    tensor::Array sampleDenoiserCanvas(const tensor::Array& logits);
    tensor::Array acceptedTokenMask(const tensor::Array& entropy) const;
    bool diffusionShouldStop(const tensor::Array& argmaxCanvas, const tensor::Array& entropy);

    std::shared_ptr<BlockDiffusionLanguageModel> model_;
    std::shared_ptr<KVCacheStorage> cacheStorage_;
    std::optional<std::int64_t> prefillStepSize_;
    std::int64_t minCanvasLength_ = 1;
    std::int64_t maxCanvasLength_ = 1;
    std::int64_t maxDenoisingSteps_ = 1;
    float entropyBound_ = 0;
    float temperatureMin_ = 0;
    float temperatureMax_ = 0;
    float denoiserTemperature_ = 0;
    BlockDiffusionParameters::Sampler diffusionSampler_;
    bool prefersLogitsSelfConditioning_ = false;
    std::optional<tensor::Array> selfConditioningWeight_;
    std::int64_t stabilityThreshold_ = 0;
    float confidenceThreshold_ = 0;
    std::int64_t vocabularySize_ = 1;
    std::int64_t tokenCount_ = 0;
    std::optional<std::int64_t> maxTokens_;
    double promptPrefillTime_ = 0;
    std::vector<std::int64_t> pendingTokens_;
    std::int64_t pendingIndex_ = 0;
    tensor::random::RandomState randomState_;
    std::int64_t committedPendingIndex_ = 0;
    std::optional<std::vector<tensor::Array>> argmaxCanvasHistory_;
};

} // namespace pellucor
