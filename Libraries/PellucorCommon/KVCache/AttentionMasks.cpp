/*
 * Decides how new positions may look at held ones, as a mode where possible and as a Boolean array
 * where needed. With a cache the question goes to its makeMask, and without one the causal rule is
 * applied from offset 0. Explicit causal arrays built here come from createCausalMask.
 */
#include "PellucorCommon/KVCache/AttentionMasks.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "Tensor/Ops.h"

#include <algorithm>
#include <climits>

namespace pellucor {

using namespace tensor;

Array createCausalMask(int64_t n, int64_t offset, std::optional<int64_t> windowSize,
                       const std::optional<Array>& lengths) {
    // Subtracting n from the limit keeps the test itself from overflowing, and it must pass before
    // the casts to int below.
    if (n < 0 || offset < 0 || offset > INT32_MAX - n)
        throw KVCacheError("Attention mask positions outside the 32-bit range: offset " +
                           std::to_string(offset) + ", new positions " + std::to_string(n) + ".");
    const int total = int(offset + n);
    Array k = arange(0, total);
    Array q = offset == 0 ? k : arange(int(offset), total);
    q = reshape(q, {n, 1});
    Array kRow = reshape(k, {1, total});
    Array mask = greaterEqual(q, kRow);
    if (windowSize) {
        // A window of at least `total` hides nothing; clamping keeps K + window within 32 bits.
        int64_t w = std::clamp<int64_t>(*windowSize, INT32_MIN / 2, int64_t(total) + 1);
        // Query q keeps the last w keys up to itself: with q = 5 and w = 3, 5 < k + 3 leaves keys
        // 3, 4 and 5.
        mask = logicalAnd(mask, less(q, add(kRow, Array(int32_t(w), int32))));
    }
    if (lengths) {
        // Lengths become [B, 1, 1, 1], so the [n, total] mask broadcasts to one mask per row. A
        // length of 4 hides columns 4 and up.
        Array l = reshape(*lengths, {-1, 1, 1, 1});
        mask = logicalAnd(mask, less(kRow, l));
    }
    return mask;
}

MaskMode causalMaskMode(int64_t n, int64_t offset, std::optional<int64_t> windowSize, bool returnArray) {
    // Wins over returnArray: a single new position gets no array even when one is asked for.
    if (n == 1) return MaskMode::none();
    if (returnArray || (windowSize && *windowSize < n))
        return MaskMode::array(createCausalMask(n, offset, windowSize));
    return MaskMode::causal();
}

MaskMode makeAttentionMask(int64_t n, const KVCache* cache, std::optional<int64_t> windowSize,
                           bool returnArray) {
    if (cache) return cache->makeMask(n, windowSize, returnArray);
    return causalMaskMode(n, 0, windowSize, returnArray);
}

MaskMode createAttentionMask(const Array& h, const KVCache* cache, std::optional<int64_t> windowSize,
                             bool returnArray) {
    return makeAttentionMask(h.shape(1), cache, windowSize, returnArray);
}

MaskMode createAttentionMask(const Array& h, const std::vector<KVCachePtr>* cache, bool returnArray) {
    const int64_t n = h.shape(1);
    // No window is passed on, and the first entry must not be null.
    if (cache && !cache->empty()) return cache->front()->makeMask(n, std::nullopt, returnArray);
    if (n == 1) return MaskMode::none();
    if (returnArray) return MaskMode::array(createCausalMask(n, 0));
    return MaskMode::causal();
}

std::optional<Array> createAttentionMaskArray(const Array& h, const std::vector<KVCachePtr>* cache) {
    const int64_t n = h.shape(1);
    if (n < 2) return std::nullopt;
    if (cache && !cache->empty()) {
        MaskMode mode = cache->front()->makeMask(n, std::nullopt, true);
        // A cache may still answer without an array; the plain causal mask over the input is then
        // returned.
        if (mode.kind == MaskMode::Kind::array && !mode.arrays.empty()) return mode.arrays.front();
    }
    return createCausalMask(n, 0);
}

std::optional<Array> createSSMMask(const Array& h, const MambaCache* cache) {
    if (!cache) return std::nullopt;
    return cache->makeMask(h.shape(1));
}

} // namespace pellucor
