/*
 * Compares the token ids the runner holds with those of the new prompt and returns how many can be
 * kept. The runner's abilities choose one of three rules: rewind across conversations, rewind
 * within one, or plain extension. Images, an absent cache or an empty list give a fresh start.
 */
#include "Engine/StreamedMoEKVReusePolicy.h"

#include <algorithm>

namespace brindle {

std::optional<std::int64_t> StreamedMoEKVReusePolicy::cachedPromptTokens(
    const std::optional<StreamedMoEKVCacheState>& cache, const std::vector<std::int32_t>& promptIDs, const Turn& turn,
    const Runner& runner) {
    if (turn.hasImages || !cache || cache->kvTokenIDs.empty() || promptIDs.empty()) return std::nullopt;
    const auto& held = cache->kvTokenIDs;
    const auto promptCount = static_cast<std::int64_t>(promptIDs.size());
    std::int64_t c = 0;
    if (runner.rewindable) {
        const auto mismatch = std::mismatch(held.begin(), held.end(), promptIDs.begin(), promptIDs.end());
        const auto shared = static_cast<std::int64_t>(mismatch.first - held.begin());
        // At least one prompt token is left to compute. If all 100 ids of a prompt match, c is 99,
        // and a runner at position 120 must be able to go back 21.
        c = std::min(shared, promptCount - 1);
        if (c < 1) return std::nullopt;
        // A sliding-window ring cannot go back further than it keeps.
        if (runner.maxRewindDistance < runner.position - c) return std::nullopt;
        return c;
    }
    if (cache->conversationID != turn.conversationID || cache->systemPrompt != turn.systemPrompt ||
        cache->thinkingEnabled != turn.thinkingEnabled)
        return std::nullopt;
    const auto heldCount = static_cast<std::int64_t>(held.size());
    if (runner.keepsPrefix && runner.maxRewindDistance > 0) {
        const auto mismatch = std::mismatch(held.begin(), held.end(), promptIDs.begin(), promptIDs.end());
        const auto shared = static_cast<std::int64_t>(mismatch.first - held.begin());
        c = std::min({shared, promptCount - 1, runner.position});
        if (c < 1 || runner.position - c > runner.maxRewindDistance) return std::nullopt;
        return c;
    }
    // The length test must come first: std::equal reads as many ids from the prompt as are held,
    // and would run past the end of a shorter prompt.
    if (heldCount >= promptCount || !std::equal(held.begin(), held.end(), promptIDs.begin())) return std::nullopt;
    return heldCount;
}

} // namespace brindle
