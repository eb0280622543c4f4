/*
 * Stores keys and values in two preallocated buffers and tracks with an offset how many positions
 * along axis 2 are in use. Both append paths first call reserve, which makes room and moves the
 * offset, then write at the old offset it returns. Apart from innerState, which hands out whole
 * buffers, the methods that return contents cut them down to the offset, so trimming only has to
 * lower it. The free functions at the top do the slicing on axis 2.
 */
#include "PellucorCommon/KVCache/KVCacheSimple.h"

#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "Tensor/Fast.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <cstdio>

namespace pellucor {

using namespace tensor;

// For a [1, 8, 512, 64] buffer and 3 new positions at 256 the bounds are [0, 0, 256, 0] and [1, 8,
// 259, 64], so only axis 2 is narrowed; start plus the part's length must not pass the buffer's
// end.
Array writePositions(const Array& buffer, const Array& part, int64_t start) {
    Shape lo(size_t(buffer.ndim()), 0);
    Shape hi = buffer.shape();
    lo[2] = start;
    hi[2] = start + part.shape(2);
    return sliceUpdate(buffer, part, std::move(lo), std::move(hi));
}

Array firstPositions(const Array& buffer, int64_t count) { return slice(buffer, 2, 0, count); }

Array positionRange(const Array& buffer, int64_t start, int64_t stop) {
    return slice(buffer, 2, start, stop);
}

Array zeroBlock(const Array& like, int64_t count, int64_t lastDim, Dtype dtype) {
    return zeros({like.shape(0), like.shape(1), count, lastDim}, dtype);
}

std::string shapeDescription(const std::optional<Array>& a) {
    if (!a) return "-";
    std::string out = "[";
    for (int i = 0; i < a->ndim(); ++i) {
        if (i) out += ", ";
        out += std::to_string(a->shape(i));
    }
    return out + "]";
}

std::string addressDescription(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}

std::vector<Array> KVCacheSimple::innerState() const {
    std::vector<Array> out;
    if (keys_) out.push_back(*keys_);
    if (values_) out.push_back(*values_);
    return out;
}

int64_t KVCacheSimple::reserve(const Array& keys, const Array& values) {
    const int64_t n = keys.shape(2);
    const int64_t prev = offset_;
    if (!keys_ || capacity() < prev + n) {
        // Rounds the new positions up to whole blocks: with a step of 256, 300 positions give (256
        // + 300 - 1) / 256 = 2 blocks, or 512.
        const int64_t blocks = (step_ + n - 1) / step_;
        // The room holds zeros until it is written: `keys` and `values` are read whole, and a
        // buffer from the allocator's cache still holds another array's values.
        Array newK = zeroBlock(keys, blocks * step_, keys.shape(3), keys.dtype());
        Array newV = zeroBlock(keys, blocks * step_, values.shape(3), values.dtype());
        if (keys_) {
            Array k = *keys_, v = *values_;
            // Cuts off unused room so the new block follows the last row in use: at offset 300 in
            // a 512 buffer, adding 300 gives 300 + 512 = 812 positions.
            if (prev % step_ != 0) {
                k = firstPositions(k, prev);
                v = firstPositions(v, prev);
            }
            keys_.reset();
            values_.reset();
            keys_ = concatenate({k, newK}, 2);
            values_ = concatenate({v, newV}, 2);
        } else {
            keys_ = newK;
            values_ = newV;
        }
    }
    offset_ = prev + n;
    return prev;
}

KeyValues KVCacheSimple::update(const Array& keys, const Array& values) {
    const int64_t prev = reserve(keys, values);
    // Move the buffers out of the fields first, so that the write can take them over in place.
    Array k = std::move(*keys_);
    Array v = std::move(*values_);
    keys_ = writePositions(k, keys, prev);
    values_ = writePositions(v, values, prev);
    return {firstPositions(*keys_, offset_), firstPositions(*values_, offset_)};
}

Array KVCacheSimple::updateAndAttend(const Array& queries, const Array& keys, const Array& values, float scale,
                                     const MaskMode& mask) {
    const int64_t prev = reserve(keys, values);
    Array k = std::move(*keys_);
    Array v = std::move(*values_);
    // Moving from an optional's value leaves it engaged around a moved-from array, so the fields
    // are emptied until the returned buffers replace them.
    keys_.reset();
    values_.reset();
    fast::AppendAttention r = fast::appendAndAttend(queries, keys, values, k, v, prev, scale, mask);
    keys_ = std::move(r.keyBuffer);
    values_ = std::move(r.valueBuffer);
    return r.out;
}

std::vector<Array> KVCacheSimple::state() const {
    if (!keys_ || !values_) return {};
    if (capacity() == offset_) return {*keys_, *values_};
    return {firstPositions(*keys_, offset_), firstPositions(*values_, offset_)};
}

void KVCacheSimple::setState(const std::vector<Array>& state) {
    if (state.size() != 2)
        PELLUCOR_KV_FATAL("KVCacheSimple state must have exactly 2 arrays (keys, values)");
    // The arrays become the buffers with no spare room, so the next append grows them. The offset
    // is read from the keys alone, so the values must have as many positions.
    keys_ = state[0];
    values_ = state[1];
    offset_ = positions(state[0]);
}

std::optional<KeyValues> KVCacheSimple::currentKeyValues() const {
    if (!keys_ || !values_) return std::nullopt;
    const int64_t n = std::min(offset_, capacity());
    return KeyValues{firstPositions(*keys_, n), firstPositions(*values_, n)};
}

// Asking for 10 at offset 4 removes 4, and a negative count removes none. The buffers stay as they
// are; the next append writes from the lowered offset.
int64_t KVCacheSimple::trim(int64_t n) {
    const int64_t removed = std::clamp<int64_t>(n, 0, offset_);
    offset_ -= removed;
    return removed;
}

KVCachePtr KVCacheSimple::copy() const {
    auto out = std::make_shared<KVCacheSimple>();
    out->step_ = step_;
    auto s = state();
    if (!s.empty()) out->setState(s);
    return out;
}

KVCachePtr KVCacheSimple::restore(const std::vector<Array>& state, const std::vector<std::string>& metaState) {
    bool shapeOk = (state.empty() || state.size() == 2) && metaState.size() == 1;
    for (const auto& a : state) shapeOk = shapeOk && a.ndim() == 4;
    // Keys and values must agree on batch, heads and positions, or later writes would fail.
    if (shapeOk && state.size() == 2)
        for (int axis = 0; axis < 3; ++axis) shapeOk = shapeOk && state[0].shape(axis) == state[1].shape(axis);
    // This has to precede the read of metaState[0], which is known to exist only once the size was
    // checked.
    if (!shapeOk)
        throw KVCacheError("Corrupt prompt cache: invalid KVCacheSimple state or metadata shape.");
    if (!metaState[0].empty())
        throw KVCacheError("Corrupt prompt cache: KVCacheSimple metadata must contain its single empty placeholder.");
    requirePromptCacheFloatingArrays(state, "KVCacheSimple");
    auto cache = std::make_shared<KVCacheSimple>();
    if (!state.empty()) cache->setState(state);
    return cache;
}

std::string KVCacheSimple::debugDescription() const {
    return typeName() + " " + addressDescription(this) + ", offset: " + std::to_string(offset_) +
           ", step: " + std::to_string(step_) + ", keys: " + shapeDescription(keys_) +
           ", values: " + shapeDescription(values_);
}

} // namespace pellucor
