#pragma once
// The flattened view of a model's caches: leaves addressed by index paths (the top-level index,
// then the child index at each nested cache list), their kinds, and the boundary layers that
// TurboQuant compression keeps as 8-bit affine caches.
#include "PellucorCommon/KVCache/KVCache.h"

#include <set>

namespace pellucor {

struct KVCacheLeaf {
    enum class Kind { stateSpace, rotating, turboQuant, varianceNormalized, quantized, simple, other };

    std::vector<int64_t> path;
    KVCachePtr cache;

    Kind kind() const;
};

using KVCachePath = std::vector<int64_t>;

namespace KVCacheTree {
/// The leaves of a list of layer caches, in order; auxiliary caches are passed over.
std::vector<KVCacheLeaf> leaves(const std::vector<KVCachePtr>& caches);
/// The paths of the first two and last two attention leaves (first and last with 2 or 3).
std::set<KVCachePath> turboQuantProtectedPaths(const std::vector<KVCacheLeaf>& leaves, int keyBits, int valueBits);
} // namespace KVCacheTree

} // namespace pellucor
