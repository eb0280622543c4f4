#pragma once
// A report on a whole set of layer caches: what was requested and from where, one status per
// cache leaf, the processed-token count, and what became of a requested capacity.
#include "PellucorCommon/KVCache/KVCachePlan.h"

namespace pellucor {

struct KVCacheStatus {
    enum class Phase { planned, realized };
    using RequestSource = KVCacheRequestSource;
    enum class CapacityDisposition { notRequested, fullyApplied, partiallyApplied, unsupported, ignored };

    Phase phase = Phase::planned;
    std::optional<KVCacheConfiguration> requestedConfiguration;
    std::optional<RequestSource> requestSource;
    std::vector<KVCacheLayerStatus> layers;
    std::optional<int64_t> processedTokenCount;
    CapacityDisposition capacityDisposition = CapacityDisposition::notRequested;
    int64_t capacityAppliedLayerCount = 0;
    int64_t capacityUnappliedLayerCount = 0;

    KVCacheStatus(const std::vector<KVCachePtr>& cache, const std::optional<KVCacheConfiguration>& configuration,
                  Phase phase, std::optional<int64_t> processedTokenCount);
    KVCacheStatus(const std::vector<KVCachePtr>& cache, const KVCachePlan& plan, Phase phase,
                  std::optional<int64_t> processedTokenCount);

    bool isHybrid() const;
    std::vector<std::optional<int64_t>> attentionMaxSizes() const;
    std::optional<KVCacheStrategyIdentifier> requestedStrategy() const;
    int64_t compressedLayerCount() const;
    int64_t pendingLayerCount() const;
    int64_t skippedLayerCount() const;
    int64_t memoryBytes() const;

    bool operator==(const KVCacheStatus&) const = default;

private:
    void computeCapacityOutcome();
};

} // namespace pellucor
