#pragma once
// The capabilities through which the compressed caches built elsewhere (the TurboQuant cache, the
// variance-normalised cache) plug into attention routing, the cache tree and the configuration
// code here. Their cache classes derive from BaseKVCache and implement these interfaces.
#include "PellucorCommon/KVCache/KVCache.h"

#include <optional>

namespace pellucor {

/// A cache that attends over its contents by itself.
class SharedAttentionKVCache {
public:
    virtual ~SharedAttentionKVCache() = default;
    /// Appends the new keys and values.
    virtual void updateForAttention(const tensor::Array& keys, const tensor::Array& values) = 0;
    /// The attention output of `queries` over everything the cache holds. `sinks` [H], when given,
    /// adds one logit per query head to every row's softmax (attending to nothing).
    virtual tensor::Array attend(const tensor::Array& queries, float scale, const MaskMode& mask,
                                 const std::optional<tensor::Array>& sinks = std::nullopt) = 0;
};

/// A cache that appends and attends in one step.
class KVCacheAttentionProtocol {
public:
    virtual ~KVCacheAttentionProtocol() = default;
    virtual tensor::Array updateAndAttend(const tensor::Array& queries, const tensor::Array& keys,
                                          const tensor::Array& values, float scale, const MaskMode& mask,
                                          const std::optional<tensor::Array>& sinks = std::nullopt) = 0;
};

/// What attention routing and the cache tree need of the TurboQuant cache: raw until its first
/// single-position step, packed codes after.
class TurboQuantCacheCapability : public SharedAttentionKVCache {
public:
    virtual bool isCompressed() const = 0;
    virtual void setCompressed(bool compressed) = 0;
    /// Encodes everything held raw into the packed form.
    virtual void compressRawCache() = 0;
    /// Encodes new positions into the packed buffers.
    virtual void encodeNewToken(const tensor::Array& keys, const tensor::Array& values) = 0;
};

/// What the cache tree needs of the variance-normalised cache.
/// softmax over the last axis of `scores` [B, H, L, S]; with `sinks` [H] each row is normalised
/// together with its head's sink logit, which then takes no share of the values.
tensor::Array softmaxWithSinks(const tensor::Array& scores, const std::optional<tensor::Array>& sinks,
                               bool precise = false);

class VarianceNormalizedCacheCapability : public SharedAttentionKVCache, public KVCacheAttentionProtocol {};

} // namespace pellucor
