/*
 * Holds the shared default steps of drafters: the compatibility test, the rollback after a
 * verification round and the end-of-generation rewind. Both cache steps work on the state passed
 * in and must keep the drafter's caches in line with the accepted tokens.
 */
#include "PellucorCommon/Generation/MTPDrafterModel.h"

#include "PellucorCommon/Utilities/CancellationError.h"
#include "PellucorCommon/KVCache/PromptCacheOperations.h"

#include <limits>

namespace pellucor {

bool MTPDrafterModel::isCompatible(const LanguageModel& target) const {
    try {
        validateCompatibility(target);
        // Any standard exception counts as a refusal, not just the compatibility error.
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void StatefulMTPDrafterModel::commitDrafterState(LanguageModel&, const tensor::Array&, const tensor::Array& draftTokens,
                                                 std::int64_t acceptedCount, const tensor::Array&,
                                                 const std::optional<tensor::Array>&, MTPDrafterState& state,
                                                 LogitSampler&) {
    // The last dimension is the draft count: shape [1, 4] with 2 accepted trims 2 positions, and a
    // scalar counts as one draft.
    const std::int64_t drafted = draftTokens.ndim() == 0 ? 1 : draftTokens.shape().back();
    const std::int64_t rejected = drafted - acceptedCount;
    if (rejected > 0) trimPromptCache(state.cache, rejected);
}

bool finalizeShiftedMTPDrafterState(std::int64_t targetProcessedTokenCount, std::int64_t discardedTargetTokens,
                                    MTPDrafterState& state) {
    // Guards the discardedTargetTokens + 1 below against overflow.
    if (discardedTargetTokens == std::numeric_limits<std::int64_t>::max())
        fatalError("finalizeShiftedMTPDrafterState: discarded token count overflows");
    if (state.proposalAppended != 0 || targetProcessedTokenCount < 1) return false;
    std::int64_t expected = 0;
    if (__builtin_add_overflow(targetProcessedTokenCount, discardedTargetTokens, &expected) ||
        state.nextPosition != expected)
        return false;
    // With 10 processed and 2 discarded, nextPosition must be 12; trimming 3 leaves 9, one behind
    // the target.
    const std::int64_t n = discardedTargetTokens + 1;
    if (state.nextPosition < n) return false;
    if (trimPromptCache(state.cache, n) < n) return false;
    state.nextPosition -= n;
    state.seedToken.reset();
    state.seedHidden.reset();
    for (const auto& cache : state.cache)
        if (cache->offset() != state.nextPosition) return false;
    return true;
}

} // namespace pellucor
