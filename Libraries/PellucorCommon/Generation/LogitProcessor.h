#pragma once

// Per-generation logit transformers and samplers, and the components through which callers add
// processors and parameter checks to a generation.

#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Tokenizer.h"

#include "Tensor/Array.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace pellucor {

class LogitProcessor {
public:
    virtual ~LogitProcessor() = default;
    // Once, with the prompt's token ids, before the first step.
    virtual void prompt(const tensor::Array& promptTokens) = 0;
    // Each step, before sampling.
    virtual tensor::Array process(const tensor::Array& logits) = 0;
    // Each sampled token (possibly not yet evaluated).
    virtual void didSample(const tensor::Array& token) = 0;
    // Each token id handed on to the caller.
    virtual void didEmit(TokenId) {}
    virtual void finalizeGeneration() {}
    virtual std::unique_ptr<LogitProcessor> copy() const = 0;
    // The reasoning tokens counted by a processor that counts them.
    virtual std::optional<std::int64_t> generationReasoningTokenCount() const { return std::nullopt; }
};

class LogitSampler {
public:
    virtual ~LogitSampler() = default;
    // Logits [batch, vocabulary] to the chosen token ids, one per row.
    virtual tensor::Array sample(const tensor::Array& logits) = 0;
};

// Calls every member in order; each process() receives the previous member's output.
class ChainedLogitProcessor final : public LogitProcessor {
public:
    explicit ChainedLogitProcessor(std::vector<std::unique_ptr<LogitProcessor>> members) : members_(std::move(members)) {}
    void prompt(const tensor::Array& t) override;
    tensor::Array process(const tensor::Array& logits) override;
    void didSample(const tensor::Array& token) override;
    void didEmit(TokenId token) override;
    void finalizeGeneration() override;
    std::unique_ptr<LogitProcessor> copy() const override;
    std::optional<std::int64_t> generationReasoningTokenCount() const override;

private:
    std::vector<std::unique_ptr<LogitProcessor>> members_;
};

struct GenerationComponents {
    std::function<std::unique_ptr<LogitProcessor>()> logitProcessorFactory;
    std::function<void(const GenerateParameters&)> parameterValidator;

    GenerationComponents appendingLogitProcessor(std::function<std::unique_ptr<LogitProcessor>()> factory) const;
    GenerationComponents appendingParameterValidator(std::function<void(const GenerateParameters&)> validator) const;
    void validate(const GenerateParameters& parameters) const {
        if (parameterValidator) parameterValidator(parameters);
    }
};

} // namespace pellucor
