/*
 * Walks nested layer caches into a flat list of leaves, sorts leaves into kinds by their dynamic
 * type, and uses those kinds to pick the paths to protect at both ends of the model. No state is
 * kept between calls.
 */
#include "PellucorCommon/KVCache/KVCacheTree.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/CompressedCacheSeams.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"

namespace pellucor {

// The first cast that succeeds decides, so the order of the tests matters for a cache that passes
// several of them. A null cache fails them all and is Kind::other.
KVCacheLeaf::Kind KVCacheLeaf::kind() const {
    KVCache* c = cache.get();
    if (dynamic_cast<ArraysCache*>(c)) return Kind::stateSpace;
    if (dynamic_cast<RotatingKVCache*>(c)) return Kind::rotating;
    if (dynamic_cast<TurboQuantCacheCapability*>(c)) return Kind::turboQuant;
    if (dynamic_cast<VarianceNormalizedCacheCapability*>(c)) return Kind::varianceNormalized;
    if (dynamic_cast<QuantizedKVCache*>(c)) return Kind::quantized;
    if (dynamic_cast<KVCacheSimple*>(c)) return Kind::simple;
    return Kind::other;
}

static void appendLeaves(const KVCachePtr& cache, std::vector<int64_t> path, std::vector<KVCacheLeaf>& out) {
    if (auto* list = dynamic_cast<CacheList*>(cache.get())) {
        for (size_t j = 0; j < list->children().size(); ++j) {
            // Child indices also count auxiliary caches, so a path stays a true position: in a
            // list at index 1 holding an auxiliary and a simple cache, the simple one gets {1, 1}.
            auto childPath = path;
            childPath.push_back(int64_t(j));
            appendLeaves(list->children()[j], childPath, out);
        }
        return;
    }
    if (dynamic_cast<AuxiliaryKVCache*>(cache.get())) return;
    out.push_back(KVCacheLeaf{std::move(path), cache});
}

std::vector<KVCacheLeaf> KVCacheTree::leaves(const std::vector<KVCachePtr>& caches) {
    std::vector<KVCacheLeaf> out;
    for (size_t i = 0; i < caches.size(); ++i) appendLeaves(caches[i], {int64_t(i)}, out);
    return out;
}

std::set<KVCachePath> KVCacheTree::turboQuantProtectedPaths(const std::vector<KVCacheLeaf>& leaves, int keyBits,
                                                            int valueBits) {
    if ((keyBits < 1 || keyBits > 7) && valueBits > 2) return {};
    // Rotating, state-space and variance-normalized leaves don't count towards the ends. With six
    // candidates, numbers 0, 1, 4 and 5 are protected; with four, all of them; with one, none.
    std::vector<const KVCacheLeaf*> candidates;
    for (const auto& leaf : leaves) {
        auto k = leaf.kind();
        if (k == KVCacheLeaf::Kind::turboQuant || k == KVCacheLeaf::Kind::quantized || k == KVCacheLeaf::Kind::simple)
            candidates.push_back(&leaf);
    }
    std::set<KVCachePath> out;
    const size_t n = candidates.size();
    if (n < 2) return out;
    if (n <= 3) {
        out.insert(candidates.front()->path);
        out.insert(candidates.back()->path);
    } else {
        out.insert(candidates[0]->path);
        out.insert(candidates[1]->path);
        out.insert(candidates[n - 2]->path);
        out.insert(candidates[n - 1]->path);
    }
    return out;
}

} // namespace pellucor
