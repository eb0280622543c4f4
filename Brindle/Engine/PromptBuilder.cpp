/*
 * Fits a conversation into a share of the model's context and assembles the system prompt text.
 * budget() sets the limit in tokens, and both trimmed() and fitNewest() measure against it: the
 * first removes whole old messages, the second cuts the end off a single message. Sizes come from
 * a character estimate, which a token counter can refine. No state is kept between calls.
 */
#include "Engine/PromptBuilder.h"

#include "PellucorCommon/Utilities/UnicodeText.h"

#include <algorithm>

namespace brindle {

const std::string& PromptBuilder::baseSystemPrompt() {
    static const std::string base =
        "You are a helpful assistant running fully on the user's own computer. Nothing the user "
        "writes ever leaves this device.\nGive only the final answer; keep internal reasoning private. Write the "
        "answer as chat text. You may use bold, lists, and short headings in the reply. Do not wrap the "
        "whole answer in a markdown, json, xml, or other fence. Use a fenced code block with a language tag "
        "only for actual code. Use $...$ for inline math and $$...$$ for display math whenever you write "
        "mathematics.";
    return base;
}

std::int64_t PromptBuilder::budget(std::int64_t ctxTokens) {
    // The cap comes before the factor and the cast drops the fraction: 8192 tokens give 5734, and
    // contexts from 131072 up give 91750.
    return static_cast<std::int64_t>(static_cast<double>(std::min(ctxTokens, maxContextTokens)) * 0.7);
}

std::int64_t PromptBuilder::estimatedTokens(std::string_view text) {
    // Adding 3 before the integer division rounds up: 5 characters give 2 tokens, 4 give 1, empty
    // text gives 0.
    return (static_cast<std::int64_t>(pellucor::unicode::characterCount(text)) + 3) / 4;
}

std::vector<EngineMessage> PromptBuilder::trimmed(std::vector<EngineMessage> history, std::int64_t ctxTokens,
                                                  const TokenCounter& count) {
    const std::int64_t limit = budget(ctxTokens);
    std::vector<std::int64_t> estimates(history.size());
    std::int64_t total = 0;
    // Newest first: once the newer messages alone are over the budget, every older one is dropped
    // whatever it counts, so only the estimate is taken of it (a long chat is not counted whole).
    for (std::size_t i = history.size(); i-- > 0;) {
        std::int64_t estimate = estimatedTokens(history[i].text);
        if (count && total <= limit) estimate = std::max(estimate, count(history[i].text));
        estimates[i] = estimate;
        total += estimate;
    }
    std::size_t first = 0; // index of the oldest kept message
    while (total > limit && history.size() - first >= 2) {
        // Five messages shrink to three and then one; four shrink to two and then one. The last
        // message stays even when it alone is over the limit.
        std::size_t drop = history.size() - first > 2 ? 2 : 1;
        for (std::size_t i = 0; i < drop; ++i) total -= estimates[first + i];
        first += drop;
    }
    while (history.size() - first >= 2 && history[first].role == EngineMessage::Role::assistant) ++first;
    history.erase(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(first));
    return history;
}

std::int64_t PromptBuilder::fitNewest(EngineMessage& message, std::int64_t ctxTokens, const TokenCounter& count) {
    std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(characterBudget(ctxTokens), 1));
    const auto boundaries = pellucor::unicode::characterBoundaries(message.text);
    // The list holds one entry more than there are characters; entry n is the byte offset where
    // the first n characters end.
    const std::size_t characters = boundaries.empty() ? 0 : boundaries.size() - 1;
    keep = std::min(keep, characters);
    const std::int64_t limit = budget(ctxTokens);
    auto prefix = [&](std::size_t n) { return std::string_view(message.text).substr(0, boundaries.empty() ? 0 : boundaries[n]); };
    if (count && keep > 1 && count(prefix(keep)) > limit) {
        // The longest beginning within the budget in tokens (a token never spans fewer than one
        // character, so the search starts at the budget's characters).
        std::size_t low = std::min<std::size_t>(std::max<std::int64_t>(limit, 1), keep), high = keep;
        if (count(prefix(low)) > limit) low = 1;
        // `high` stays over the limit and `low` within it, except that a `low` of 1 is taken
        // uncounted. With a limit of 5734 and 22936 characters, the first middle is 14335 if the
        // first 5734 characters fit.
        while (low + 1 < high) {
            const std::size_t middle = low + (high - low) / 2;
            (count(prefix(middle)) <= limit ? low : high) = middle;
        }
        keep = low;
    }
    if (characters <= keep) return 0;
    message.text.resize(boundaries[keep]);
    return static_cast<std::int64_t>(characters - keep);
}

std::string PromptBuilder::systemPrompt(const std::optional<std::string>& presetText) {
    std::string_view trimmedText = presetText ? pellucor::unicode::trimWhitespace(*presetText) : std::string_view{};
    if (trimmedText.empty()) return baseSystemPrompt();
    std::string out(trimmedText);
    out += "\n\n";
    out += baseSystemPrompt();
    return out;
}

} // namespace brindle
