#pragma once
// Speculative rounds: the span between proposing positions and deciding how many to keep. Each
// layer cache takes part through a strategy: append-only caches are written directly and trimmed
// at commit; rotating window caches write into a staging cache and move only the kept positions
// into the live ring at commit, after taking a restore point.
#include "PellucorCommon/KVCache/KVCache.h"

#include <functional>

namespace pellucor {

class RotatingKVCache;

/// The staging cache over a live rotating cache (built with the compressed caches' module):
/// appends go to staging, attention sees the live retained positions followed by the staged ones,
/// commit(retaining) moves the first `retaining` staged positions into the live cache.
class StagedRotatingKVCache : public KVCache {
public:
    virtual std::optional<tensor::Array> stagedKeys() const = 0;
    virtual std::optional<tensor::Array> stagedValues() const = 0;
    virtual void commit(int64_t retaining) = 0;

    /// How staging caches are made; absent until the staged rotating cache class is installed,
    /// and rounds over rotating caches are then declined.
    static std::function<std::shared_ptr<StagedRotatingKVCache>(std::shared_ptr<RotatingKVCache>)>& factory();
};

class KVCacheLeafRestorePoint {
public:
    virtual ~KVCacheLeafRestorePoint() = default;
    virtual bool canRestore(const KVCache& cache) const = 0;
    virtual bool restore(KVCache& cache, int64_t retaining) const = 0;
};

class KVCacheRoundStrategy {
public:
    virtual ~KVCacheRoundStrategy() = default;
    virtual int64_t slot() const = 0;
    virtual KVCachePtr presented() const = 0;
    virtual int64_t writtenPositions() const = 0;
    virtual int64_t liveOffset() const = 0;
    virtual std::optional<int64_t> attentionBound() const = 0;
    virtual void commit(int64_t retaining) = 0;
    virtual std::shared_ptr<KVCacheLeafRestorePoint> makeRestorePoint(int64_t retaining) const = 0;
    /// The positions the live cache exposes to attention.
    int64_t emittedLength() const;
};

class AppendOnlyRoundStrategy : public KVCacheRoundStrategy {
public:
    AppendOnlyRoundStrategy(int64_t slot, KVCachePtr live) : slot_(slot), live_(std::move(live)), start_(live_->offset()) {}
    int64_t slot() const override { return slot_; }
    KVCachePtr presented() const override { return live_; }
    int64_t writtenPositions() const override { return live_->offset() - start_; }
    int64_t liveOffset() const override { return live_->offset(); }
    std::optional<int64_t> attentionBound() const override { return live_->maxSize(); }
    void commit(int64_t retaining) override;
    std::shared_ptr<KVCacheLeafRestorePoint> makeRestorePoint(int64_t) const override { return nullptr; }

private:
    int64_t slot_;
    KVCachePtr live_;
    int64_t start_;
};

class RotatingRoundStrategy : public KVCacheRoundStrategy {
public:
    RotatingRoundStrategy(int64_t slot, std::shared_ptr<RotatingKVCache> live,
                          std::shared_ptr<StagedRotatingKVCache> staged);
    int64_t slot() const override { return slot_; }
    KVCachePtr presented() const override { return staged_; }
    int64_t writtenPositions() const override;
    int64_t liveOffset() const override;
    std::optional<int64_t> attentionBound() const override;
    void commit(int64_t retaining) override { staged_->commit(retaining); }
    std::shared_ptr<KVCacheLeafRestorePoint> makeRestorePoint(int64_t retaining) const override;

private:
    int64_t slot_;
    std::shared_ptr<RotatingKVCache> live_;
    std::shared_ptr<StagedRotatingKVCache> staged_;
};

/// A snapshot of a live rotating cache before a round, with the positions staged in the round.
class RotatingRestorePoint : public KVCacheLeafRestorePoint {
public:
    RotatingRestorePoint(std::vector<tensor::Array> state, std::vector<std::string> metaState,
                         std::optional<KeyValues> replay)
        : state_(std::move(state)), metaState_(std::move(metaState)), replay_(std::move(replay)) {}
    bool canRestore(const KVCache& cache) const override;
    bool restore(KVCache& cache, int64_t retaining) const override;

private:
    std::vector<tensor::Array> state_;
    std::vector<std::string> metaState_;
    std::optional<KeyValues> replay_;
};

class KVCacheRound {
public:
    KVCacheRound(std::vector<std::shared_ptr<KVCacheRoundStrategy>> strategies, int64_t maximumPositions);
    const std::vector<KVCachePtr>& caches() const { return caches_; }
    int64_t maximumPositions() const { return maximumPositions_; }
    const std::vector<std::shared_ptr<KVCacheRoundStrategy>>& strategies() const { return strategies_; }

private:
    std::vector<std::shared_ptr<KVCacheRoundStrategy>> strategies_;
    std::vector<KVCachePtr> caches_;
    int64_t maximumPositions_;
};

struct KVCacheRoundCommit {
    int64_t committedPositions = 0;
    int64_t discardedPositions = 0;
    std::vector<int64_t> emittedLengths;
};

} // namespace pellucor
