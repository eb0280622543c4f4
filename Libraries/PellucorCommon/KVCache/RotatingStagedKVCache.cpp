/*
 * Update gathers new keys and values in two staging arrays and answers with presentation(), which
 * joins them behind a view of the live cache. The live cache takes in positions only when commit
 * passes it the accepted slice. offset() counts both parts, so numbering runs on through the
 * staged positions.
 */
#include "PellucorCommon/KVCache/RotatingStagedKVCache.h"

#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "Tensor/Ops.h"

namespace pellucor {

using namespace tensor;

RotatingStagedKVCache::RotatingStagedKVCache(std::shared_ptr<RotatingKVCache> live) : live_(std::move(live)) {
    if (!live_) PELLUCOR_KV_FATAL("RotatingStagedKVCache needs a live cache");
}

int64_t RotatingStagedKVCache::offset() const {
    return live_->offset() + (stagedKeys_ ? stagedKeys_->shape(2) : 0);
}

std::vector<Array> RotatingStagedKVCache::innerState() const {
    auto out = live_->innerState();
    if (stagedKeys_) out.push_back(*stagedKeys_);
    if (stagedValues_) out.push_back(*stagedValues_);
    return out;
}

KeyValues RotatingStagedKVCache::update(const Array& keys, const Array& values) {
    stagedKeys_ = stagedKeys_ ? concatenate({*stagedKeys_, keys}, 2) : keys;
    stagedValues_ = stagedValues_ ? concatenate({*stagedValues_, values}, 2) : values;
    return presentation();
}

KeyValues RotatingStagedKVCache::presentation() const {
    // The live share stops at maxCacheSize - 1, leaving a place for a staged position: with a
    // maximum of 8 and an offset of 20, 7 live positions are asked for.
    const int64_t tail = std::min(live_->maxCacheSize() - 1, live_->offset());
    if (tail <= 0) return {*stagedKeys_, *stagedValues_};
    auto view = live_->logicalView(tail);
    if (!view) return {*stagedKeys_, *stagedValues_};
    return {concatenate({view->first, *stagedKeys_}, 2), concatenate({view->second, *stagedValues_}, 2)};
}

void RotatingStagedKVCache::commit(int64_t retaining) {
    if (stagedKeys_ && stagedValues_) {
        // With 4 staged, a retaining of 6 commits 4, and one of -1 commits none and skips the live
        // update.
        const int64_t k = std::min(std::max<int64_t>(retaining, 0), stagedKeys_->shape(2));
        if (k > 0) live_->update(slice(*stagedKeys_, 2, 0, k), slice(*stagedValues_, 2, 0, k));
    }
    // Dropped even when nothing was accepted, so that offset() falls back to the live count.
    stagedKeys_.reset();
    stagedValues_.reset();
}

void RotatingStagedKVCache::setState(const std::vector<Array>& state) {
    PELLUCOR_KV_FATAL("RotatingStagedKVCache is round-scoped and cannot be restored from state (" +
                      std::to_string(state.size()) + " arrays)");
}

void RotatingStagedKVCache::setMetaState(const std::vector<std::string>& metaState) {
    PELLUCOR_KV_FATAL("RotatingStagedKVCache is round-scoped and cannot be restored from metaState (" +
                      std::to_string(metaState.size()) + " values)");
}

KVCachePtr RotatingStagedKVCache::copy() const {
    PELLUCOR_KV_FATAL("RotatingStagedKVCache is round-scoped and cannot be copied");
}

} // namespace pellucor
