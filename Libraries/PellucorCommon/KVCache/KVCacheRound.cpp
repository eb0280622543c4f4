/*
 * Implements how one layer cache takes part in a speculative round and how a committed round can
 * be undone. Append-only caches are written in place and trimmed back; rotating ones, which may
 * overwrite old entries, write to staging, and a restore point keeps the earlier state plus the
 * staged values. The storage creates the strategies, asks them for restore points and then commits
 * them.
 */
#include "PellucorCommon/KVCache/KVCacheRound.h"

#include "PellucorCommon/KVCache/RotatingStagedKVCache.h"

#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "Tensor/Ops.h"

namespace pellucor {

// Returns a reference to the stored function, so assigning to it changes how later rounds stage,
// and an empty function makes beginRound() decline rotating caches.
std::function<std::shared_ptr<StagedRotatingKVCache>(std::shared_ptr<RotatingKVCache>)>& StagedRotatingKVCache::factory() {
    static std::function<std::shared_ptr<StagedRotatingKVCache>(std::shared_ptr<RotatingKVCache>)> make =
        [](std::shared_ptr<RotatingKVCache> live) -> std::shared_ptr<StagedRotatingKVCache> {
        return std::make_shared<RotatingStagedKVCache>(std::move(live));
    };
    return make;
}

int64_t KVCacheRoundStrategy::emittedLength() const {
    auto bound = attentionBound();
    const int64_t live = liveOffset();
    return bound && *bound < live ? *bound : live;
}

void AppendOnlyRoundStrategy::commit(int64_t retaining) {
    // Read before trimming, since it is derived from the live offset. Starting at 100 and writing
    // 5, a commit of 3 trims 2 and ends at 103.
    const int64_t written = writtenPositions();
    if (retaining >= 1) {
        if (retaining < written) live_->trim(written - retaining);
    } else if (written >= 1) {
        live_->trim(written);
    }
}

RotatingRoundStrategy::RotatingRoundStrategy(int64_t slot, std::shared_ptr<RotatingKVCache> live,
                                             std::shared_ptr<StagedRotatingKVCache> staged)
    : slot_(slot), live_(std::move(live)), staged_(std::move(staged)) {}

int64_t RotatingRoundStrategy::writtenPositions() const {
    auto k = staged_->stagedKeys();
    return k ? k->shape(2) : 0;
}

int64_t RotatingRoundStrategy::liveOffset() const { return live_->offset(); }

std::optional<int64_t> RotatingRoundStrategy::attentionBound() const { return live_->maxCacheSize(); }

std::shared_ptr<KVCacheLeafRestorePoint> RotatingRoundStrategy::makeRestorePoint(int64_t retaining) const {
    // A ring that can still be trimmed needs no snapshot; a null point tells the rewind to use
    // trim().
    if (live_->isTrimmable(retaining)) return nullptr;
    auto state = live_->state();
    if (state.size() != 2) return nullptr;
    // Snapshot handles: later in-place writes into the live buffers cannot reach arrays that
    // another handle still holds, so these keep the values as they are now.
    std::optional<KeyValues> replay;
    auto k = staged_->stagedKeys(), v = staged_->stagedValues();
    if (k && v) replay = KeyValues{*k, *v};
    return std::make_shared<RotatingRestorePoint>(state, live_->metaState(), replay);
}

bool RotatingRestorePoint::canRestore(const KVCache& cache) const {
    return dynamic_cast<const RotatingKVCache*>(&cache) != nullptr;
}

bool RotatingRestorePoint::restore(KVCache& cache, int64_t retaining) const {
    auto* rotating = dynamic_cast<RotatingKVCache*>(&cache);
    if (!rotating) return false;
    rotating->setState(state_);
    rotating->setMetaState(metaState_);
    // Replay puts back only the first positions along axis 2; with 0 to keep, the cache stays at
    // its state before the round.
    if (retaining > 0 && replay_) {
        rotating->update(tensor::slice(replay_->first, 2, 0, retaining), tensor::slice(replay_->second, 2, 0, retaining));
    }
    return true;
}

KVCacheRound::KVCacheRound(std::vector<std::shared_ptr<KVCacheRoundStrategy>> strategies, int64_t maximumPositions)
    : strategies_(std::move(strategies)), maximumPositions_(maximumPositions) {
    for (const auto& s : strategies_) caches_.push_back(s->presented());
}

} // namespace pellucor
