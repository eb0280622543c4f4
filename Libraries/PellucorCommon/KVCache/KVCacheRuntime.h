#pragma once
// Checking a cache configuration against live caches, converting the caches that are due, and
// describing every cache leaf: its kind, where its capacity came from, whether the requested
// strategy is active, pending, skipped or not applicable, and the bytes it holds.
#include "PellucorCommon/KVCache/CacheLayerKind.h"
#include "PellucorCommon/KVCache/KVCacheConfiguration.h"
#include "PellucorCommon/KVCache/KVCacheTree.h"

namespace pellucor {

struct KVCacheLayerStatus {
    enum class State { active, pending, skipped, notApplicable };
    enum class Reason {
        awaitingCompressionStart,
        boundaryProtection,
        slidingWindow,
        unsupportedShape,
        differentStrategy,
        nonAttentionState
    };
    enum class CapacitySource { unbounded, modelDefined, requested, implementationDefined };

    KVCachePath path;
    CacheLayerKind kind;
    std::optional<CapacitySource> capacitySource;
    State state = State::active;
    std::optional<KVCacheStrategyIdentifier> resolvedStrategy;
    std::optional<Reason> reason;
    int64_t memoryBytes = 0;

    bool operator==(const KVCacheLayerStatus&) const = default;
};

struct KVCacheRuntimeReport {
    KVCacheConfiguration requestedConfiguration;
    std::vector<KVCacheLayerStatus> layers;
    std::optional<int64_t> processedTokenCount;

    int64_t compressedLayerCount() const;
    int64_t pendingLayerCount() const;
    int64_t skippedLayerCount() const;
    bool operator==(const KVCacheRuntimeReport&) const = default;
};

struct KVCacheApplicationResult {
    int64_t convertedLayerCount = 0;
    int64_t alreadyCompatibleLayerCount = 0;
    int64_t pendingLayerCount = 0;
    std::vector<KVCacheLayerStatus> skipped;
    bool operator==(const KVCacheApplicationResult&) const = default;
};

/// Whether a leaf can take the configuration's strategy (absent: not applicable).
std::optional<bool> leafSupports(const KVCacheLeaf& leaf, const KVCacheConfiguration& configuration,
                                 const std::set<KVCachePath>& protectedPaths);
std::set<KVCachePath> protectedPathsFor(const std::vector<KVCacheLeaf>& leaves, const KVCacheConfiguration& configuration);

void validateKVCacheCompatibility(const std::vector<KVCachePtr>& caches, const KVCacheConfiguration& configuration);
std::pair<KVCacheApplicationResult, bool> applyKVCacheConfigurationValidated(std::vector<KVCachePtr>& cache,
                                                                             const KVCacheConfiguration& configuration);
KVCacheApplicationResult applyKVCacheConfiguration(std::vector<KVCachePtr>& cache, const KVCacheConfiguration& configuration);
/// Converts without validating or counting; returns whether nothing is left waiting.
bool applyKVCacheConfigurationFast(std::vector<KVCachePtr>& cache, const KVCacheConfiguration& configuration);
std::vector<KVCacheLayerStatus> kvCacheLayerStatuses(const std::vector<KVCachePtr>& cache,
                                                     const std::optional<KVCacheConfiguration>& configuration);
KVCacheRuntimeReport kvCacheRuntimeReport(const std::vector<KVCachePtr>& cache, const KVCacheConfiguration& configuration);

} // namespace pellucor
