/*
 * Applies the controller's constraints to logits and feeds sampled tokens back to it. At each step
 * process masks the logits by the controller's current constraint, and didSample queues the
 * sampled token, then hands over the oldest ones for as long as the controller asks for them. The
 * delay keeps a token unread, and so its evaluation unforced, until its value is needed.
 * applyingThinkingBudget builds one plan and shares it among the processors made for the
 * generations.
 */
#include "PellucorCommon/Reasoning/ThinkingBudgetProcessor.h"

#include "Tensor/Dtype.h"
#include "Tensor/Ops.h"

namespace pellucor {

ThinkingBudgetProcessor::ThinkingBudgetProcessor(std::shared_ptr<const ThinkingBudgetPlan> plan,
                                                 ThinkingBudgetController::DiagnosticHandler handler)
    : controller_(std::move(plan), std::move(handler)) {}

ThinkingBudgetProcessor::ThinkingBudgetProcessor(const ThinkingBudgetConfiguration& configuration,
                                                 const ReasoningConfig& reasoning,
                                                 std::shared_ptr<const Tokenizer> tokenizer,
                                                 ThinkingBudgetController::DiagnosticHandler handler)
    : ThinkingBudgetProcessor(std::make_shared<ThinkingBudgetPlan>(configuration, reasoning, std::move(tokenizer)),
                              std::move(handler)) {}

void ThinkingBudgetProcessor::prompt(const tensor::Array& promptTokens) {
    auto ids = promptTokens.toVector<std::int64_t>();
    controller_.prompt(std::vector<TokenId>(ids.begin(), ids.end()));
    // Tokens still waiting from an earlier run must not reach the controller after the new prompt.
    deferredTokens_.clear();
}

tensor::Array ThinkingBudgetProcessor::constrain(const tensor::Array& logits, const std::vector<TokenId>& ids,
                                                 bool keepValues) {
    // An empty id list would mask the whole vocabulary, so it counts as no constraint.
    if (ids.empty() || logits.ndim() < 1) return logits;
    const std::int64_t vocabulary = logits.shape(-1);
    std::vector<std::uint8_t> allowed(static_cast<std::size_t>(vocabulary), 0);
    for (auto id : ids) {
        // One id out of range drops the whole constraint, not just that id: with a vocabulary of
        // 4, ids {1, 4} return the logits unmasked.
        if (id < 0 || id >= vocabulary) return logits;
        allowed[static_cast<std::size_t>(id)] = 1;
    }
    // One mask over the last axis, broadcast over the leading axes.
    tensor::Array condition(allowed, tensor::Shape{vocabulary}, tensor::bool_);
    const auto dtype = logits.dtype();
    tensor::Array lowest = tensor::asType(tensor::Array(tensor::finfoMin(dtype)), dtype);
    // For logits {2, 5, 1} and ids {0, 2}, keeping values gives {2, lowest, 1} and forcing gives
    // {0, lowest, 0}.
    tensor::Array kept = keepValues ? logits : tensor::zerosLike(logits);
    return tensor::where(condition, kept, lowest);
}

tensor::Array ThinkingBudgetProcessor::process(const tensor::Array& logits) {
    auto c = controller_.constraint();
    switch (c.kind) {
    case ThinkingBudgetController::Constraint::Kind::none: return logits;
    case ThinkingBudgetController::Constraint::Kind::force: return constrain(logits, c.ids, false);
    case ThinkingBudgetController::Constraint::Kind::keep: return constrain(logits, c.ids, true);
    }
    return logits;
}

void ThinkingBudgetProcessor::didSample(const tensor::Array& token) {
    if (controller_.isFinished()) return;
    deferredTokens_.push_back(token);
    // Consuming a token can change the controller's answer, so it is asked again with the new
    // queue length; one call may read several tokens or none.
    while (controller_.mustConsume(deferredTokens_.size())) {
        tensor::Array oldest = deferredTokens_.front();
        deferredTokens_.pop_front();
        controller_.consume(oldest.item<std::int64_t>()); // waits for evaluation
        if (controller_.isFinished()) {
            deferredTokens_.clear();
            return;
        }
    }
}

GenerationComponents applyingThinkingBudget(const GenerationComponents& components,
                                            const ThinkingBudgetConfiguration& configuration,
                                            const ReasoningConfig& reasoning, std::shared_ptr<const Tokenizer> tokenizer,
                                            ThinkingBudgetController::DiagnosticHandler handler) {
    auto plan = std::make_shared<const ThinkingBudgetPlan>(configuration, reasoning, std::move(tokenizer));
    const std::int64_t required = plan->requiredGenerationTokens();
    return components
        .appendingParameterValidator([required](const GenerateParameters& p) {
            // An unset maxTokens passes, and so does one equal to the required count.
            if (p.maxTokens && *p.maxTokens < required)
                throw ThinkingBudgetError::insufficientGenerationTokenLimit(required, *p.maxTokens);
        })
        .appendingLogitProcessor([plan, handler]() -> std::unique_ptr<LogitProcessor> {
            // Each processor gets its own controller and queue, while the plan is const and
            // shared.
            return std::make_unique<ThinkingBudgetProcessor>(plan, handler);
        });
}

} // namespace pellucor
