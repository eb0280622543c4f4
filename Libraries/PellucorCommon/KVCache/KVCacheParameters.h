#pragma once
// The cache settings of a generation: the typed `kvCache` request or the older flat fields, never
// both. GenerateParameters carries these fields; the resolution into one validated
// configuration lives here with the cache code.
#include "PellucorCommon/KVCache/KVCacheConfiguration.h"

#include <string>

namespace pellucor {

struct KVCacheParameters {
    std::optional<KVCacheConfiguration> kvCache;
    std::optional<int64_t> maxKVSize;
    std::optional<int64_t> kvBits;
    int64_t kvGroupSize = 64;
    int64_t quantizedKVStart = 0;
    std::optional<std::string> kvScheme;

    /// The one configuration these settings ask for, absent when they ask for nothing.
    std::optional<KVCacheConfiguration> resolvedKVCacheConfiguration() const;
    /// The requested capacity, checked against the rewind headroom.
    std::optional<KVCacheConfiguration::Capacity> effectiveKVCacheCapacity() const;
};

} // namespace pellucor
