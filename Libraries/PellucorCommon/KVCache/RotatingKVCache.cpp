/*
 * Keeps a bounded window of keys and values in a ring whose first keep positions are pinned. A
 * single new position is written in place, while a longer block first puts the ring into temporal
 * order and is appended. The write index, the offset and the wrapped flag together say which slots
 * are valid and how old they are, so they change together. A mask describes the arrays the next
 * update will return and therefore has to be made before that update. With a rewind capacity,
 * updates return an ordered view instead of the raw ring.
 */
#include "PellucorCommon/KVCache/RotatingKVCache.h"

#include "PellucorCommon/KVCache/AttentionMasks.h"
#include "PellucorCommon/KVCache/KVCacheFatal.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <climits>

namespace pellucor {

using namespace tensor;

// These names are written by metaState and read back by capacityOriginFromString, so the two
// functions must stay in step.
const char* capacityOriginName(CapacityOrigin origin) {
    return origin == CapacityOrigin::requested ? "requested" : "modelNative";
}

std::optional<CapacityOrigin> capacityOriginFromString(const std::string& text) {
    if (text == "modelNative") return CapacityOrigin::modelNative;
    if (text == "requested") return CapacityOrigin::requested;
    return std::nullopt;
}

RotatingKVCache::RotatingKVCache(int64_t maxSize, int64_t keep, int64_t step, int64_t rewindCapacity)
    : keep_(keep), maxCacheSize_(maxSize), step_(step), rewindCapacity_(rewindCapacity) {
    // The comparison subtracts rather than adds, so the check itself cannot overflow once the
    // rewind capacity is known to be non-negative.
    if (rewindCapacity < 0 || maxSize > INT64_MAX - rewindCapacity)
        PELLUCOR_KV_FATAL("RotatingKVCache rewind capacity must be non-negative and fit beside the window");
}

// A stored flag wins. Without one, the ring counts as wrapped when the write index lies inside the
// buffer and more positions have passed than the index shows: a buffer of 8 with index 3 is
// wrapped at offset 11, but at offset 3 it just has spare room.
bool RotatingKVCache::wrapped() const {
    if (wrappedFlag_) return *wrappedFlag_;
    return idx_ < bufferLength() && idx_ < offset_;
}

// Once wrapped, every slot holds a position; before that, only the slots below the write index do.
int64_t RotatingKVCache::retainedLength() const { return wrapped() ? bufferLength() : idx_; }

int64_t RotatingKVCache::evictedTokenCount() const { return std::max<int64_t>(0, offset_ - retainedLength()); }

std::vector<Array> RotatingKVCache::innerState() const {
    std::vector<Array> out;
    if (keys_) out.push_back(*keys_);
    if (values_) out.push_back(*values_);
    return out;
}

// Cuts trimSize positions directly after the pinned prefix, which are the oldest unpinned ones, so
// v must be in temporal order. With keep 4 and trimSize 3, positions 4 to 6 go.
Array RotatingKVCache::trimmed(int64_t trimSize, const Array& v, const std::optional<Array>& append) const {
    std::vector<Array> parts;
    if (trimSize < 1) {
        parts.push_back(v);
    } else {
        parts.push_back(positionRange(v, 0, keep_));
        parts.push_back(positionRange(v, trimSize + keep_, positions(v)));
    }
    if (append) parts.push_back(*append);
    return parts.size() == 1 ? parts[0] : concatenate(parts, 2);
}

// In a wrapped ring the slots from the write index on are older than those before it. With keep 2,
// length 8 and index 5, the order becomes slots 0-1, 5-7, 2-4. An index at the end means the
// buffer is already in order.
Array RotatingKVCache::temporalOrder(const Array& v) const {
    const int64_t len = positions(v);
    if (idx_ == len) return v;
    if (wrapped())
        return concatenate({positionRange(v, 0, keep_), positionRange(v, idx_, len), positionRange(v, keep_, idx_)}, 2);
    return firstPositions(v, idx_);
}

// Returns the pinned prefix and the newest other positions in temporal order, tail positions in
// all. The tail is held between the pinned count and the retained length, so pinned positions are
// included even for a smaller request.
std::optional<KeyValues> RotatingKVCache::retainedView(int64_t tail) const {
    if (!keys_ || !values_) return std::nullopt;
    const int64_t r = retainedLength();
    const int64_t k = std::min(r, keep_);
    const int64_t t = std::max(k, std::min(r, std::max<int64_t>(tail, 0)));
    std::vector<std::pair<int64_t, int64_t>> ranges;
    // The buffer is already in temporal order here. With 8 retained, 2 pinned and a tail of 5,
    // slots 0-1 and 5-7 are taken.
    if (!wrapped() || idx_ == r) {
        if (k == 0 || t == r) {
            ranges.push_back({r - t, r});
        } else {
            ranges.push_back({0, k});
            ranges.push_back({r - (t - k), r});
        }
    } else if (k == 0 && idx_ >= t) {
        ranges.push_back({idx_ - t, idx_});
    } else {
        // The newest positions end at the write index, and whatever they do not cover comes from
        // the end of the buffer. With 8 slots, keep 2, index 5 and a tail of 6, a is 3 and b is 1,
        // giving slots 0-1, 7, 2-4.
        const int64_t a = std::min(idx_ - k, t - k);
        const int64_t b = t - k - a;
        if (k > 0) ranges.push_back({0, k});
        if (b > 0) ranges.push_back({r - b, r});
        if (a > 0) ranges.push_back({idx_ - a, idx_});
    }
    auto gather = [&](const Array& buffer) {
        if (ranges.size() == 1) return positionRange(buffer, ranges[0].first, ranges[0].second);
        std::vector<Array> parts;
        for (auto [lo, hi] : ranges) parts.push_back(positionRange(buffer, lo, hi));
        return concatenate(parts, 2);
    };
    return KeyValues{gather(*keys_), gather(*values_)};
}

std::optional<KeyValues> RotatingKVCache::logicalView(int64_t tail) const {
    // With a rewind capacity the ring may hold more than the window, and those extra positions
    // must not show up in the view.
    return retainedView(rewindCapacity_ > 0 ? std::min(tail, maxCacheSize_) : tail);
}

std::optional<KeyValues> RotatingKVCache::currentKeyValues() const {
    return retainedView(rewindCapacity_ > 0 ? maxCacheSize_ : INT64_MAX);
}

KeyValues RotatingKVCache::update(const Array& keys, const Array& values) {
    // The wrapped state is fixed before anything moves, because deriving it later from a changed
    // index or buffer could give another answer.
    wrappedFlag_ = wrapped();
    const int64_t n = keys.shape(2);
    if (rewindCapacity_ > 0 && n == 0) {
        auto view = retainedView(maxCacheSize_);
        return view ? *view : KeyValues{keys, values};
    }
    const int64_t retainedBefore = retainedLength();
    KeyValues result = n == 1 ? updateInPlace(keys, values) : updateConcat(keys, values);
    if (rewindCapacity_ <= 0) return result;
    // Each new position may see up to maxCacheSize_ - 1 earlier ones. With a window of 8, 10
    // retained and 3 new positions, the view has 3 + 7 = 10, the same width makeMask assumes.
    return *retainedView(n + std::min(maxCacheSize_ - 1, retainedBefore));
}

KeyValues RotatingKVCache::updateConcat(const Array& keys, const Array& values) {
    if (keys_ && values_) {
        Array k = temporalOrder(*keys_);
        Array v = temporalOrder(*values_);
        idx_ = positions(k);
        // One position less than the ring capacity is kept, so the first new one still sees a full
        // window. With a capacity of 8 and 8 held, one is dropped, and a block of 5 leaves 12 in
        // the buffer. The surplus stays until a later update cuts it.
        const int64_t trimSize = idx_ - ringCapacity() + 1;
        keys_ = trimmed(trimSize, k, keys);
        values_ = trimmed(trimSize, v, values);
    } else {
        keys_ = keys;
        values_ = values;
    }
    offset_ += keys.shape(2);
    // The buffer is now in temporal order with no spare room, so the index goes to its end and the
    // flag is cleared.
    idx_ = bufferLength();
    wrappedFlag_ = false;
    return {*keys_, *values_};
}

KeyValues RotatingKVCache::updateInPlace(const Array& keys, const Array& values) {
    const int64_t s = keys.shape(2);
    const int64_t prev = bufferLength();
    const int64_t c = ringCapacity();
    // Grows by a step at a time until the ring capacity is reached: with a step of 256 and a
    // capacity of 1000, a full buffer of 768 gets the last 232 slots.
    if (!keys_ || (!wrapped() && idx_ >= prev && prev < c)) {
        const int64_t room = std::min(step_, c - prev);
        Array zk = zeroBlock(keys, room, keys.shape(3), keys.dtype());
        Array zv = zeroBlock(keys, room, values.shape(3), values.dtype());
        if (keys_) {
            Array k = std::move(*keys_), v = std::move(*values_);
            keys_ = concatenate({k, zk}, 2);
            values_ = concatenate({v, zv}, 2);
        } else {
            keys_ = zk;
            values_ = zv;
        }
    }
    // Removes the surplus an earlier updateConcat may have left. Its buffer is in temporal order,
    // as trimmed needs. Setting the index to the capacity makes the next check wrap it.
    const int64_t trimSize = bufferLength() - c;
    if (trimSize >= 1) {
        keys_ = trimmed(trimSize, *keys_, std::nullopt);
        values_ = trimmed(trimSize, *values_, std::nullopt);
        idx_ = c;
    }
    // A full ring continues at the first unpinned slot, so the pinned prefix is not overwritten.
    if (idx_ == c) {
        idx_ = keep_;
        wrappedFlag_ = true;
    }
    Array k = std::move(*keys_), v = std::move(*values_);
    keys_ = writePositions(k, keys, idx_);
    values_ = writePositions(v, values, idx_);
    offset_ += s;
    idx_ += s;
    // Spare slots are cut off before wrapping. A wrapped ring is returned in slot order, not
    // temporal order, and the single-position mask is built for that order.
    if (!wrapped() && idx_ < bufferLength()) return {firstPositions(*keys_, idx_), firstPositions(*values_, idx_)};
    return {*keys_, *values_};
}

// Once a position has been evicted the ring no longer counts as trimmable. Before that, the ring
// must still have a free slot after the further positions: with capacity 8 and offset 5, after may
// be at most 2.
bool RotatingKVCache::isTrimmable(int64_t after) const {
    if (keys_ && retainedLength() != offset_) return false;
    if (after < 0 || offset_ < 0) return false;
    const int64_t c = ringCapacity();
    return offset_ < c && after < c - offset_;
}

// Without evictions everything can go. Afterwards only the surplus over the window may, so that a
// full window remains: 10 retained with a window of 8 allow 2.
int64_t RotatingKVCache::maxTrimCount() const {
    const int64_t r = retainedLength();
    if (offset_ < r) return 0;
    if (r == offset_) return r;
    return std::max<int64_t>(0, r - maxCacheSize_);
}

int64_t RotatingKVCache::trim(int64_t n) {
    if (n <= 0 || !keys_ || !values_) return 0;
    wrappedFlag_ = wrapped();
    const int64_t r = retainedLength();
    // After evictions the pinned prefix stays. This limit is wider than maxTrimCount, so callers
    // that need a full window afterwards have to ask that first, as trimPromptCache does.
    const int64_t protectedCount = r < offset_ ? std::min(r, keep_) : 0;
    const int64_t available = r - protectedCount;
    if (available <= 0) return 0;
    const int64_t t = std::min(available, n);
    const int64_t newLength = r - t;
    // A wrapped or oversized buffer is rewritten in temporal order so that the newest positions
    // are at its end. This has to happen before the index changes, because temporalOrder reads it.
    // Otherwise moving the index back is enough.
    if (wrapped() || ringCapacity() < bufferLength()) {
        keys_ = firstPositions(temporalOrder(*keys_), newLength);
        values_ = firstPositions(temporalOrder(*values_), newLength);
    }
    idx_ = newLength;
    offset_ -= t;
    wrappedFlag_ = false;
    return t;
}

MaskMode RotatingKVCache::makeMask(int64_t n, std::optional<int64_t> windowSize, bool returnArray) const {
    const bool isWrapped = wrapped();
    if (n >= 2) {
        const int64_t w = windowSize.value_or(maxCacheSize_);
        // Counts the earlier positions the next update will return, at most one less than the
        // window, which matches what updateConcat keeps.
        const int64_t o = std::min(isWrapped ? maxCacheSize_ : idx_, maxCacheSize_ - 1);
        // A plain causal mask is enough when nothing falls out of the window: 3 earlier and 5 new
        // positions fit a window of 8.
        if (w >= o + n && !returnArray) return MaskMode::causal();
        if (keep_ >= 1 && w == maxCacheSize_) {
            if (o + n > INT32_MAX) throw KVCacheError("Attention mask positions outside the 32-bit range.");
            // A query sees the pinned columns and the newest w - keep_ positions up to itself.
            // With w = 8 and keep 2, position 10 sees 0, 1 and 5 to 10, eight in all.
            Array k = reshape(arange(0, int(o + n)), {1, o + n});
            Array q = reshape(arange(int(o), int(o + n)), {n, 1});
            Array visible = logicalOr(less(k, Array(int32_t(keep_), int32)),
                                      less(q, add(k, Array(int32_t(w - keep_), int32))));
            return MaskMode::array(logicalAnd(greaterEqual(q, k), visible));
        }
        return MaskMode::array(createCausalMask(n, o, w));
    }
    if (!windowSize) return MaskMode::none();
    const int64_t w = *windowSize;
    if (rewindCapacity_ >= 1) {
        const int64_t e = isWrapped ? ringCapacity() : idx_;
        const int64_t g = std::min(e, maxCacheSize_ - 1);
        if (w > g) return MaskMode::none();
        // The view is in temporal order here, so the last w of its g + 1 entries are visible: with
        // w = 3 and g = 5 these are entries 3, 4 and 5.
        std::vector<uint8_t> mask(size_t(g + 1));
        for (int64_t p = 0; p <= g; ++p) mask[size_t(p)] = p >= g + 1 - w;
        return MaskMode::array(Array(mask, {g + 1}, bool_));
    }
    // No mask is needed while at most w positions exist, counting the new one, or when the window
    // is no smaller than the ring.
    if (offset_ < w || w >= maxCacheSize_) return MaskMode::none();
    // The slot the new position goes to: update wraps a full ring to the first unpinned slot.
    const int64_t f = idx_ < maxCacheSize_ ? idx_ : keep_;
    const int64_t h = isWrapped ? maxCacheSize_ : (idx_ < maxCacheSize_ ? idx_ + 1 : maxCacheSize_);
    // Visible: the w newest entries in temporal order (pinned prefix, then slots f+1.., then
    // slots keep..f, f the newest). With keep 0 this is the temporal mask rotated by f + 1.
    const int64_t pinned = std::min(keep_, h);
    std::vector<uint8_t> mask(static_cast<size_t>(h));
    for (int64_t s = 0; s < h; ++s) {
        // The rank is the age order, 0 being the oldest. With h = 8, two pinned slots and f = 4,
        // slots 5-7 get ranks 2-4 and slots 2-4 get 5-7, so w = 3 shows slots 2, 3 and 4.
        int64_t rank;
        if (s < pinned) rank = s;
        else if (s > f) rank = pinned + (s - f - 1);
        else rank = pinned + (h - f - 1) + (s - pinned);
        mask[size_t(s)] = rank >= h - w;
    }
    return MaskMode::array(Array(mask, {h}, bool_));
}

// Spare slots are left out, but a wrapped ring is not reordered, so the arrays can be read
// correctly only together with the index and flag in metaState.
std::vector<Array> RotatingKVCache::state() const {
    if (!keys_ || !values_) return {};
    if (!wrapped() && idx_ < bufferLength()) return {firstPositions(*keys_, idx_), firstPositions(*values_, idx_)};
    return {*keys_, *values_};
}

void RotatingKVCache::setState(const std::vector<Array>& state) {
    if (state.size() != 2) PELLUCOR_KV_FATAL("RotatingKVCache state must have exactly 2 arrays");
    keys_ = state[0];
    values_ = state[1];
}

std::vector<std::string> RotatingKVCache::metaState() const {
    std::vector<std::string> out = {std::to_string(keep_),   std::to_string(maxCacheSize_),
                                    std::to_string(step_),   std::to_string(offset_),
                                    std::to_string(idx_),    capacityOriginName(capacityOrigin_),
                                    wrapped() ? "true" : "false"};
    if (rewindCapacity_ > 0) out.push_back(std::to_string(rewindCapacity_));
    return out;
}

void RotatingKVCache::setMetaState(const std::vector<std::string>& m) {
    if (m.size() < 5 || m.size() > 8) PELLUCOR_KV_FATAL("RotatingKVCache metaState must have 5 to 8 values");
    auto keep = parseDecimalInteger(m[0]), step = parseDecimalInteger(m[2]), offset = parseDecimalInteger(m[3]),
         idx = parseDecimalInteger(m[4]);
    if (!keep || !step || !offset || !idx) PELLUCOR_KV_FATAL("Failed to convert metaState values to integers");
    if (m[1] == "None")
        PELLUCOR_KV_FATAL("RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None.");
    auto maxSize = parseDecimalInteger(m[1]);
    if (!maxSize) PELLUCOR_KV_FATAL("Failed to convert maxCacheSize '" + m[1] + "' to integer");
    int64_t rewind = 0;
    if (m.size() == 8) {
        auto r = parseDecimalInteger(m[7]);
        if (!r || *r < 0 || *maxSize > INT64_MAX - *r) PELLUCOR_KV_FATAL("Invalid RotatingKVCache rewind capacity");
        rewind = *r;
    }
    // The five counters and the rewind capacity are all parsed before the first member is
    // assigned.
    keep_ = *keep;
    maxCacheSize_ = *maxSize;
    rewindCapacity_ = rewind;
    step_ = *step;
    offset_ = *offset;
    idx_ = *idx;
    // Five values carry neither an origin nor a flag, and six lack the flag. Clearing the stored
    // flag lets wrapped() derive it from the index, the buffer and the offset.
    if (m.size() == 5) {
        capacityOrigin_ = CapacityOrigin::modelNative;
        wrappedFlag_.reset();
        return;
    }
    auto origin = capacityOriginFromString(m[5]);
    if (!origin) PELLUCOR_KV_FATAL("Invalid RotatingKVCache capacity origin '" + m[5] + "'");
    capacityOrigin_ = *origin;
    if (m.size() == 6) {
        wrappedFlag_.reset();
        return;
    }
    if (m[6] != "true" && m[6] != "false") PELLUCOR_KV_FATAL("Invalid RotatingKVCache wrapped flag '" + m[6] + "'");
    wrappedFlag_ = m[6] == "true";
}

// Repeats the checks of setState and setMetaState as KVCacheError, so that a damaged file gives an
// error the caller can catch instead of a fatal stop.
KVCachePtr RotatingKVCache::restore(const std::vector<Array>& state, const std::vector<std::string>& m) {
    bool shapeOk = (state.empty() || state.size() == 2) && m.size() >= 5 && m.size() <= 8;
    for (const auto& a : state) shapeOk = shapeOk && a.ndim() == 4;
    if (shapeOk && state.size() == 2)
        for (int axis = 0; axis < 3; ++axis) shapeOk = shapeOk && state[0].shape(axis) == state[1].shape(axis);
    if (!shapeOk) throw KVCacheError("Corrupt prompt cache: invalid RotatingKVCache state or metadata shape.");
    auto ints = promptCacheIntegers({m.begin(), m.begin() + 5}, "RotatingKVCache");
    if (m.size() >= 6 && !capacityOriginFromString(m[5]))
        throw KVCacheError("Corrupt prompt cache: invalid RotatingKVCache capacity origin '" + m[5] + "'.");
    if (m.size() >= 7 && m[6] != "true" && m[6] != "false")
        throw KVCacheError("Corrupt prompt cache: invalid RotatingKVCache wrapped flag '" + m[6] + "'.");
    if (m.size() == 8) {
        auto r = parseDecimalInteger(m[7]);
        if (!r || *r < 0 || ints[1] > INT64_MAX - *r)
            throw KVCacheError("Corrupt prompt cache: invalid rewind capacity.");
    }
    // The counters must describe the arrays the file holds: a crafted entry must not make later
    // updates allocate without bound or write outside the ring.
    const int64_t keep = ints[0], maxSize = ints[1], step = ints[2], offset = ints[3], idx = ints[4];
    const int64_t length = state.empty() ? 0 : positions(state[0]);
    const int64_t rewind = m.size() == 8 ? *parseDecimalInteger(m[7]) : 0;
    if (keep < 0 || maxSize < 1 || keep >= maxSize || step < 1 || step > (int64_t(1) << 20) || offset < 0 ||
        idx < 0 || idx > length || length > offset || length > maxSize + rewind + std::max<int64_t>(offset, 0))
        throw KVCacheError("Corrupt prompt cache: invalid RotatingKVCache state or metadata shape.");
    requirePromptCacheFloatingArrays(state, "RotatingKVCache");
    // Apart from the size, the constructor arguments are placeholders that setMetaState replaces
    // with the saved values.
    auto cache = std::make_shared<RotatingKVCache>(maxSize, 0, 256, 0);
    if (!state.empty()) cache->setState(state);
    cache->setMetaState(m);
    return cache;
}

KVCachePtr RotatingKVCache::copy() const {
    // The rewind capacity of 0 is overwritten by setMetaState when the source has one. The arrays
    // come without spare slots, so a copy that has not wrapped grows again on its next
    // single-position update.
    auto out = std::make_shared<RotatingKVCache>(maxCacheSize_, keep_, step_, 0);
    auto s = state();
    if (!s.empty()) out->setState(s);
    auto m = metaState();
    out->setMetaState(m);
    return out;
}

std::shared_ptr<QuantizedKVCache> RotatingKVCache::toQuantized(int, int) const {
    throw KVCacheError("RotatingKVCache quantization is not implemented because its temporal ordering requires "
                       "dedicated handling.");
}

std::string RotatingKVCache::debugDescription() const {
    return std::string(staticTypeName) + " offset: " + std::to_string(offset_) + ", maxSize: " +
           std::to_string(maxCacheSize_) + ", keep: " + std::to_string(keep_) + ", idx: " + std::to_string(idx_) +
           ", wrapped: " + (wrapped() ? "true" : "false");
}

} // namespace pellucor
