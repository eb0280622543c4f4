#pragma once

#include "PellucorCommon/Generation/LogitProcessor.h"
#include "PellucorCommon/Reasoning/ThinkingBudget.h"

#include <deque>
#include <memory>

namespace pellucor {

// Restricts logits to the tokens a ThinkingBudgetController requires, reads sampled tokens back
// one step late while the budget is far away, and counts delivered reasoning tokens.
class ThinkingBudgetProcessor final : public LogitProcessor {
public:
    ThinkingBudgetProcessor(std::shared_ptr<const ThinkingBudgetPlan> plan,
                            ThinkingBudgetController::DiagnosticHandler handler = {});
    // Builds the plan first; throws ThinkingBudgetError.
    ThinkingBudgetProcessor(const ThinkingBudgetConfiguration& configuration, const ReasoningConfig& reasoning,
                            std::shared_ptr<const Tokenizer> tokenizer,
                            ThinkingBudgetController::DiagnosticHandler handler = {});

    void prompt(const tensor::Array& promptTokens) override;
    tensor::Array process(const tensor::Array& logits) override;
    void didSample(const tensor::Array& token) override;
    void didEmit(TokenId token) override { controller_.didEmit(token); }
    void finalizeGeneration() override { controller_.finalizeGeneration(); }
    std::unique_ptr<LogitProcessor> copy() const override { return std::make_unique<ThinkingBudgetProcessor>(*this); }
    std::optional<std::int64_t> generationReasoningTokenCount() const override {
        return controller_.emittedReasoningTokenCount();
    }

    bool didStandDown() const { return controller_.didStandDown(); }
    const ThinkingBudgetController& controller() const { return controller_; }

    // Logits restricted to the ids: the rest get the lowest finite value; kept ids keep their own
    // logit (or 0 when forcing). Logits whose last axis cannot hold an id pass unchanged.
    static tensor::Array constrain(const tensor::Array& logits, const std::vector<TokenId>& ids, bool keepValues);

private:
    ThinkingBudgetController controller_;
    std::deque<tensor::Array> deferredTokens_;
};

// Adds a thinking budget to generation components: a check that maxTokens leaves room for it,
// and a fresh processor per generation, after the processors already there.
GenerationComponents applyingThinkingBudget(const GenerationComponents& components,
                                            const ThinkingBudgetConfiguration& configuration,
                                            const ReasoningConfig& reasoning, std::shared_ptr<const Tokenizer> tokenizer,
                                            ThinkingBudgetController::DiagnosticHandler handler = {});

} // namespace pellucor
