#include "PellucorCommon/Generation/LogitProcessor.h"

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
    for (const auto& m : members_) copies.push_back(m->copy());
    return std::make_unique<ChainedLogitProcessor>(std::move(copies));
}

std::optional<std::int64_t> ChainedLogitProcessor::generationReasoningTokenCount() const {
    for (const auto& m : members_) {
        if (auto c = m->generationReasoningTokenCount()) return c;
    }
    return std::nullopt;
}

GenerationComponents GenerationComponents::appendingLogitProcessor(
    std::function<std::unique_ptr<LogitProcessor>()> factory) const {
    GenerationComponents copy = *this;
    auto previous = logitProcessorFactory;
    copy.logitProcessorFactory = [previous, factory]() -> std::unique_ptr<LogitProcessor> {
        if (!previous) return factory();
        std::vector<std::unique_ptr<LogitProcessor>> members;
        members.push_back(previous());
        members.push_back(factory());
        return std::make_unique<ChainedLogitProcessor>(std::move(members));
    };
    return copy;
}

GenerationComponents GenerationComponents::appendingParameterValidator(
    std::function<void(const GenerateParameters&)> validator) const {
    GenerationComponents copy = *this;
    auto previous = parameterValidator;
    copy.parameterValidator = [previous, validator](const GenerateParameters& p) {
        if (previous) previous(p);
        validator(p);
    };
    return copy;
}

} // namespace pellucor
