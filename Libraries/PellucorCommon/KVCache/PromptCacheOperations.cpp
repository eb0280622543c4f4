/*
 * Builds the per-layer caches of a generation and moves all of them back together. Building asks
 * the model for its own caches or, when only a layer count is given, makes growing or rotating
 * ones here. Both ways back check the whole list before they change it, so that no layer moves
 * while another cannot. An ordinary trim may settle for fewer positions than asked, while a
 * speculative rewind takes the exact number or nothing.
 */
#include "PellucorCommon/KVCache/PromptCacheOperations.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/KVCacheConfiguration.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/KVCacheTree.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "PellucorCommon/Generation/GenerateParameters.h"
#include "PellucorCommon/Generation/LanguageModel.h"

#include <algorithm>
#include <climits>

namespace pellucor {

std::vector<KVCachePtr> makePromptCache(const LanguageModel& model, const GenerateParameters* parameters) {
    if (parameters != nullptr) return model.newCache(*parameters);
    return model.newCache(GenerateParameters{});
}

std::vector<KVCachePtr> makePromptCache(const LanguageModel& model, std::optional<int64_t> maxKVSize) {
    GenerateParameters parameters;
    parameters.maxKVSize = maxKVSize;
    return model.newCache(parameters);
}

std::vector<KVCachePtr> makePromptCacheWithLayerCount(int64_t numLayers, std::optional<int64_t> maxKVSize) {
    std::optional<KVCacheConfiguration::Capacity> capacity;
    if (maxKVSize) {
        if (*maxKVSize < 1) throw KVCacheConfigurationError::invalidCapacity(*maxKVSize);
        // At least one slot must stay outside the kept prefix for the ring to rotate: a size of 3
        // keeps 2, a size of 1 keeps none.
        capacity = KVCacheConfiguration::Capacity::make(*maxKVSize, std::min<int64_t>(4, *maxKVSize - 1));
    }
    std::vector<KVCachePtr> out;
    for (int64_t i = 0; i < numLayers; ++i) {
        if (capacity) out.push_back(capacity->makeRotatingCache(0));
        else out.push_back(std::make_shared<KVCacheSimple>());
    }
    return out;
}

bool canTrimPromptCache(const std::vector<KVCachePtr>& cache, int64_t numTokens) {
    if (numTokens < 0) return false;
    for (const auto& c : cache)
        if (c->maxTrimCount() < numTokens) return false;
    return true;
}

int64_t trimPromptCache(const std::vector<KVCachePtr>& cache, int64_t numTokens) {
    if (numTokens <= 0 || cache.empty()) return 0;
    int64_t n = numTokens;
    if (!canTrimPromptCache(cache, n)) {
        // A request beyond the reach of some cache is lowered to the shortest leaf offset and
        // checked again: 50 positions with leaves at 30 and 40 become 30. A ring that has evicted
        // positions may still refuse, and then nothing is trimmed.
        auto leaves = KVCacheTree::leaves(cache);
        int64_t smallest = 0;
        if (!leaves.empty()) {
            smallest = INT64_MAX;
            for (const auto& leaf : leaves) smallest = std::min(smallest, leaf.cache->offset());
        }
        if (smallest < 1) return 0;
        n = std::min(smallest, numTokens);
        if (!canTrimPromptCache(cache, n)) return 0;
    }
    int64_t first = 0;
    for (size_t i = 0; i < cache.size(); ++i) {
        int64_t removed = cache[i]->trim(n);
        if (i == 0) first = removed;
    }
    return first;
}

static bool rewindableDescendantsCanRewind(const KVCache& cache, int64_t n) {
    return canRewindConvolutionCache(cache, n);
}

int64_t rewindSpeculativePromptCache(const std::vector<KVCachePtr>& cache, int64_t numTokens) {
    if (numTokens < 1) return 0;
    if (cache.empty()) return numTokens;
    for (const auto& c : cache) {
        // A cache that cannot trim can step back only through its checkpoint, which is accepted
        // here for a rewind of exactly one position.
        if (!c->isTrimmable()) {
            auto* mamba = dynamic_cast<MambaCache*>(c.get());
            if (numTokens != 1 || !mamba || !mamba->hasSpeculativeCheckpoint()) return 0;
            continue;
        }
        // Every trim of the applying pass must remove exactly numTokens: require the reach of
        // each cache, not just its offset (a window cache may hold fewer positions).
        if (c->offset() < numTokens || c->maxTrimCount() < numTokens) return 0;
        if (!rewindableDescendantsCanRewind(*c, numTokens)) return 0;
    }
    // The first pass has accepted every cache, so the cast below finds a MambaCache for each one
    // that is not trimmable.
    for (const auto& c : cache) {
        if (c->isTrimmable()) c->trim(numTokens);
        else dynamic_cast<MambaCache*>(c.get())->restoreSpeculativeCheckpoint();
    }
    return numTokens;
}

void discardSpeculativePromptCacheCheckpoints(const std::vector<KVCachePtr>& cache) {
    for (const auto& c : cache)
        if (auto* mamba = dynamic_cast<MambaCache*>(c.get())) mamba->discardSpeculativeCheckpoint();
}

} // namespace pellucor
