/*
 * Combines several logit processors into one and assembles the chain used for a generation. The
 * components hold factories rather than processors, so a new set is built on each request and
 * per-generation state is not carried over through them. The chain runs in a fixed order: the
 * processor from the parameters, then those from the caller's factories, then token suppression. A
 * missing link is left out, and the result is null when there is none at all.
 */
#include "PellucorCommon/Generation/LogitProcessor.h"

#include "PellucorCommon/Generation/SuppressTokensProcessor.h"

namespace pellucor {

void ChainedLogitProcessor::prompt(const tensor::Array& t) {
    for (auto& m : members_) m->prompt(t);
}

tensor::Array ChainedLogitProcessor::process(const tensor::Array& logits) {
    tensor::Array out = logits;
    for (auto& m : members_) out = m->process(out);
    return out;
}

void ChainedLogitProcessor::didSample(const tensor::Array& token) {
    for (auto& m : members_) m->didSample(token);
}

void ChainedLogitProcessor::didEmit(TokenId token) {
    for (auto& m : members_) m->didEmit(token);
}

void ChainedLogitProcessor::finalizeGeneration() {
    for (auto& m : members_) m->finalizeGeneration();
}

std::unique_ptr<LogitProcessor> ChainedLogitProcessor::copy() const {
    std::vector<std::unique_ptr<LogitProcessor>> copies;
    // Each member is copied through its own copy(), since the unique pointers cannot be shared
    // between two chains.
    for (const auto& m : members_) copies.push_back(m->copy());
    return std::make_unique<ChainedLogitProcessor>(std::move(copies));
}

std::optional<std::int64_t> ChainedLogitProcessor::generationReasoningTokenCount() const {
    for (const auto& m : members_) {
        // This tests for presence, not value: a member that has counted 0 tokens still ends the
        // search, and later members are not asked.
        if (auto c = m->generationReasoningTokenCount()) return c;
    }
    return std::nullopt;
}

namespace {

// Wraps only when both sides exist, so a lone processor is returned unwrapped and two nulls give
// null.
std::unique_ptr<LogitProcessor> chained(std::unique_ptr<LogitProcessor> first, std::unique_ptr<LogitProcessor> second) {
    if (!first) return second;
    if (!second) return first;
    std::vector<std::unique_ptr<LogitProcessor>> members;
    members.push_back(std::move(first));
    members.push_back(std::move(second));
    return std::make_unique<ChainedLogitProcessor>(std::move(members));
}

} // namespace

GenerationComponents GenerationComponents::appendingLogitProcessor(
    std::function<std::unique_ptr<LogitProcessor>()> factory) const {
    GenerationComponents copy = *this;
    auto previous = logitProcessorFactory;
    // A factory that makes nothing this time adds nothing to the chain.
    copy.logitProcessorFactory = [previous, factory]() -> std::unique_ptr<LogitProcessor> {
        // The chain order is fixed, but C++ does not fix which of the two arguments is evaluated
        // first, so a factory must not rely on the other having run.
        return chained(previous ? previous() : nullptr, factory());
    };
    return copy;
}

GenerationComponents GenerationComponents::appendingParameterValidator(
    std::function<void(const GenerateParameters&)> validator) const {
    GenerationComponents copy = *this;
    auto previous = parameterValidator;
    copy.parameterValidator = [previous, validator](const GenerateParameters& p) {
        // Earlier validators run first; if one throws, the later ones are not reached.
        if (previous) previous(p);
        validator(p);
    };
    return copy;
}

std::unique_ptr<LogitProcessor> GenerationComponents::logitProcessor(const GenerateParameters& parameters) const {
    auto base = parameters.processor();
    std::unique_ptr<LogitProcessor> caller = logitProcessorFactory ? logitProcessorFactory() : nullptr;
    return chained(std::move(base), std::move(caller));
}

std::unique_ptr<LogitProcessor> GenerationComponents::logitProcessor(const GenerateParameters& parameters,
                                                                     const std::shared_ptr<LanguageModel>& model) const {
    auto chain = logitProcessor(parameters);
    std::unique_ptr<LogitProcessor> suppressor;
    if (model) {
        if (auto made = SuppressTokensProcessor::make(suppressedTokenIds(model)))
            suppressor = std::make_unique<SuppressTokensProcessor>(std::move(*made));
    }
    // Suppression goes last so that it sees the logits after every other processor, and none of
    // them can alter its output.
    return chained(std::move(chain), std::move(suppressor));
}

} // namespace pellucor
