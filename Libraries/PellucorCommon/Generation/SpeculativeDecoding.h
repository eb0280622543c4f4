#pragma once

// Memory policy of speculative decoding and its counters.

#include "Tensor/Array.h"

namespace tensor::nn {
class Module;
}

#include <compare>
#include <span>
#include <cstdint>
#include <optional>
#include <stdexcept>

namespace pellucor {

enum class SpeculativeDecodingMemoryAction { allow, fallbackToDefault, fail };

enum class SpeculativeDecodingFallbackReason {
    unsupportedSampling,
    unsupportedMedia,
    unsupportedCache,
    unavailableContinuation,
    memoryBudgetExceeded,
};

struct SpeculativeDecodingMemoryEvaluation {
    std::int64_t mainModelBytes = 0;
    std::int64_t draftModelBytes = 0;
    std::int64_t additionalBytes = 0;
    std::optional<std::int64_t> limitBytes;
    SpeculativeDecodingMemoryAction action = SpeculativeDecodingMemoryAction::fallbackToDefault;

    std::int64_t estimatedBytes() const;
    bool isWithinBudget() const;
    bool shouldUseSpeculativeDecoding() const;
    bool operator==(const SpeculativeDecodingMemoryEvaluation&) const = default;
};

// Raised by the caller when the action is `fail` and the budget is exceeded.
class SpeculativeDecodingMemoryError : public std::runtime_error {
public:
    explicit SpeculativeDecodingMemoryError(SpeculativeDecodingMemoryEvaluation evaluation);
    SpeculativeDecodingMemoryEvaluation evaluation;
};

struct SpeculativeDecodingMemoryPolicy {
    std::optional<std::int64_t> limitBytes;
    std::int64_t additionalBytes = 0;
    SpeculativeDecodingMemoryAction action = SpeculativeDecodingMemoryAction::fallbackToDefault;

    SpeculativeDecodingMemoryPolicy(std::optional<std::int64_t> limitBytes = std::nullopt,
                                    std::int64_t additionalBytes = 0,
                                    SpeculativeDecodingMemoryAction action = SpeculativeDecodingMemoryAction::fallbackToDefault);

    // Limit = the machine's recommended working set when known and positive.
    static SpeculativeDecodingMemoryPolicy recommendedWorkingSet();

    SpeculativeDecodingMemoryEvaluation evaluate(std::int64_t mainModelBytes, std::int64_t draftModelBytes) const;
    // The same with the byte sizes of two models' parameter arrays.
    SpeculativeDecodingMemoryEvaluation evaluate(std::span<const tensor::Array> mainModelParameters,
                                                 std::span<const tensor::Array> draftModelParameters) const;
    // The sum of the byte sizes of a model's parameter arrays.
    static std::int64_t modelWeightBytes(std::span<const tensor::Array> parameters);
    // The sum of the byte sizes of every parameter of the model's module tree.
    static std::int64_t modelWeightBytes(const tensor::nn::Module& model);
    // The same with both models' module trees.
    SpeculativeDecodingMemoryEvaluation evaluate(const tensor::nn::Module& mainModel,
                                                 const tensor::nn::Module& draftModel) const;
    bool operator==(const SpeculativeDecodingMemoryPolicy&) const = default;
};

struct SpeculativeDecodingTelemetry {
    std::int64_t roundCount = 0;
    std::int64_t draftTokenCount = 0;
    std::int64_t acceptedDraftTokenCount = 0;
    std::int64_t targetModelCallCount = 0;
    std::int64_t draftModelCallCount = 0;
    std::int64_t targetVerifiedTokenCount = 0;
    std::int64_t emittedTokenCount = 0;

    void recordRound(std::int64_t drafted, std::int64_t accepted, std::int64_t targetVerified,
                     std::optional<std::int64_t> draftModelCalls = std::nullopt);
    void recordGeneratedToken();
    void discardGeneratedToken();
    std::int64_t rejectedDraftTokenCount() const;
    double acceptanceRate() const;
    double meanAcceptedDraftTokensPerRound() const;
    double meanEmittedTokensPerTargetCall() const;
    bool operator==(const SpeculativeDecodingTelemetry&) const = default;
};

// The machine's recommended working-set size in bytes as the array library reports it, or nothing
// when unknown.
std::optional<std::int64_t> recommendedWorkingSetBytes();

// Signed 64-bit sum that stops the process on overflow.
std::int64_t checkedSum(std::int64_t a, std::int64_t b);

} // namespace pellucor
