#pragma once

// How one model family writes its reasoning: the delimiters, the chat-template switch, the texts
// that also end a reasoning block, the safe budget transition and, for labelled channels, how to
// read the label.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

class ReasoningError : public std::runtime_error {
public:
    enum class Kind { cannotDisableReasoning };
    explicit ReasoningError(Kind kind)
        : std::runtime_error("Thinking cannot be switched off for this model."), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// The texts forced before and after the end delimiter when a thinking budget runs out.
struct ReasoningBudgetTransition {
    std::string beforeEndDelimiter;
    std::string afterEndDelimiter;

    static const ReasoningBudgetTransition& immediate();
    bool operator==(const ReasoningBudgetTransition&) const = default;
};

struct ReasoningPromptStrategy {
    enum class Kind { templateFlag, alwaysOn, none };
    Kind kind = Kind::none;
    std::string key;       // templateFlag only
    bool defaultOn = false; // templateFlag only

    static ReasoningPromptStrategy templateFlag(std::string key, bool defaultOn) {
        return {Kind::templateFlag, std::move(key), defaultOn};
    }
    static ReasoningPromptStrategy alwaysOn() { return {Kind::alwaysOn, {}, false}; }
    static ReasoningPromptStrategy none() { return {Kind::none, {}, false}; }

    // The extra chat-template variables for the caller's choice (a JSON object), or a null JSON
    // value when there are none. Throws ReasoningError when thinking cannot be switched off.
    nlohmann::json additionalContext(std::optional<bool> thinkingEnabled) const;

    bool operator==(const ReasoningPromptStrategy& o) const {
        if (kind != o.kind) return false;
        return kind != Kind::templateFlag || (key == o.key && defaultOn == o.defaultOn);
    }
};

struct ReasoningChannel {
    std::string labelTerminator;
    std::set<std::string> responseLabels;
    std::int64_t maxLabelLength = 0;

    static const ReasoningChannel& gemma4();
    bool operator==(const ReasoningChannel&) const = default;
};

struct ReasoningConfig {
    std::string startDelimiter;
    std::string endDelimiter;
    ReasoningPromptStrategy promptStrategy;
    std::vector<std::string> implicitEndDelimiters;
    std::optional<ReasoningBudgetTransition> budgetTransition;
    bool isSpecialToken = false;
    std::optional<ReasoningChannel> channel;

    ReasoningConfig() = default;
    ReasoningConfig(std::string startDelimiter, std::string endDelimiter, ReasoningPromptStrategy promptStrategy,
                    bool isSpecialToken, std::vector<std::string> implicitEndDelimiters = {},
                    std::optional<ReasoningBudgetTransition> budgetTransition = std::nullopt,
                    std::optional<ReasoningChannel> channel = std::nullopt);

    ReasoningConfig declaringBudgetTransition(const ReasoningBudgetTransition& transition) const;
    bool operator==(const ReasoningConfig&) const = default;

    // Presets.
    static const ReasoningConfig& thinkTagsWithEnableThinking();
    static const ReasoningConfig& alwaysOnThinking();
    static const ReasoningConfig& gemma4();
};

namespace QwenReasoningProtocol {
const ReasoningConfig& tagged();
const ReasoningConfig& qwen3();
const ReasoningConfig& qwen35();
} // namespace QwenReasoningProtocol

namespace DuvoReasoningProtocol {
const ReasoningConfig& frames();
const ReasoningConfig& vovodad();
} // namespace DuvoReasoningProtocol

namespace ReasoningHeuristics {
// True when the lower-cased identifier contains "qwen3", "deepseek-r1" or "r1-distill".
bool isLikelyReasoningModel(const std::string& modelIdentifier);
} // namespace ReasoningHeuristics

} // namespace pellucor
