#pragma once
// The plan of one generation (which cache configuration was requested and from where) and the
// storage that carries its layer caches, processed-token count and speculative rounds.
#include "PellucorCommon/KVCache/KVCacheParameters.h"
#include "PellucorCommon/KVCache/KVCacheRound.h"
#include "PellucorCommon/KVCache/KVCacheRuntime.h"

namespace pellucor {

class KVCacheStorage;

/// Where a cache request came from: the flat legacy fields or the typed `kvCache` field.
enum class KVCacheRequestSource { legacy, typed };

struct KVCachePlan {
    std::optional<KVCacheConfiguration> configuration;
    std::optional<KVCacheRequestSource> requestSource;

    KVCachePlan() = default;
    KVCachePlan(std::optional<KVCacheConfiguration> configuration, std::optional<KVCacheRequestSource> source = std::nullopt);
    static KVCachePlan disabled() { return {}; }

    void apply(KVCacheStorage& storage) const;
    std::optional<KVCacheApplicationResult> applyAndValidate(KVCacheStorage& storage) const;
    void apply(std::vector<KVCachePtr>& caches) const;
    std::optional<KVCacheApplicationResult> applyAndValidate(std::vector<KVCachePtr>& caches) const;
    KVCacheStorage& validated(KVCacheStorage& storage) const;
    const std::vector<KVCachePtr>& validated(const std::vector<KVCachePtr>& caches) const;
    std::optional<KVCacheRuntimeReport> report(const KVCacheStorage& storage) const;
    std::optional<KVCacheRuntimeReport> report(const std::vector<KVCachePtr>& caches) const;
    /// Whether applying the plan now may convert the storage's caches: it is not terminal yet and
    /// the storage has passed the compression start. A caller that has a step's output still to
    /// evaluate evaluates it first, so the rows the conversion replaces are no longer held by it.
    bool mayConvert(const KVCacheStorage& storage) const;

    bool operator==(const KVCachePlan&) const = default;
};

/// The plan of a generation's cache settings.
KVCachePlan kvCachePlan(const KVCacheParameters& parameters);

/// The entry point of the legacy quantization settings; never fails.
void maybeQuantizeKVCache(std::vector<KVCachePtr>& cache, std::optional<int64_t> kvBits, int64_t kvGroupSize,
                          int64_t quantizedKVStart, const std::optional<std::string>& kvScheme);

class KVCacheStorage {
public:
    KVCacheStorage(std::vector<KVCachePtr> caches, KVCachePlan plan, std::optional<int64_t> processedTokenCount = std::nullopt);

    const std::vector<KVCachePtr>& cache() const { return cache_; }
    void replace(std::vector<KVCachePtr> caches);
    const KVCachePlan& plan() const { return plan_; }
    bool isApplicationTerminal() const { return terminal_; }
    int64_t processedTokenCount() const { return processed_; }
    bool roundIsOpen() const { return openRound_ != nullptr; }

    void commitProcessedTokens(int64_t n);
    int64_t trim(int64_t n);
    int64_t rewindSpeculative(int64_t n);
    int64_t emittedLength(int64_t leafIndex) const;
    bool nativeAttentionOffsetsAreAligned() const;
    std::shared_ptr<KVCacheStorage> copy() const;

    std::shared_ptr<KVCacheRound> beginRound(int64_t maximumPositions);
    KVCacheRoundCommit commit(const std::shared_ptr<KVCacheRound>& round, int64_t retaining);
    KVCacheRoundCommit rollback(const std::shared_ptr<KVCacheRound>& round) { return commit(round, 0); }
    int64_t rewindLastRound(int64_t n);

private:
    friend struct KVCachePlan;
    struct LeafRewind {
        int64_t slot;
        std::shared_ptr<KVCacheLeafRestorePoint> point;
    };
    struct CompletedRound {
        int64_t committedPositions;
        std::vector<LeafRewind> leaves;
    };

    std::vector<KVCachePtr>& mutableCache() { return cache_; }
    void forgetLastRound() { lastRound_.reset(); }

    std::vector<KVCachePtr> cache_;
    KVCachePlan plan_;
    bool terminal_ = false;
    std::shared_ptr<KVCacheRound> openRound_;
    std::optional<CompletedRound> lastRound_;
    int64_t processed_ = 0;
};

} // namespace pellucor
