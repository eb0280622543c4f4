/*
 * Takes a snapshot of the layer statuses and derives from it how far a requested capacity took
 * effect. Both constructors fill the layers first and then call computeCapacityOutcome, which
 * reads them together with the configuration and request source. The remaining methods are
 * computed from the stored fields on each call, so they do not follow later changes to the caches.
 */
#include "PellucorCommon/KVCache/KVCacheStatus.h"

#include <algorithm>

namespace pellucor {

KVCacheStatus::KVCacheStatus(const std::vector<KVCachePtr>& cache, const std::optional<KVCacheConfiguration>& c,
                             Phase p, std::optional<int64_t> processed)
    : phase(p), requestedConfiguration(c), processedTokenCount(processed) {
    // Set before the outcome is computed, since the source picks the rule used there.
    if (c) requestSource = RequestSource::typed;
    layers = kvCacheLayerStatuses(cache, c);
    computeCapacityOutcome();
}

KVCacheStatus::KVCacheStatus(const std::vector<KVCachePtr>& cache, const KVCachePlan& plan, Phase p,
                             std::optional<int64_t> processed)
    : phase(p), requestedConfiguration(plan.configuration), requestSource(plan.requestSource),
      processedTokenCount(processed) {
    layers = kvCacheLayerStatuses(cache, plan.configuration);
    computeCapacityOutcome();
}

void KVCacheStatus::computeCapacityOutcome() {
    if (!requestedConfiguration || !requestedConfiguration->capacity) {
        capacityDisposition = CapacityDisposition::notRequested;
        return;
    }
    const auto& capacity = *requestedConfiguration->capacity;
    int64_t applied = 0, unapplied = 0;
    for (const auto& layer : layers) {
        if (!layer.kind.isAttention()) continue;
        // A typed request needs an exact match on size and prefix in a rotating cache built on
        // request. Otherwise the layer's own bound must lie within the capacity: asking for 4096
        // is met by a bound of 1024, but not by 8192 or by no bound.
        if (requestSource == RequestSource::typed) {
            if (layer.capacitySource == KVCacheLayerStatus::CapacitySource::modelDefined) continue;
            const bool ok = layer.kind.kind == CacheLayerKind::Case::rotatingAttention &&
                            layer.kind.maxSize == capacity.maxTokens && layer.kind.keep == capacity.preservedPrefixTokens &&
                            layer.capacitySource == KVCacheLayerStatus::CapacitySource::requested;
            (ok ? applied : unapplied) += 1;
        } else {
            auto bound = layer.kind.attentionMaxSize();
            (bound && capacity.maxTokens >= *bound ? applied : unapplied) += 1;
        }
    }
    capacityAppliedLayerCount = applied;
    capacityUnappliedLayerCount = unapplied;
    // No layer judged, as with only state-space layers or, for a typed request, only model-sized
    // ones, is kept apart from a request that every judged layer missed.
    if (applied + unapplied == 0) capacityDisposition = CapacityDisposition::unsupported;
    else if (unapplied == 0) capacityDisposition = CapacityDisposition::fullyApplied;
    else if (applied == 0) capacityDisposition = CapacityDisposition::ignored;
    else capacityDisposition = CapacityDisposition::partiallyApplied;
}

bool KVCacheStatus::isHybrid() const {
    bool attention = false, stateSpace = false;
    for (const auto& l : layers) {
        attention = attention || l.kind.isAttention();
        stateSpace = stateSpace || l.kind.containsStateSpace();
    }
    return attention && stateSpace;
}

std::vector<std::optional<int64_t>> KVCacheStatus::attentionMaxSizes() const {
    std::vector<std::optional<int64_t>> out;
    // A layer without a bound keeps an empty entry, so indices match those of layers.
    for (const auto& l : layers) out.push_back(l.kind.attentionMaxSize());
    return out;
}

std::optional<KVCacheStrategyIdentifier> KVCacheStatus::requestedStrategy() const {
    if (!requestedConfiguration) return std::nullopt;
    return requestedConfiguration->strategy.identifier();
}

int64_t KVCacheStatus::compressedLayerCount() const {
    return std::count_if(layers.begin(), layers.end(), [](const auto& s) {
        // The state test keeps out layers with no resolved strategy, which also compare unequal to
        // full precision.
        return s.state == KVCacheLayerStatus::State::active && s.resolvedStrategy != KVCacheStrategyIdentifier::fullPrecision();
    });
}

int64_t KVCacheStatus::pendingLayerCount() const {
    return std::count_if(layers.begin(), layers.end(), [](const auto& s) { return s.state == KVCacheLayerStatus::State::pending; });
}

int64_t KVCacheStatus::skippedLayerCount() const {
    return std::count_if(layers.begin(), layers.end(), [](const auto& s) { return s.state == KVCacheLayerStatus::State::skipped; });
}

int64_t KVCacheStatus::memoryBytes() const {
    int64_t total = 0;
    for (const auto& l : layers) total += l.memoryBytes;
    return total;
}

} // namespace pellucor
