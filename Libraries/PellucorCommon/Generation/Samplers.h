#pragma once

// The three samplers of a generation: greedy argmax, the filtered sampler (top-p, min-p, top-k,
// then temperature) and plain temperature sampling. Copies of a random sampler share one random
// state, so draws from any copy advance the same sequence.

#include "PellucorCommon/Generation/LogitProcessor.h"

#include "Tensor/Array.h"
#include "Tensor/RandomState.h"

#include <cstdint>
#include <optional>

namespace pellucor {

class ArgMaxSampler final : public LogitSampler {
public:
    tensor::Array sample(const tensor::Array& logits) override;
};

class TopPSampler final : public LogitSampler {
public:
    TopPSampler(float temperature, float topP = 1.0f, std::int64_t topK = 0, float minP = 0.0f,
                std::optional<std::uint64_t> seed = std::nullopt);

    tensor::Array sample(const tensor::Array& logits) override;
    // The filtering and drawing steps on log-probabilities that are already normalised; the
    // caller runs it inside `randomState()`.
    tensor::Array sampleLogProbabilities(const tensor::Array& logProbabilities);

    static tensor::Array applyTopP(const tensor::Array& logProbabilities, const tensor::Array& topP,
                                   const tensor::Array& negInf);
    static tensor::Array applyTopK(const tensor::Array& logProbabilities, std::int64_t topK,
                                   const tensor::Array& negInf);

    const tensor::random::RandomState& randomState() const { return randomState_; }
    bool hasTopP() const { return topP_.has_value(); }
    std::optional<std::int64_t> topK() const { return topK_; }
    bool hasMinP() const { return minP_.has_value(); }

private:
    // The steps after top-p: min-p, top-k and the draw.
    tensor::Array drawAfterTopP(const tensor::Array& afterTopP);

    tensor::Array temp_;
    std::optional<tensor::Array> topP_;
    std::optional<std::int64_t> topK_;
    std::optional<tensor::Array> minP_;
    tensor::Array negInf_;
    tensor::random::RandomState randomState_;
};

class CategoricalSampler final : public LogitSampler {
public:
    explicit CategoricalSampler(float temperature, std::optional<std::uint64_t> seed = std::nullopt);
    tensor::Array sample(const tensor::Array& logits) override;
    const tensor::random::RandomState& randomState() const { return randomState_; }

private:
    tensor::Array temp_;
    tensor::random::RandomState randomState_;
};

} // namespace pellucor
