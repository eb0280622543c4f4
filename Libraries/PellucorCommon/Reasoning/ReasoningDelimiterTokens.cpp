/*
 * Turns the configured delimiter strings into token ids, and maps a generated id back to the
 * boundary it marks. make() yields nothing unless start and end each resolve to one token and the
 * two differ; implicit ends that do not resolve are left out.
 */
#include "PellucorCommon/Reasoning/ReasoningDelimiterTokens.h"

namespace pellucor {

namespace {
std::optional<TokenId> resolve(const std::string& text, const Tokenizer& tokenizer) {
    auto id = tokenizer.singleTokenID(text);
    if (!id) return std::nullopt;
    TokenId one[1] = {*id};
    // The round trip through decode rejects an id that does not give back exactly the delimiter's
    // text, down to its whitespace.
    if (tokenizer.decode(one, false) != text) return std::nullopt;
    return id;
}
} // namespace

std::optional<ReasoningDelimiterTokens> ReasoningDelimiterTokens::make(const ReasoningConfig& config,
                                                                       const Tokenizer& tokenizer) {
    auto start = resolve(config.startDelimiter, tokenizer);
    if (!start) return std::nullopt;
    auto end = resolve(config.endDelimiter, tokenizer);
    if (!end || *start == *end) return std::nullopt;
    ReasoningDelimiterTokens out;
    out.start = *start;
    out.end = *end;
    out.startDelimiter = config.startDelimiter;
    out.endDelimiter = config.endDelimiter;
    for (const auto& text : config.implicitEndDelimiters) {
        auto id = resolve(text, tokenizer);
        // An implicit end that shares the start or end id is skipped, since boundary() tests those
        // two first.
        if (!id || *id == *start || *id == *end) continue;
        out.implicitEnds[*id] = text;
    }
    return out;
}

std::optional<ReasoningBoundary> ReasoningDelimiterTokens::boundary(TokenId id) const {
    if (id == start) return ReasoningBoundary::start();
    if (id == end) return ReasoningBoundary::end();
    if (auto it = implicitEnds.find(id); it != implicitEnds.end()) return ReasoningBoundary::implicitEnd(it->second);
    return std::nullopt;
}

} // namespace pellucor
