#pragma once

// Log probabilities of generated tokens: computed lazily with the token, read back only when the
// token is handed to the consumer.

#include "Tensor/Array.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace pellucor {

struct GenerateTokenLogProbability {
    std::int64_t token = 0;
    float logProbability = 0;
    GenerateTokenLogProbability() = default;
    GenerateTokenLogProbability(std::int64_t token, float logProbability) : token(token), logProbability(logProbability) {}
    bool operator==(const GenerateTokenLogProbability&) const = default;
};

struct GenerateTokenLogProbabilities {
    GenerateTokenLogProbability chosen;
    std::vector<GenerateTokenLogProbability> topLogProbabilities;
    bool operator==(const GenerateTokenLogProbabilities&) const = default;
};

// Log-softmax over the last axis (bfloat16 converted to 32-bit float first).
tensor::Array logProbabilityDistribution(const tensor::Array& logits);

struct DeferredTokenLogProbabilities {
    tensor::Array token;
    tensor::Array chosenLogProbability;
    std::optional<tensor::Array> topTokenIDs;
    std::optional<tensor::Array> topLogProbabilities;

    // Rows of a distribution [rows, vocabulary] and their sampled tokens [rows]; nothing is
    // evaluated here.
    DeferredTokenLogProbabilities(const tensor::Array& logProbabilities, const tensor::Array& token, std::int64_t topK);

    // The arrays still to evaluate (the token excluded).
    std::vector<tensor::Array> arrays() const;
    // Reads a one-row record back to host values.
    GenerateTokenLogProbabilities materialize() const;

    // Records for a batch of tokens, row i of the joined logits belonging to token i; their
    // evaluation is started. Empty when topK is absent or there are no tokens.
    static std::vector<DeferredTokenLogProbabilities> recording(const std::vector<tensor::Array>& tokens,
                                                                const std::vector<tensor::Array>& logits,
                                                                std::optional<std::int64_t> topK);

private:
    DeferredTokenLogProbabilities() = default;
};

} // namespace pellucor
