/*
 * Classifies a live cache into a small comparable value and answers questions about it.
 * Classification recurses through cache lists, and the queries recurse through the resulting
 * members in the same way. A composite answers yes as soon as one member does, so one holding
 * attention and state-space caches is both.
 */
#include "PellucorCommon/KVCache/CacheLayerKind.h"

#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"

#include <algorithm>

namespace pellucor {

// The concrete classes are tried first; a cache that matches none of them falls through to
// attention with whatever maximum it reports. List children are dereferenced unchecked, so they
// must not be null.
CacheLayerKind CacheLayerKind::of(const KVCache& cache) {
    if (auto* r = dynamic_cast<const RotatingKVCache*>(&cache)) return rotatingAttention(r->maxCacheSize(), r->keep());
    if (dynamic_cast<const MambaCache*>(&cache)) return stateSpace();
    if (auto* list = dynamic_cast<const CacheList*>(&cache)) {
        std::vector<CacheLayerKind> members;
        for (const auto& child : list->children()) members.push_back(of(*child));
        return composite(std::move(members));
    }
    if (dynamic_cast<const ArraysCache*>(&cache)) return stateSpace();
    return attention(cache.maxSize());
}

bool CacheLayerKind::isAttention() const {
    switch (kind) {
    case Case::attention:
    case Case::rotatingAttention:
        return true;
    case Case::stateSpace:
        return false;
    case Case::composite:
        return std::any_of(members.begin(), members.end(), [](const auto& m) { return m.isAttention(); });
    }
    return false;
}

// For a composite, true means that at least one member is bounded; others may still grow without
// limit.
bool CacheLayerKind::isBoundedAttention() const {
    switch (kind) {
    case Case::attention:
        return maxSize.has_value();
    case Case::rotatingAttention:
        return true;
    case Case::stateSpace:
        return false;
    case Case::composite:
        return std::any_of(members.begin(), members.end(), [](const auto& m) { return m.isBoundedAttention(); });
    }
    return false;
}

// An empty result means either unbounded attention or no attention at all.
std::optional<int64_t> CacheLayerKind::attentionMaxSize() const {
    switch (kind) {
    case Case::attention:
    case Case::rotatingAttention:
        return maxSize;
    case Case::stateSpace:
        return std::nullopt;
    case Case::composite: {
        // Takes the largest bound and skips members without one: 512, 4096 and an unbounded member
        // give 4096.
        std::optional<int64_t> best;
        for (const auto& m : members)
            if (auto s = m.attentionMaxSize(); s && (!best || *s > *best)) best = s;
        return best;
    }
    }
    return std::nullopt;
}

bool CacheLayerKind::containsStateSpace() const {
    if (kind == Case::stateSpace) return true;
    if (kind == Case::composite)
        return std::any_of(members.begin(), members.end(), [](const auto& m) { return m.containsStateSpace(); });
    return false;
}

} // namespace pellucor
