#pragma once
// The kind of one layer's cache: full attention (bounded or not), a rotating window, state-space
// state, or a composite of several.
#include "PellucorCommon/KVCache/KVCache.h"

#include <vector>

namespace pellucor {

struct CacheLayerKind {
    enum class Case { attention, rotatingAttention, stateSpace, composite };

    Case kind = Case::attention;
    std::optional<int64_t> maxSize;  // attention (optional), rotatingAttention
    int64_t keep = 0;                // rotatingAttention
    std::vector<CacheLayerKind> members;

    static CacheLayerKind attention(std::optional<int64_t> maxSize) { return {Case::attention, maxSize, 0, {}}; }
    static CacheLayerKind rotatingAttention(int64_t maxSize, int64_t keep) {
        return {Case::rotatingAttention, maxSize, keep, {}};
    }
    static CacheLayerKind stateSpace() { return {Case::stateSpace, std::nullopt, 0, {}}; }
    static CacheLayerKind composite(std::vector<CacheLayerKind> members) {
        return {Case::composite, std::nullopt, 0, std::move(members)};
    }
    /// The kind of a live cache.
    static CacheLayerKind of(const KVCache& cache);

    bool isAttention() const;
    bool isBoundedAttention() const;
    std::optional<int64_t> attentionMaxSize() const;
    bool containsStateSpace() const;

    bool operator==(const CacheLayerKind&) const = default;
};

} // namespace pellucor
