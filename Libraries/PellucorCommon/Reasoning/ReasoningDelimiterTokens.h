#pragma once

#include "PellucorCommon/Reasoning/ReasoningConfig.h"
#include "PellucorCommon/Tokenizer.h"

#include <map>
#include <optional>
#include <string>

namespace pellucor {

// A boundary recognised by token id: the start or end delimiter, or an implicit end with its text.
struct ReasoningBoundary {
    enum class Kind { implicitEnd, start, end };
    Kind kind = Kind::start;
    std::string text; // implicitEnd only

    static ReasoningBoundary start() { return {Kind::start, {}}; }
    static ReasoningBoundary end() { return {Kind::end, {}}; }
    static ReasoningBoundary implicitEnd(std::string t) { return {Kind::implicitEnd, std::move(t)}; }
    bool operator==(const ReasoningBoundary&) const = default;
};

// The token ids of a configuration's delimiters, when each delimiter is one token.
struct ReasoningDelimiterTokens {
    TokenId start = 0;
    TokenId end = 0;
    std::string startDelimiter;
    std::string endDelimiter;
    std::map<TokenId, std::string> implicitEnds;

    static std::optional<ReasoningDelimiterTokens> make(const ReasoningConfig& config, const Tokenizer& tokenizer);
    std::optional<ReasoningBoundary> boundary(TokenId id) const;
};

} // namespace pellucor
