#pragma once

// Decides, from plain values, how much of a chat session's key-value cache a new turn can keep.
// The policy is an ordered list of rules; the first rule that decides wins.

#include "PellucorCommon/Tokenizer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace pellucor {

struct PromptCacheTurn {
    std::vector<TokenId> promptTokens;
    bool carriesNewMedia = false;
    bool carriesPreparedMedia = false;
    bool carriesAttentionMask = false;
    bool carriesModelState = false;
    bool isToolResultContinuation = false;
    std::vector<TokenId> previousGenerationUncommittedTokens;
    std::optional<std::int64_t> structuredToolCallCount;
    bool usesSpeculativeDecoding = false;
    bool canSplitPreparedMedia = false;
};

enum class DraftCacheState : std::uint8_t { aligned = 0, alignedStateful = 1, absent = 2, stale = 3, unusable = 4 };

struct PromptCacheState {
    std::vector<TokenId> cachedTokens;
    std::int64_t processedTokenCount = 0;
    bool cacheMatchesTokens = false;
    DraftCacheState draftCacheState = DraftCacheState::absent;
    std::int64_t maxTrimCount = 0;
};

struct PromptCacheReuseDecision {
    enum class Kind {
        extend,
        extendDiscardingDraft,
        extendSplittingMedia,
        rewind,
        rewindDiscardingDraft,
        prefillEmptyCache,
        rebuild,
    };
    Kind kind = Kind::rebuild;
    std::int64_t suffixStart = 0;    // extend kinds
    std::vector<TokenId> tokens;     // extend kinds
    std::int64_t keep = 0;           // rewind kinds
    std::int64_t trim = 0;           // rewind kinds

    static PromptCacheReuseDecision extend(std::int64_t s, std::vector<TokenId> t) { return {Kind::extend, s, std::move(t), 0, 0}; }
    static PromptCacheReuseDecision extendDiscardingDraft(std::int64_t s, std::vector<TokenId> t) {
        return {Kind::extendDiscardingDraft, s, std::move(t), 0, 0};
    }
    static PromptCacheReuseDecision extendSplittingMedia(std::int64_t s, std::vector<TokenId> t) {
        return {Kind::extendSplittingMedia, s, std::move(t), 0, 0};
    }
    static PromptCacheReuseDecision rewind(std::int64_t k, std::int64_t t) { return {Kind::rewind, 0, {}, k, t}; }
    static PromptCacheReuseDecision rewindDiscardingDraft(std::int64_t k, std::int64_t t) {
        return {Kind::rewindDiscardingDraft, 0, {}, k, t};
    }
    static PromptCacheReuseDecision prefillEmptyCache() { return {Kind::prefillEmptyCache, 0, {}, 0, 0}; }
    static PromptCacheReuseDecision rebuild() { return {Kind::rebuild, 0, {}, 0, 0}; }
    bool operator==(const PromptCacheReuseDecision&) const = default;
};

class PromptCacheReuseRule {
public:
    virtual ~PromptCacheReuseRule() = default;
    // A decision, or nothing when the rule has no opinion.
    virtual std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn& turn,
                                                          const PromptCacheState& cache) const = 0;
};

class ExtendCachedPrefixRule final : public PromptCacheReuseRule {
public:
    std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn&, const PromptCacheState&) const override;
};

class AppendOnlyMediaRule final : public PromptCacheReuseRule {
public:
    std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn&, const PromptCacheState&) const override;
};

class RewindToCommonPrefixRule final : public PromptCacheReuseRule {
public:
    std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn&, const PromptCacheState&) const override;
};

// The turn after a Harmony tool call. The tokens of the history before the restart point are
// compared with the cache; when they differ the rule passes to the standard rules.
class HarmonyToolRestartRule final : public PromptCacheReuseRule {
public:
    explicit HarmonyToolRestartRule(TokenId callToken) : callToken(callToken) {}
    std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn&, const PromptCacheState&) const override;
    TokenId callToken;
};

// The turn after a frame-protocol tool call.
class DuvoToolRestartRule final : public PromptCacheReuseRule {
public:
    // Nothing when a control token is unknown or two share an id.
    static std::optional<DuvoToolRestartRule> make(std::shared_ptr<const Tokenizer> tokenizer);
    std::optional<PromptCacheReuseDecision> reuse(const PromptCacheTurn&, const PromptCacheState&) const override;
    // Positions of the terminators of assistant frames addressed to a tool.
    std::vector<std::size_t> assistantToolCommitIndices(const std::vector<TokenId>& tokens) const;

    TokenId startToken = 0, messageToken = 0, eomToken = 0, eotToken = 0;
    std::shared_ptr<const Tokenizer> tokenizer;
};

class PromptCacheReusePolicy {
public:
    explicit PromptCacheReusePolicy(std::vector<std::shared_ptr<const PromptCacheReuseRule>> rules) : rules(std::move(rules)) {}
    static const std::vector<std::shared_ptr<const PromptCacheReuseRule>>& standardRules();
    PromptCacheReuseDecision decide(const PromptCacheTurn& turn, const PromptCacheState& cache) const;

    std::vector<std::shared_ptr<const PromptCacheReuseRule>> rules;
};

} // namespace pellucor
