/*
 * Supplies ready-made descriptions of how model families delimit reasoning, and turns a caller's
 * thinking choice into chat-template variables. The presets are function-local statics: each is
 * built on first use, so one preset can be derived from another without depending on
 * initialization order, and the returned references stay valid until program exit. Variants are
 * made by copying a preset and setting its budget transition.
 */
#include "PellucorCommon/Reasoning/ReasoningConfig.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace pellucor {

// Holding this value is not the same as having no transition: a config with it set compares
// unequal to one whose budgetTransition is nullopt.
const ReasoningBudgetTransition& ReasoningBudgetTransition::immediate() {
    static const ReasoningBudgetTransition value{};
    return value;
}

// With a template flag the caller's choice wins and defaultOn fills in when there is none: key
// "enable_thinking", default false and no choice give {"enable_thinking": false}. The other two
// kinds have no switch, so an explicit false throws, while true or no choice returns JSON null.
nlohmann::json ReasoningPromptStrategy::additionalContext(std::optional<bool> thinkingEnabled) const {
    switch (kind) {
    case Kind::templateFlag: {
        nlohmann::json out = nlohmann::json::object();
        out[key] = thinkingEnabled.value_or(defaultOn);
        return out;
    }
    case Kind::alwaysOn:
    case Kind::none:
        if (thinkingEnabled && !*thinkingEnabled) throw ReasoningError(ReasoningError::Kind::cannotDisableReasoning);
        return nullptr;
    }
    return nullptr;
}

const ReasoningChannel& ReasoningChannel::gemma4() {
    static const ReasoningChannel value{"\n", {"content"}, 32};
    return value;
}

ReasoningConfig::ReasoningConfig(std::string start, std::string end, ReasoningPromptStrategy strategy, bool special,
                                 std::vector<std::string> implicitEnds,
                                 std::optional<ReasoningBudgetTransition> transition,
                                 std::optional<ReasoningChannel> ch)
    : startDelimiter(std::move(start)), endDelimiter(std::move(end)), promptStrategy(std::move(strategy)),
      implicitEndDelimiters(std::move(implicitEnds)), budgetTransition(std::move(transition)),
      isSpecialToken(special), channel(std::move(ch)) {}

// Works on a copy, so the shared preset it is called on keeps its own transition.
ReasoningConfig ReasoningConfig::declaringBudgetTransition(const ReasoningBudgetTransition& transition) const {
    ReasoningConfig copy = *this;
    copy.budgetTransition = transition;
    return copy;
}

const ReasoningConfig& ReasoningConfig::thinkTagsWithEnableThinking() {
    static const ReasoningConfig value("<think>", "</think>",
                                       ReasoningPromptStrategy::templateFlag("enable_thinking", true), true);
    return value;
}

// Uses the same tags as thinkTagsWithEnableThinking, but offers no switch and does not mark the
// tags as special tokens.
const ReasoningConfig& ReasoningConfig::alwaysOnThinking() {
    static const ReasoningConfig value("<think>", "</think>", ReasoningPromptStrategy::alwaysOn(), false);
    return value;
}

// Thinking is off here unless the caller asks for it, unlike the think-tag presets with the same
// template key. A tool call also ends the reasoning block.
const ReasoningConfig& ReasoningConfig::gemma4() {
    static const ReasoningConfig value("<|channel>", "<channel|>",
                                       ReasoningPromptStrategy::templateFlag("enable_thinking", false), true,
                                       {"<|tool_call>"}, std::nullopt, ReasoningChannel::gemma4());
    return value;
}

namespace QwenReasoningProtocol {
// Differs from thinkTagsWithEnableThinking in one field: an opening tool call counts as an
// implicit end. No budget transition is set, which leaves that to the presets derived from it.
const ReasoningConfig& tagged() {
    static const ReasoningConfig value("<think>", "</think>",
                                       ReasoningPromptStrategy::templateFlag("enable_thinking", true), true,
                                       {"<tool_call>"});
    return value;
}
const ReasoningConfig& qwen3() {
    static const ReasoningConfig value = tagged().declaringBudgetTransition(
        {"\n\n Considering the limited time by the user, I have to give the solution based on the thinking "
         "directly now.\n",
         "\n\n"});
    return value;
}
const ReasoningConfig& qwen35() {
    static const ReasoningConfig value = tagged().declaringBudgetTransition({"", ""});
    return value;
}
} // namespace QwenReasoningProtocol

namespace DuvoReasoningProtocol {
// With strategy none, additionalContext has nothing to add to the template and rejects an explicit
// request to turn thinking off.
const ReasoningConfig& frames() {
    static const ReasoningConfig value("to=self<|message|>", "<|eom|>", ReasoningPromptStrategy::none(), true);
    return value;
}
const ReasoningConfig& vovodad() {
    static const ReasoningConfig value = frames().declaringBudgetTransition({"", ""});
    return value;
}
} // namespace DuvoReasoningProtocol

namespace ReasoningHeuristics {
// A plain substring test, so any longer name containing a marker matches too: "Qwen3-8B" is
// lowered to "qwen3-8b" and returns true.
bool isLikelyReasoningModel(const std::string& id) {
    std::string lower = id;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("qwen3") != std::string::npos || lower.find("deepseek-r1") != std::string::npos ||
           lower.find("r1-distill") != std::string::npos;
}
} // namespace ReasoningHeuristics

} // namespace pellucor
