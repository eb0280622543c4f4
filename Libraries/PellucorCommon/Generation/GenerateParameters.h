#pragma once

// Every setting of one generation: its length, prefill, key-value cache, sampling, penalties,
// tool-call policy. `sampler()` and `processor()` turn the sampling and penalty fields into the
// sampler and logit processor of a new generation.

#include "PellucorCommon/Generation/BlockDiffusionParameters.h"
#include "PellucorCommon/Generation/PrefillParameters.h"
#include "PellucorCommon/KVCache/KVCacheConfiguration.h"
#include "PellucorCommon/KVCache/KVCacheParameters.h"
#include "PellucorCommon/KVCache/KVCachePlan.h"
#include "PellucorCommon/Tool/ToolCallPolicy.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace pellucor {

class LogitSampler;
class LogitProcessor;

struct GenerateParameters {
    PrefillParameters prefill;
    // The generation's token limit; absent means none.
    std::optional<std::int64_t> maxTokens;
    // The threads each decode step after the first token is split over; absent, the pool's count.
    // The prompt's pass and the first token keep the pool's count. A program that draws a window
    // beside the generation may leave that window a core: a decode step reads memory about as
    // fast on one core fewer, where a prompt's products need every core.
    std::optional<int> decodeThreads;
    std::optional<std::int64_t> maxKVSize;
    std::optional<KVCacheConfiguration> kvCache;
    std::optional<std::int64_t> kvBits;
    std::int64_t kvGroupSize = 64;
    std::int64_t quantizedKVStart = 0;
    std::optional<std::string> kvScheme;
    float temperature = 0.6f;
    float topP = 1.0f;
    std::int64_t topK = 0;
    float minP = 0.0f;
    std::optional<std::int64_t> logProbabilities;
    std::optional<std::uint64_t> seed;
    std::optional<float> repetitionPenalty;
    std::int64_t repetitionContextSize = 20;
    std::optional<float> presencePenalty;
    std::int64_t presenceContextSize = 20;
    std::optional<float> frequencyPenalty;
    std::int64_t frequencyContextSize = 20;
    ToolCallPolicy toolCallPolicy;
    BlockDiffusionParameters diffusion;

    std::optional<std::int64_t> prefillStepSize() const { return prefill.stepSize; }
    void setPrefillStepSize(std::optional<std::int64_t> size) { prefill.stepSize = size; }

    // The cache fields alone, as the cache code resolves them.
    KVCacheParameters kvCacheParameters() const {
        return KVCacheParameters{kvCache, maxKVSize, kvBits, kvGroupSize, quantizedKVStart, kvScheme};
    }
    std::optional<KVCacheConfiguration> resolvedKVCacheConfiguration() const {
        return kvCacheParameters().resolvedKVCacheConfiguration();
    }
    KVCachePlan kvCachePlan() const { return pellucor::kvCachePlan(kvCacheParameters()); }

    // Greedy at temperature 0; the filtered sampler when any filter is active; else plain
    // temperature sampling. Each call makes a new sampler with a new random state.
    std::shared_ptr<LogitSampler> sampler() const;
    // The penalty processor, or absent when no penalty is set (a penalty of 0 counts as unset).
    std::unique_ptr<LogitProcessor> processor() const;
};

// The errors of the generation layer.
class GenerateError : public std::runtime_error {
public:
    enum class Kind {
        unsupportedAutoregressiveGeneration,
        unsupportedSpeculativeDecoding,
        unsupportedMultimodalGeneration,
        unsupportedBatchSize,
        invalidAttentionMask,
        invalidDiffusionConfiguration,
    };

    static GenerateError unsupportedAutoregressiveGeneration(const std::string& model) {
        return {Kind::unsupportedAutoregressiveGeneration,
                model + " is a block-diffusion model and cannot be decoded with autoregressive next-token generation."};
    }
    static GenerateError unsupportedSpeculativeDecoding(const std::string& model) {
        return {Kind::unsupportedSpeculativeDecoding,
                "Speculative decoding is only supported for autoregressive language models; " + model +
                    " generates tokens with block diffusion."};
    }
    static GenerateError unsupportedMultimodalGeneration(const std::string& model) {
        return {Kind::unsupportedMultimodalGeneration,
                model + " is the shared DiffusionGemma language core. Use the VLM implementation for image, video, or audio inputs."};
    }
    static GenerateError unsupportedBatchSize(const std::string& model, std::int64_t batchSize) {
        return {Kind::unsupportedBatchSize, model + " block-diffusion streaming supports batch size 1, but received batch size " +
                                                std::to_string(batchSize) + "."};
    }
    static GenerateError invalidAttentionMask(const std::string& reason) {
        return {Kind::invalidAttentionMask, "Invalid block-diffusion attention mask: " + reason};
    }
    static GenerateError invalidDiffusionConfiguration(const std::string& reason) {
        return {Kind::invalidDiffusionConfiguration, "Invalid block-diffusion configuration: " + reason};
    }

    Kind kind() const { return kind_; }

private:
    GenerateError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
    Kind kind_;
};

} // namespace pellucor
