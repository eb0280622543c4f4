/*
 * Keeps keys and values in a buffer with spare room at the end and can drop old positions from the
 * front. Three numbers must stay in step: the offset counts every position, startPosition_ those
 * cut off, and their difference is where the next write lands. Appending does not cut by itself;
 * the owner calls maybeTrimFront. Trimming at the end moves just the offset, so the buffer may
 * hold stale positions, which readers exclude by slicing to the held count.
 */
#include "PellucorCommon/KVCache/ChunkedKVCache.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "Tensor/Ops.h"

#include <algorithm>

namespace pellucor {

using namespace tensor;

void ChunkedKVCache::maybeTrimFront() {
    if (!keys_ || !chunkSize_) return;
    const int64_t length = positions(*keys_);
    if (length < *chunkSize_) return;
    // The buffer, spare room included, is cut down to chunkSize positions. A chunk size smaller
    // than the spare room would cut into positions that were never written; then only the held
    // positions beyond the chunk are dropped.
    int64_t cut = length - *chunkSize_;
    // With chunk size 100 and a buffer of 512 holding 300, the first cut of 412 exceeds 300 and
    // becomes 200, leaving the last 100 held positions. If fewer than 100 were held, the cut would
    // be 0.
    if (cut > heldPositions()) cut = std::max<int64_t>(0, heldPositions() - *chunkSize_);
    if (cut == 0) return;
    // The offset stays put, so raising the start lowers the held count by exactly the positions
    // removed.
    startPosition_ += cut;
    keys_ = positionRange(*keys_, cut, length);
    if (values_) values_ = positionRange(*values_, cut, positions(*values_));
}

KeyValues ChunkedKVCache::update(const Array& keys, const Array& values) {
    const int64_t m = keys.shape(2);
    // Must be read before the offset grows: it is the index at which the new positions are
    // written.
    const int64_t prev = heldPositions();
    if (!keys_ || prev + m > capacity()) {
        // Rounds the new positions up to whole steps: with a step of 256, 300 positions allocate
        // 512.
        const int64_t size = ((m + step_ - 1) / step_) * step_;
        Array newK = zeroBlock(keys, size, keys.shape(3), keys.dtype());
        Array newV = zeroBlock(keys, size, values.shape(3), values.dtype());
        if (keys_ && values_) {
            Array k = std::move(*keys_), v = std::move(*values_);
            keys_.reset();
            values_.reset();
            // Drops the spare room so that the new block starts right after the held positions.
            // With a step of 256, 300 held in 512 and 250 more to come, the buffer is cut to 300,
            // grows to 556 and takes the write at [300, 550).
            if (prev % step_ != 0) {
                k = firstPositions(k, prev);
                v = firstPositions(v, prev);
            }
            keys_ = concatenate({k, newK}, 2);
            values_ = concatenate({v, newV}, 2);
        } else {
            keys_ = newK;
            values_ = newV;
        }
    }
    offset_ += m;
    const int64_t end = heldPositions();
    // The members are moved-from until the next two assignments, so nothing in between may read
    // the buffer.
    Array k = std::move(*keys_), v = std::move(*values_);
    keys_ = writePositions(k, keys, prev);
    values_ = writePositions(v, values, prev);
    return {firstPositions(*keys_, end), firstPositions(*values_, end)};
}

MaskMode ChunkedKVCache::makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) const {
    return causalMaskMode(n, heldPositions(), windowSize, returnArray);
}

std::vector<Array> ChunkedKVCache::state() const {
    if (!keys_ || !values_) return {};
    const int64_t n = std::min(heldPositions(), capacity());
    return {firstPositions(*keys_, n), firstPositions(*values_, n)};
}

void ChunkedKVCache::setState(const std::vector<Array>& state) {
    if (state.size() != 2) PELLUCOR_KV_FATAL("KVCacheSimple state must have exactly 2 arrays (keys, values)");
    keys_ = state[0];
    values_ = state[1];
    // The arrays hold only what remains after the front cut, so the current start is added back.
    offset_ = startPosition_ + positions(state[0]);
}

std::optional<KeyValues> ChunkedKVCache::currentKeyValues() const {
    if (!keys_ || !values_) return std::nullopt;
    const int64_t n = std::min(capacity(), heldPositions());
    return KeyValues{firstPositions(*keys_, n), firstPositions(*values_, n)};
}

// Cannot reach back past the front cut: with offset 500 and start 200, a request for 400 returns
// 300. The buffer is untouched, and the next update overwrites the released positions.
int64_t ChunkedKVCache::trim(int64_t n) {
    const int64_t k = std::clamp<int64_t>(n, 0, heldPositions());
    offset_ -= k;
    return k;
}

KVCachePtr ChunkedKVCache::copy() const {
    auto out = std::make_shared<ChunkedKVCache>(chunkSize_);
    out->step_ = step_;
    auto s = state();
    // The state goes in first, as setMetaState shifts the offset by the held count it finds.
    if (!s.empty()) out->setState(s);
    out->setMetaState(metaState());
    return out;
}

std::vector<std::string> ChunkedKVCache::metaState() const {
    return {chunkSize_ ? std::to_string(*chunkSize_) : "None", std::to_string(startPosition_)};
}

void ChunkedKVCache::setMetaState(const std::vector<std::string>& m) {
    if (m.size() != 2) PELLUCOR_KV_FATAL("ChunkedKVCache metaState must have exactly 2 values");
    // Text that is not an integer silently means no chunk size, and below a start of 0; restore
    // rejects such text beforehand.
    chunkSize_ = m[0] == "None" ? std::nullopt : parseDecimalInteger(m[0]);
    // offset counts every position ever appended: keep the held count across the new start.
    const int64_t held = heldPositions();
    startPosition_ = parseDecimalInteger(m[1]).value_or(0);
    offset_ = startPosition_ + held;
}

// Checks everything before building the cache, because the setters stop the process on a wrong
// count where this throws. Keys and values must agree on the first three axes; the last one may
// differ.
KVCachePtr ChunkedKVCache::restore(const std::vector<Array>& state, const std::vector<std::string>& m) {
    bool shapeOk = (state.empty() || state.size() == 2) && m.size() == 2;
    for (const auto& a : state) shapeOk = shapeOk && a.ndim() == 4;
    if (shapeOk && state.size() == 2)
        for (int axis = 0; axis < 3; ++axis) shapeOk = shapeOk && state[0].shape(axis) == state[1].shape(axis);
    if (!shapeOk) throw KVCacheError("Corrupt prompt cache: invalid ChunkedKVCache state or metadata shape.");
    std::optional<int64_t> chunk;
    if (m[0] != "None") chunk = promptCacheInteger(m[0], "ChunkedKVCache");
    const int64_t start = promptCacheInteger(m[1], "ChunkedKVCache");
    if (start < 0 || (chunk && *chunk < 0))
        throw KVCacheError("Corrupt prompt cache: invalid ChunkedKVCache state or metadata shape.");
    requirePromptCacheFloatingArrays(state, "ChunkedKVCache");
    auto cache = std::make_shared<ChunkedKVCache>(chunk);
    if (!state.empty()) cache->setState(state);
    // Moves the offset to its full count: 256 restored positions with a saved start of 512 give
    // 768.
    cache->setMetaState(m);
    return cache;
}

} // namespace pellucor
