/*
 * Adds up model weight sizes, compares them with an optional byte limit, and keeps the counters of
 * drafting rounds. A policy accepts two modules, two parameter lists or two plain byte counts; the
 * first two forms reduce to the third, which builds the evaluation. The evaluation carries its own
 * copy of the limit and the action, so its answers stay the same if the policy is edited later.
 * Going over budget throws nothing here: the caller reads the evaluation and acts on it.
 */
#include "PellucorCommon/Generation/SpeculativeDecoding.h"

#include "Tensor/nn/Module.h"

#include "PellucorCommon/Utilities/CancellationError.h"

#include "Tensor/Memory.h"

#include <algorithm>

namespace pellucor {

std::int64_t checkedSum(std::int64_t a, std::int64_t b) {
    std::int64_t r;
    // The builtin reports overflow through its return value, which avoids the undefined behaviour
    // of a plain signed addition that overflows.
    if (__builtin_add_overflow(a, b, &r)) fatalError("byte or counter sum overflowed");
    return r;
}

std::optional<std::int64_t> recommendedWorkingSetBytes() {
    auto bytes = tensor::recommendedWorkingSetSize();
    // A reported size of zero becomes "no value", so it cannot be mistaken for a limit of zero
    // bytes.
    if (bytes == 0) return std::nullopt;
    return static_cast<std::int64_t>(bytes);
}

std::int64_t SpeculativeDecodingMemoryPolicy::modelWeightBytes(std::span<const tensor::Array> parameters) {
    std::int64_t total = 0;
    for (const auto& p : parameters) total = checkedSum(total, static_cast<std::int64_t>(p.nbytes()));
    return total;
}

std::int64_t SpeculativeDecodingMemoryPolicy::modelWeightBytes(const tensor::nn::Module& model) {
    std::int64_t total = 0;
    for (const auto& [path, p] : model.parameters()) total = checkedSum(total, static_cast<std::int64_t>(p.nbytes()));
    return total;
}

SpeculativeDecodingMemoryEvaluation SpeculativeDecodingMemoryPolicy::evaluate(const tensor::nn::Module& mainModel,
                                                                              const tensor::nn::Module& draftModel) const {
    return evaluate(modelWeightBytes(mainModel), modelWeightBytes(draftModel));
}

SpeculativeDecodingMemoryEvaluation SpeculativeDecodingMemoryPolicy::evaluate(
    std::span<const tensor::Array> mainModelParameters, std::span<const tensor::Array> draftModelParameters) const {
    return evaluate(modelWeightBytes(mainModelParameters), modelWeightBytes(draftModelParameters));
}

std::int64_t SpeculativeDecodingMemoryEvaluation::estimatedBytes() const {
    return checkedSum(checkedSum(mainModelBytes, draftModelBytes), additionalBytes);
}

bool SpeculativeDecodingMemoryEvaluation::isWithinBudget() const {
    // A missing limit means unlimited, and a total equal to the limit still fits. Sizes 6 + 2 + 1
    // give 9, so a limit of 9 passes and a limit of 8 does not.
    return !limitBytes || *limitBytes >= estimatedBytes();
}

bool SpeculativeDecodingMemoryEvaluation::shouldUseSpeculativeDecoding() const {
    // Over budget, only `allow` still answers true. Both `fallbackToDefault` and `fail` give
    // false, so the caller must read `action` to tell them apart.
    return isWithinBudget() || action == SpeculativeDecodingMemoryAction::allow;
}

SpeculativeDecodingMemoryError::SpeculativeDecodingMemoryError(SpeculativeDecodingMemoryEvaluation e)
    : std::runtime_error("Speculative decoding exceeds its memory budget."), evaluation(e) {}

// A negative extra is raised to zero, but the limit is stored as given: zero or a negative number
// remains a real bound, and only an empty optional lifts it.
SpeculativeDecodingMemoryPolicy::SpeculativeDecodingMemoryPolicy(std::optional<std::int64_t> limit,
                                                                 std::int64_t additional,
                                                                 SpeculativeDecodingMemoryAction a)
    : limitBytes(limit), additionalBytes(std::max<std::int64_t>(additional, 0)), action(a) {}

SpeculativeDecodingMemoryPolicy SpeculativeDecodingMemoryPolicy::recommendedWorkingSet() {
    auto bytes = recommendedWorkingSetBytes();
    // A size that is not positive after the signed conversion is dropped, which leaves the policy
    // without a limit.
    if (bytes && *bytes <= 0) bytes.reset();
    return SpeculativeDecodingMemoryPolicy(bytes, 0, SpeculativeDecodingMemoryAction::fallbackToDefault);
}

SpeculativeDecodingMemoryEvaluation SpeculativeDecodingMemoryPolicy::evaluate(std::int64_t mainBytes,
                                                                              std::int64_t draftBytes) const {
    return {std::max<std::int64_t>(mainBytes, 0), std::max<std::int64_t>(draftBytes, 0), additionalBytes,
            limitBytes, action};
}

void SpeculativeDecodingTelemetry::recordRound(std::int64_t drafted, std::int64_t accepted,
                                               std::int64_t targetVerified,
                                               std::optional<std::int64_t> draftModelCalls) {
    roundCount = checkedSum(roundCount, 1);
    draftTokenCount = checkedSum(draftTokenCount, drafted);
    acceptedDraftTokenCount = checkedSum(acceptedDraftTokenCount, accepted);
    targetModelCallCount = checkedSum(targetModelCallCount, 1);
    // Without a separate count, one draft call per drafted token is assumed.
    draftModelCallCount = checkedSum(draftModelCallCount, draftModelCalls.value_or(drafted));
    targetVerifiedTokenCount = checkedSum(targetVerifiedTokenCount, targetVerified);
}

void SpeculativeDecodingTelemetry::recordGeneratedToken() { emittedTokenCount = checkedSum(emittedTokenCount, 1); }

void SpeculativeDecodingTelemetry::discardGeneratedToken() {
    // Stops at zero, so an unmatched discard cannot make the count negative.
    if (emittedTokenCount > 0) --emittedTokenCount;
}

std::int64_t SpeculativeDecodingTelemetry::rejectedDraftTokenCount() const {
    return std::max<std::int64_t>(draftTokenCount - acceptedDraftTokenCount, 0);
}

double SpeculativeDecodingTelemetry::acceptanceRate() const {
    return draftTokenCount == 0 ? 0.0 : static_cast<double>(acceptedDraftTokenCount) / static_cast<double>(draftTokenCount);
}

double SpeculativeDecodingTelemetry::meanAcceptedDraftTokensPerRound() const {
    return roundCount == 0 ? 0.0 : static_cast<double>(acceptedDraftTokenCount) / static_cast<double>(roundCount);
}

double SpeculativeDecodingTelemetry::meanEmittedTokensPerTargetCall() const {
    // Emitted tokens are counted by `recordGeneratedToken`, apart from `recordRound`, so this mean
    // holds only if the caller keeps both up to date.
    return targetModelCallCount == 0 ? 0.0
                                     : static_cast<double>(emittedTokenCount) / static_cast<double>(targetModelCallCount);
}

} // namespace pellucor
