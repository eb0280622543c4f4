/*
 * Maps the two framed formats to their decoders and prompt-cache rules, and gives neutral answers
 * (null or an empty list) for the others. The call count is prepared here by reducing chat
 * messages to summaries, which are then counted according to the format.
 */
#include "PellucorCommon/Decoding/ToolCallFormatDecoders.h"

#include "PellucorCommon/Decoding/DuvoStreamAdapter.h"
#include "PellucorCommon/Decoding/HarmonyFrameParser.h"
#include "PellucorCommon/Decoding/HarmonyStreamAdapter.h"
#include "PellucorCommon/Tool/ToolCallFormatDecoding.h"

namespace pellucor {

std::unique_ptr<TokenStreamDecoder> makeProtocolTokenStreamDecoder(ToolCallFormat format,
                                                                   std::shared_ptr<const Tokenizer> tokenizer,
                                                                   std::optional<ToolDeclarations> tools,
                                                                   const std::set<std::string>& stopStrings,
                                                                   const ToolCallPolicy& policy) {
    if (!tokenizer) return nullptr;
    switch (format) {
    case ToolCallFormat::zori: return DuvoStreamAdapter::make(std::move(tokenizer), std::move(tools), stopStrings, policy);
    case ToolCallFormat::gptOSS:
        return HarmonyStreamAdapter::make(std::move(tokenizer), std::move(tools), stopStrings, policy);
    // Null is a normal answer: makeTokenStreamDecoder then builds the standard decoder.
    default: return nullptr;
    }
}

std::vector<std::shared_ptr<const PromptCacheReuseRule>> promptCacheReuseRules(
    ToolCallFormat format, const std::shared_ptr<const Tokenizer>& tokenizer) {
    if (!tokenizer) return {};
    if (format == ToolCallFormat::zori) {
        if (auto rule = DuvoToolRestartRule::make(tokenizer)) return {std::make_shared<DuvoToolRestartRule>(std::move(*rule))};
    } else if (format == ToolCallFormat::gptOSS) {
        // The parser is built only to look up the protocol's control tokens. The rule keeps the
        // call token's id and the parser is discarded; if no parser can be made, the list stays
        // empty.
        if (auto parser = HarmonyFrameParser::make(tokenizer))
            return {std::make_shared<HarmonyToolRestartRule>(parser->controls().call)};
    }
    return {};
}

std::int64_t promptCacheStructuredToolCallCount(ToolCallFormat format, const std::vector<Chat::Message>& messages) {
    std::vector<ToolCallMessageSummary> summaries;
    summaries.reserve(messages.size());
    for (const auto& m : messages) {
        ToolCallMessageSummary s;
        // Roles are mapped by name, so the two enums need not share numeric values. A role added
        // to Chat::Role needs a case here, or the summary keeps its default role.
        switch (m.role) {
        case Chat::Role::user: s.role = ToolCallMessageSummary::Role::user; break;
        case Chat::Role::assistant: s.role = ToolCallMessageSummary::Role::assistant; break;
        case Chat::Role::system: s.role = ToolCallMessageSummary::Role::system; break;
        case Chat::Role::tool: s.role = ToolCallMessageSummary::Role::tool; break;
        }
        // An attachment that answers a call (it names the call) is a tool result.
        if (const auto* calls = m.tool ? m.tool->calls() : nullptr) s.callCount = calls->size();
        // Each message gets a summary, even without calls, so order and roles survive. Assistant
        // messages with 2 and 1 calls give callCount 2 and 1.
        summaries.push_back(std::move(s));
    }
    // Calls the overload that takes summaries, so this is not recursion; how the counts add up
    // depends on the format and is decided there.
    return promptCacheStructuredToolCallCount(format, summaries);
}

} // namespace pellucor
