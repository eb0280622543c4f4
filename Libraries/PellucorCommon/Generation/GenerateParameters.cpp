/*
 * Picks the sampler and the logit processor that a set of generation parameters calls for. Both
 * choices test the fields alone and keep nothing between calls, so a changed field takes effect
 * only in objects made afterwards.
 */
#include "PellucorCommon/Generation/GenerateParameters.h"

#include "PellucorCommon/Generation/PenaltyProcessor.h"
#include "PellucorCommon/Generation/Samplers.h"

namespace pellucor {

std::shared_ptr<LogitSampler> GenerateParameters::sampler() const {
    if (temperature == 0.0f) return std::make_shared<ArgMaxSampler>();
    // A topP of 1 or more, or of 0 or less, counts as no filter: with topP 1, topK 0 and minP 0
    // the categorical sampler is chosen.
    const bool usesTopP = topP > 0.0f && topP < 1.0f;
    if (usesTopP || topK > 0 || minP > 0.0f)
        return std::make_shared<TopPSampler>(temperature, topP, topK, minP, seed);
    return std::make_shared<CategoricalSampler>(temperature, seed);
}

std::unique_ptr<LogitProcessor> GenerateParameters::processor() const {
    std::optional<RepetitionContext> repetition;
    std::optional<PresencePenaltyContext> presence;
    std::optional<FrequencyPenaltyContext> frequency;
    // Each penalty also needs a positive context size: a penalty of 1.1 with size 0 stays unset.
    if (repetitionPenalty && *repetitionPenalty != 0.0f && repetitionContextSize > 0)
        repetition.emplace(*repetitionPenalty, repetitionContextSize);
    if (presencePenalty && *presencePenalty != 0.0f && presenceContextSize > 0)
        presence.emplace(*presencePenalty, presenceContextSize);
    if (frequencyPenalty && *frequencyPenalty != 0.0f && frequencyContextSize > 0)
        frequency.emplace(*frequencyPenalty, frequencyContextSize);
    if (!repetition && !presence && !frequency) return nullptr;
    return std::make_unique<PenaltyProcessor>(std::move(repetition), std::move(presence), std::move(frequency));
}

} // namespace pellucor
