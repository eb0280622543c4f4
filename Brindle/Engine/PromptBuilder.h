#pragma once

// Cuts a conversation down to a model's context budget and builds the system prompt.

#include "Engine/ChatEngine.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

class PromptBuilder {
public:
    // The context is capped at this many tokens before the budget factor applies.
    static constexpr std::int64_t maxContextTokens = 131072;

    // The fixed base of every system prompt.
    static const std::string& baseSystemPrompt();

    // The history token budget for a context size: 70% of the context, capped first.
    static std::int64_t budget(std::int64_t ctxTokens);
    // Estimated tokens of a text: its characters (grapheme clusters) divided by four, rounded up.
    static std::int64_t estimatedTokens(std::string_view text);

    // Drops the oldest messages (two at a time, one when two are left) while the history is over
    // budget, never the newest; then drops leading assistant messages so the history starts with
    // a user message (unless only one message is left). Order is kept. With `count`, a message
    // counts as the larger of its estimate and its tokens: text of digits and signs, or of Chinese
    // or Japanese, takes a token for every character or two, and would otherwise give the model
    // more than its context.
    static std::vector<EngineMessage> trimmed(std::vector<EngineMessage> history, std::int64_t ctxTokens,
                                              const TokenCounter& count = {});

    // The characters of a text that the budget of a context takes in (four a token).
    static std::int64_t characterBudget(std::int64_t ctxTokens) { return budget(ctxTokens) * 4; }
    // A newest message that alone is over the budget, where dropping older ones cannot help: its
    // beginning is kept (the question typed before a pasted or attached text), its end left out,
    // at a character boundary. Returns how many characters were left out (0: it fitted).
    // With `count`, a beginning that is still over the budget in tokens is shortened until it is
    // not.
    static std::int64_t fitNewest(EngineMessage& message, std::int64_t ctxTokens, const TokenCounter& count = {});

    // The preset text, trimmed, two line feeds and the fixed base; the base alone when the
    // preset text is absent or blank.
    static std::string systemPrompt(const std::optional<std::string>& presetText);
};

} // namespace brindle
