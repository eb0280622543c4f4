#pragma once

// Thinking budget: caps the reasoning tokens of one generation. When the budget is spent inside
// a reasoning block it lets the current character finish, then forces a fixed token sequence
// (lead-in, end delimiter, trailing text) and leaves the generation alone. When anything goes
// against the plan it stands down with a diagnostic instead of failing the generation.
//
// This header holds the array-free part: configuration, plan, boundary tracking and the
// controller state machine. ThinkingBudgetProcessor applies the controller to logits.

#include "PellucorCommon/NaiveStreamingDetokenizer.h"
#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorCommon/Tokenizer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

class ThinkingBudgetError : public std::runtime_error {
public:
    enum class Kind {
        invalidMaximumTokenCount,
        invalidMinimumAnswerTokenCount,
        unencodableBoundary,
        unencodableTransition,
        invalidTokenID,
        insufficientGenerationTokenLimit,
        unsupportedReasoningProtocol,
        generationTokenRequirementOverflow,
    };
    ThinkingBudgetError(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    static ThinkingBudgetError invalidMaximumTokenCount(std::int64_t value);
    static ThinkingBudgetError invalidMinimumAnswerTokenCount(std::int64_t value);
    static ThinkingBudgetError unencodableBoundary(const std::string& text);
    static ThinkingBudgetError unencodableTransition(const std::string& text);
    static ThinkingBudgetError invalidTokenID(std::int64_t value);
    static ThinkingBudgetError insufficientGenerationTokenLimit(std::int64_t required, std::int64_t actual);
    static ThinkingBudgetError unsupportedReasoningProtocol();
    static ThinkingBudgetError generationTokenRequirementOverflow();

private:
    Kind kind_;
};

struct ThinkingBudgetConfiguration {
    std::int64_t maximumTokenCount = 0;
    std::int64_t minimumAnswerTokenCount = 0;
    std::optional<ReasoningBudgetTransition> transitionOverride;

    // Throws ThinkingBudgetError for negative counts.
    ThinkingBudgetConfiguration(std::int64_t maximumTokenCount, std::int64_t minimumAnswerTokenCount = 0,
                                std::optional<ReasoningBudgetTransition> transitionOverride = std::nullopt);
    bool operator==(const ThinkingBudgetConfiguration&) const = default;
};

struct ThinkingBudgetPlan {
    ThinkingBudgetConfiguration configuration;
    std::shared_ptr<const Tokenizer> tokenizer;
    std::vector<TokenId> startTokenIDs;
    std::vector<std::vector<TokenId>> endTokenSequences;
    std::vector<TokenId> forcedTransitionTokenIDs;
    std::int64_t exactTrackingWindow = 0;

    ThinkingBudgetPlan(const ThinkingBudgetConfiguration& configuration, const ReasoningConfig& reasoning,
                       std::shared_ptr<const Tokenizer> tokenizer);

    // maxTokens needed for the budget, Unicode and protocol headroom and the answer reserve.
    std::int64_t requiredGenerationTokens() const;
};

struct ThinkingBudgetDiagnostic {
    enum class Kind { enforcementDisabled, unicodeBoundaryCompletionFailed };
    Kind kind = Kind::enforcementDisabled;
    std::vector<TokenId> expectedTokenIDs; // enforcementDisabled
    TokenId sampledTokenID = 0;           // enforcementDisabled
    std::int64_t sampledTokenCount = 0;   // unicodeBoundaryCompletionFailed
    bool operator==(const ThinkingBudgetDiagnostic&) const = default;
};

// Follows, token by token, whether generation is inside a reasoning block.
class ReasoningBoundaryTracker {
public:
    struct Observation {
        bool enteredReasoning = false;
        bool leftReasoning = false;
        std::int64_t confirmedReasoningTokens = 0;
    };
    ReasoningBoundaryTracker(std::vector<TokenId> start, std::vector<std::vector<TokenId>> ends);

    Observation observe(TokenId token);
    void reset(const std::vector<TokenId>& tokens);
    // The tokens that may continue an end delimiter in progress, when that delimiter needs at
    // least as many tokens as remain in the budget.
    std::optional<std::vector<TokenId>> requiredEndContinuation(std::int64_t remainingReasoningTokens) const;

    bool isInsideReasoning() const { return inside_; }
    const std::vector<TokenId>& pending() const { return pending_; }
    void clearPending() { pending_.clear(); }

private:
    static std::vector<TokenId> longestSuffixThatIsProperPrefix(const std::vector<TokenId>& seq,
                                                                const std::vector<std::vector<TokenId>>& targets);
    std::vector<TokenId> start_;
    std::vector<std::vector<TokenId>> ends_;
    std::vector<TokenId> pending_;
    bool inside_ = false;
};

// The array-free state machine of the thinking budget.
class ThinkingBudgetController {
public:
    using DiagnosticHandler = std::function<void(const ThinkingBudgetDiagnostic&)>;

    // What the next step's logits must be restricted to.
    struct Constraint {
        enum class Kind { none, force, keep };
        Kind kind = Kind::none;
        std::vector<TokenId> ids;
    };

    ThinkingBudgetController(std::shared_ptr<const ThinkingBudgetPlan> plan, DiagnosticHandler handler = {});

    void prompt(const std::vector<TokenId>& promptTokens);
    Constraint constraint() const;
    // Whether a sampled token must be read now (rather than kept back one step), given how many
    // sampled tokens are waiting.
    bool mustConsume(std::size_t deferredCount) const;
    void consume(TokenId token);
    void didEmit(TokenId token);
    void finalizeGeneration();

    bool isFinished() const { return state_ == State::finished; }
    bool didStandDown() const { return didStandDown_; }
    std::int64_t reasoningTokenCount() const { return reasoningTokenCount_; }
    std::int64_t emittedReasoningTokenCount() const { return emittedReasoningTokenCount_; }
    const ThinkingBudgetPlan& plan() const { return *plan_; }

private:
    enum class State { completingUnicode, forcing, observing, finished };
    bool trackTextBoundary(TokenId token);
    void standDown(ThinkingBudgetDiagnostic diagnostic);

    std::shared_ptr<const ThinkingBudgetPlan> plan_;
    ReasoningBoundaryTracker boundaries_;
    ReasoningBoundaryTracker emittedBoundaries_;
    NaiveStreamingDetokenizer detokenizer_;
    std::int64_t reasoningTokenCount_ = 0;
    std::int64_t emittedReasoningTokenCount_ = 0;
    bool finalizedEmittedTokens_ = false;
    State state_ = State::observing;
    std::int64_t stateValue_ = 0; // completingUnicode: extra tokens; forcing: index
    DiagnosticHandler diagnosticHandler_;
    bool didStandDown_ = false;
};

} // namespace pellucor
