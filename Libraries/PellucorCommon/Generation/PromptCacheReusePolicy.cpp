/*
 * Matches a turn's prompt tokens and flags against the tokens a cache holds, and describes the
 * result as a decision; the cache itself is not touched here. The standard rules try to append to
 * a cache that is a strict prefix of the prompt, then the same with new media, then to cut back to
 * the common prefix. The two tool-restart rules work without a prefix match: each locates the last
 * tool call's terminator in the prompt and passes its index to restartDecision, which joins the
 * cached tokens with what follows.
 */
#include "PellucorCommon/Generation/PromptCacheReusePolicy.h"

#include "PellucorCommon/Decoding/DuvoFrameParser.h"

#include <algorithm>
#include <span>

namespace pellucor {

namespace {

// The size test must come first, because std::equal reads as many prompt tokens as the cache
// holds. An empty cache and one equal to the prompt both pass, so callers test for those
// themselves.
bool prefixHolds(const PromptCacheTurn& turn, const PromptCacheState& cache) {
    return cache.cachedTokens.size() <= turn.promptTokens.size() &&
           std::equal(cache.cachedTokens.begin(), cache.cachedTokens.end(), turn.promptTokens.begin());
}

using Decision = std::optional<PromptCacheReuseDecision>;

// Steps shared by the two tool-restart rules, from the index P of the restart point.
Decision restartDecision(const PromptCacheTurn& turn, const PromptCacheState& cache, std::size_t p, TokenId commitToken) {
    std::size_t suffixStart;
    // back() needs a non-empty cache, which restartPreconditions has checked. Here the cache
    // already ends with the terminator, so reading starts after it: p = 40 gives 41.
    if (cache.cachedTokens.back() == commitToken && turn.previousGenerationUncommittedTokens.empty()) {
        suffixStart = p + 1;
    } else if (turn.previousGenerationUncommittedTokens.size() == 1 &&
               turn.previousGenerationUncommittedTokens[0] == commitToken) {
        // The terminator is the one uncommitted token, so the suffix starts at p itself and feeds
        // it.
        suffixStart = p;
    } else {
        return std::nullopt;
    }
    // At least one prompt token must be left to feed.
    if (suffixStart >= turn.promptTokens.size()) return std::nullopt;
    // The whole cache is kept as the model generated it: the template re-renders the call in its
    // own form, which is why a prefix test fails here, so the history before the restart point is
    // not compared with the cache. Only what follows the call (the tool results and the new
    // prompt) is read.
    std::vector<TokenId> tokens = cache.cachedTokens;
    // suffixStart indexes the prompt, not this list. With 50 cached tokens, a prompt of 60 and
    // suffixStart 41, the list gets 50 + 19 = 69 tokens, so its length can differ from the
    // prompt's.
    tokens.insert(tokens.end(), turn.promptTokens.begin() + static_cast<std::ptrdiff_t>(suffixStart), turn.promptTokens.end());
    if (turn.usesSpeculativeDecoding &&
        (cache.draftCacheState == DraftCacheState::absent || cache.draftCacheState == DraftCacheState::stale ||
         cache.draftCacheState == DraftCacheState::unusable)) {
        return PromptCacheReuseDecision::extendDiscardingDraft(static_cast<std::int64_t>(suffixStart), std::move(tokens));
    }
    return PromptCacheReuseDecision::extend(static_cast<std::int64_t>(suffixStart), std::move(tokens));
}

bool restartPreconditions(const PromptCacheTurn& turn, const PromptCacheState& cache) {
    if (!turn.isToolResultContinuation) return false;
    if (cache.cachedTokens.empty() || !cache.cacheMatchesTokens || turn.carriesNewMedia || turn.carriesAttentionMask)
        return false;
    // A count of at least 1 is what lets both callers take the last call without testing for none.
    if (!turn.structuredToolCallCount || *turn.structuredToolCallCount < 1 || turn.promptTokens.empty()) return false;
    return true;
}

} // namespace

Decision ExtendCachedPrefixRule::reuse(const PromptCacheTurn& turn, const PromptCacheState& cache) const {
    // A cache as long as the prompt is declined, since no suffix would remain;
    // RewindToCommonPrefixRule handles that case.
    if (cache.cachedTokens.empty() || !cache.cacheMatchesTokens || turn.carriesNewMedia || turn.carriesAttentionMask ||
        cache.cachedTokens.size() >= turn.promptTokens.size() || !prefixHolds(turn, cache))
        return std::nullopt;
    auto suffix = static_cast<std::int64_t>(cache.cachedTokens.size());
    if (!turn.usesSpeculativeDecoding) return PromptCacheReuseDecision::extend(suffix, turn.promptTokens);
    switch (cache.draftCacheState) {
    case DraftCacheState::aligned:
    case DraftCacheState::alignedStateful:
    case DraftCacheState::absent: return PromptCacheReuseDecision::extend(suffix, turn.promptTokens);
    case DraftCacheState::stale: return PromptCacheReuseDecision::extendDiscardingDraft(suffix, turn.promptTokens);
    // Passing on ends in a rebuild under the standard rules when tokens have been processed: the
    // whole cache is the common prefix, so the rewind rule finds a trim of 0.
    case DraftCacheState::unusable: return std::nullopt;
    }
    return std::nullopt;
}

Decision AppendOnlyMediaRule::reuse(const PromptCacheTurn& turn, const PromptCacheState& cache) const {
    if (!(turn.carriesNewMedia && turn.canSplitPreparedMedia && !turn.usesSpeculativeDecoding)) return std::nullopt;
    if (cache.cachedTokens.empty() || !cache.cacheMatchesTokens || cache.cachedTokens.size() >= turn.promptTokens.size() ||
        !prefixHolds(turn, cache))
        return std::nullopt;
    return PromptCacheReuseDecision::extendSplittingMedia(static_cast<std::int64_t>(cache.cachedTokens.size()),
                                                          turn.promptTokens);
}

Decision RewindToCommonPrefixRule::reuse(const PromptCacheTurn& turn, const PromptCacheState& cache) const {
    // This rule returns a decision on every path, so a rule listed after it is never asked.
    if (cache.processedTokenCount == 0) return PromptCacheReuseDecision::prefillEmptyCache();
    std::size_t l = 0;
    while (l < turn.promptTokens.size() && l < cache.cachedTokens.size() && turn.promptTokens[l] == cache.cachedTokens[l]) ++l;
    // A prompt the cache holds whole (the same question asked again, a regenerated answer) keeps
    // all of it but its last token, which is fed again for the first logits.
    if (l > 0 && l >= turn.promptTokens.size()) l = turn.promptTokens.size() - 1;
    // For a prompt identical to 10 cached tokens, l drops from 10 to 9 and the trim is 1. With 100
    // cached and 80 in common the trim is 20, which maxTrimCount must allow.
    auto trim = static_cast<std::int64_t>(cache.cachedTokens.size()) - static_cast<std::int64_t>(l);
    if (l == 0 || trim < 1 || !cache.cacheMatchesTokens || cache.maxTrimCount < trim ||
        turn.carriesNewMedia || turn.carriesPreparedMedia || turn.carriesAttentionMask || turn.carriesModelState)
        return PromptCacheReuseDecision::rebuild();
    auto keep = static_cast<std::int64_t>(l);
    if (!turn.usesSpeculativeDecoding) return PromptCacheReuseDecision::rewind(keep, trim);
    switch (cache.draftCacheState) {
    case DraftCacheState::aligned:
    case DraftCacheState::absent: return PromptCacheReuseDecision::rewind(keep, trim);
    // A stateful draft cache survives an extension but is discarded on a rewind.
    case DraftCacheState::alignedStateful:
    case DraftCacheState::stale: return PromptCacheReuseDecision::rewindDiscardingDraft(keep, trim);
    case DraftCacheState::unusable: return PromptCacheReuseDecision::rebuild();
    }
    return PromptCacheReuseDecision::rebuild();
}

Decision HarmonyToolRestartRule::reuse(const PromptCacheTurn& turn, const PromptCacheState& cache) const {
    if (!restartPreconditions(turn, cache)) return std::nullopt;
    auto count = std::count(turn.promptTokens.begin(), turn.promptTokens.end(), callToken);
    // A call token too many or too few means the last one cannot be relied on as the restart
    // point.
    if (count != *turn.structuredToolCallCount) return std::nullopt;
    auto last = std::find(turn.promptTokens.rbegin(), turn.promptTokens.rend(), callToken);
    // Turns the reverse iterator into a forward index: with 10 tokens and the last call at index
    // 7, rend - last is 8, less 1 is 7.
    std::size_t p = static_cast<std::size_t>(turn.promptTokens.rend() - last) - 1;
    return restartDecision(turn, cache, p, callToken);
}

std::optional<DuvoToolRestartRule> DuvoToolRestartRule::make(std::shared_ptr<const Tokenizer> tokenizer) {
    auto controls = DuvoFrameParser::findControls(*tokenizer);
    if (!controls) return std::nullopt;
    DuvoToolRestartRule rule;
    rule.startToken = controls->start;
    rule.messageToken = controls->message;
    rule.eomToken = controls->eom;
    rule.eotToken = controls->eot;
    rule.tokenizer = std::move(tokenizer);
    return rule;
}

// Walks frame by frame: start, header, message token, body, terminator. With start at 0, message
// at 4 and terminator at 9, the header is tokens 1 to 3, and 9 is recorded if the frame is a
// commit. An incomplete frame ends the scan, keeping the indices found so far.
std::vector<std::size_t> DuvoToolRestartRule::assistantToolCommitIndices(const std::vector<TokenId>& tokens) const {
    std::vector<std::size_t> out;
    std::size_t i = 0;
    while (i < tokens.size()) {
        if (tokens[i] != startToken) {
            ++i;
            continue;
        }
        std::size_t s = i;
        if (s + 1 >= tokens.size()) break;
        auto m = std::find(tokens.begin() + static_cast<std::ptrdiff_t>(s) + 1, tokens.end(), messageToken);
        if (m == tokens.end() || m + 1 == tokens.end()) break;
        std::span<const TokenId> header(tokens.data() + s + 1, static_cast<std::size_t>(m - tokens.begin()) - s - 1);
        auto t = std::find_if(m + 1, tokens.end(), [&](TokenId id) { return id == eomToken || id == eotToken; });
        if (t == tokens.end()) break;
        std::size_t ti = static_cast<std::size_t>(t - tokens.begin());
        // The header's words as the frame parser splits them: the first must be "assistant"; the
        // first later "to=" word names the recipient, and only a tool is a commit.
        const auto words = DuvoFrameParser::headerWords(tokenizer->decode(header, false));
        bool commit = false;
        if (!words.empty() && words.front() == "assistant") {
            auto to = std::find_if(words.begin() + 1, words.end(),
                                   [](const std::string& w) { return w.rfind("to=", 0) == 0; });
            if (to != words.end()) {
                std::string rest = to->substr(3);
                commit = !rest.empty() && rest != "self" && rest != "user";
            }
        }
        if (commit) out.push_back(ti);
        // Resuming after the terminator keeps a start token inside a body from opening a frame.
        i = ti + 1;
    }
    return out;
}

Decision DuvoToolRestartRule::reuse(const PromptCacheTurn& turn, const PromptCacheState& cache) const {
    if (!restartPreconditions(turn, cache)) return std::nullopt;
    auto commits = assistantToolCommitIndices(turn.promptTokens);
    if (static_cast<std::int64_t>(commits.size()) != *turn.structuredToolCallCount) return std::nullopt;
    // back() is valid because the size equals a count of at least 1.
    return restartDecision(turn, cache, commits.back(), eotToken);
}

// Built once and shared by all callers. The rewind rule stays last because it always decides;
// tool-restart rules added to a list must precede it.
const std::vector<std::shared_ptr<const PromptCacheReuseRule>>& PromptCacheReusePolicy::standardRules() {
    static const std::vector<std::shared_ptr<const PromptCacheReuseRule>> rules{
        std::make_shared<ExtendCachedPrefixRule>(), std::make_shared<AppendOnlyMediaRule>(),
        std::make_shared<RewindToCommonPrefixRule>()};
    return rules;
}

PromptCacheReuseDecision PromptCacheReusePolicy::decide(const PromptCacheTurn& turn, const PromptCacheState& cache) const {
    for (const auto& rule : rules) {
        if (auto d = rule->reuse(turn, cache)) return *d;
    }
    // Reached when every rule passes, or when the list is empty.
    return PromptCacheReuseDecision::rebuild();
}

} // namespace pellucor
