#pragma once

// The repetition, presence and frequency penalties. Each keeps the most recent tokens in a
// fixed-size ring that stays on the device; every update builds new arrays, so a copy of a
// processor is independent of its source.

#include "PellucorCommon/Generation/LogitProcessor.h"

#include "Tensor/Array.h"

#include <cstdint>
#include <optional>

namespace pellucor {

struct TokenRing {
    tensor::Array buffer;
    std::int64_t count = 0;
    std::int64_t writeIndex = 0;
    std::int64_t capacity = 1;
    tensor::Array positions;

    explicit TokenRing(std::int64_t capacity);
    // Keeps the last `capacity` non-negative ids of the prompt.
    void loadPrompt(const tensor::Array& prompt);
    void append(const tensor::Array& token);
    // The valid entries (the first `count`, or all once the ring has wrapped).
    tensor::Array window() const;
};

class RepetitionContext final : public LogitProcessor {
public:
    RepetitionContext(float repetitionPenalty, std::int64_t repetitionContextSize);
    void prompt(const tensor::Array& prompt) override { ring.loadPrompt(prompt); }
    tensor::Array process(const tensor::Array& logits) override;
    void didSample(const tensor::Array& token) override { ring.append(token); }
    std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<RepetitionContext>(*this); }

    TokenRing ring;
    float repetitionPenalty;
};

class PresencePenaltyContext final : public LogitProcessor {
public:
    PresencePenaltyContext(float presencePenalty, std::int64_t presenceContextSize);
    void prompt(const tensor::Array& prompt) override { ring.loadPrompt(prompt); }
    tensor::Array process(const tensor::Array& logits) override;
    void didSample(const tensor::Array& token) override { ring.append(token); }
    std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<PresencePenaltyContext>(*this); }

    TokenRing ring;
    float presencePenalty;
};

class FrequencyPenaltyContext final : public LogitProcessor {
public:
    FrequencyPenaltyContext(float frequencyPenalty, std::int64_t frequencyContextSize);
    void prompt(const tensor::Array& prompt) override { ring.loadPrompt(prompt); }
    tensor::Array process(const tensor::Array& logits) override;
    void didSample(const tensor::Array& token) override { ring.append(token); }
    std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<FrequencyPenaltyContext>(*this); }

    TokenRing ring;
    float frequencyPenalty;
};

// The three penalties in the order repetition, presence, frequency; absent ones are skipped.
class PenaltyProcessor final : public LogitProcessor {
public:
    PenaltyProcessor(std::optional<RepetitionContext> repetition, std::optional<PresencePenaltyContext> presence,
                     std::optional<FrequencyPenaltyContext> frequency)
        : repetitionContext(std::move(repetition)), presenceContext(std::move(presence)),
          frequencyContext(std::move(frequency)) {}
    void prompt(const tensor::Array& prompt) override;
    tensor::Array process(const tensor::Array& logits) override;
    void didSample(const tensor::Array& token) override;
    std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<PenaltyProcessor>(*this); }

    std::optional<RepetitionContext> repetitionContext;
    std::optional<PresencePenaltyContext> presenceContext;
    std::optional<FrequencyPenaltyContext> frequencyContext;
};

} // namespace pellucor
